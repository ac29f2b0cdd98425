-- The time-series table of the SQL Server back end. Runs at every connection.
IF OBJECT_ID(N'dbo.[TableName]', N'U') IS NULL
BEGIN
    CREATE TABLE dbo.[TableName] (
        time DATETIME2 NULL,
        sourceid INT NOT NULL,
        status INT NOT NULL,
        data_type TINYINT NOT NULL,
        value REAL NULL,
        double_value FLOAT NULL,
        int_value BIGINT NULL,
        string_value NVARCHAR(MAX) NULL,
        client_time DATETIME2 NULL,
        [DisplayNameColumn] NVARCHAR(MAX) NULL
    );
    CREATE INDEX [IndexName] ON dbo.[TableName] (sourceid, time);
END;
