#pragma once

#include "backends/TimeSeriesDb.h"
#include "backends/influxdb/RecordContext.h"
#include "core/RestClient.h"
#include "buffer/StorageUnit.h"

#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The InfluxDB back end: writes the buffered values as line protocol over HTTP(S) to InfluxDB 1.x
// ("/write", database and Basic credentials) or 2.x/3.x ("/api/v2/write", organisation, bucket and
// API token). Every worker thread keeps its own batch text and its own HTTP client; one shared
// client serves the initialisation (ping, database creation, retention period).
namespace TEV::OpcUa {
class ComplexTypeFilter;
class ExpandedComplexValue;
class NamespaceManager;
} // namespace TEV::OpcUa

// Two upper-case hexadecimal digits per byte.
std::string stringToHex(const std::string& text);

class InfluxDbManager : public TimeSeriesDb {
public:
    using RestClient = TEV::kzl::RestClient;
    using OperationResult = TEV::OpcUa::OperationResult;

    explicit InfluxDbManager(const DbSettings& settings);
    ~InfluxDbManager() override;

    bool Init(bool reconnecting, bool testing) override;
    bool Read(std::vector<TsdbRecord>& records, uint32_t variableId, const DateTime& from, const DateTime& to) override;
    // Pings while connected; never reconnects (the start-up's sync loop calls Init for that).
    bool CheckConnection(bool connectIfNotConnected) override;
    bool isConnected() override;

    // One health request with the shared client; true on 200 (or 204 from a 1.x server).
    bool Ping();
    std::shared_ptr<RestClient> createRestClient();
    // The calling thread's own client for writes, created on first use.
    std::shared_ptr<RestClient> getWritingRestClient();

    // Learns the retention period of the database (1.x) or bucket (2.x/3.x).
    OperationResult getBacketInfo();
    static uint32_t getDurationFromJson(const std::string& responseString);
    static uint32_t parseDurationString(const std::string& stringValue);

    // The status point of `status`, without a line feed.
    std::string composeStatusLogMessage(const std::string& status);

    // Line-protocol escaping: a backslash before each listed character.
    static std::string escapeMeasurementValue(const std::string& text); // comma, blank
    static std::string escapeTagKey(const std::string& text);           // comma, equals sign, blank
    static std::string escapeTagValue(const std::string& text);         // comma, equals sign, blank
    static std::string escapeFieldKey(const std::string& text);         // comma, equals sign, blank
    static std::string escapeFieldValue(const std::string& text);       // double quote, backslash

    // The calling thread's batch text, created when missing.
    std::shared_ptr<std::stringstream> GetOutputhBatch();

    // The cached line parts of variable `id`.
    RecordContext getRecordContext(uint32_t id);
    // Appends the escaped text of a string value to the thread's batch text.
    void escapeSpecialCharactersAndPrintToOutputBatch(const TEV::OpcUa::MonitoredItemNotification& entry,
                                                      std::string& value);

    // InfluxQL quoting: an identifier in double quotes, a string literal in single quotes, with
    // the quote and the backslash escaped by a backslash.
    static std::string quoteIdentifier(const std::string& name);
    static std::string quoteStringLiteral(const std::string& text);
    // The first error of an InfluxQL reply ("results"[i]."error" or a top-level "error"); empty
    // when the statements succeeded.
    static std::string queryError(const std::string& replyBody);

    // Read-only views of the parsed options, for the start-up and the tests.
    const std::string& getBaseUrl() const { return baseUrl; }
    const std::string& getDbVersion() const { return dbVersion; }
    int64_t getDecimalPrecision() const { return decimalPrecision; }
    uint32_t getRetentionDuration() const { return retentionDuration; }
    uint32_t getRetentionDelta() const { return retentionDelta; }
    const std::string& getActionForOutOfRangeTimestamps() const { return actionForOutOfRangeTimestamps; }
    const std::set<uint32_t>& getIgnoreWriteErrorCodes() const { return ignoreWriteErrorCodes; }
    const std::vector<std::string>& getComplexTypeFieldTagKeys() const { return complexTypeFieldTagKeys; }
    const std::string& getToken() const { return token; }
    uint32_t getPort() const { return settings.port; }
    uint32_t getStatusLogInterval() const { return statusLogInterval; }

protected:
    bool AddToBatch(const TEV::kzl::StorageUnit& unit) override;
    bool WriteBatch(Batch& batch) override;
    void LogStatus(const std::string& status) override;
    bool canDeleteBatchAfterWrite() override { return true; }
    // One worker leaves influxd idle while it builds the lines of its next batch, and at tens of
    // thousands of series influxd's write of a batch takes as long as collection needs to fill
    // the next: one worker falls behind a busy server, two keep up.
    int64_t defaultWorkerCount() override { return 2; }
    void onExitProcessingThread() override;
    void clearCache() override;

    // Header lines of every request: product name, content type, and the credentials of the version.
    RestClient::Fields requestHeaders(bool withContentType) const;
    // The 1.x credentials as a Basic authorisation header (nothing without a user name).
    void addBasicAuthorization(RestClient::Fields& headers) const;
    bool isVersion1() const { return !dbVersion.empty() && dbVersion[0] == '1'; }
    bool isVersion2or3() const { return !dbVersion.empty() && (dbVersion[0] == '2' || dbVersion[0] == '3'); }
    RestClient::Properties clientProperties() const;

    std::shared_ptr<RestClient> restClient;
    std::string baseUrl;
    int64_t decimalPrecision = 20;
    bool convertNumericValuesToDouble = true;
    bool writeArraysAsSingleStringValue = true;
    std::string dbVersion = "2.0";
    std::string organization;
    std::string bucket;
    std::string token;
    // The 1.x password, opened from its stored form once by Init.
    std::string password;
    DateTime dateTime1970;
    std::atomic<bool> restClientConnected{false};
    std::map<uint32_t, RecordContext> mapRecordContext;
    std::string fieldKeyNumericValue = "v";
    std::string fieldKeyStringValue = "sv";
    std::string fieldKeyStatus = "q";
    std::string fieldKeyDataType = "t";
    std::recursive_mutex clientMutex;
    std::vector<std::string> complexTypeFieldTagKeys;
    std::set<uint32_t> ignoreWriteErrorCodes;
    uint32_t retentionDuration = 0;
    std::string actionForOutOfRangeTimestamps = "forward";
    uint32_t retentionDelta = 10;
    std::string retentionString;
    std::string statusLogMeasurementValue;
    std::string statusLogTagName;
    std::string statusLogTagValue;
    std::string statusLogValueFieldName;
    std::string templateToWriteInvalidUTF8strings = "{}";
    bool writeInvalidUTF8StringsInHexFormat = false;
    bool prefixStringsWrittenInHexFormatBy0x = false;
    bool templateToWriteInvalidUTF8stringsHasValue = true;
    // HTTPS: verify the server (option "verifyServerCertificate", default true) against the system's
    // trust store or the authorities in "caFile".
    bool verifyServerCertificate = true;
    std::string caFile;

    // The member filters of a structured variable: those of its last-value entry in the collection
    // manager; none without one.
    virtual std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFiltersFor(uint32_t id);

    // Structured values stored member by member (InfluxDbManagerStructures.cpp). The top-level walk
    // of an expanded value: one line per selected leaf, tagged by the member names.
    bool AddStructureToBatch(const TEV::kzl::StorageUnit& unit, const TEV::OpcUa::ExpandedComplexValue& value,
                             const std::shared_ptr<TEV::OpcUa::ComplexTypeFilter>& filter, std::string& measurement,
                             RecordContext& context);
    // The walk of one nested structure at `level` of complexTypeFieldTagKeys.
    bool AddToBatch(const TEV::OpcUa::MonitoredItemNotification& entry,
                    std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> filter,
                    const TEV::OpcUa::ExpandedComplexValue& value, bool isArrayElement, uint16_t elementIndex,
                    std::string& measurement, RecordContext& context,
                    const std::shared_ptr<std::set<uint16_t>>& changedFields, uint16_t& fieldIndex, uint16_t level,
                    const TEV::kzl::StorageUnit& unit);

    std::mutex forwardedTimesMutex;
    std::map<uint32_t, int64_t> lastForwardedTimestamp;

    // Tells this object's per-thread state from that of an earlier object at the same address.
    const uint64_t instanceNumber;

private:
    enum class WriteOutcome { Stored, Ignored, Refused, Failed };

    // Ends the walk of a structured value that can never be written as a whole; its lines written
    // so far are taken back.
    class UnwritableStructure : public std::runtime_error {
    public:
        explicit UnwritableStructure(const std::string& reason);
    };
    // Entry `level` of complexTypeFieldTagKeys; throws UnwritableStructure beyond the list.
    const std::string& structureTagKey(size_t level) const;
    // Walks an expanded structured value; false when it was given up.
    bool addExpandedStructure(const TEV::kzl::StorageUnit& unit, const TEV::OpcUa::ExpandedComplexValue& expanded,
                              std::string& measurement, RecordContext& context);

    void readOptions(std::string& errorText);
    // The write request of the server's version for `body`; for a version without write API
    // `statusWithoutRequest` becomes 404 and nothing is to be sent.
    RestClient::Request writeRequest(std::string body, unsigned& statusWithoutRequest) const;
    WriteOutcome postLines(RestClient& client, const std::string& body, uint32_t numberOfValues,
                           unsigned& refusedStatus, std::string& refusal);
    // Writes lines [begin, end) of a refused batch again in halves; false on an outage.
    bool writeRefusedBatch(RestClient& client, const std::vector<std::string_view>& lines, size_t begin, size_t end,
                           const std::string& refusal);
    void sendStatusLine(const std::string& line);
    void sendPendingStatusLine();
    void setAsideRefusedLine(const std::string& line, const std::string& refusal);
    // Writes the line or lines of one value; true when it was written or given up for good.
    bool writeValue(const TEV::OpcUa::MonitoredItemNotification& entry, const TEV::OpcUa::Variant& value,
                    const std::string& measurement, RecordContext& context, const TEV::kzl::StorageUnit& unit,
                    int level);
    // The line time of a value: retention limit, bad-status and missing times applied. A value
    // without source and server time takes the time it was received, else the time it entered
    // the buffer (`storedAt`, milliseconds since the Unix epoch).
    int64_t lineTimestamp(const TEV::OpcUa::MonitoredItemNotification& entry, uint64_t storedAt, bool& skip);
    // Logs a value that can never be written and counts it as lost.
    void giveUpValue(const TEV::kzl::StorageUnit& unit, const std::string& reason);
    // A time as the integer the batch precision asks for.
    int64_t timestampOf(const DateTime& time, uint16_t picoseconds) const;
    bool createDatabase(std::string& errorText);

    // History read-back (InfluxDbManagerRead.cpp). The Flux text of the data-type request
    // (`dataTypeRequest`) or of the values request of `field`; the InfluxQL text of a 1.x read.
    std::string composeFluxQuery(uint32_t variableId, const DateTime& from, const DateTime& to,
                                 const std::string& field, bool dataTypeRequest);
    std::string composeInfluxQlQuery(uint32_t variableId, const DateTime& from, const DateTime& to);
    // Sends a Flux query on the shared client; the reply body on 200, else empty.
    std::string postFluxQuery(const std::string& query);
};
