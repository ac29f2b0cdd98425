#pragma once

#include <opcua/types/OperationResult.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace TEV::kzl {

// Everything that configures the local store-and-forward buffer, read from the instance's JSON
// options. Sizes are in GB of 1024^3 bytes. The LMDB flags are read only when the environment is
// opened.
class LocalBufferSettings {
public:
    LocalBufferSettings();
    LocalBufferSettings(const LocalBufferSettings&) = default;
    LocalBufferSettings& operator=(const LocalBufferSettings&) = default;

    // "<working directory>/data/[InstanceId]/localStorage".
    static std::string getDefaultPath();

    // Fills the members from a JSON object; absent keys keep their values. Text that is not JSON
    // changes nothing but the rescue-mode rules and is Good; a key of the wrong type is skipped
    // with a warning naming it.
    TEV::OpcUa::OperationResult parse(const std::string& json);

    static bool getRescueMode();
    // The command line's choice; it wins over the "rescueMode" key.
    static void setRescueMode(bool value);

    std::string folderName;
    double dbSize = 0.064;
    bool dbAutoExpand = true;
    int dbExpandMode = 1;
    float dbExpandSize = 0.25f;
    float dbExpandPercent = 25.0f;
    float dbMaxSize = 64.0f;
    float dbReserve = 0.0064f;
    bool syncAfterWrite = false;
    bool syncAfterDelete = false;
    bool repairOnCorrupt = true;
    bool repairOnIoError = false;
    bool createNewAfterFailingToRepair = true;
    bool backupBeforeRecreate = true;
    bool cacheReads = false;
    bool verifyCheksums = false;
    bool compactAtStart = false;
    bool compactAtExit = true;
    int64_t compactAfterDelete = 10000;
    uint32_t folderSizeUpdateInterval = 5;
    uint64_t writeBufferSize = 4194304;
    // Values the buffer keeps in memory for its writer at most: what the disk has not taken yet,
    // and what waits while the disk is full. Five seconds at 200,000 values a second.
    uint64_t memoryQueueValues = 1000000;
    int maxFiles = 1000;
    bool rescueMode = false;
    bool scanAtStart = false;
    bool mdbFixedMap = false;
    bool mdbWriteMap = false;
    bool mdbNoSync = false;
    bool mdbNoMetaSync = false;
    bool mdbMapAsync = false;
    bool mdbNoTls = false;
    bool mdbNoLock = true;
    bool mdbNoMemInit = false;
    bool mdbNoReadAhead = false;

    static std::atomic<bool> globalRescueMode;
    static std::atomic<bool> globalRescueModeIsSet;
};

} // namespace TEV::kzl
