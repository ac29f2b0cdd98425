/*
 * Reads the stored values of one variable between two times and returns them as records in time
 * order. A read first settles which connection to use: SQLite shares the back end's session under
 * writeDbMutex, while the other databases get a connection of the calling thread, opened on first
 * use and kept in thread-local state. The query then runs with bound parameters, and its rows are
 * turned into records keyed by time. A lost connection is dropped from the thread's state, so that
 * the thread's next read opens a new one.
 */
#include "backends/sql/TimeSeriesDbManager.h"

#include "core/Loggers.h"

#include <iostream>
#include <map>

using TEV::kzl::detail::appLogger;

namespace {

// The calling thread's read connection per back end, with the settings it was opened with.
struct ReadState {
    // Stays empty for SQLite, whose reads take the back end's shared session.
    std::shared_ptr<SqlSession> session;
    DbSettings settings;
    bool connected = false;
};
// Keyed by instanceSerial, so one thread reading from two back ends keeps a connection and
// settings for each.
thread_local std::map<uint64_t, ReadState> readStates;

// Only null gives whenNull; text without a leading number gives 0, as strtod does.
double numberOfText(const SqlSession::Value& text, double whenNull)
{
    return text ? std::strtod(text->c_str(), nullptr) : whenNull;
}

int64_t integerOfText(const SqlSession::Value& text) { return text ? std::strtoll(text->c_str(), nullptr, 10) : 0; }

} // namespace

// Makes the calling thread ready to read, reusing its connection where it can. Read calls it first
// each time, so a false result here is retried by the next read.
bool TimeSeriesDbManager::InitReadDb()
{
    // The mutex is recursive, so openSession can take it again below. It is released on return:
    // outside SQLite the query itself runs without it.
    std::unique_lock<std::recursive_mutex> lock(writeDbMutex);
    auto& state = readStates[instanceSerial];
    if (databaseType == SqlDatabaseType::SQLite) {
        // SQLite reads go through the shared connection.
        state.connected = session != nullptr;
        return state.connected;
    }
    // Changed settings that require a restart make the open connection stale, so it is replaced
    // even though it still works.
    if (state.connected && state.session && isConnected() && !settings.differencesRequireRestart(state.settings)) {
        return true;
    }
    // While the back end is disconnected nothing is opened, and the thread's old state is left as
    // it was.
    if (!isConnected()) {
        return false;
    }
    // Cleared before the open, so a failed or throwing open cannot leave the state marked as
    // connected.
    state.connected = false;
    state.session.reset();
    // Only a connection: the database and its table were made when the back end connected.
    state.session = openSession(true);
    // Taken after the open, which completes defaults in the settings.
    state.settings = settings;
    state.connected = state.session != nullptr;
    return state.connected;
}

// Both bounds are inclusive. True with empty records means that nothing matched; false means the
// read failed, and records is empty then too.
bool TimeSeriesDbManager::Read(std::vector<TsdbRecord>& records, uint32_t variableId, const DateTime& from,
                               const DateTime& to)
{
    records.clear();
    if (!InitReadDb()) {
        return false;
    }
    auto& state = readStates[instanceSerial];
    const bool sqlite = databaseType == SqlDatabaseType::SQLite;
    // Locked only for SQLite, where it is held to the end of the method because the connection is
    // shared with the writers.
    std::unique_lock<std::recursive_mutex> sqliteLock(writeDbMutex, std::defer_lock);
    // A second owner: the session outlives the resets of state.session in the error paths below.
    std::shared_ptr<SqlSession> readSession = state.session;
    std::string first;
    std::string last;
    if (sqlite) {
        sqliteLock.lock();
        readSession = session;
        // Compared as texts with the stored ones, so rendered exactly as the writes render.
        first = timeText(from);
        last = timeText(to);
    } else {
        first = from.toString(false, false, ' ', 0, DateTime::Microseconds);
        last = to.toString(false, false, ' ', 0, DateTime::Microseconds);
    }
    // The shared session is fetched under a lock taken after InitReadDb released its own, so it is
    // checked again here.
    if (!readSession) {
        return false;
    }
    auto column = [this](const char* name) { return ValuesTable::valuesColumn(databaseType, name, tableName); };
    const std::string condition = column("sourceid") + " = " + ValuesTable::parameterMarker(databaseType, 1) + " AND " +
                                  column("time") + " >= " + ValuesTable::parameterMarker(databaseType, 2) + " AND " +
                                  column("time") + " <= " + ValuesTable::parameterMarker(databaseType, 3);
    std::string statement = ValuesTable::queryStatement(databaseType, condition, tableName);
    if (databaseType == SqlDatabaseType::PostgreSQL) {
        // Parameters of unknown type: the time column tells the server how to read them.
        statement = ValuesTable::queryStatement(databaseType,
                                                column("sourceid") + " = $1::integer AND " + column("time") +
                                                    " >= $2::timestamp AND " + column("time") + " <= $3::timestamp",
                                                tableName);
    }
    // Sorts by time and keeps one record per time: rows at 5, 3 and 5 give two records, 3 and then
    // the 5 that was delivered last.
    std::map<boost::posix_time::ptime, TsdbRecord> byTime;
    try {
        readSession->query(statement, {std::to_string(variableId), first, last}, [&](const SqlSession::Row& row) {
            TsdbRecord record;
            record.time = ValuesTable::parseTime(row[0].value_or(""));
            // Column positions follow the order in which batchRow writes them: time, id, status,
            // type, then the values.
            record.sourceid = static_cast<uint32_t>(integerOfText(row[1]));
            record.status = static_cast<int32_t>(integerOfText(row[2]));
            record.dataType = static_cast<uint8_t>(integerOfText(row[3]));
            if (sqlite) {
                // SQLite has a single number column, so the integer and the text sit one place
                // earlier than in the other databases.
                const double number = numberOfText(row[4], std::nan(""));
                record.value = static_cast<float>(number);
                record.doubleValue = number;
                // A number that a float cannot hold exactly is marked to be read as a double. 0.5
                // survives the round trip and stays in value; 0.1 does not, so value becomes 0 and
                // doubleValue carries it. NULL arrives as NaN and takes the same path.
                if (std::isnan(number) || static_cast<double>(record.value) != number) {
                    record.value = 0;
                    record.useDoubleValue = true;
                }
                record.intValue = integerOfText(row[5]);
                record.stringValue = row[6].value_or("");
            } else {
                record.value = static_cast<float>(numberOfText(row[4], 0));
                record.doubleValue = numberOfText(row[5], 0);
                record.intValue = integerOfText(row[6]);
                record.stringValue = row[7].value_or("");
            }
            byTime[record.time] = std::move(record);
        });
    } catch (const SqlSession::Error& error) {
        // Only a lost connection is dropped. After a refused statement the connection still works
        // and is kept for the next read.
        if (error.kind() == SqlSession::ErrorKind::Connection || !readSession->alive()) {
            appLogger()->warn("TSDB {}: lost the connection to the database while reading: {}", settings.getInfo(),
                              error.what());
            std::cerr << "TSDB " << settings.getInfo() << ": lost connection to the database, error: " << error.what()
                      << std::endl;
            state.connected = false;
            state.session.reset();
        } else {
            appLogger()->warn("TSDB {}: reading failed: {}", settings.getInfo(), error.what());
            std::cerr << error.what() << std::endl;
        }
        return false;
    } catch (const std::exception& error) {
        appLogger()->warn("TSDB {}: reading failed: {}", settings.getInfo(), error.what());
        std::cerr << error.what() << std::endl;
        // An exception other than a session error drops the connection as well, so the next read
        // does not start on one left in an unknown state.
        state.connected = false;
        state.session.reset();
        return false;
    }
    records.reserve(byTime.size());
    for (auto& [time, record] : byTime) {
        records.push_back(std::move(record));
    }
    return true;
}
