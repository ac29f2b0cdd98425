// Feeds arbitrary reply bodies to the InfluxDB back end's readers: retention policies (1.x),
// buckets (2.x), InfluxQL history (JSON) and Flux history (CSV). None may crash, hang or assert.
#include "backends/influxdb/InfluxDbManager.h"
#include "backends/influxdb/InfluxDbReplies.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    const std::string body(reinterpret_cast<const char*>(data), size);
    using namespace TEV::kzl::influxdb;

    (void)InfluxDbManager::getDurationFromJson(body);
    (void)InfluxDbManager::parseDurationString(body);
    (void)bucketRetentionSeconds(body);

    std::vector<TsdbRecord> records;
    const HistoryFieldKeys keys{"v", "sv", "q", "t"};
    if (!readInfluxQlHistory(body, 7, keys, records) && !records.empty()) {
        // A refused reply may leave points read before the refusal; callers clear them.
        records.clear();
    }
    records.clear();
    (void)readFluxDataType(body, "t");
    readFluxHistory(body, 7, "t", 0, records);
    readFluxHistory(body, 7, "t", 12, records);
    for (const auto& record : records) {
        if (record.sourceid != 7) {
            std::abort();
        }
    }
    // Every field of the CSV rows comes from the input: their total size cannot exceed it.
    size_t total = 0;
    for (const auto& row : readCsv(body)) {
        for (const auto& field : row) {
            total += field.size();
        }
    }
    if (total > body.size()) {
        std::abort();
    }
    (void)fluxStringLiteral(body);
    (void)unescapeTagText(body);
    return 0;
}
