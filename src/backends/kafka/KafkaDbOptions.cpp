/*
 * Turns the JSON options of the back end into property maps for the Kafka client and into the back
 * end's own timeouts and flags. Top-level members form the common map, which is copied as the base
 * of the producer and consumer maps. The "Producer" and "Consumer" sections then override or
 * extend their copy. Members the back end uses itself are taken out on the way, and values of an
 * unsupported type are logged and skipped.
 */
#include "backends/kafka/KafkaDb.h"

#include "backends/kafka/KafkaProperties.h"
#include "core/Loggers.h"
#include "core/Helper.h"

#include <rapidjson/document.h>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;

namespace {

// A text holding an unsigned decimal number (anything else reads as 0), or an unsigned integer;
// false for every other JSON type.
bool readUnsigned(const rapidjson::Value& value, uint32_t& result)
{
    if (value.IsString()) {
        result = Helper::fromString<uint32_t>(value.GetString());
        return true;
    }
    // Negative numbers, fractions and values above 4294967295 fail this test, and the result then
    // keeps its former value.
    if (value.IsUint()) {
        result = value.GetUint();
        return true;
    }
    return false;
}

// Stores a member as a client property; false when its JSON type cannot be one.
bool storeProperty(std::map<std::string, std::string>& properties, const std::string& name,
                   const rapidjson::Value& value, const std::string& brokerList)
{
    std::string text;
    if (!KafkaProperties::toPropertyText(value, text)) {
        return false;
    }
    if (value.IsString() && text.empty() && name == "metadata.broker.list") {
        text = brokerList;
    }
    // Assignment replaces an earlier value, which lets a section override a common property.
    properties[name] = text;
    return true;
}

} // namespace

bool KafkaDb::parseOptions()
{
    const std::string brokerList = brokerListText();
    // Back to the defaults first, so that an option removed from the JSON does not keep its value
    // from an earlier parse.
    producerFlushTimeout = 60000;
    pollInSeparateThread = false;

    std::lock_guard<std::mutex> lock(readMutex);
    consumerOptions.clear();
    producerOptions.clear();
    commonOptions.clear();

    rapidjson::Document document;
    // The object check must precede the member loop, since rapidjson allows member access on
    // objects only. Without usable JSON the maps stay empty.
    if (settings.json.empty() || !Helper::jsonFromString(settings.json, document) || !document.IsObject()) {
        return true;
    }
    const auto& options = kzlOptions();
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        const auto& value = member->value;
        // The two sections are read after this loop, when the common map they start from is
        // complete.
        if (name == "Producer" || name == "Consumer" || name.empty() || options.count(name) > 0) {
            continue;
        }
        if (name == "timeout") {
            uint32_t timeout = 0;
            if (readUnsigned(value, timeout)) {
                settings.timeout = timeout;
            }
            // Also runs when the value was unreadable, and then takes the timeout already in the
            // settings. A "timeout" in the Consumer section still overrides it below.
            consumerTimeout = settings.timeout;
            continue;
        }
        if (!storeProperty(commonOptions, name, value, brokerList)) {
            appLogger()->warn("Kafka common option {} ignored (data type is not supported).", name);
        }
    }

    // Copied only after the common loop, so the order of members in the JSON does not matter. With
    // "linger.ms" 5 at the top and 50 in "Producer", the producer gets 50 and the consumer 5.
    producerOptions = commonOptions;
    if (const auto producer = document.FindMember("Producer");
        producer != document.MemberEnd() && producer->value.IsObject()) {
        for (auto member = producer->value.MemberBegin(); member != producer->value.MemberEnd(); ++member) {
            const std::string name(member->name.GetString(), member->name.GetStringLength());
            const auto& value = member->value;
            if (name == "timeout") {
                continue;
            }
            if (name == "flushTimeout") {
                // Takes a JSON number only: the text "5000" leaves the default of 60000.
                if (value.IsUint()) {
                    producerFlushTimeout = value.GetUint();
                }
                continue;
            }
            if (name == "pollInSeparateThread") {
                if (value.IsBool()) {
                    pollInSeparateThread = value.GetBool();
                }
                continue;
            }
            if (!storeProperty(producerOptions, name, value, brokerList)) {
                appLogger()->warn("Kafka Producer option {} ignored (data type is not supported).", name);
            }
        }
    }

    consumerOptions = commonOptions;
    if (const auto consumerNode = document.FindMember("Consumer");
        consumerNode != document.MemberEnd() && consumerNode->value.IsObject()) {
        for (auto member = consumerNode->value.MemberBegin(); member != consumerNode->value.MemberEnd(); ++member) {
            const std::string name(member->name.GetString(), member->name.GetStringLength());
            const auto& value = member->value;
            uint32_t number = 0;
            if (name == "timeout") {
                if (readUnsigned(value, number)) {
                    consumerTimeout = number;
                }
                continue;
            }
            if (name == "internalTimeout") {
                if (readUnsigned(value, number)) {
                    // Zero is raised to 1, so the internal timeout set here is at least 1.
                    consumerInternalTimeout = number == 0 ? 1 : number;
                }
                continue;
            }
            if (!storeProperty(consumerOptions, name, value, brokerList)) {
                appLogger()->warn("Kafka Consumer option {} ignored (data type is not supported).", name);
                continue;
            }
            // This one is both passed to the client and used as the internal timeout: 100 sets
            // both to 100. If "internalTimeout" is present too, the later member in the section
            // wins. A top-level "fetch.wait.max.ms" reaches the consumer map but leaves the
            // internal timeout alone.
            if (name == "fetch.wait.max.ms" && readUnsigned(value, number)) {
                consumerInternalTimeout = number == 0 ? 1 : number;
            }
        }
    }
    return true;
}
