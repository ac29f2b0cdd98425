#pragma once

#include "backends/sql/TimeSeriesDbManager.h"
#include "buffer/LocalbufferManager.h"

#include "support/LogCapture.h"
#include "support/TestBackend.h"

#include <opcua/types/DataValue.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

// The run-time files the program installs beside itself, as the source tree holds them.
inline const std::string runtimeFolder = std::string(QUARVO_SOURCE_DIR) + "/runtime/";

// The SQL back end as the tests drive it: no pause between deletions, so that batches leave the
// buffer as soon as they are written, and the value type the options chose is visible.
class SqlTestBackend : public TimeSeriesDbManager {
public:
    explicit SqlTestBackend(const DbSettings& settings) : TimeSeriesDbManager(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
    using TimeSeriesDb::getNumberOfLostValues;
    using TimeSeriesDb::repeatedLines;
    using TimeSeriesDb::valueType;

    // Writes the units as one batch on the calling thread, as a worker does with a batch it read.
    bool writeUnits(const std::vector<TEV::kzl::StorageUnit>& units)
    {
        Batch batch(units);
        return WriteBatch(batch);
    }

    // Waits up to `limit` until the back end's workers have emptied `buffer`, connecting again
    // whenever the back end lost its connection (as the program's connection loop does); true once
    // it is empty.
    bool drains(TEV::kzl::LocalbufferManager& buffer, std::chrono::seconds limit)
    {
        return drainsLikeTheProgram(*this, buffer, limit);
    }

    // Changes the host as a settings change would, without a new connection of the back end.
    void changeHost(const std::string& host) { settings.host = host; }
    void setWriteVariableDataType(bool value) { writeVariableDataType = value; }
};

// A unit of one value of a variable with a source time.
inline TEV::kzl::StorageUnit unitOf(uint32_t variableId, const TEV::OpcUa::Variant& value,
                                    const std::string& sourceTime = "2024-05-01 10:00:00.123")
{
    TEV::kzl::StorageUnit unit;
    unit.data.clientHandle = variableId;
    unit.data.dataValue.value = value;
    unit.data.dataValue.sourceTimestamp.parse(sourceTime);
    return unit;
}

// Rows of a query through the back end's own connection: fields joined by '|', NULL as "NULL",
// one row a line.
inline std::string rowsOf(TimeSeriesDbManager& backend, const std::string& sql)
{
    std::string text;
    backend.getSession()->query(sql, {}, [&text](const SqlSession::Row& row) {
        for (size_t i = 0; i < row.size(); ++i) {
            text += (i > 0 ? "|" : "") + row[i].value_or("NULL");
        }
        text += "\n";
    });
    return text;
}

} // namespace quarvo::test
