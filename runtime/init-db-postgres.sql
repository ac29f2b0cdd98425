-- The time-series table of the PostgreSQL back end. Runs at every connection: every statement
-- leaves an existing table as it is. The program replaces the bracketed names with quoted
-- identifiers and [ValueType] with the SQL type of the value column.
CREATE TABLE IF NOT EXISTS [TableName] (
    time TIMESTAMP(6) NULL,
    sourceid INTEGER NOT NULL,
    status INTEGER NOT NULL,
    data_type SMALLINT NOT NULL,
    value [ValueType] NULL,
    double_value DOUBLE PRECISION NULL,
    int_value BIGINT NULL,
    string_value TEXT NULL
);
ALTER TABLE [TableName] ADD COLUMN IF NOT EXISTS client_time TIMESTAMP(6) NULL;
ALTER TABLE [TableName] ADD COLUMN IF NOT EXISTS [DisplayNameColumn] TEXT NULL;
CREATE INDEX IF NOT EXISTS [IndexName] ON [TableName] (sourceid, time);
