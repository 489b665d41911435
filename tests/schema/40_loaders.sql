-- Analysis configuration loaders: segments, blacklist and white list,
-- reputation, country and AS blocks. Tables another file may create first
-- get the columns the loaders read added instead.

CREATE TABLE IF NOT EXISTS conf_group (
    group_id int4 PRIMARY KEY,
    status int4 DEFAULT 1,
    dev_list text DEFAULT ''
);
ALTER TABLE conf_group ADD COLUMN IF NOT EXISTS status int4 DEFAULT 1;
ALTER TABLE conf_group ADD COLUMN IF NOT EXISTS dev_list text DEFAULT '';

CREATE TABLE IF NOT EXISTS conf_group_receiver (
    group_id int4 NOT NULL,
    receiver_id int4 NOT NULL,
    type int4 DEFAULT 0
);
ALTER TABLE conf_group_receiver ADD COLUMN IF NOT EXISTS type int4 DEFAULT 0;

CREATE TABLE IF NOT EXISTS conf_machine_rep (
    primary_id int4 NOT NULL,
    slave_id int4 NOT NULL
);

CREATE TABLE IF NOT EXISTS conf_ip_segment (
    id int4 PRIMARY KEY,
    group_id int4 DEFAULT 0,
    ip_segment text,
    ipv6_segment text,
    flag int4 DEFAULT 0,
    home_id int4 DEFAULT 0,
    priority int4 DEFAULT 1,
    disabled int4 DEFAULT 0
);
ALTER TABLE conf_ip_segment ADD COLUMN IF NOT EXISTS group_id int4 DEFAULT 0;
ALTER TABLE conf_ip_segment ADD COLUMN IF NOT EXISTS ip_segment text;
ALTER TABLE conf_ip_segment ADD COLUMN IF NOT EXISTS ipv6_segment text;
ALTER TABLE conf_ip_segment ADD COLUMN IF NOT EXISTS flag int4 DEFAULT 0;
ALTER TABLE conf_ip_segment ADD COLUMN IF NOT EXISTS home_id int4 DEFAULT 0;
ALTER TABLE conf_ip_segment ADD COLUMN IF NOT EXISTS priority int4 DEFAULT 1;
ALTER TABLE conf_ip_segment ADD COLUMN IF NOT EXISTS disabled int4 DEFAULT 0;

CREATE TABLE IF NOT EXISTS conf_port_segment (
    id int4 PRIMARY KEY,
    group_id int4 DEFAULT 0,
    name varchar(64) DEFAULT '',
    port_segment text
);

CREATE TABLE IF NOT EXISTS conf_ip_black (
    id serial PRIMARY KEY,
    group_id int4 DEFAULT 0,
    type int4 DEFAULT 1,
    hostname text
);

CREATE TABLE IF NOT EXISTS conf_white_list (
    id serial PRIMARY KEY,
    group_id int4 DEFAULT 0,
    type int4 DEFAULT 9,
    src_ip text
);

CREATE TABLE IF NOT EXISTS conf_reputation (
    id serial PRIMARY KEY,
    type int4 NOT NULL,
    cidr text,
    hostname text,
    category varchar(64),
    score int4 DEFAULT 0,
    source varchar(64),
    expire_time timestamp
);

-- cidr as text: a block may be written without "/".
CREATE TABLE IF NOT EXISTS conf_country_cidr (
    code2 varchar(8),
    cidr text,
    ip_version int4 DEFAULT 4
);
CREATE INDEX IF NOT EXISTS conf_country_cidr_cidr ON conf_country_cidr (cidr);

CREATE TABLE IF NOT EXISTS conf_as_cidr (
    id int8,
    cidr text,
    ip_version int4 DEFAULT 4
);

CREATE TABLE IF NOT EXISTS conf_code_text (
    code varchar(64),
    name varchar(64),
    value text
);
-- The AS lookup switch, on.
INSERT INTO conf_code_text (code, name, value)
    SELECT 'DB', 'AS', '1'
    WHERE NOT EXISTS (SELECT 1 FROM conf_code_text WHERE code = 'DB' AND name = 'AS');
