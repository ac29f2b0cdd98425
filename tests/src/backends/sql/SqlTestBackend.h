#pragma once

#include "backends/sql/TimeSeriesDbManager.h"

#include <chrono>

namespace quarvo::test {

// The SQL back end as the tests drive it: no pause between deletions, so that batches leave the
// buffer as soon as they are written, and the value type the options chose is visible.
class SqlTestBackend : public TimeSeriesDbManager {
public:
    explicit SqlTestBackend(const DbSettings& settings) : TimeSeriesDbManager(settings) {
        deletionPause = std::chrono::milliseconds(0);
    }
    using TimeSeriesDb::valueType;
};

} // namespace quarvo::test
