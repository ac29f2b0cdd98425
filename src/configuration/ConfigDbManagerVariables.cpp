#include "configuration/ConfigDbManager.h"

#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/LoggingVariableFilter.h"
#include "configuration/LoggingVariableTable.h"
#include "configuration/ObjectOperations.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <string>

using configdb_operation::inTransaction;
using configdb_operation::printedWrite;
using configdb_operation::printException;
using TEV::kzl::configdb::ColumnKind;
using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::Condition;
using TEV::kzl::configdb::DatabaseError;

namespace {

// Reads hand out every stored member but `routeid`, which keeps the value of a new record.
void appendRows(const std::vector<std::shared_ptr<LoggingVariable>>& rows, std::vector<LoggingVariable>& variables)
{
    variables.reserve(variables.size() + rows.size());
    for (const auto& row : rows) {
        variables.push_back(*row);
        variables.back().routeid = 0;
    }
}

} // namespace

bool ConfigDbManager::GetLoggingVariables(std::vector<LoggingVariable>& variables, bool useServerFilter,
                                          uint32_t serverId, bool useItemFilter, uint32_t id, bool clearList)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (clearList) {
        variables.clear();
    }
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            Condition condition;
            if (useServerFilter && useItemFilter) {
                condition = Columns<LoggingVariable>::serverId == serverId && Columns<LoggingVariable>::id == id;
            } else if (useServerFilter) {
                condition = Columns<LoggingVariable>::serverId == serverId;
            } else if (useItemFilter) {
                condition = Columns<LoggingVariable>::id == id;
            }
            appendRows(db->query<LoggingVariable>(condition), variables);
            return true;
        });
    } catch (const std::runtime_error& error) {
        printException("GetLoggingVariables", error);
        return false;
    }
}

bool ConfigDbManager::GetLoggingVariables(std::vector<LoggingVariable>& variables, const std::string& filter,
                                          const std::string& orderby, uint32_t top)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    variables.clear();
    if (!initializedFlag) {
        return false;
    }
    std::string condition;
    std::string refusal;
    if (!LoggingVariableFilter::translate(filter, orderby, top, condition, refusal)) {
        std::cout << "ConfigDbManager::GetLoggingVariables: " << refusal << std::endl;
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            appendRows(db->query<LoggingVariable>(Condition(condition)), variables);
            return true;
        });
    } catch (const std::runtime_error& error) {
        printException("GetLoggingVariables", error);
        return false;
    }
}

const ConfigDbManager::ListingPositions& ConfigDbManager::listingPositions(const std::string& key,
                                                                           const Condition& condition)
{
    const uint64_t generation = TEV::kzl::configdb::ConfigDatabase::writeGeneration();
    if (const auto found = listings.find(key);
        found != listings.end() && found->second.generation == generation && found->second.database.lock() == db) {
        return found->second;
    }
    // Every caller of the program's own may send a filter of its own: the positions of a few
    // listings are kept, not of every one ever asked for.
    constexpr size_t keptListings = 32;
    if (listings.size() >= keptListings) {
        listings.clear();
    }
    ListingPositions positions;
    positions.database = db;
    positions.generation = generation;
    db->forEachId<LoggingVariable>(condition + Condition(" ORDER BY id"), [&positions](long long id) {
        if (positions.count % listingStride == 0) {
            positions.anchors.push_back(static_cast<uint32_t>(id));
        }
        ++positions.count;
    });
    auto& kept = listings[key];
    kept = std::move(positions);
    return kept;
}

bool ConfigDbManager::ListLoggingVariables(const std::vector<uint32_t>& serverIds, const std::string& filter,
                                           const std::string& orderby, uint64_t top, uint64_t skip, uint64_t* count,
                                           const std::function<void(const LoggingVariable&)>& visit, uint32_t afterId)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    Condition condition = Columns<LoggingVariable>::serverId.in(serverIds);
    std::string refusal;
    if (!filter.empty()) {
        Condition matching;
        if (!LoggingVariableFilter::translateCondition(filter, matching, refusal)) {
            std::cout << "ConfigDbManager::ListLoggingVariables: " << refusal << std::endl;
            return false;
        }
        condition = condition && matching;
    }
    std::string order;
    if (!orderby.empty()) {
        // The order is read with a filter that every row passes.
        std::string unused;
        if (!LoggingVariableFilter::translateParts("id ne 0", orderby, unused, order, refusal)) {
            std::cout << "ConfigDbManager::ListLoggingVariables: " << refusal << std::endl;
            return false;
        }
    }
    constexpr uint64_t noLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    try {
        return inTransaction(*this, [&] {
            // Rows after a known id are found through the key, where an offset would step over
            // every row before them; without one, a row near the skipped ones is found from the
            // kept positions.
            const bool afterKey = afterId != 0 && order.empty();
            uint64_t stepped = std::min(skip, noLimit);
            Condition start = condition;
            const bool positionsWanted = count != nullptr || (!afterKey && order.empty() && skip != 0);
            if (positionsWanted) {
                std::string key;
                for (const uint32_t serverId : serverIds) {
                    key += std::to_string(serverId) + ",";
                }
                key += "|" + filter;
                const ListingPositions& positions = listingPositions(key, condition);
                if (count != nullptr) {
                    *count = positions.count;
                }
                if (!afterKey && order.empty() && skip != 0) {
                    const uint64_t anchor = skip / listingStride;
                    if (anchor < positions.anchors.size()) {
                        start = condition && Columns<LoggingVariable>::id >= positions.anchors[anchor];
                        stepped = skip - anchor * listingStride;
                    } else {
                        // Past the last row: an empty page, as the offset would give.
                        return true;
                    }
                }
            }
            if (afterKey) {
                start = condition && Columns<LoggingVariable>::id > afterId;
                stepped = 0;
            }
            // The ids settle the order of rows that the requested order leaves equal, so that
            // pages read one after another neither repeat nor miss a row.
            Condition page = start + Condition(" ORDER BY " + (order.empty() ? std::string() : order + ", ") + "id");
            // Both dialects take LIMIT with OFFSET; the largest signed 64-bit number stands for no limit.
            page.appendNative("LIMIT")
                .appendValue(static_cast<long long>(top == 0 || top > noLimit ? noLimit : top), ColumnKind::Text)
                .appendNative("OFFSET")
                .appendValue(static_cast<long long>(stepped), ColumnKind::Text);
            db->forEach<LoggingVariable>(page, [&](LoggingVariable& variable) {
                variable.routeid = 0;
                visit(variable);
            });
            return true;
        });
    } catch (const std::runtime_error& error) {
        printException("ListLoggingVariables", error);
        return false;
    }
}

bool ConfigDbManager::GetLoggingVariableByGroupId(uint32_t configId, uint32_t serverId, uint32_t groupId,
                                                  LoggingVariable& variable)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    variable.id = 0;
    try {
        return inTransaction(*this, [&] {
            std::vector<uint32_t> serverIds;
            if (!GetServerIdsByConfigId(configId, serverIds)) {
                return false;
            }
            const Condition condition = Columns<LoggingVariable>::groupId == groupId &&
                                        (serverId != 0 ? Columns<LoggingVariable>::serverId == serverId
                                                       : Columns<LoggingVariable>::serverId.in(serverIds));
            const auto rows = db->query<LoggingVariable>(condition);
            if (!rows.empty()) {
                variable = *rows.front();
                variable.routeid = 0;
            }
            return true;
        });
    } catch (const std::runtime_error& error) {
        printException("GetLoggingVariableByGroupId", error);
        return false;
    }
}

bool ConfigDbManager::GetLoggingVariablesByGroupId(uint32_t configId, uint32_t groupId,
                                                   std::vector<LoggingVariable>& variables)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    variables.clear();
    try {
        return inTransaction(*this, [&] {
            std::vector<uint32_t> serverIds;
            if (!GetServerIdsByConfigId(configId, serverIds)) {
                return false;
            }
            appendRows(db->query<LoggingVariable>(Columns<LoggingVariable>::groupId == groupId &&
                                                  Columns<LoggingVariable>::serverId.in(serverIds)),
                       variables);
            return true;
        });
    } catch (const std::runtime_error& error) {
        printException("GetLoggingVariablesByGroupId", error);
        return false;
    }
}

bool ConfigDbManager::AddLoggingVariables(std::vector<LoggingVariable>& variables)
{
    auto lock = getLock();
    const bool added = printedWrite(*this, "AddLoggingVariables", [&] {
        for (auto& variable : variables) {
            db->persist(variable);
        }
    });
    // PostgreSQL plans listings by its statistics of the table, which its own analysis renews only
    // a while after a large addition: until then a page of a table that has just grown may be
    // planned as a sort of every row. The statistics are renewed at once after a large addition;
    // where that fails, the rows stay added and the server's own analysis comes later.
    constexpr size_t largeAddition = 1000;
    if (added && variables.size() >= largeAddition && db &&
        db->dialect() == TEV::kzl::configdb::SqlDialect::PostgreSQL) {
        try {
            inTransaction(*this, [&] {
                db->execute("ANALYZE \"loggingNodes\"");
                return true;
            });
        } catch (const std::runtime_error& error) {
            printException("AddLoggingVariables", error);
        }
    }
    return added;
}

bool ConfigDbManager::GetLoggingVariableIds(std::vector<uint32_t>& ids)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ids.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            db->forEachId<LoggingVariable>(Condition(),
                                           [&ids](long long id) { ids.push_back(static_cast<uint32_t>(id)); });
            return true;
        });
    } catch (const std::runtime_error& error) {
        printException("GetLoggingVariableIds", error);
        return false;
    }
}

bool ConfigDbManager::KeepLoggingVariableIdsAbove(uint32_t floor)
{
    // Both dialects keep the id column's counter apart from the rows: SQLite's AUTOINCREMENT in
    // "sqlite_sequence" (the next id is above the larger of its entry and the largest id),
    // PostgreSQL's SERIAL in a sequence, whose last value stays when it is the larger one.
    if (floor == 0) {
        return true;
    }
    if (floor >= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        std::cout << "ConfigDbManager::KeepLoggingVariableIdsAbove: the id " << floor
                  << " is beyond the ids a variable can have." << std::endl;
        return false;
    }
    const std::string value = std::to_string(floor);
    return printedWrite(*this, "KeepLoggingVariableIdsAbove", [&] {
        if (db->dialect() == TEV::kzl::configdb::SqlDialect::SQLite) {
            db->execute("INSERT INTO sqlite_sequence (name, seq) SELECT 'loggingNodes', 0 WHERE NOT EXISTS "
                        "(SELECT 1 FROM sqlite_sequence WHERE name = 'loggingNodes')");
            db->execute("UPDATE sqlite_sequence SET seq = " + value + " WHERE name = 'loggingNodes' AND seq < " +
                        value);
        } else {
            // The last value is null while the sequence has given no id yet.
            db->execute("SELECT setval(pg_get_serial_sequence('\"loggingNodes\"', 'id'), GREATEST(" + value +
                        ", pg_sequence_last_value(pg_get_serial_sequence('\"loggingNodes\"', 'id')::regclass)))");
        }
    });
}

bool ConfigDbManager::DeleteLoggingVariables(std::vector<uint32_t> ids)
{
    return printedWrite(*this, "DeleteLoggingVariables", [&] {
        for (const uint32_t id : ids) {
            db->erase<LoggingVariable>(id);
        }
    });
}

bool ConfigDbManager::UpdateLoggingVariables(std::vector<LoggingVariable> variables)
{
    return printedWrite(*this, "UpdateLoggingVariables", [&] {
        for (const auto& variable : variables) {
            db->update(variable);
        }
    });
}
