#include "backends/influxdb/InfluxDbManager.h"

#include "backends/influxdb/InfluxDbThreadState.h"
#include "buffer/BufferLoggers.h"
#include "core/Helper.h"

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::kzl::influxdb::threadState;

std::string InfluxDbManager::escapeMeasurementValue(const std::string& text)
{
    static const std::set<char> characters{',', ' '};
    return Helper::escapeString(text, characters, '\\');
}

std::string InfluxDbManager::escapeTagKey(const std::string& text)
{
    static const std::set<char> characters{',', '=', ' '};
    return Helper::escapeString(text, characters, '\\');
}

std::string InfluxDbManager::escapeTagValue(const std::string& text)
{
    static const std::set<char> characters{',', '=', ' '};
    return Helper::escapeString(text, characters, '\\');
}

std::string InfluxDbManager::escapeFieldKey(const std::string& text)
{
    static const std::set<char> characters{',', '=', ' '};
    return Helper::escapeString(text, characters, '\\');
}

std::string InfluxDbManager::escapeFieldValue(const std::string& text)
{
    static const std::set<char> characters{'"', '\\'};
    return Helper::escapeString(text, characters, '\\');
}

int64_t InfluxDbManager::timestampOf(const DateTime& time, uint16_t picoseconds) const
{
    const int64_t ticks = time.value - dateTime1970.value;
    switch (timestampPrecision)
    {
    case DateTime::HundredNanoseconds:
        return ticks * 100 + picoseconds / 1000;
    case DateTime::Microseconds:
        return ticks / 10;
    case DateTime::Milliseconds:
        return ticks / 10000;
    case DateTime::Seconds:
        return ticks / 10000000;
    }
    return ticks / 10000;
}

std::shared_ptr<std::stringstream> InfluxDbManager::GetOutputhBatch()
{
    auto& state = threadState(instanceNumber);
    if (!state.outputBatch)
    {
        state.outputBatch = std::make_shared<std::stringstream>();
        state.outputBatch->precision(decimalPrecision);
        if (state.outputBatch->precision() != decimalPrecision)
        {
            appLogger()->critical("InfluxDbManager: {}: failed to set precision for decimal values to {}, actual "
                                  "precision is {}",
                                  getInfo(), decimalPrecision, state.outputBatch->precision());
        }
    }
    return state.outputBatch;
}

bool InfluxDbManager::AddToBatch(const TEV::kzl::StorageUnit&)
{
    return initialized;
}
