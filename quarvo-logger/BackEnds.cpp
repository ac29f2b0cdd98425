// The time-series back ends of this build, each under the type names that select it. A back end
// that is not listed here makes the program report it as not part of the build.

#include "BackEnds.h"

#include "backends/TimeSeriesDbFactory.h"
#include "backends/sql/TimeSeriesDbManager.h"

void registerBackEnds()
{
    for (const char* type : {"PostgreSQL", "MSSQL", "MySQL", "SQLite"}) {
        TimeSeriesDbFactory::registerType(
            type, [](const DbSettings& settings) { return std::make_shared<TimeSeriesDbManager>(settings); });
    }
}
