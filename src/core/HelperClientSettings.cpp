/*
 * Fills an OPC UA client configuration from JSON text. The public method parses the text and
 * refuses anything but an object before it touches the configuration; readKeys then walks the keys
 * and hands sections, maps and method calls to the small readers above it. They write straight
 * into the caller's configuration, so its earlier content decides what stays for keys without a
 * default. Some steps depend on earlier ones, such as the response limit, which copies a transport
 * size. A bad method entry is logged and skipped without failing the whole call.
 */
#include "core/Helper.h"

#include "core/Loggers.h"
#include "core/JsonFields.h"

#include <botan/x509self.h>

#include <exception>
#include <limits>

#include <opcua/client/ClientConfiguration.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>

namespace TEV::kzl {

namespace {

using TEV::OpcUa::CallMethodRequest;
using TEV::OpcUa::ClientConfiguration;
using TEV::OpcUa::OperationResult;

constexpr auto badInvalidArgument = TEV::OpcUa::StatusCode::BadInvalidArgument;
// Shared start of both failure texts; when an exception was caught, its own text is appended.
constexpr const char* parseFailure = "Failed to parse JSON string and convert it to ClientConfiguration";

// Sizes are given in KiB; anything from 4 GiB up would not fit the byte count.
constexpr uint64_t largestKiB = 4194303;

// A field with a default: a missing key sets the default, a key of another type or out of range
// leaves the field as the caller had it.
template <typename Field>
void readOrDefault(const rapidjson::Value& node, const char* name, Field& field, Field defaultValue,
                   uint64_t highest = std::numeric_limits<uint32_t>::max())
{
    // The default applies only to a missing key. A key that is present but unusable must not reset
    // a value the caller chose, so the two cases are kept apart.
    if (JsonFields::member(node, name) == nullptr) {
        field = defaultValue;
        return;
    }
    JsonFields::readUInt(node, name, field, highest);
}

// The key is in KiB while the field and its default are in bytes. The number goes into a local
// first, so a rejected key leaves the field alone.
void readKiB(const rapidjson::Value& node, const char* name, uint32_t& field, uint32_t defaultBytes)
{
    uint32_t kib = 0;
    if (JsonFields::member(node, name) == nullptr) {
        field = defaultBytes;
    } else if (JsonFields::readUInt(node, name, kib, largestKiB)) {
        // The limit keeps this product within 32 bits: 4194303 * 1024 is 4294966272, while one KiB
        // more would wrap to 0.
        field = kib * 1024;
    }
}

// These flags have no defaults here: without the section, the rules stay exactly as the caller set
// them.
void readValidationRules(const rapidjson::Value& root, TEV::OpcUa::ValidationRules& rules)
{
    const rapidjson::Value* node = JsonFields::member(root, "certificateValidationRules");
    if (node == nullptr || !node->IsObject()) {
        return;
    }
    JsonFields::readBool(*node, "allowHostNameOnlyInUri", rules.allowHostNameOnlyInUri);
    JsonFields::readBool(*node, "checkOnlyHostNamePartInDns", rules.checkOnlyHostNamePartInDns);
    JsonFields::readBool(*node, "suppressCertificateUsageError", rules.suppressCertificateUsageError);
    JsonFields::readBool(*node, "suppressFindRevocationListError", rules.suppressFindRevocationListError);
    JsonFields::readBool(*node, "suppressHostNameMisMatch", rules.suppressHostNameMisMatch);
    JsonFields::readBool(*node, "suppressSecurityPolicyCheck", rules.suppressSecurityPolicyCheck);
    JsonFields::readBool(*node, "suppressValidityPeriodError", rules.suppressValidityPeriodError);
}

void readRequestTimeouts(const rapidjson::Value& root, TEV::OpcUa::ConnectionSettings& settings)
{
    const rapidjson::Value* node = JsonFields::member(root, "requestTimeouts");
    if (node == nullptr || !node->IsObject()) {
        return;
    }
    // The channel timeout falls back to the connection timeout, which is not read from the JSON
    // here and so has to be set by the caller beforehand. This happens only when the section
    // exists; without "requestTimeouts" the method has already returned and the channel timeout is
    // unchanged.
    if (JsonFields::member(*node, "openSecureChannel") == nullptr) {
        settings.timeoutChannel = settings.timeoutConnection;
    } else {
        JsonFields::readUInt(*node, "openSecureChannel", settings.timeoutChannel);
    }
    JsonFields::readUInt(*node, "discovery", settings.timeoutDiscovery);
    JsonFields::readUInt(*node, "browse", settings.timeoutBrowse);
    JsonFields::readUInt(*node, "createSession", settings.timeoutCreateSession);
    JsonFields::readUInt(*node, "read", settings.timeoutRead);
    JsonFields::readUInt(*node, "write", settings.timeoutWrite);
    JsonFields::readUInt(*node, "closeSession", settings.timeoutCloseSession);
    JsonFields::readUInt(*node, "activateSession", settings.timeoutActivateSession);
    JsonFields::readUInt(*node, "createSubscription", settings.timeoutCreateSubscription);
    JsonFields::readUInt(*node, "createMonitoredItems", settings.timeoutCreateMonitoredItems);
    JsonFields::readUInt(*node, "other", settings.timeoutGeneral);
}

// An array of {"from", "to"} replaces the map; anything else leaves it alone.
void readMap(const rapidjson::Value& root, const char* name, std::map<std::string, std::string>& map)
{
    const rapidjson::Value* node = JsonFields::member(root, name);
    if (node == nullptr || !node->IsArray()) {
        return;
    }
    // Cleared only after the array check, so an empty array empties the map while a missing key
    // keeps the caller's entries.
    map.clear();
    for (const auto& element : node->GetArray()) {
        std::string from;
        std::string to;
        // Both texts are read into locals first, so an entry with only one of them never reaches
        // the map. If "from" occurs twice, the later entry wins: a to b followed by a to c leaves
        // a to c.
        if (JsonFields::readString(element, "from", from) && JsonFields::readString(element, "to", to)) {
            map[from] = to;
        }
    }
}

// A value of the type whose text `Variant::parse` can read; false for a type it has no text form of.
bool typedEmptyValue(TEV::OpcUa::Variant::dataType type, TEV::OpcUa::Variant& value)
{
    using TEV::OpcUa::Variant;
    // String and Guid get a real value by assignment, because setting the type field alone is
    // enough only for the types held directly in the union. The value passed in must be a fresh
    // Variant, as the last branch overwrites its type without releasing any content.
    if (type == Variant::T_String) {
        value = std::string();
    } else if (type == Variant::T_Guid) {
        // Handled before the range test below, which relies on the enumeration placing the simple
        // types up to T_Double.
        value = TEV::OpcUa::Guid();
    } else if (type <= Variant::T_Double) {
        // Empty, Boolean and the numbers live in the union's zeroed bytes: nothing to construct.
        value.type = type;
    } else {
        // Other types are refused, which makes the caller reject the whole method entry.
        return false;
    }
    return true;
}

// One method entry; false (with the reason) when a node id or an argument does not parse, so the
// method is never called on a null node or with a default argument.
bool readMethod(const rapidjson::Value& element, bool first, CallMethodRequest& request, std::string& reason)
{
    // Fills `reason` itself, so the caller only has to pass on the false result.
    const auto readNodeId = [&](const char* name, TEV::OpcUa::NodeId& nodeId) {
        const rapidjson::Value* value = JsonFields::member(element, name);
        if (value == nullptr) {
            reason = std::string(name) + " is missing";
            return false;
        }
        const std::string text = Helper::jsonGetString(element, name);
        // The text is fetched leniently so that it can be quoted in the reason, but only a JSON
        // string is accepted: a number such as 85 is refused without trying to parse it.
        if (!value->IsString() || !nodeId.parse(text)) {
            reason = std::string(name) + " [" + text + "] is not a node id";
            return false;
        }
        return true;
    };
    // Stops at the first failure, so the reason names the object id when both ids are bad.
    if (!readNodeId("objectNodeId", request.objectId) || !readNodeId("methodNodeId", request.methoddId)) {
        return false;
    }
    const rapidjson::Value* arguments = JsonFields::member(element, "inputArguments");
    // Input arguments are optional; without an array the method is called with none.
    if (arguments != nullptr && arguments->IsArray()) {
        for (const auto& argument : arguments->GetArray()) {
            if (!argument.IsObject()) {
                continue;
            }
            const std::string typeName = Helper::jsonGetString(argument, "dataType");
            const std::string text = Helper::jsonGetString(argument, "value");
            TEV::OpcUa::Variant value;
            // The order matters: the type has to be in place before the text is parsed, since
            // parsing reads the text as that type. A text abc that fails under the type name Int32
            // is reported as "argument value [abc] is not of type [Int32]".
            if (!typedEmptyValue(TEV::OpcUa::Variant::typeFromString(typeName), value) || !value.parse(text)) {
                reason = std::string("argument value [")
                             .append(text)
                             .append("] is not of type [")
                             .append(typeName)
                             .append("]");
                return false;
            }
            request.inputArguments.push_back(std::move(value));
        }
    }
    // Only the entry at index 0 can carry a delay; the key is ignored in later entries. The
    // position in the array counts, not the first accepted entry, so if entry 0 is skipped no
    // request gets a delay.
    if (first && JsonFields::member(element, "delay") != nullptr) {
        request.context = static_cast<uint32_t>(Helper::jsonGetInt(element, "delay"));
    }
    return true;
}

void readMethods(const rapidjson::Value& root, std::vector<CallMethodRequest>& methods)
{
    // Cleared before the key is looked up, unlike the maps: methods the caller had set are dropped
    // even when the JSON has no "methods" key.
    methods.clear();
    const rapidjson::Value* node = JsonFields::member(root, "methods");
    if (node == nullptr || !node->IsArray()) {
        return;
    }
    try {
        const auto& entries = node->GetArray();
        for (rapidjson::SizeType index = 0; index < entries.Size(); ++index) {
            const rapidjson::Value& element = entries[index];
            if (!element.IsObject()) {
                continue;
            }
            CallMethodRequest request;
            std::string reason;
            // The request is local to this pass, so one that was filled only halfway is thrown
            // away with its arguments and never reaches the list.
            if (!readMethod(element, index == 0, request, reason)) {
                // The index counts from 0 over all array elements, including those passed over for
                // not being objects, so it matches the position in the JSON text.
                detail::appLogger()->critical(
                    "Skipped element {} of node 'methods' in client configuration Json ({}): {}.", index,
                    Helper::jsonToString(element), reason);
                continue;
            }
            methods.push_back(std::move(request));
        }
    } catch (const OperationResult& error) {
        // Entries accepted before the exception stay in the list, the remaining ones are not read,
        // and loading goes on with the keys after "methods".
        detail::appLogger()->critical("Failed to parse node 'methods' in client configuration Json, error: {}.",
                                      error.toString());
    }
}

// Applies the keys in a fixed order to the caller's configuration. Keys read by a plain JsonFields
// call have no default, while readOrDefault and readKiB also write when the key is missing.
void readKeys(const rapidjson::Value& root, ClientConfiguration& config, const std::string& defaultSessionName,
              const std::string& sessionNamePostfix)
{
    auto& certificates = config.certificateSettings;
    auto& connection = config.connectionSettings;
    auto& transport = connection.transportSettings;

    readValidationRules(root, certificates.validationRules);
    // The template argument is spelled out because the literal 0 is an int and would clash with
    // the type deduced from the field. The limit of 255 is what fits its single byte.
    readOrDefault<uint8_t>(root, "maxSentChainLength", certificates.maxSentChainLength, 0, 255);
    JsonFields::readUInt(root, "readServerStateInterval", connection.readServerStateInterval);
    JsonFields::readUInt(root, "timeoutReadServerState", connection.timeoutReadServerState);

    JsonFields::readString(root, "sessionName", config.sessionName);
    // The postfix is appended in either case. With the default "gw" and the postfix "-2", an empty
    // name becomes "gw-2" and the name "line" becomes "line-2". A name the caller set beforehand
    // is the base when the key is missing.
    config.sessionName =
        config.sessionName.empty() ? defaultSessionName + sessionNamePostfix : config.sessionName + sessionNamePostfix;

    // Read through an integer because the target is a double; the configured timeout changes only
    // when the key is usable.
    uint32_t sessionTimeout = 0;
    if (JsonFields::readUInt(root, "sessionTimeout", sessionTimeout)) {
        config.requestedSessionTimeout = static_cast<double>(sessionTimeout);
    }
    JsonFields::readUInt(root, "securityTokenLifetime", transport.secureChannelLifetime);
    JsonFields::readUInt(root, "publishRequestQueueSize", connection.parallelPublishRequests);
    JsonFields::readUInt(root, "delayBeforeReconnect", connection.delayBeforeReconnect,
                         std::numeric_limits<int32_t>::max());
    JsonFields::readUInt(root, "reconnectInterval", connection.reconnectInterval);
    JsonFields::readUInt(root, "maxReferencesPerNode", connection.maxReferencesPerNode);
    JsonFields::readUInt(root, "browseTotalReferences", connection.browseTotalReferences);
    JsonFields::readUInt(root, "browseTotalTimeout", connection.browseTotalTimeout);
    readRequestTimeouts(root, connection);
    readMap(root, "dnsMap", config.dnsMap);
    readMap(root, "urlMap", config.urlMap);
    JsonFields::readBool(root, "readTypeDefinitionsOnConnect", config.readTypeDefinitionsOnConnect);
    JsonFields::readBool(root, "readXmlTypeDictionaryOnConnect", config.readXmlTypeDictionaryOnConnect);
    JsonFields::readUInt(root, "maxSubtypeDepth", config.maxSubtypeDepth, std::numeric_limits<uint16_t>::max());
    JsonFields::readBool(root, "ignoreTypeDefinitionReadErrors", config.ignoreTypeDefinitionReadErrors);

    // The defaults are in bytes although the keys are in KiB: 4194304 is 4 MiB, the same as a key
    // value of 4096, and 67108864 is 64 MiB, the same as 65536.
    readKiB(root, "sendBufferSize", transport.sendBufferSize, 4194304);
    readKiB(root, "receiveBufferSize", transport.receiveBufferSize, 4194304);
    readKiB(root, "maxSendMessageSize", transport.maxSendMessageSize, 67108864);
    readKiB(root, "maxReceiveMessageSize", transport.maxReceiveMessageSize, 67108864);
    readOrDefault<uint32_t>(root, "maxSendChunkCount", transport.maxSendChunkCount, 0);
    readOrDefault<uint32_t>(root, "maxReceiveChunkCount", transport.maxReceiveChunkCount, 0);
    // Has to follow the reading of maxReceiveMessageSize, so that both limits agree whether the
    // size came from the key, the default or the caller. A key value of 1024 sets both to 1048576
    // bytes.
    config.maxResponseMessageSize = transport.maxReceiveMessageSize;
    readOrDefault<uint32_t>(root, "newChannelStartingSequenceNumber", transport.newChannelStartingSequenceNumber, 1);
    // The default is 4294967295 - 1024 = 4294966271, which leaves a margin below the largest
    // 32-bit number.
    readOrDefault<uint32_t>(root, "maxUseableSequenceNumber", transport.maxUseableSequenceNumber,
                            std::numeric_limits<uint32_t>::max() - 1024);
    readOrDefault<uint32_t>(root, "startingSequenceNumberAfterMaxUsed", transport.startingSequenceNumberAfterMaxUsed,
                            1);
    readOrDefault<uint32_t>(root, "newChannelRequestId", transport.newChannelRequestId, 1);
    readOrDefault<uint32_t>(root, "maxMonitoredItemsPerSubscription", config.maxMonitoredItemsPerSubscription, 5000);
    JsonFields::readUInt(root, "timeoutGetServerInfo", config.timeoutGetServerInfo);
    // The lower bound also covers a value the caller had set: without the key, 200 is still raised
    // to 1000.
    if (config.timeoutGetServerInfo < 1000) {
        config.timeoutGetServerInfo = 1000;
    }
    readMethods(root, config.methodsToCall);
    JsonFields::readBool(root, "monitorStaleTransactions", connection.monitorStaleTransactions);
}

} // namespace

OperationResult Helper::fromJsonStringToClientConfiguration(const std::string& jsonString,
                                                            ClientConfiguration& clientConfig,
                                                            const std::string& defaultSessionName,
                                                            const std::string& sessionNamePostfix)
{
    // The readers work on pointers into this document, so it has to live until readKeys is done.
    rapidjson::Document document;
    // The object test protects the member lookups that follow, as rapidjson allows them only on
    // objects. The text [] parses but is refused here.
    if (!jsonFromString(jsonString, document) || !document.IsObject()) {
        return OperationResult(badInvalidArgument, std::string(parseFailure));
    }
    try {
        readKeys(document, clientConfig, defaultSessionName, sessionNamePostfix);
        // The application name comes from the certificate options, not from the JSON, so the
        // caller has to set them before this call. Without options the name is empty.
        const auto& options = clientConfig.certificateSettings.options;
        clientConfig.applicationDescription.applicationName =
            TEV::OpcUa::LocalizedText("en", options ? options->common_name : std::string());
    } catch (const std::exception& error) {
        // Fields written before the exception keep their new values, so after this result the
        // configuration may be partly updated.
        return OperationResult(badInvalidArgument, std::string(parseFailure) + ", error: " + error.what() + " ");
    }
    return OperationResult();
}

} // namespace TEV::kzl
