-- Rows the fixture adds over the shipped schema (share/schema.sql): the AS
-- lookup switch, on.
INSERT INTO conf_code_text (code, name, value)
    SELECT 'DB', 'AS', '1'
    WHERE NOT EXISTS (SELECT 1 FROM conf_code_text WHERE code = 'DB' AND name = 'AS');
