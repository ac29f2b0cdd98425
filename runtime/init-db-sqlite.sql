-- The time-series table of the SQLite back end. Runs at every connection, and the ALTER TABLE
-- statements fail harmlessly when their column is there already.
CREATE TABLE IF NOT EXISTS [TableName] (
    time TEXT NOT NULL,
    sourceid INTEGER NOT NULL,
    status INTEGER NOT NULL,
    data_type INTEGER NOT NULL,
    value REAL NULL,
    int_value INTEGER NULL,
    string_value TEXT NULL
);
ALTER TABLE [TableName] ADD COLUMN client_time TEXT NULL;
ALTER TABLE [TableName] ADD COLUMN [DisplayNameColumn] TEXT NULL;
CREATE INDEX IF NOT EXISTS [IndexName] ON [TableName] (sourceid, time);
