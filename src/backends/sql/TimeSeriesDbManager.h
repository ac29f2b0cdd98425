#pragma once

#include "backends/TimeSeriesDb.h"
#include "backends/ValuesTable.h"
#include "backends/sql/InDoubtCommits.h"
#include "backends/sql/SqlSession.h"
#include "configuration/PostgresCall.h"

#include <opcua/types/Variant.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace TEV::kzl::configdb {
class DatabaseConnection;
}
namespace TEV::OpcUa {
class NamespaceManager;
}
struct st_mysql;
class OdbcSession;
class PostgresSession;

// The SQL back end: PostgreSQL, MySQL (MemSQL through the option "MemSQL"), Microsoft SQL Server
// and SQLite. Every value becomes one row of one table ("values" by default). Connections go
// through the application's SOCI layer (PostgreSQL, SQLite), the MariaDB client (MySQL) and
// unixODBC (SQL Server); `Initialize` opens the shared connection on a worker thread when `Init`
// asked for it. With more than one worker each worker writes on its own connection, and every
// thread that reads history keeps its own read connection.
class TimeSeriesDbManager : public TimeSeriesDb {
public:
    using Connection = TEV::kzl::configdb::DatabaseConnection;

    explicit TimeSeriesDbManager(const DbSettings& settings);
    ~TimeSeriesDbManager() override;

    // With `testing`, connects on the calling thread; otherwise asks a worker to connect and
    // returns at once.
    bool Init(bool reconnecting, bool testing) override;
    // Connects as Init does, but without changing anything: a database (or SQLite file) or table
    // that is not there is looked up and reported, not made, and a database that is there gets no
    // table, index or column from the initialization script.
    bool TestConnection() override;
    bool Read(std::vector<TsdbRecord>& records, uint32_t variableId, const DateTime& from, const DateTime& to) override;
    bool CheckConnection(bool connectIfNotConnected) override;
    void SetStopFlag() override;

    // The connection procedure proper: base checks, options, statements, the dialect's connect.
    bool Initialize(bool reconnecting);
    // Runs one SQL text in its own transaction; false on any error.
    bool ExecuteSqlCommand(std::shared_ptr<SqlSession> genericDb, const std::string& sqlScript,
                           const SqlSession::Row& parameters = {});
    void ResetSettings(const DbSettings& newSettings) override;

    // The variables side table and the display names of the active variables.
    void SetVariables(const std::map<uint32_t, std::vector<LoggingVariable>>& allVariables) override;
    // Reads the side table's options, completes its default texts and returns the shared session
    // (empty while not connected).
    std::shared_ptr<SqlSession> GetGenericDb();
    // The side table's statements as they stand after GetGenericDb.
    struct VariablesTableTexts {
        std::string create;
        std::string createIndex;
        std::string clear;
        std::string insert;
        bool writeDisplayName = true;
        bool writeBrowseName = false;
        bool writeNodeId = true;
    };
    VariablesTableTexts getVariablesTableTexts();
    // The parameters of one side-table row, in the order of the insert text's columns.
    SqlSession::Row variablesTableRow(const LoggingVariable& variable);
    // The display name of an active variable; empty optional when it has none.
    std::optional<std::string> displayNameOf(uint32_t variableId);

    // Makes sure the calling thread has a usable read connection.
    bool InitReadDb();

    // The batch write's statements: the row values of one unit in column order, the multi-row
    // INSERT text for a number of rows, and how many rows one statement may carry.
    SqlSession::Row batchRow(const TEV::kzl::StorageUnit& unit);
    std::string batchInsertText(size_t rows) const;
    size_t rowsPerStatement() const;
    size_t columnsPerRow() const { return valueColumns.size(); }
    // The SQL Server statement that sets the transaction isolation the option asks for.
    static std::string msSqlIsolationStatement(const std::string& option);

    bool InitAsPostgreSQL(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                          bool isWorkerThread);
    bool InitAsSqlite(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                      bool isWorkerThread);
    // The connection test of a SQLite file: whether it and its values table are there, read
    // without writing or creating anything.
    bool testSqliteFile();
    bool InitAsMySql(std::shared_ptr<st_mysql>& dbToInit, bool isWorkerThread);
    bool InitAsMsSql(std::shared_ptr<OdbcSession>& dbToInit, bool isWorkerThread);

    // The database type of a type text; false for a type this back end does not serve.
    static bool databaseTypeOf(const std::string& type, SqlDatabaseType& result);
    // True for names usable as SQL identifiers: [A-Za-z_][A-Za-z0-9_]*, at most 63 long.
    static bool isValidIdentifier(const std::string& name);
    // ODBC value in braces, closing braces doubled, so that it cannot add keys.
    static std::string odbcValue(const std::string& value);

    // The ODBC connection string of SQL Server (FreeTDS keys) and the database it names; fills
    // settings.path when the option names the database. Never holds the password unless asked.
    std::string buildMsSqlConnectionString(bool withPassword);

    // Read-only views for the connection's callers and tests.
    const std::string& getAllFieldsInsertStatement() const { return allFieldsInsertStatement; }
    const std::string& getTableName() const { return tableName; }
    int32_t getFloatBytes() const { return floatBytes; }
    int32_t getDecimalPrecision() const { return decimalPrecision; }
    uint32_t getMaxStringSize() const { return maxStringSize; }
    const std::string& getSettingsPath() const { return settings.path; }
    std::shared_ptr<Connection> getDb();
    // The open MySQL connection (the MariaDB client's handle); null for the other types.
    std::shared_ptr<st_mysql> getMySqlDb();
    // The shared session of the writes; empty while not connected.
    std::shared_ptr<SqlSession> getSession();

protected:
    bool AddToBatch(const TEV::kzl::StorageUnit& unit) override;
    bool WriteBatch(Batch& batch) override;
    void onStartProcessingThread(int threadNumber) override;
    void onExitProcessingThread() override;
    // A PostgreSQL connection that has not been used for the timeout is asked a SELECT 1 with the
    // limit of every call: a server that stopped answering is reported, and the connection opened
    // again, within twice the timeout (and the worker's wait for values, maxWriteInterval, between
    // two looks) although no write finds it out.
    void checkIdleConnection() override;
    bool canDeleteBatchAfterWrite() override { return true; }
    // One PostgreSQL server process takes in about as many rows per second as a busy OPC UA server
    // sends, so one connection leaves no room to work off a backlog. With many variables each row
    // lands on its variable's own page of the index, and once the index outgrows the server's
    // buffers a row costs each server process about twice as much: at 100,000 variables two
    // connections fall behind 100,000 values/s, four keep up.
    int64_t defaultWorkerCount() override { return databaseType == SqlDatabaseType::PostgreSQL ? 4 : 1; }
    void parseJsonSettings(const DbSettings& s) override;

private:
    // Options of the SQL back end; false with the last error when a name is not an identifier.
    bool readSqlOptions(std::string& insertCommand);
    std::string replacePlaceholders(std::string script, SqlDatabaseType type);
    void report(std::ostringstream& stream, const std::string& line);
    // What a connection test found of the values table in `database`.
    void reportTableLookup(std::ostringstream& stream, bool found, const std::string& database);
    // The script's text and length; -1 (reported, last error set) when it cannot be read.
    int32_t readInitScript(const std::string& script, std::string& text, std::ostringstream& messages);
    std::string defaultScriptFor(const std::string& defaultScript);
    // What differs between the set-ups of a connection to a database server (PostgreSQL, SQL
    // Server, MySQL): setUpServerConnection runs the steps they share in order.
    template <typename Handle>
    struct ServerSetUp {
        std::string defaultScript;
        uint16_t defaultPort = 0;
        // After the defaults: false refuses the settings (settings.path names the database).
        std::function<bool()> checkSettings;
        // Not on a worker: looks the database up through the server's default database and, with
        // `create`, creates it when it is not there; `found` says whether it was there. False
        // ends the set-up with the messages so far.
        std::function<bool(std::ostringstream& messages, bool create, bool& found)> createDatabase;
        // Whether the values table is in the database, or nothing with the reason in `error`.
        std::function<std::optional<bool>(const Handle& target, std::string& error)> findTable;
        // The connection to the database, or null with the reason in `error`.
        std::function<Handle(bool isWorkerThread, std::string& error)> connect;
        // Runs the initialization script; the reason when it fails.
        std::function<std::optional<std::string>(const Handle& target, const std::string& text)> runScript;
        // Adds the line of a finished set-up (ran: the script was not empty).
        std::function<void(std::ostringstream& messages, bool ran)> reportConnected;
        // The line of a script that failed begins with the back end's name.
        bool scriptFailureNamesBackEnd = false;
    };
    // A call on a PostgreSQL connection waits for the server at most the back end's timeout and
    // ends at once on a stop; the connect waits at most connectionWaitTimeInSeconds.
    TEV::kzl::configdb::PostgresCallLimit postgresCallLimit() const;
    std::chrono::milliseconds connectTimeout() const;
    // A connection with these limits, on which the server limits each statement the same way.
    std::shared_ptr<Connection> openPostgres(const std::string& connectString);
    template <typename Handle>
    bool setUpServerConnection(const ServerSetUp<Handle>& steps, bool isWorkerThread, Handle& connected);
    // Runs the work in one transaction, rolled back when it throws (the exception goes on).
    static void inTransaction(Connection& connection, const std::function<void()>& work);

    // The largest variable id of the stored values, -1 when there is none or it cannot be read.
    // Needs writeDbMutex.
    int64_t readLargestSourceId();
    // After a connection: variables added to the configuration database from now on get ids
    // above those of the stored values, so that a database made anew never gives a new variable
    // the id of another's history. Called without writeDbMutex, which the configuration database
    // must not wait for.
    void keepNewVariableIdsAboveStoredOnes();

    // The MariaDB client's calls wait for its read and write time-outs; a stop shuts the sockets of
    // the connections open now, which ends a call in flight at once. A connection opened while the
    // back end stops is shut as soon as it is registered.
    void registerMySql(const std::shared_ptr<st_mysql>& handle);
    void cancelMySqlCalls();
    std::mutex openMySqlMutex;
    std::vector<std::weak_ptr<st_mysql>> openMySql;

    // A new session on a new connection of the back end's type (a worker's or a reader's).
    std::shared_ptr<SqlSession> openSession(bool isWorkerThread);
    // Opens the calling worker's own connection when it has none or an outdated one; says so.
    bool ensureWorkerSession();
    // The batch written in one transaction: rows refused for their values set aside.
    struct Rejected {
        size_t row;
        std::string message;
    };
    void writeRows(SqlSession& session, const std::vector<SqlSession::Row>& rows, std::vector<Rejected>& rejected,
                   std::string& statement);
    void recordRejected(const std::vector<SqlSession::Row>& rows, const std::vector<Rejected>& rejected);
    // Values that could not be made into a row, with the reason.
    struct Unconvertible {
        const TEV::kzl::StorageUnit* unit;
        std::string message;
    };
    void recordUnconvertible(const std::vector<Unconvertible>& unconvertible);

    // The steps of a batch write.
    // A batch made into rows in the order they are written, with the unit of each row, and the
    // records left out because a batch whose commit got no answer stored them.
    struct BatchRows {
        std::vector<SqlSession::Row> rows;
        std::vector<const TEV::kzl::StorageUnit*> units;
        std::vector<Unconvertible> unconvertible;
        std::vector<TEV::kzl::DbId> leftOut;

        // The buffer records of the rows, in their order.
        std::vector<TEV::kzl::DbId> recordIds() const;
    };
    // The batch's rows grouped by variable, each variable's values in their order.
    BatchRows rowsInVariableOrder(const Batch& batch);
    // The session the calling worker writes on: its own or the shared one; null, said so, when
    // there is none.
    std::shared_ptr<SqlSession> writeSessionFor(bool shared, size_t values);
    // Settles the records of batches whose commit got no answer, then writes the rows in one
    // transaction (on the shared session under writeDbMutex); false, said so, when they were not
    // stored.
    bool storeRows(const std::shared_ptr<SqlSession>& writeSession, bool shared, BatchRows& batchRows,
                   std::vector<Rejected>& rejected, size_t values);
    // Once per connection: takes over the batches in doubt that the buffer's folder holds for the
    // server the session reaches. For MySQL it also makes the table of commit markers.
    void openCommitsInDoubt(PostgresSession& writeSession, std::string& statement);
    void openMySqlCommitsInDoubt(SqlSession& writeSession, std::string& statement);
    // When the MySQL server last taken over started, in seconds since 1970.
    std::atomic<int64_t> mySqlServerStart{0};
    // Asks the server about every batch whose commit got no answer and leaves out of `batchRows`
    // the records it stored. False while one of the batch's records belongs to a transaction the
    // server has not finished.
    bool settleInDoubtRecords(SqlSession& writeSession, BatchRows& batchRows, std::string& statement);
    // MySQL has no transaction ids to ask about later, so each batch writes a row of its own into
    // a small table of commit markers in its transaction: the marker is there exactly when the
    // batch was stored. It is removed once the COMMIT was answered, or once a batch whose COMMIT
    // got no answer is settled. Such a batch is named by the server's start, the connection that
    // sent the COMMIT as the server numbers it, and its marker: "<start> <connection> marker
    // <marker>". Before the next write the connection, when the server has not started again
    // since, is ended, so that a COMMIT still on its way can no longer take effect, and the marker
    // looked up. Kept in the buffer's folder like PostgreSQL's, so that a stop hands the question
    // to the next run. A batch named otherwise (by its first row, as earlier versions did, or
    // without a marker when the table could not be made) cannot be settled exactly and is written
    // again. False while one of those connections is still at work.
    bool answerMySqlCommitsInDoubt(SqlSession& writeSession, std::string& statement);
    // Ends a connection of the server's run that sent a COMMIT which got no answer, and waits
    // until it has left the server's list; false when it is still there after the timeout or the
    // back end stops.
    bool endMySqlConnection(SqlSession& writeSession, unsigned long long connection, std::string& statement);
    // The table of commit markers, quoted, in the back end's database.
    std::string mySqlMarkerTable() const;
    // A marker no other batch of any run has.
    std::string newCommitMarker();
    // Whether the table of commit markers is there on this connection; set once per connection.
    std::atomic<bool> mySqlMarkersReady{false};
    // The markers of this back end: a random prefix of its own and a count.
    const uint64_t commitMarkerPrefix;
    std::atomic<uint64_t> commitMarkerCount{0};
    // Asks PostgreSQL what became of each transaction in doubt (txid_status).
    void answerPostgresCommitsInDoubt(PostgresSession& writeSession, std::string& statement);
    // Leaves the records the server stored already out of the batch; false while one is in doubt.
    bool leaveOutStoredRecords(BatchRows& batchRows);
    // Begins, writes and commits (a MySQL batch with its commit marker, removed once the COMMIT was
    // answered); a COMMIT that got no answer leaves its records in doubt.
    void writeInTransaction(SqlSession& writeSession, const BatchRows& batchRows, std::vector<Rejected>& rejected,
                            std::string& statement);
    // The reports of a batch not written; each logs, sets the last error and returns false.
    bool reportWriteError(const SqlSession::Error& error, SqlSession& writeSession, bool shared,
                          const std::vector<SqlSession::Row>& rows, const std::string& statement, size_t values);
    bool reportRuntimeError(const std::exception& error, size_t values);
    bool reportWriteFailure(const std::string& reason, size_t values);
    void reportWrittenBatch(const DateTime& start, size_t values, const BatchRows& batchRows,
                            const std::vector<Rejected>& rejected);

    // The value column a value goes to. The numbers are the types the value is stored as, which
    // the data_type column holds when writeVariableDataType is off.
    enum class ValueColumn : uint32_t {
        None = TEV::OpcUa::Variant::T_Empty,
        Integer = TEV::OpcUa::Variant::T_Int64,
        Float = TEV::OpcUa::Variant::T_Float,
        Double = TEV::OpcUa::Variant::T_Double,
        Text = TEV::OpcUa::Variant::T_String,
    };
    ValueColumn valueColumnOf(const TEV::OpcUa::Variant& value) const;
    // The text of a number for the float or double column; a NaN is stored as 0 and, when its
    // status is good, with the status BadDataUnavailable.
    std::string realNumberText(const TEV::OpcUa::Variant& value, ValueColumn column, uint32_t variableId,
                               uint32_t& status);
    // The text column's value: JSON or the value's text, as the options say.
    std::string storedText(const TEV::kzl::StorageUnit& unit);
    // What a row holds in its number, integer and text columns; only the value's column is set.
    struct ValueColumnTexts {
        SqlSession::Value number;
        SqlSession::Value integer;
        SqlSession::Value text;
    };
    // May set a NaN's `status`.
    ValueColumnTexts valueColumnTexts(const TEV::kzl::StorageUnit& unit, ValueColumn column, uint32_t& status);
    std::string timeText(const DateTime& time) const;
    std::string textValue(const TEV::kzl::StorageUnit& unit, bool complex);

    std::shared_ptr<Connection> db;
    std::shared_ptr<st_mysql> mydb;
    std::shared_ptr<OdbcSession> msdb;
    // The shared connection as the writes, the side table and SQLite's reads use it.
    std::shared_ptr<SqlSession> session;
    // What the last connection found by readLargestSourceId, until it is handed on.
    std::atomic<int64_t> largestStoredSourceId{-1};
    // Counts successful connections, so that workers and readers know theirs are outdated.
    std::atomic<uint64_t> connectionGeneration{0};
    // Tells this instance's thread-local state from that of an instance gone before it.
    const uint64_t instanceSerial;
    // Batches whose COMMIT got no answer, and the connection for which the file of the buffer's
    // folder was last taken over.
    InDoubtCommits commitsInDoubt;
    std::atomic<uint64_t> commitsInDoubtGeneration{0};
    SqlDatabaseType databaseType = SqlDatabaseType::PostgreSQL;
    // The table as the statements name it and its value columns in order, quoted.
    std::string qualifiedTable;
    std::vector<std::string> valueColumns;
    std::string allFieldsInsertStatement;
    std::string insertPostFix;
    bool applyInsertPostFix = false;
    std::recursive_mutex writeDbMutex;
    // Set by TestConnection for its set-up (under writeDbMutex): nothing is created.
    bool connectionTestOnly = false;
    bool isReconnecting = false;
    bool startConnecting = false;
    bool connectionInProgress = false;
    std::string tableName = "values";
    uint32_t maxStringSize = 65535;
    int32_t floatBytes = 4;
    // Significant digits of floating-point numbers; 0 writes each exactly (the default).
    int32_t decimalPrecision = 0;
    std::condition_variable_any connectionConditionVariable;
    bool writeDisplayName = false;
    std::string displayNameColumnName = "display_name";
    // Replaced whole, never changed in place: a batch keeps the map it started with.
    std::shared_ptr<const std::unordered_map<uint32_t, std::string>> mapVariableIdToDisplayName;
    std::mutex displayNameMutex;
    bool copyVariablesTable = false;
    std::string commandToCreateVariablesTable;
    std::string commandToCreateIndexOnVariablesTable;
    std::string commandToClearVariablesTable;
    std::string commandToInsertToVariablesTable;
    bool variablesTableWriteDisplayName = true;
    bool variablesTableWriteBrowseName = false;
    bool variablesTableWriteNodeId = true;
    // The connect lines printed to the console, each with when it was last printed and how often
    // it came again since: a back end that cannot connect tries again every reconnect interval
    // and would print the same lines each time.
    struct PrintedLine {
        std::chrono::steady_clock::time_point printed;
        uint64_t repeats = 0;
    };
    std::mutex printedLinesMutex;
    std::unordered_map<std::string, PrintedLine> printedLines;
};
