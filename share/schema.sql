-- The tables and the sequence that the velkor library reads and writes, with
-- the columns it uses. Load it as the owner of the tables, in the database
-- the library connects to (database "velkor", role "syslog"):
--
--     psql -h HOST -U syslog -d velkor -v ON_ERROR_STOP=1 -f /usr/share/velkor/schema.sql
--
-- Every statement leaves an existing table or sequence alone, so the file can
-- be loaded again; the appliance's own tables may have further columns.
-- velkor-schema(7) says which call reads or writes what.

-- System event log: the sequence behind the seq_id of every monthly table.
-- The writers create the month's table (xf_YYYYMM99_system_log) on its first
-- event; without this sequence that creation fails and the event is lost.
CREATE SEQUENCE IF NOT EXISTS xseq_system_log_seq;

-- Device groups: home segment, state, collector address, device list.
CREATE TABLE IF NOT EXISTS conf_group (
    group_id int4 PRIMARY KEY,
    home_id int4 DEFAULT 0,
    status int4 DEFAULT 1,
    nbox_ip varchar(64) DEFAULT '',
    dev_list text DEFAULT ''
);

-- Which machine receives which group; type 0 = a receiver of the group.
CREATE TABLE IF NOT EXISTS conf_group_receiver (
    group_id int4 NOT NULL,
    receiver_id int4 NOT NULL,
    type int4 DEFAULT 0
);

-- Machines of the installation (type 3001, 3002, 5001: collectors and
-- analysers), their addresses, and the firmware a deployment records.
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

-- A standby machine (slave_id) loads the assignments of its primary.
CREATE TABLE IF NOT EXISTS conf_machine_rep (
    primary_id int4 NOT NULL,
    slave_id int4 NOT NULL
);

-- Switches and records by code and name: ('DB', 'AS') = '1' turns the AS
-- lookup on; a deployment writes ('IMAGE', 'UPDATE').
CREATE TABLE IF NOT EXISTS conf_code_text (
    code varchar(64),
    name varchar(64),
    value text
);

-- IP segments: address lists in the range syntax (IPv4 and IPv6 apart),
-- flags (1 counted, 2 home network, 4 global, 8 added on export), priority
-- (lower wins); a segment's home_id names a segment whose lists join its own.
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

-- Port segments: port_segment is a port list such as "tcp:80,udp:53-54".
CREATE TABLE IF NOT EXISTS conf_port_segment (
    id int4 PRIMARY KEY,
    group_id int4 DEFAULT 0,
    port_segment text
);

-- Blacklist: rows of type 1, hostname holding the address text.
CREATE TABLE IF NOT EXISTS conf_ip_black (
    id serial PRIMARY KEY,
    group_id int4 DEFAULT 0,
    type int4 DEFAULT 1,
    hostname text
);

-- White list: rows of type 9, src_ip holding the address text.
CREATE TABLE IF NOT EXISTS conf_white_list (
    id serial PRIMARY KEY,
    group_id int4 DEFAULT 0,
    type int4 DEFAULT 9,
    src_ip text
);

-- Reputation: type 1 = an address block (cidr), type 2 = a host name
-- (hostname); valid while expire_time is null or in the future.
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

-- Country blocks: two-letter code, block (ADDR/LEN, or one address),
-- ip_version 4 or 6. Paged in cidr order, hence the index.
CREATE TABLE IF NOT EXISTS conf_country_cidr (
    code2 varchar(8),
    cidr text,
    ip_version int4 DEFAULT 4
);
CREATE INDEX IF NOT EXISTS conf_country_cidr_cidr ON conf_country_cidr (cidr);

-- AS blocks: the AS number (up to 4294967295), block, ip_version 4 or 6.
CREATE TABLE IF NOT EXISTS conf_as_cidr (
    id int8,
    cidr text,
    ip_version int4 DEFAULT 4
);

-- Configured senders: device_category bit 2 = router, 4 = device (bit 16:
-- the search-index collector's); receive_flag becomes the sender's status.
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

-- Device state, as admission updates it.
CREATE TABLE IF NOT EXISTS conf_device (
    dev_id int4 PRIMARY KEY,
    status int4 DEFAULT 0,
    vender_id int4 DEFAULT 0
);

-- Senders seen but not configured. Admission inserts the columns in this
-- order: address, type, group, a sample of the data, no description.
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
