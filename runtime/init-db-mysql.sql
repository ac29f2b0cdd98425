-- The time-series table of the MySQL (MariaDB) back end. Runs at every connection.
CREATE TABLE IF NOT EXISTS [databaseName].[TableName] (
    time DATETIME(6) NULL,
    sourceid INT UNSIGNED NOT NULL,
    status INT NOT NULL,
    data_type TINYINT UNSIGNED NOT NULL,
    value FLOAT NULL,
    double_value DOUBLE NULL,
    int_value BIGINT NULL,
    string_value TEXT NULL,
    client_time DATETIME(6) NULL,
    [DisplayNameColumn] TEXT NULL,
    INDEX [IndexName] (sourceid, time)
) ENGINE=InnoDB;
