-- System event log: the sequence behind every monthly table's seq_id. The
-- monthly tables themselves are made by the writers on first use.
CREATE SEQUENCE IF NOT EXISTS xseq_system_log_seq;
