#include "configuration/ConfigDbManager.h"

#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/LoggingVariableFilter.h"
#include "configuration/LoggingVariableTable.h"
#include "configuration/ObjectOperations.h"

using configdb_operation::inTransaction;
using configdb_operation::printedWrite;
using configdb_operation::printException;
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
            }
            else if (useServerFilter) {
                condition = Columns<LoggingVariable>::serverId == serverId;
            }
            else if (useItemFilter) {
                condition = Columns<LoggingVariable>::id == id;
            }
            appendRows(db->query<LoggingVariable>(condition), variables);
            return true;
        });
    }
    catch (const std::runtime_error& error) {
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
    }
    catch (const std::runtime_error& error) {
        printException("GetLoggingVariables", error);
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
            const Condition condition =
                Columns<LoggingVariable>::groupId == groupId &&
                (serverId != 0 ? Columns<LoggingVariable>::serverId == serverId
                               : Columns<LoggingVariable>::serverId.in(serverIds));
            const auto rows = db->query<LoggingVariable>(condition);
            if (!rows.empty()) {
                variable = *rows.front();
                variable.routeid = 0;
            }
            return true;
        });
    }
    catch (const std::runtime_error& error) {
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
    }
    catch (const std::runtime_error& error) {
        printException("GetLoggingVariablesByGroupId", error);
        return false;
    }
}

bool ConfigDbManager::AddLoggingVariables(std::vector<LoggingVariable>& variables)
{
    return printedWrite(*this, "AddLoggingVariables", [&] {
        for (auto& variable : variables) {
            db->persist(variable);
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
