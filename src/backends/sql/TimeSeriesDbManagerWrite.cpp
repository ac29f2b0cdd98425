#include "backends/sql/TimeSeriesDbManager.h"

#include "backends/PayloadText.h"
#include "backends/ValueText.h"

#include "backends/sql/MySqlClientOptions.h"
#include "backends/sql/MySqlSession.h"
#include "backends/sql/OdbcSession.h"
#include "backends/sql/PostgresSession.h"
#include "buffer/LocalbufferManager.h"
#include "core/Loggers.h"
#include "configuration/DatabaseConnection.h"
#include "core/Helper.h"

#include <opcua/messages/NamespaceManager.h>
#include <opcua/runtime/FileUtils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <sstream>
#include <thread>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::Variant;

namespace {

constexpr const char* invalidStatementFile = "./data/Invalid SQL statement.txt";
constexpr const char* complexFailureText = "\"Failed to convert complex type value to string\"";
constexpr uint32_t badDataUnavailable = 0x809E0000u;

// The calling worker's own connection (with more than one worker).
struct WorkerState {
    // Set on the back end's worker threads: only they keep connections of their own.
    bool isWorker = false;
    uint64_t owner = 0;
    uint64_t generation = 0;
    std::shared_ptr<SqlSession> session;
    bool openFailed = false;
    // When the worker last used its connection (the own or the shared one): wrote, opened it or
    // checked it.
    std::chrono::steady_clock::time_point lastUse;
};
thread_local WorkerState worker;

// The first `limit` characters of UTF-8 text, never cutting a character.
std::string firstCharacters(const std::string& text, size_t limit)
{
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) {
            return text.substr(0, i);
        }
    }
    return text;
}

// PostgreSQL's text type refuses the NUL character: there it is stored as the six characters
// \u0000, as JSON writes it; the other databases keep it as it is.
void escapeNulCharacters(std::string& text)
{
    for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 6)) {
        text.replace(at, 1, "\\u0000");
    }
}

std::string rowText(const SqlSession::Row& row)
{
    std::string text = "(";
    for (size_t i = 0; i < row.size(); ++i) {
        text += (i > 0 ? "," : "");
        text += row[i] ? "'" + *row[i] + "'" : std::string("NULL");
    }
    return text + ")";
}

// The value's own time, else the time it was received, else the time it entered the buffer.
TEV::OpcUa::DateTime storedTime(const TEV::kzl::StorageUnit& unit)
{
    const auto& dataValue = unit.data.dataValue;
    TEV::OpcUa::DateTime time = dataValue.sourceTimestamp;
    if (!time.isSet()) {
        time = dataValue.serverTimestamp;
    }
    if (!time.isSet()) {
        time = dataValue.clientTimestamp;
    }
    if (!time.isSet()) {
        time.fromMillisecondsSinceUnixEpoch(static_cast<int64_t>(unit.id.timestamp));
    }
    return time;
}

} // namespace

std::string TimeSeriesDbManager::timeText(const DateTime& time) const
{
    return time.toString(timeFormatLocalTime, timeFormatSeparateMicroseconds, timestampSeparator, timestampPostfix,
                         timestampPrecision);
}

std::string TimeSeriesDbManager::textValue(const TEV::kzl::StorageUnit& unit, bool complex)
{
    const Variant& value = unit.data.dataValue.value;
    std::shared_ptr<TEV::OpcUa::NamespaceManager> manager;
    if (complex || storeAllTypesAsJson) {
        // Without its server's namespace manager a structure still expands when it is one of the
        // standard's, and keeps its encoding id and body when not.
        manager = namespaceManagerOf(unit.context.serverId);
    }
    if (complex) {
        try {
            std::string text = value.toJson(manager, 0);
            if (text.empty()) {
                text = value.toString(maxStringSize);
            }
            text = TEV::kzl::Helper::replaceInvalidSymbols(text);
            return storeAllTypesAsJson ? text : firstCharacters(text, maxStringSize);
        } catch (const std::exception& error) {
            logValueLine(
                spdlog::level::err, getInfo() + ": complex values not converted to JSON",
                fmt::format("{}: Failed to convert complex type value to JSON, error [{}].", getInfo(), error.what()));
            return complexFailureText;
        }
    }
    std::string text = storeAllTypesAsJson ? value.toJson(manager, 0) : value.toString(maxStringSize);
    return value.isNumeric() ? text : TEV::kzl::Helper::replaceInvalidSymbols(text);
}

TimeSeriesDbManager::ValueColumn TimeSeriesDbManager::valueColumnOf(const Variant& value) const
{
    if (value.isArray) {
        return ValueColumn::Text;
    }
    if (value.type == Variant::T_Empty) {
        return ValueColumn::None;
    }
    // Numeric scalars go to the column of the configured width ("default": of their own type);
    // everything else is text.
    const bool statusCode = value.type == Variant::T_StatusCode;
    const bool numeric = (value.type >= Variant::T_Boolean && value.type <= Variant::T_Double) || statusCode;
    if (numeric && floatBytes == 4) {
        // A 4-byte float holds 24 bits of a number, a status code 32 (its low bits flag limits and
        // overflow): the code goes where it is exact.
        return statusCode ? ValueColumn::Integer : ValueColumn::Float;
    }
    if (numeric && floatBytes == 8) {
        return ValueColumn::Double;
    }
    if (storeAllTypesAsJson) {
        return ValueColumn::Text;
    }
    if (value.type == Variant::T_Float) {
        return ValueColumn::Float;
    }
    if (value.type == Variant::T_Double) {
        return ValueColumn::Double;
    }
    return numeric ? ValueColumn::Integer : ValueColumn::Text;
}

std::string TimeSeriesDbManager::realNumberText(const Variant& value, ValueColumn column, uint32_t variableId,
                                                uint32_t& status)
{
    if (value.type == Variant::T_StatusCode) {
        // The code as an unsigned number, as the integer column has it, with all its digits
        // whatever the precision of other numbers: a double holds every code exactly.
        return std::to_string(static_cast<uint32_t>(static_cast<TEV::OpcUa::StatusCode>(value)));
    }
    double number = 0;
    try {
        number = column == ValueColumn::Float ? static_cast<double>(value.toFloat()) : value.toDouble();
    } catch (const Variant::ConversionException&) {
        // The number's place takes the value's text; a column that refuses it sets the row aside
        // with the database's reason.
        return value.toString(maxStringSize);
    }
    if (!std::isnan(number)) {
        if (decimalPrecision > 0) {
            return fmt::format("{:.{}g}", number, decimalPrecision);
        }
        // The shortest text of the double, for a 4-byte column of the double that equals the float:
        // a database that reads it as a double first (MariaDB) then holds the very float, where
        // the float's own shortest text may lie past the largest float and be refused.
        return PayloadText::exactNumber(number);
    }
    if (status == 0) {
        status = badDataUnavailable;
    }
    logValueLine(spdlog::level::err, "TimeSeriesDbManager: NaN values replaced by 0",
                 fmt::format("TimeSeriesDbManager: detected {} value NaN for variable with id = {}, replaced by 0.",
                             value.type == Variant::T_Float ? "float" : "double", variableId));
    return "0";
}

std::string TimeSeriesDbManager::storedText(const TEV::kzl::StorageUnit& unit)
{
    // A structure, and a value whose plain text would lose its content, go in as their JSON text.
    const Variant& value = unit.data.dataValue.value;
    std::string text = textValue(unit, value.type == Variant::T_ExtensionObject || ValueText::needsJson(value));
    if (databaseType == SqlDatabaseType::PostgreSQL) {
        escapeNulCharacters(text);
    }
    return text;
}

TimeSeriesDbManager::ValueColumnTexts TimeSeriesDbManager::valueColumnTexts(const TEV::kzl::StorageUnit& unit,
                                                                            ValueColumn column, uint32_t& status)
{
    const Variant& value = unit.data.dataValue.value;
    ValueColumnTexts texts;
    switch (column) {
    case ValueColumn::Float:
    case ValueColumn::Double:
        texts.number = realNumberText(value, column, unit.data.clientHandle, status);
        break;
    case ValueColumn::Integer:
        texts.integer = std::to_string(TsdbRecord::integerOf(value));
        break;
    case ValueColumn::Text:
        texts.text = storedText(unit);
        break;
    case ValueColumn::None:
        break;
    }
    return texts;
}

SqlSession::Row TimeSeriesDbManager::batchRow(const TEV::kzl::StorageUnit& unit)
{
    const auto& dataValue = unit.data.dataValue;
    const Variant& value = dataValue.value;
    const uint32_t variableId = unit.data.clientHandle;
    const ValueColumn column = valueColumnOf(value);
    uint32_t status = static_cast<uint32_t>(dataValue.statusCode);
    const ValueColumnTexts texts = valueColumnTexts(unit, column, status);
    const uint32_t dataType =
        writeVariableDataType ? value.type + (value.isArray ? 128u : 0u) : static_cast<uint32_t>(column);
    SqlSession::Row row;
    row.reserve(valueColumns.size());
    row.emplace_back(timeText(storedTime(unit)));
    row.emplace_back(std::to_string(variableId));
    row.emplace_back(std::to_string(static_cast<int32_t>(status)));
    row.emplace_back(std::to_string(dataType));
    if (databaseType == SqlDatabaseType::SQLite) {
        row.push_back(texts.number);
    } else {
        row.push_back(column == ValueColumn::Float ? texts.number : std::nullopt);
        row.push_back(column == ValueColumn::Double ? texts.number : std::nullopt);
    }
    row.push_back(texts.integer);
    row.push_back(texts.text);
    if (writeDisplayName) {
        row.push_back(displayNameOf(variableId));
    }
    if (ptHasClientTimestamp) {
        row.push_back(dataValue.clientTimestamp.isSet() ? SqlSession::Value(timeText(dataValue.clientTimestamp))
                                                        : std::nullopt);
    }
    return row;
}

size_t TimeSeriesDbManager::rowsPerStatement() const
{
    // Parameters per statement: SQL Server takes 2,100 at most, PostgreSQL and MySQL 65,535,
    // SQLite 32,766.
    size_t limit = 65535;
    if (databaseType == SqlDatabaseType::MSSQL) {
        limit = 2099;
    } else if (databaseType == SqlDatabaseType::SQLite) {
        limit = 32766;
    }
    return std::max<size_t>(limit / std::max<size_t>(valueColumns.size(), 1), 1);
}

std::string TimeSeriesDbManager::batchInsertText(size_t rows) const
{
    std::string text = allFieldsInsertStatement;
    text.reserve(text.size() + rows * valueColumns.size() * 6);
    size_t marker = 0;
    for (size_t row = 0; row < rows; ++row) {
        text += row > 0 ? ",(" : "(";
        for (size_t column = 0; column < valueColumns.size(); ++column) {
            text += column > 0 ? "," : "";
            text += ValuesTable::parameterMarker(databaseType, ++marker);
        }
        text += ")";
    }
    if (databaseType == SqlDatabaseType::PostgreSQL && applyInsertPostFix && !insertPostFix.empty()) {
        text += " " + insertPostFix + ";";
    }
    return text;
}

void TimeSeriesDbManager::writeRows(SqlSession& session, const std::vector<SqlSession::Row>& rows,
                                    std::vector<Rejected>& rejected, std::string& statement)
{
    auto allRows = [&] {
        const bool copy =
            databaseType == SqlDatabaseType::PostgreSQL && !(applyInsertPostFix && !insertPostFix.empty());
        if (copy) {
            statement = "COPY " + qualifiedTable;
            static_cast<PostgresSession&>(session).copy(qualifiedTable, valueColumns, rows);
            return;
        }
        const size_t chunk = rowsPerStatement();
        SqlSession::Row parameters;
        for (size_t first = 0; first < rows.size(); first += chunk) {
            const size_t count = std::min(chunk, rows.size() - first);
            parameters.clear();
            for (size_t i = first; i < first + count; ++i) {
                parameters.insert(parameters.end(), rows[i].begin(), rows[i].end());
            }
            statement = batchInsertText(count);
            session.execute(statement, parameters);
        }
    };
    try {
        allRows();
        return;
    } catch (const SqlSession::Error& error) {
        if (error.kind() != SqlSession::ErrorKind::Data) {
            throw;
        }
        appLogger()->warn("{}: a value of the batch was refused ({}); writing the batch row by row.", getInfo(),
                          error.what());
    }
    // Row by row in a new transaction; a refused row is undone alone and set aside.
    session.rollback();
    session.begin();
    const std::string single = batchInsertText(1);
    statement = single;
    for (size_t i = 0; i < rows.size(); ++i) {
        session.savepoint("quarvo_row");
        try {
            session.execute(single, rows[i]);
        } catch (const SqlSession::Error& error) {
            if (error.kind() != SqlSession::ErrorKind::Data) {
                throw;
            }
            session.rollbackToSavepoint("quarvo_row");
            rejected.push_back({i, error.what()});
        }
    }
}

void TimeSeriesDbManager::recordRejected(const std::vector<SqlSession::Row>& rows,
                                         const std::vector<Rejected>& rejected)
{
    if (rejected.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(rejectedValuesFile).parent_path(), ignored);
    std::ofstream file(rejectedValuesFile, std::ios::app);
    const std::string now = DateTime(true).toString(false, false, ' ', 0, DateTime::Milliseconds);
    for (const auto& entry : rejected) {
        const auto& row = rows[entry.row];
        file << now << "\t" << getInfo() << "\tvariable " << row[1].value_or("") << " at " << row[0].value_or("")
             << ": values " << rowText(row) << " refused: " << entry.message << "\n";
        logValueLine(spdlog::level::err, getInfo() + ": values refused by the database and set aside",
                     fmt::format("{}: value of variable {} at {} refused by the database and set aside: {}", getInfo(),
                                 row[1].value_or(""), row[0].value_or(""), entry.message));
    }
    onValuesLost(rejected.size());
}

void TimeSeriesDbManager::recordUnconvertible(const std::vector<Unconvertible>& unconvertible)
{
    if (unconvertible.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(rejectedValuesFile).parent_path(), ignored);
    std::ofstream file(rejectedValuesFile, std::ios::app);
    const std::string now = DateTime(true).toString(false, false, ' ', 0, DateTime::Milliseconds);
    for (const auto& entry : unconvertible) {
        const auto& unit = *entry.unit;
        const auto& dataValue = unit.data.dataValue;
        std::string valueText;
        try {
            valueText = dataValue.value.toString(maxStringSize);
        } catch (const std::exception& error) {
            valueText = std::string("(no text: ") + error.what() + ")";
        }
        file << now << "\t" << getInfo() << "\tvariable " << unit.data.clientHandle << " at " << unit.id.timestamp
             << "." << unit.id.counter << ": value of type " << static_cast<int>(dataValue.value.type)
             << (dataValue.value.isArray ? " (array)" : "") << " [" << valueText << "] not converted: " << entry.message
             << "\n";
        logValueLine(spdlog::level::err, getInfo() + ": values not converted and set aside",
                     fmt::format("{}: value of variable {} could not be converted and is set aside: {}", getInfo(),
                                 unit.data.clientHandle, entry.message));
    }
    onValuesLost(unconvertible.size());
}

bool TimeSeriesDbManager::AddToBatch(const TEV::kzl::StorageUnit&) { return isConnected(); }

bool TimeSeriesDbManager::WriteBatch(Batch& batch)
{
    // Not connected: the connection's failure stands as the last error; the worker waits for the
    // next connection before it reads again.
    if (batch.empty() || !isConnected()) {
        return false;
    }
    const bool shared = numberOfThreads <= 1 || databaseType == SqlDatabaseType::SQLite || !worker.isWorker;
    const std::shared_ptr<SqlSession> writeSession = writeSessionFor(shared, batch.size());
    if (!writeSession) {
        return false;
    }
    const DateTime start(true);
    BatchRows batchRows = rowsInVariableOrder(batch);
    if (batchRows.rows.empty()) {
        recordUnconvertible(batchRows.unconvertible);
        return true;
    }
    std::vector<Rejected> rejected;
    const bool stored = storeRows(writeSession, shared, batchRows, rejected, batch.size());
    worker.lastUse = std::chrono::steady_clock::now();
    if (!stored) {
        return false;
    }
    reportWrittenBatch(start, batch.size(), batchRows, rejected);
    return true;
}

void TimeSeriesDbManager::checkIdleConnection()
{
    // Only PostgreSQL's calls end at the timeout to the millisecond; a look at another database's
    // connection could wait for its client's own time-outs.
    if (databaseType != SqlDatabaseType::PostgreSQL || !isConnected() || stopping) {
        return;
    }
    if (std::chrono::steady_clock::now() - worker.lastUse < postgresCallLimit().timeout) {
        return;
    }
    const bool shared = numberOfThreads <= 1 || !worker.isWorker;
    if (!shared && !ensureWorkerSession()) {
        return;
    }
    // The shared connection serves one thread at a time; a worker's own is the worker's alone.
    std::unique_lock<std::recursive_mutex> lock(writeDbMutex);
    const std::shared_ptr<SqlSession> checked = shared ? session : worker.session;
    if (!shared) {
        lock.unlock();
    }
    if (!checked) {
        return;
    }
    try {
        checked->execute("SELECT 1", {});
    } catch (const SqlSession::Error& error) {
        // The reason first: a status asked for once the connection counts as lost names it.
        setLastError(
            fmt::format("the connection to the database, idle for the timeout, failed its check: [{}].", error.what()));
        if (error.kind() == SqlSession::ErrorKind::Connection || !checked->alive()) {
            initialized = false;
            if (!shared) {
                worker.session.reset();
            }
        }
        repeatedLines.log(appLogger(), spdlog::level::err,
                          fmt::format("{}: the connection to the database, idle for the timeout, failed its check: "
                                      "[{}]",
                                      getInfo(), error.what()));
    }
    worker.lastUse = std::chrono::steady_clock::now();
}

std::shared_ptr<SqlSession> TimeSeriesDbManager::writeSessionFor(bool shared, size_t values)
{
    if (!shared && !ensureWorkerSession()) {
        // The worker's own connection could not be opened; said so, tried again next time.
        return nullptr;
    }
    std::shared_ptr<SqlSession> writeSession;
    {
        std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
        writeSession = shared ? session : worker.session;
    }
    if (!writeSession) {
        reportWriteFailure("no connection to the database to write on", values);
    }
    return writeSession;
}

TimeSeriesDbManager::BatchRows TimeSeriesDbManager::rowsInVariableOrder(const Batch& batch)
{
    // Rows go in grouped by variable, each variable's values in their order. The index on
    // (sourceid, time) keeps each variable's rows together: in arrival order a batch changes one
    // index page per value, in turn across all variables; grouped, it changes each page once,
    // front to back. Once the index outgrows the database's cache (100,000 variables), only this
    // order keeps up.
    std::vector<const TEV::kzl::StorageUnit*> ordered;
    ordered.reserve(batch.size());
    for (const auto& unit : batch) {
        ordered.push_back(&unit);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* left, const auto* right) {
        return left->data.clientHandle < right->data.clientHandle;
    });
    BatchRows batchRows;
    batchRows.rows.reserve(batch.size());
    batchRows.units.reserve(batch.size());
    for (const auto* unit : ordered) {
        // A value that cannot be made into a row is set aside once the rest is stored, never the
        // reason for refusing the batch again.
        try {
            batchRows.rows.push_back(batchRow(*unit));
            batchRows.units.push_back(unit);
        } catch (const std::exception& error) {
            batchRows.unconvertible.push_back({unit, error.what()});
        }
    }
    return batchRows;
}

bool TimeSeriesDbManager::storeRows(const std::shared_ptr<SqlSession>& writeSession, bool shared, BatchRows& batchRows,
                                    std::vector<Rejected>& rejected, size_t values)
{
    std::unique_lock<std::recursive_mutex> sharedLock(writeDbMutex, std::defer_lock);
    if (shared) {
        // The shared connection serves one thread at a time.
        sharedLock.lock();
        if (session != writeSession) {
            return reportWriteFailure("the connection to the database was replaced while the batch was prepared",
                                      values);
        }
    }
    std::string statement;
    try {
        if (!settleInDoubtRecords(*writeSession, batchRows, statement)) {
            return reportWriteFailure("the batch whose commit got no answer is still in progress in the database",
                                      values);
        }
        if (!batchRows.rows.empty()) {
            writeInTransaction(*writeSession, batchRows, rejected, statement);
        }
        commitsInDoubt.committed(batchRows.leftOut);
        return true;
    } catch (const SqlSession::Error& error) {
        return reportWriteError(error, *writeSession, shared, batchRows.rows, statement, values);
    } catch (const std::exception& error) {
        return reportRuntimeError(error, values);
    }
}

void TimeSeriesDbManager::openCommitsInDoubt(PostgresSession& writeSession, std::string& statement)
{
    const uint64_t generation = connectionGeneration;
    if (commitsInDoubtGeneration == generation) {
        return;
    }
    // A transaction id names a transaction of one server; the file of another one, or of a server
    // made anew at the same address, must not leave records out.
    statement = "SELECT pg_control_system";
    std::string system;
    try {
        writeSession.query("SELECT system_identifier::text FROM pg_control_system()", {},
                           [&system](const SqlSession::Row& row) { system = row[0].value_or(""); });
    } catch (const SqlSession::Error& error) {
        if (error.kind() == SqlSession::ErrorKind::Connection) {
            throw;
        }
    }
    const std::string address = fmt::format("{}:{}", settings.host, settings.port);
    const std::string server = system.empty() ? address : "cluster " + system;
    std::string file;
    if (const auto buffer = localBuffer.lock()) {
        file = TEV::OpcUa::Utils::combinePath(buffer->getDatabaseFolder(), InDoubtCommits::fileName);
    }
    // Earlier versions named a server without an identifier "server <address>".
    commitsInDoubt.open(InDoubtCommits::Database::PostgreSQL, file,
                        fmt::format("{}, database {}", server, settings.path),
                        system.empty() ? fmt::format("server {}, database {}", address, settings.path) : "");
    commitsInDoubtGeneration = generation;
}

std::string TimeSeriesDbManager::mySqlMarkerTable() const
{
    return ValuesTable::quoteIdentifier(SqlDatabaseType::MySQL, settings.path) + "." +
           ValuesTable::quoteIdentifier(SqlDatabaseType::MySQL, "quarvo_commit_markers");
}

std::string TimeSeriesDbManager::newCommitMarker()
{
    return fmt::format("{:016x}{:016x}", commitMarkerPrefix, ++commitMarkerCount);
}

void TimeSeriesDbManager::openMySqlCommitsInDoubt(SqlSession& writeSession, std::string& statement)
{
    const uint64_t generation = connectionGeneration;
    if (commitsInDoubtGeneration == generation) {
        return;
    }
    // When the server started, to the second: connection numbers count anew from each start.
    statement = "SELECT the server's start";
    int64_t started = 0;
    writeSession.query("SELECT UNIX_TIMESTAMP() - VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                       "VARIABLE_NAME = 'UPTIME'",
                       {}, [&started](const SqlSession::Row& row) {
                           started = std::strtoll(row[0].value_or("0").c_str(), nullptr, 10);
                       });
    mySqlServerStart = started;
    statement = "CREATE TABLE IF NOT EXISTS " + mySqlMarkerTable() +
                " (marker VARCHAR(64) NOT NULL PRIMARY KEY, written TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP) "
                "ENGINE=InnoDB";
    try {
        writeSession.execute(statement, {});
        mySqlMarkersReady = true;
    } catch (const SqlSession::Error& error) {
        if (error.kind() == SqlSession::ErrorKind::Connection) {
            throw;
        }
        // Written all the same: a batch whose commit then gets no answer is written again.
        mySqlMarkersReady = false;
        repeatedLines.log(appLogger(), spdlog::level::err,
                          fmt::format("{}: the table of commit markers cannot be made ({}); a batch whose commit "
                                      "gets no answer is written again and may be stored twice.",
                                      getInfo(), error.what()));
    }
    std::string file;
    if (const auto buffer = localBuffer.lock()) {
        file = TEV::OpcUa::Utils::combinePath(buffer->getDatabaseFolder(), InDoubtCommits::mySqlFileName);
    }
    // A commit marker tells what became of its batch wherever the database is reached from (the
    // same server through another address, a proxy taken away): the file belongs to the database.
    // Earlier versions named it by the address as well, and their batches are settled there only.
    commitsInDoubt.open(InDoubtCommits::Database::MySQL, file, fmt::format("database {}", settings.path),
                        fmt::format("server {}:{}, database {}", settings.host, settings.port, settings.path));
    commitsInDoubtGeneration = generation;
}

namespace {

// A MySQL batch whose commit got no answer, as its name in the file says: "<start> <connection>
// marker <marker>", or "<start> <connection> unmarked" without the table of markers; earlier
// versions wrote "<start> <connection> <sourceid> <time>" (the batch's first row), which is no
// exact sign of the batch and leaves the marker empty.
struct MySqlCommitInDoubt {
    int64_t serverStart = 0;
    unsigned long long connection = 0;
    std::string marker;

    static MySqlCommitInDoubt of(const std::string& name)
    {
        MySqlCommitInDoubt batch;
        std::istringstream parts(name);
        std::string kind;
        parts >> batch.serverStart >> batch.connection >> kind;
        if (kind == "marker") {
            parts >> batch.marker;
        }
        return batch;
    }

    static std::string name(int64_t serverStart, unsigned long long connection, const std::string& marker)
    {
        return marker.empty() ? fmt::format("{} {} unmarked", serverStart, connection)
                              : fmt::format("{} {} marker {}", serverStart, connection, marker);
    }
};

} // namespace

bool TimeSeriesDbManager::endMySqlConnection(SqlSession& writeSession, unsigned long long connection,
                                             std::string& statement)
{
    statement = "KILL CONNECTION " + std::to_string(connection);
    try {
        writeSession.execute(statement, {});
    } catch (const SqlSession::Error& error) {
        if (error.kind() == SqlSession::ErrorKind::Connection) {
            throw;
        }
        // Gone already (unknown thread id).
    }
    // A COMMIT the killed connection is running ends before the connection leaves the list.
    statement = "SELECT FROM information_schema.PROCESSLIST";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeout);
    while (!stopping) {
        int64_t running = 0;
        writeSession.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                           {std::to_string(connection)}, [&running](const SqlSession::Row& row) {
                               running = std::strtoll(row[0].value_or("0").c_str(), nullptr, 10);
                           });
        if (running == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool TimeSeriesDbManager::answerMySqlCommitsInDoubt(SqlSession& writeSession, std::string& statement)
{
    for (const auto& transaction : commitsInDoubt.unresolved()) {
        const MySqlCommitInDoubt batch = MySqlCommitInDoubt::of(transaction);
        // A connection of the server's run that is still going may be at work; one of an earlier
        // run is gone, and its number may name another client's connection now, never killed.
        if (batch.connection != 0 && std::llabs(batch.serverStart - mySqlServerStart.load()) <= 2 &&
            !endMySqlConnection(writeSession, batch.connection, statement)) {
            return false;
        }
        bool stored = false;
        if (batch.marker.empty()) {
            appLogger()->warn("{}: a batch whose commit got no answer has no commit marker (it was written by an "
                              "earlier version, or without the table of markers); it is written again and may be "
                              "stored twice.",
                              getInfo());
        } else {
            statement = "SELECT the commit marker of the batch whose commit got no answer";
            writeSession.query("SELECT COUNT(*) FROM " + mySqlMarkerTable() + " WHERE marker = ?", {batch.marker},
                               [&stored](const SqlSession::Row& row) {
                                   stored = std::strtoll(row[0].value_or("0").c_str(), nullptr, 10) > 0;
                               });
        }
        if (commitsInDoubt.resolve(transaction, stored ? "committed" : "aborted")) {
            appLogger()->info("{}: the batch whose commit got no answer was {}.", getInfo(),
                              stored ? "stored" : "not stored and is written again");
        }
        if (stored) {
            // Settled (in the file too): the marker has done its work.
            statement = "DELETE the commit marker of the settled batch";
            writeSession.execute("DELETE FROM " + mySqlMarkerTable() + " WHERE marker = ?", {batch.marker});
        }
    }
    return true;
}

bool TimeSeriesDbManager::leaveOutStoredRecords(BatchRows& batchRows)
{
    const std::vector<TEV::kzl::DbId> records = batchRows.recordIds();
    const auto kinds = commitsInDoubt.classify(records);
    if (std::find(kinds.begin(), kinds.end(), InDoubtCommits::Record::InDoubt) != kinds.end()) {
        return false;
    }
    BatchRows remaining;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == InDoubtCommits::Record::StoredAlready) {
            batchRows.leftOut.push_back(records[i]);
        } else {
            remaining.rows.push_back(std::move(batchRows.rows[i]));
            remaining.units.push_back(batchRows.units[i]);
        }
    }
    batchRows.rows.swap(remaining.rows);
    batchRows.units.swap(remaining.units);
    return true;
}

void TimeSeriesDbManager::answerPostgresCommitsInDoubt(PostgresSession& writeSession, std::string& statement)
{
    for (const auto& transaction : commitsInDoubt.unresolved()) {
        statement = "SELECT txid_status";
        std::string status;
        try {
            status = writeSession.transactionStatus(transaction);
        } catch (const SqlSession::Error& error) {
            if (error.kind() == SqlSession::ErrorKind::Connection) {
                throw;
            }
            // An id the server cannot place (its data restored from before it, say) is unknown.
            appLogger()->warn("{}: the server cannot tell what became of transaction {}: {}", getInfo(), transaction,
                              error.what());
        }
        if (commitsInDoubt.resolve(transaction, status)) {
            appLogger()->info("{}: the batch whose commit got no answer was {}.", getInfo(),
                              status == "committed" ? "stored" : "not stored and is written again");
        }
    }
}

bool TimeSeriesDbManager::settleInDoubtRecords(SqlSession& writeSession, BatchRows& batchRows, std::string& statement)
{
    if (databaseType == SqlDatabaseType::MySQL) {
        openMySqlCommitsInDoubt(writeSession, statement);
    } else if (databaseType == SqlDatabaseType::PostgreSQL) {
        openCommitsInDoubt(static_cast<PostgresSession&>(writeSession), statement);
    } else {
        return true;
    }
    if (commitsInDoubt.empty()) {
        return true;
    }
    // Every batch whose commit got no answer, whichever worker wrote it: its records may come in
    // any later batch.
    if (databaseType == SqlDatabaseType::MySQL) {
        if (!answerMySqlCommitsInDoubt(writeSession, statement)) {
            return false;
        }
    } else {
        answerPostgresCommitsInDoubt(static_cast<PostgresSession&>(writeSession), statement);
    }
    return leaveOutStoredRecords(batchRows);
}

std::vector<TEV::kzl::DbId> TimeSeriesDbManager::BatchRows::recordIds() const
{
    std::vector<TEV::kzl::DbId> records;
    records.reserve(units.size());
    for (const auto* unit : units) {
        records.push_back(unit->id);
    }
    return records;
}

void TimeSeriesDbManager::writeInTransaction(SqlSession& writeSession, const BatchRows& batchRows,
                                             std::vector<Rejected>& rejected, std::string& statement)
{
    std::string transaction;
    std::string marker;
    writeSession.begin();
    try {
        writeRows(writeSession, batchRows.rows, rejected, statement);
        if (databaseType == SqlDatabaseType::PostgreSQL) {
            transaction = static_cast<PostgresSession&>(writeSession).transactionId();
        } else if (databaseType == SqlDatabaseType::MySQL) {
            const unsigned long connection = static_cast<MySqlSession&>(writeSession).connectionId();
            if (mySqlMarkersReady) {
                marker = newCommitMarker();
                statement = "INSERT the batch's commit marker";
                writeSession.execute("INSERT INTO " + mySqlMarkerTable() + " (marker) VALUES (?)", {marker});
            }
            transaction = MySqlCommitInDoubt::name(mySqlServerStart.load(), connection, marker);
        }
    } catch (...) {
        try {
            writeSession.rollback();
        } catch (const std::exception&) {
            // Gone with the connection.
        }
        throw;
    }
    statement = "COMMIT";
    try {
        writeSession.commit();
    } catch (const SqlSession::Error& error) {
        if (error.kind() == SqlSession::ErrorKind::Connection && !transaction.empty()) {
            // Stored or not: the server tells before any of these records is written again.
            commitsInDoubt.add(transaction, batchRows.recordIds());
        }
        throw;
    }
    if (!marker.empty()) {
        // Stored, and known to be: the marker is of no further use. One left behind by a failure
        // here costs a row and nothing else.
        try {
            writeSession.execute("DELETE FROM " + mySqlMarkerTable() + " WHERE marker = ?", {marker});
        } catch (const SqlSession::Error& error) {
            appLogger()->debug("{}: the commit marker of a stored batch was not removed: {}", getInfo(), error.what());
        }
    }
}

bool TimeSeriesDbManager::reportWriteError(const SqlSession::Error& error, SqlSession& writeSession, bool shared,
                                           const std::vector<SqlSession::Row>& rows, const std::string& statement,
                                           size_t values)
{
    const bool lost = error.kind() == SqlSession::ErrorKind::Connection || !writeSession.alive();
    if (error.pastTimeLimit()) {
        currentBatchTimedOut() = true;
    }
    // The reason first: a status asked for once the connection counts as lost names it.
    setLastError(fmt::format("writing {} values failed: [{}].", values, error.what()));
    if (lost || databaseType == SqlDatabaseType::MySQL) {
        initialized = false;
        if (!shared) {
            worker.session.reset();
        }
    }
    // The same failure again is counted, not logged, and its statement not saved again; the line
    // leaves out the batch's size, which grows while the back end fails.
    if (repeatedLines.log(appLogger(), spdlog::level::critical,
                          fmt::format("{}: writing values failed: [{}]", getInfo(), error.what()))) {
        std::string saved = statement + "\n";
        for (const auto& row : rows) {
            saved += rowText(row) + "\n";
        }
        TEV::OpcUa::Utils::saveStringToFile(saved, invalidStatementFile);
    }
    return false;
}

bool TimeSeriesDbManager::reportRuntimeError(const std::exception& error, size_t values)
{
    setLastError(fmt::format("writing {} values failed: [{}].", values, error.what()));
    initialized = false;
    repeatedLines.log(appLogger(), spdlog::level::critical,
                      fmt::format("{}: writing values failed: [{}]", getInfo(), error.what()));
    return false;
}

bool TimeSeriesDbManager::reportWriteFailure(const std::string& reason, size_t values)
{
    // Like the errors above, the line leaves out the batch's size, so that a failure that lasts is
    // summarised rather than logged at every attempt.
    repeatedLines.log(appLogger(), spdlog::level::err,
                      fmt::format("{}: values not written, tried again: {}.", getInfo(), reason));
    setLastError(fmt::format("{} values not written, tried again: {}.", values, reason));
    return false;
}

void TimeSeriesDbManager::reportWrittenBatch(const DateTime& start, size_t values, const BatchRows& batchRows,
                                             const std::vector<Rejected>& rejected)
{
    recordRejected(batchRows.rows, rejected);
    recordUnconvertible(batchRows.unconvertible);
    appLogger()->trace("TimeSeriesDbManager: It took {} ms to write {} values{}",
                       DateTime::diffInMilliseconds(start, DateTime(true)).count(), values,
                       rejected.empty() ? std::string()
                                        : fmt::format(". {} values refused and set aside.", rejected.size()));
    setLastError("");
}

std::shared_ptr<SqlSession> TimeSeriesDbManager::openSession(bool isWorkerThread)
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    switch (databaseType) {
    case SqlDatabaseType::PostgreSQL: {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Connection> unused;
        if (InitAsPostgreSQL(connection, unused, isWorkerThread) && connection) {
            return std::make_shared<PostgresSession>(connection);
        }
        return nullptr;
    }
    case SqlDatabaseType::MySQL: {
        std::shared_ptr<st_mysql> handle;
        if (InitAsMySql(handle, isWorkerThread) && handle) {
            return std::make_shared<MySqlSession>(handle);
        }
        return nullptr;
    }
    case SqlDatabaseType::MSSQL: {
        std::shared_ptr<OdbcSession> odbc;
        if (InitAsMsSql(odbc, isWorkerThread) && odbc) {
            return odbc;
        }
        return nullptr;
    }
    case SqlDatabaseType::SQLite:
        return nullptr;
    }
    return nullptr;
}

bool TimeSeriesDbManager::ensureWorkerSession()
{
    if (numberOfThreads <= 1 || databaseType == SqlDatabaseType::SQLite || !worker.isWorker) {
        return true;
    }
    if (worker.owner == instanceSerial && worker.session && worker.generation == connectionGeneration &&
        worker.session->alive()) {
        return true;
    }
    const bool reopening = worker.owner == instanceSerial && (worker.openFailed || worker.session);
    worker.owner = instanceSerial;
    worker.generation = connectionGeneration;
    worker.session.reset();
    const std::string before = getLastError();
    worker.session = openSession(true);
    if (!worker.session) {
        const std::string message = fmt::format("{}: a worker failed to open its own connection, it tries again at "
                                                "its next check: {}",
                                                getInfo(), getLastError());
        if (!worker.openFailed) {
            appLogger()->error("{}", message);
        }
        worker.openFailed = true;
        setLastError(message);
        return false;
    }
    worker.lastUse = std::chrono::steady_clock::now();
    if (reopening) {
        appLogger()->info("{}: a worker reopened its own connection.", getInfo());
    }
    if (worker.openFailed) {
        setLastError(before == getLastError() ? std::string() : getLastError());
    }
    worker.openFailed = false;
    return true;
}

bool TimeSeriesDbManager::CheckConnection(bool connectIfNotConnected)
{
    if (isConnected()) {
        ensureWorkerSession();
        return true;
    }
    if (!connectIfNotConnected) {
        return false;
    }
    std::unique_lock<std::recursive_mutex> lock(statChangeMutex);
    auto requestWaiting = [this] { return !connectionInProgress && startConnecting; };
    if (!requestWaiting() &&
        !connectionConditionVariable.wait_for(lock, std::chrono::milliseconds(1000), requestWaiting)) {
        return false;
    }
    connectionInProgress = true;
    const bool reconnecting = isReconnecting;
    lock.unlock();
    const bool connected = Initialize(reconnecting);
    lock.lock();
    connectionInProgress = false;
    startConnecting = false;
    if (connected) {
        isReconnecting = true;
        lock.unlock();
        keepNewVariableIdsAboveStoredOnes();
        ensureWorkerSession();
    }
    return connected;
}

void TimeSeriesDbManager::onStartProcessingThread(int)
{
    worker.isWorker = true;
    // A connect or a write of this worker to a MariaDB server ends at once when the back end
    // stops, a connect still in progress included (no socket of it is known to shut yet).
    MySqlClientOptions::giveUpCallsOnThisThreadWhen(&stopping);
    // Before the first connection the database may not exist yet: a failure here is retried at
    // the worker's next check.
    if (isConnected()) {
        ensureWorkerSession();
    }
}

void TimeSeriesDbManager::onExitProcessingThread()
{
    MySqlClientOptions::giveUpCallsOnThisThreadWhen(nullptr);
    worker.session.reset();
    worker.owner = 0;
    worker.isWorker = false;
}
