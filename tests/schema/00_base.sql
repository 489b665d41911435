-- Fixture schema of the appliance tables that the library reads and writes.
-- Each topic has a file of its own, loaded in name order.
SELECT 1;
