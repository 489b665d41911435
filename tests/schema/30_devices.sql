-- Device registry: groups, home segments, receivers, configured and unknown
-- senders, machines and their standbys. Tables another file may create first
-- get the columns the registry needs added instead.

CREATE TABLE IF NOT EXISTS conf_group (
    group_id int4 PRIMARY KEY,
    name varchar(64) DEFAULT '',
    home_id int4 DEFAULT 0,
    status int4 DEFAULT 1,
    nbox_ip varchar(64) DEFAULT '',
    dev_list text DEFAULT ''
);
ALTER TABLE conf_group ADD COLUMN IF NOT EXISTS home_id int4 DEFAULT 0;
ALTER TABLE conf_group ADD COLUMN IF NOT EXISTS status int4 DEFAULT 1;
ALTER TABLE conf_group ADD COLUMN IF NOT EXISTS nbox_ip varchar(64) DEFAULT '';
ALTER TABLE conf_group ADD COLUMN IF NOT EXISTS dev_list text DEFAULT '';

CREATE TABLE IF NOT EXISTS conf_ip_segment (
    id int4 PRIMARY KEY,
    group_id int4 DEFAULT 0,
    name varchar(64) DEFAULT '',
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

CREATE TABLE IF NOT EXISTS conf_group_receiver (
    group_id int4 NOT NULL,
    receiver_id int4 NOT NULL,
    type int4 DEFAULT 0
);
ALTER TABLE conf_group_receiver ADD COLUMN IF NOT EXISTS type int4 DEFAULT 0;

CREATE TABLE IF NOT EXISTS conf_snmp_device (
    id int4 PRIMARY KEY,
    dev_ip varchar(64) NOT NULL,
    receive_flag int4 DEFAULT 1,
    group_id int4 DEFAULT 0,
    format_id int4 DEFAULT 0,
    parent int4 DEFAULT 0,
    share_flag int4 DEFAULT 0,
    charset int4 DEFAULT 0,
    facility int4 DEFAULT 255,
    rawdata_flag int4 DEFAULT 0,
    user_parser_id int4 DEFAULT 0,
    device_category int4 DEFAULT 0,
    sampling_rate int4 DEFAULT 0
);

CREATE TABLE IF NOT EXISTS conf_device (
    dev_id int4 PRIMARY KEY,
    status int4 DEFAULT 0,
    vender_id int4 DEFAULT 0
);
ALTER TABLE conf_device ADD COLUMN IF NOT EXISTS status int4 DEFAULT 0;
ALTER TABLE conf_device ADD COLUMN IF NOT EXISTS vender_id int4 DEFAULT 0;

-- Column order matters: admission inserts address, type, group, sample, null.
CREATE TABLE IF NOT EXISTS conf_device_unknown (
    dev_ip varchar(64) NOT NULL,
    dev_type int4,
    group_id int4,
    raw_data text,
    description text
);

CREATE TABLE IF NOT EXISTS conf_router_unknown (
    router_ip varchar(64) NOT NULL,
    group_id int4
);

CREATE TABLE IF NOT EXISTS conf_machine (
    machine_id int4,
    seqno int4,
    type int4,
    group_id int4,
    ip varchar(64),
    eth0_ipv6 varchar(64),
    eth0_mac varchar(64),
    firmware text
);
ALTER TABLE conf_machine ADD COLUMN IF NOT EXISTS machine_id int4;
ALTER TABLE conf_machine ADD COLUMN IF NOT EXISTS type int4;
ALTER TABLE conf_machine ADD COLUMN IF NOT EXISTS group_id int4;
ALTER TABLE conf_machine ADD COLUMN IF NOT EXISTS ip varchar(64);
ALTER TABLE conf_machine ADD COLUMN IF NOT EXISTS eth0_ipv6 varchar(64);
ALTER TABLE conf_machine ADD COLUMN IF NOT EXISTS eth0_mac varchar(64);

CREATE TABLE IF NOT EXISTS conf_machine_rep (
    primary_id int4 NOT NULL,
    slave_id int4 NOT NULL
);

CREATE TABLE IF NOT EXISTS conf_code_text (
    code varchar(64),
    name varchar(64),
    value text
);

-- The monthly event tables (xf_YYYYMM99_system_log) are created on demand
-- with this sequence behind their seq_id.
CREATE SEQUENCE IF NOT EXISTS xseq_system_log_seq;
