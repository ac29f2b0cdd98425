/*
 * Turns the JSON options of the local buffer into typed members. parse() has the text parsed by
 * Helper, wraps the resulting object in a SettingsReader and lets it overwrite the members one key
 * after another, so a member whose key is refused there keeps its earlier value. Two process-wide
 * atomics carry a rescue mode chosen outside the JSON. setRescueMode() has to run before parse()
 * for that choice to reach an instance, because parse() copies it into the member.
 */
#include "configuration/LocalBufferSettings.h"

#include "core/Loggers.h"
#include "core/Helper.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace TEV::kzl {

using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

std::atomic<bool> LocalBufferSettings::globalRescueMode{false};
// Tells a chosen false from no choice at all: with the value alone, a false set on purpose could
// not override "rescueMode": true in the JSON.
std::atomic<bool> LocalBufferSettings::globalRescueModeIsSet{false};

namespace {

constexpr const char* separator = "/";

void warnWrongType(const char* key)
{
    detail::appLogger()->warn("Local Storage: setting \"{}\" has a value of the wrong type or range and is ignored.",
                              key);
}

// Each reader sets its member only when the key is present with a value of the accepted kind;
// a present key of another kind is reported and leaves the member as it is.
class SettingsReader {
public:
    // Keeps a reference, so the document has to outlive the reader.
    explicit SettingsReader(const rapidjson::Value& object) : object(object) {}

    const rapidjson::Value* find(const char* key) const
    {
        // When a key occurs twice, the first one in the text is found. The returned pointer leads
        // into the document and is not owned by the caller.
        const auto member = object.FindMember(key);
        return member == object.MemberEnd() ? nullptr : &member->value;
    }

    void readString(const char* key, std::string& target) const
    {
        if (const auto* value = find(key)) {
            if (value->IsString()) {
                target.assign(value->GetString(), value->GetStringLength());
            } else {
                warnWrongType(key);
            }
        }
    }

    void readBool(const char* key, bool& target) const
    {
        if (const auto* value = find(key)) {
            if (value->IsBool()) {
                target = value->GetBool();
            } else {
                warnWrongType(key);
            }
        }
    }

    // Sizes, steps and percentages: a negative value would turn into a huge unsigned size.
    template <typename Target>
    void readNonNegative(const char* key, Target& target) const
    {
        // The step through float is visible in a double target: 0.064 in the JSON arrives in
        // dbSize as about 0.064000003, not as the exact default.
        if (const auto* value = find(key)) {
            // Integers pass as well as fractions, and so does zero; -0.5 or a number in quotes is
            // reported.
            if (value->IsNumber() && value->GetDouble() >= 0.0) {
                // Read in single precision, as the settings have always been read.
                target = static_cast<Target>(value->GetFloat());
            } else {
                warnWrongType(key);
            }
        }
    }

    template <typename Target>
    void readUnsigned(const char* key, Target& target) const
    {
        if (const auto* value = find(key)) {
            // IsUint64 refuses negative numbers and fractions, even 5.0. The limit is compared in
            // 64 bits before the cast, so 4294967296 for a 32-bit target is reported rather than
            // cut to 0.
            if (value->IsUint64() && value->GetUint64() <= static_cast<uint64_t>(std::numeric_limits<Target>::max())) {
                target = static_cast<Target>(value->GetUint64());
            } else {
                warnWrongType(key);
            }
        }
    }

private:
    const rapidjson::Value& object;
};

// Accepts three spellings of the mode: a number taken as it is, a bool as 1 or 0, and a string,
// where "Percent" in any case gives 1 and every other string gives 0 without a warning.
void readExpandMode(const SettingsReader& reader, int& target)
{
    const auto* value = reader.find("dbExpandMode");
    if (value == nullptr) {
        return;
    }
    if (value->IsUint()) {
        // A larger number, such as 3000000000, leaves the chain here and reaches the warning at
        // the end, as -1 and 1.5 do.
        if (value->GetUint() <= static_cast<unsigned>(std::numeric_limits<int>::max())) {
            target = static_cast<int>(value->GetUint());
            return;
        }
    } else if (value->IsBool()) {
        target = value->GetBool() ? 1 : 0;
        return;
    } else if (value->IsString()) {
        std::string text(value->GetString(), value->GetStringLength());
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char may hold for non-ASCII bytes.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        target = text == "percent" ? 1 : 0;
        return;
    }
    warnWrongType("dbExpandMode");
}

} // namespace

LocalBufferSettings::LocalBufferSettings() : folderName(getDefaultPath()) {}

std::string LocalBufferSettings::getDefaultPath()
{
    std::error_code error;
    // This overload reports a failure through the error code instead of throwing, which matters
    // because the constructor calls it.
    std::string cwd = std::filesystem::current_path(error).string();
    while (cwd.size() > 1 && cwd.back() == '/') {
        cwd.pop_back();
    }
    // [InstanceId] is put into the path literally; nothing here replaces it.
    return cwd + separator + "data" + separator + "[InstanceId]" + separator + "localStorage";
}

bool LocalBufferSettings::getRescueMode() { return globalRescueMode.load(); }

void LocalBufferSettings::setRescueMode(bool value)
{
    // The value is stored before the flag, so a parse() on another thread that sees the flag set
    // also reads the chosen value.
    globalRescueMode.store(value);
    globalRescueModeIsSet.store(true);
}

OperationResult LocalBufferSettings::parse(const std::string& json)
{
    OperationResult result;
    rapidjson::Document document;
    const bool parsed = Helper::jsonFromString(json, document);
    if (!parsed || !document.IsObject()) {
        if (parsed) {
            detail::appLogger()->warn("Local Storage: local storage settings are not a JSON object and are ignored.");
        }
        // Without a readable object the process-wide mode decides alone, and it overwrites
        // whatever rescueMode held before.
        rescueMode = getRescueMode();
        if (rescueMode) {
            scanAtStart = true;
        }
        return result;
    }

    // Members are written directly, without a copy to fall back on: if an exception ends the
    // block, those already read keep their new values and the rest their old ones.
    try {
        const SettingsReader reader(document);
        reader.readString("folderName", folderName);
        reader.readNonNegative("dbSize", dbSize);
        reader.readBool("dbAutoExpand", dbAutoExpand);
        readExpandMode(reader, dbExpandMode);
        reader.readNonNegative("dbExpandPercent", dbExpandPercent);
        reader.readNonNegative("dbExpandSize", dbExpandSize);
        reader.readNonNegative("dbMaxSize", dbMaxSize);
        reader.readNonNegative("dbReserve", dbReserve);
        reader.readBool("repairOnCorrupt", repairOnCorrupt);
        reader.readBool("repairOnIoError", repairOnIoError);
        reader.readBool("createNewAfterFailingToRepair", createNewAfterFailingToRepair);
        reader.readBool("backupBeforeRecreate", backupBeforeRecreate);
        reader.readBool("cacheReads", cacheReads);
        reader.readBool("verifyCheksums", verifyCheksums);
        reader.readBool("syncAfterWrite", syncAfterWrite);
        reader.readBool("syncAfterDelete", syncAfterDelete);
        reader.readUnsigned("folderSizeUpdateInterval", folderSizeUpdateInterval);
        reader.readBool("compactAtStart", compactAtStart);
        reader.readBool("compactAtExit", compactAtExit);
        reader.readUnsigned("compactAfterDelete", compactAfterDelete);
        reader.readUnsigned("writeBufferSize", writeBufferSize);
        reader.readUnsigned("memoryQueueValues", memoryQueueValues);
        reader.readUnsigned("maxFiles", maxFiles);

        // Unlike the other keys, a missing "rescueMode" does not keep the member: it takes the
        // process-wide value, which is false until someone sets it. The key counts only while no
        // process-wide choice was made.
        if (const auto* value = reader.find("rescueMode"); value == nullptr || globalRescueModeIsSet.load()) {
            rescueMode = getRescueMode();
        } else if (value->IsBool()) {
            rescueMode = value->GetBool();
        } else {
            warnWrongType("rescueMode");
            rescueMode = getRescueMode();
        }

        // An explicit key wins even in rescue mode, so "scanAtStart": false stays false. The test
        // asks the process-wide mode, not the member set just above.
        if (const auto* value = reader.find("scanAtStart"); value == nullptr) {
            if (getRescueMode()) {
                scanAtStart = true;
            }
        } else {
            reader.readBool("scanAtStart", scanAtStart);
        }

        reader.readBool("fixedMap", mdbFixedMap);
        reader.readBool("writeMap", mdbWriteMap);
        reader.readBool("noSync", mdbNoSync);
        reader.readBool("noMetaSync", mdbNoMetaSync);
        reader.readBool("mapAsync", mdbMapAsync);
        reader.readBool("noTls", mdbNoTls);
        reader.readBool("noBlock", mdbNoLock);
        reader.readBool("noMemInit", mdbNoMemInit);
        reader.readBool("noReadAhead", mdbNoReadAhead);
    } catch (const std::runtime_error& error) {
        result = OperationResult(StatusCode::BadInternalError, error.what());
    }
    return result;
}

} // namespace TEV::kzl
