/*
 * Reads the settings of a Server out of its JSON options. The getters look up single options, some
 * with a default or a limit, while getClientConfiguration() parses the whole text and copies what
 * it finds onto the caller's configuration. That second path does not use the getters, so their
 * defaults and limits do not apply to it.
 */
#include "configuration/Server.h"

#include <algorithm>

#include <opcua/client/ClientConfiguration.h>

#include "core/JsonFields.h"
#include "core/Helper.h"

using namespace JsonFields;

std::string normalizedTagValue(const std::string& tag, const std::string& name, bool removeSpaces)
{
    // A tag is returned unchanged even with removeSpaces set: "A 1" stays "A 1", and only a name
    // loses its blanks.
    if (!tag.empty()) {
        return tag;
    }
    return TEV::kzl::Helper::withoutBlanks(name, removeSpaces);
}

std::string Server::getUserName() const { return getOptionString("userName"); }

std::string Server::getPassword() const { return getOptionString("password"); }

uint16_t Server::getIdentityTokenType() const
{
    // Keeps the low 16 bits, so 65537 reads as 1.
    return static_cast<uint16_t>(getOptionUInt("identityTokenType") & 0xFFFFU);
}

uint16_t Server::getPublishRequestQueueSize() const
{
    const unsigned int size = getOptionUInt("publishRequestQueueSize");
    if (size == 0) {
        return 2;
    }
    // Limit before narrowing: the cast alone would turn 65536 into 0.
    return static_cast<uint16_t>(std::min<unsigned int>(size, UINT16_MAX));
}

uint32_t Server::getSecurityTokenLifetime() const
{
    const unsigned int lifetime = getOptionUInt("securityTokenLifetime");
    // Test for 0 before applying the minimum, or an unset lifetime would become 1000 instead of
    // 600000.
    if (lifetime == 0) {
        return 600000;
    }
    return std::max<unsigned int>(lifetime, 1000);
}

bool Server::supportsAbsoluteDeadband() const
{
    // A server counts as supporting the deadband until its options say otherwise; the same holds
    // for percent below.
    return hasOption("supportsAbsoluteDeadband") ? getOptionBool("supportsAbsoluteDeadband") : true;
}

bool Server::supportsPercentDeadband() const
{
    return hasOption("supportsPercentDeadband") ? getOptionBool("supportsPercentDeadband") : true;
}

bool Server::supportsDeadband(DeadBandType type) const
{
    switch (type) {
    case DeadBandType::Absolute:
        return supportsAbsoluteDeadband();
    case DeadBandType::Percent:
        return supportsPercentDeadband();
    // Other deadband types have no option that could switch them off.
    default:
        return true;
    }
}

std::string Server::getNormalizedTagValue(bool removeSpaces) const
{
    return normalizedTagValue(tag, name, removeSpaces);
}

std::string Server::getClientConfiguration(TEV::OpcUa::ClientConfiguration& config) const
{
    rapidjson::Document document;
    // This return must stay ahead of the first write to config, so that a failed parse changes
    // nothing.
    if (!TEV::kzl::Helper::jsonFromString(json, document)) {
        return "Failed to parse JSON";
    }
    TEV::OpcUa::ConnectionSettings& connection = config.connectionSettings;
    readUInt(document, "publishRequestQueueSize", connection.parallelPublishRequests);
    readUInt(document, "maxReferencesPerNode", connection.maxReferencesPerNode);
    readUInt(document, "securityTokenLifetime", connection.transportSettings.secureChannelLifetime);
    // The target is a double, so the number is read into an integer first and copied only when the
    // read succeeds.
    if (uint32_t sessionTimeout = 0; readUInt(document, "requestedSessionTimeout", sessionTimeout)) {
        config.requestedSessionTimeout = static_cast<double>(sessionTimeout);
    }
    readUInt(document, "delayBeforeReconnect", connection.delayBeforeReconnect,
             static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
    readUInt(document, "reconnectInterval", connection.reconnectInterval);
    readUInt(document, "readServerStateInterval", connection.readServerStateInterval);
    readUInt(document, "timeoutReadServerState", connection.timeoutReadServerState);
    // When the member is absent or not an object, the caller's validation rules stay as they were.
    if (const rapidjson::Value* rules = member(document, "certificateValidationRules");
        rules != nullptr && rules->IsObject()) {
        TEV::OpcUa::ValidationRules& target = config.certificateSettings.validationRules;
        readBool(*rules, "allowHostNameOnlyInUri", target.allowHostNameOnlyInUri);
        readBool(*rules, "checkOnlyHostNamePartInDns", target.checkOnlyHostNamePartInDns);
        readBool(*rules, "suppressCertificateUsageError", target.suppressCertificateUsageError);
        readBool(*rules, "suppressFindRevocationListError", target.suppressFindRevocationListError);
        readBool(*rules, "suppressHostNameMisMatch", target.suppressHostNameMisMatch);
        readBool(*rules, "suppressSecurityPolicyCheck", target.suppressSecurityPolicyCheck);
        readBool(*rules, "suppressValidityPeriodError", target.suppressValidityPeriodError);
    }
    // Keeps the low 8 bits: 258 is stored as 2.
    if (uint32_t chainLength = 0; readUInt(document, "maxSentChainLength", chainLength)) {
        config.certificateSettings.maxSentChainLength = static_cast<uint8_t>(chainLength & 0xFFU);
    }
    return {};
}
