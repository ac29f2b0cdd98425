// The time-series back ends of this build, each under the type names that select it. A back end
// that is not listed here makes the program report it as not part of the build.

#include "BackEnds.h"

#include "backends/TimeSeriesDbFactory.h"
#include "backends/influxdb/InfluxDbManager.h"
#include "backends/kafka/KafkaDb.h"
#include "backends/mqtt/MqttManager.h"
#include "backends/sql/TimeSeriesDbManager.h"

void registerBackEnds()
{
    for (const char* type : {"PostgreSQL", "MSSQL", "MySQL", "SQLite"}) {
        TimeSeriesDbFactory::registerType(
            type, [](const DbSettings& settings) { return TimeSeriesDb::make<TimeSeriesDbManager>(settings); });
    }
    TimeSeriesDbFactory::registerType(
        "InfluxDb", [](const DbSettings& settings) { return TimeSeriesDb::make<InfluxDbManager>(settings); });
    TimeSeriesDbFactory::registerType(
        "MQTT", [](const DbSettings& settings) { return TimeSeriesDb::make<MqttManager>(settings); });
    for (const char* type : {"Kafka", "Confluent"}) {
        TimeSeriesDbFactory::registerType(
            type, [](const DbSettings& settings) { return TimeSeriesDb::make<KafkaDb>(settings); });
    }
}
