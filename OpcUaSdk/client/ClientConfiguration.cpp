/*
 * Holds the settings a client connection starts from and derives names and addresses from them.
 * init() sets the defaults, and the URL constructor then puts its own values over them. Discovery
 * results are kept beside the configured address, so getDiscoveryUrl() can prefer what was
 * discovered, and Reset() drops those results to return to the configured endpoint. Assignment
 * copies member by member and gives the target its own identity token for the anonymous and user
 * name kinds, because the token is held by shared pointer and is changed in place.
 */
#include <opcua/client/ClientConfiguration.h>

#include <botan/x509self.h>
#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty, since an empty one matches at
// every position.
void replaceAll(std::string& text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Copies the fields that the token kinds share; what belongs to one kind, such as the password, is
// left to the caller.
void copyTokenBase(const UserIdentityToken& source, UserIdentityToken& target)
{
    target.typeId = source.typeId;
    target.type = source.type;
    target.policyId = source.policyId;
    target.securityPolicyUri = source.securityPolicyUri;
}

// The line is a parameter because __LINE__ has to expand where the mismatch is found, not in here.
void logUnexpectedToken(int line)
{
    spdlog::critical("Detected unexpected state at {}/{}", "OpcUaSdk/ClientConfiguration", line);
}

} // namespace

// Lets a ServerInfo be assigned where a description is expected, as validateRemoteCertificate()
// does to get the expected server. The type is fixed to server and the name is tagged as English.
ServerInfo::operator ApplicationDescription() const
{
    ApplicationDescription description;
    description.applicationName = LocalizedText("en", applicationName);
    description.applicationUri = applicationUri;
    description.applicationType = ApplicationType::SERVER_0;
    description.discoveryUrls = discoveryUrls;
    description.productUri = productUri;
    return description;
}

ClientConfiguration::ClientConfiguration() { init(); }

ClientConfiguration::ClientConfiguration(const std::string& endpointUrl, bool createSession)
{
    // The defaults come first: init() sets createSession to false and would overwrite the argument
    // if it ran later.
    init();
    serverInfo.endpointUrl = endpointUrl;
    serverInfo.originalEndpointUrl = endpointUrl;
    this->createSession = createSession;
}

void ClientConfiguration::init()
{
    createSession = false;
    securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
    // 16777216 is 16 * 1024 * 1024.
    maxResponseMessageSize = 16777216;
    requestedSessionTimeout = 1200000.0;
    identityToken = std::make_shared<AnonymousIdentityToken>();
    applicationDescription.applicationType = ApplicationType::CLIENT_1;
    // Name and URI are taken from the certificate options when there are some, so that the
    // application description agrees with the certificate made from them. Without options both
    // stay as they are.
    if (certificateSettings.options) {
        applicationDescription.applicationName = LocalizedText("en", certificateSettings.options->common_name);
        applicationDescription.applicationUri = certificateSettings.options->uri;
    }
    doNotSendCertInCreateSessionIfSecModeNone = false;
    readXmlTypeDictionaryOnConnect = false;
    readTypeDefinitionsOnConnect = false;
    maxSubtypeDepth = 10;
    ignoreTypeDefinitionReadErrors = true;
    timeoutGetServerInfo = 30000;
    maxMonitoredItemsPerSubscription = 5000;
    readServerCapabilites = true;
}

// Undoes what discovery has added, so that the next connect starts from the configured address.
// serverInfo.discoveryUrls is configuration and stays. The policy id is cleared in the token
// object itself, which is seen by whoever shares that object.
void ClientConfiguration::Reset()
{
    if (!serverInfo.originalEndpointUrl.empty()) {
        serverInfo.endpointUrl = serverInfo.originalEndpointUrl;
    }
    serverDescription.discoveryUrls.clear();
    serverEndpointDescription.endpointUrl.clear();
    serverEndpointDescription.server.discoveryUrls.clear();
    if (identityToken) {
        identityToken->policyId.clear();
    }
}

std::string ClientConfiguration::getName() const
{
    std::string result = name;
    if (result.empty()) {
        result = sessionName;
    }
    if (result.empty()) {
        result = serverInfo.endpointUrl;
    }
    replaceAll(result, "://", "_");
    replaceAll(result, "//", "_");
    replaceAll(result, "/", "_");
    replaceAll(result, ":", "_");
    return result;
}

// Returns the first URL that starts with the protocol, compared case-sensitively, or an empty
// string when none does. An empty protocol matches the first non-empty URL.
std::string ClientConfiguration::getUrlForProtocol(const std::vector<std::string>& urls, const std::string& protocol)
{
    for (const std::string& url : urls) {
        if (!url.empty() && url.compare(0, protocol.size(), protocol) == 0 && url.size() >= protocol.size()) {
            return url;
        }
    }
    return {};
}

// Picks the address for a request, from the most specific source to the most general.
// CreateSession tries the selected endpoint, whose URL is taken without a protocol check, then
// that endpoint's server, then the sources of GetEndpoints: the discovered server description and
// the configured discovery URLs. FindServers prefers the local discovery server. Whatever finds no
// candidate falls back to the configured endpoint URL.
std::string ClientConfiguration::getDiscoveryUrl(RequestResponseTypeId type, const std::string& protocol)
{
    std::string candidate;
    const bool forSession = type == RequestResponseTypeId::CreateSessionRequest;
    if (forSession) {
        candidate = serverEndpointDescription.endpointUrl;
        if (candidate.empty()) {
            candidate = getUrlForProtocol(serverEndpointDescription.server.discoveryUrls, protocol);
        }
    }
    if (type == RequestResponseTypeId::GetEndpointsRequest || (forSession && candidate.empty())) {
        candidate = getUrlForProtocol(serverDescription.discoveryUrls, protocol);
        if (candidate.empty()) {
            candidate = getUrlForProtocol(serverInfo.discoveryUrls, protocol);
        }
    }
    if (type == RequestResponseTypeId::FindServersRequest && !serverInfo.localDiscoveryServerUrl.empty()) {
        return serverInfo.localDiscoveryServerUrl;
    }
    if (serverInfo.endpointUrl.empty()) {
        return serverInfo.originalEndpointUrl;
    }
    // Remembers the configured address at first use so that Reset() can restore it; this lookup
    // therefore changes the configuration.
    if (serverInfo.originalEndpointUrl.empty()) {
        serverInfo.originalEndpointUrl = serverInfo.endpointUrl;
    }
    return candidate.empty() ? serverInfo.endpointUrl : candidate;
}

// Gives the caller a token that it can change without touching the source. A null source becomes
// an anonymous token, so the result is not null. Kinds other than anonymous and user name are
// returned as the same shared object.
std::shared_ptr<UserIdentityToken> ClientConfiguration::ownTokenCopy(const std::shared_ptr<UserIdentityToken>& source)
{
    if (!source) {
        return std::make_shared<AnonymousIdentityToken>();
    }
    switch (source->type) {
    case UserIdentityTokenType::ANONYMOUS_0: {
        auto token = std::make_shared<AnonymousIdentityToken>();
        if (const auto* anonymous = dynamic_cast<const AnonymousIdentityToken*>(source.get())) {
            copyTokenBase(*anonymous, *token);
        } else {
            // The type field and the object's class disagree here; the caller gets a default token
            // of the announced type, without the source's values.
            logUnexpectedToken(__LINE__);
        }
        return token;
    }
    case UserIdentityTokenType::USERNAME_1: {
        auto token = std::make_shared<UserNameIdentityToken>();
        if (const auto* user = dynamic_cast<const UserNameIdentityToken*>(source.get())) {
            copyTokenBase(*user, *token);
            token->userName = user->userName;
            token->password = user->password;
            token->encryptionAlgorithm = user->encryptionAlgorithm;
        } else {
            logUnexpectedToken(__LINE__);
        }
        return token;
    }
    default:
        return source;
    }
}

// Copies member by member, so a new member has to be added here too or the target keeps its old
// value. With its own token, a Reset() on one configuration leaves the policy id of the other
// alone.
ClientConfiguration& ClientConfiguration::operator=(const ClientConfiguration& other)
{
    if (this == &other) {
        return *this;
    }
    // The source's token is read before the target's old token goes.
    std::shared_ptr<UserIdentityToken> token = ownTokenCopy(other.identityToken);

    applicationDescription = other.applicationDescription;
    certificateSettings = other.certificateSettings;
    securityMode = other.securityMode;
    serverInfo = other.serverInfo;
    connectionSettings = other.connectionSettings;
    requestedSessionTimeout = other.requestedSessionTimeout;
    maxResponseMessageSize = other.maxResponseMessageSize;
    maxMonitoredItemsPerSubscription = other.maxMonitoredItemsPerSubscription;
    serverDescription = other.serverDescription;
    serverEndpointDescription = other.serverEndpointDescription;
    createSession = other.createSession;
    sessionName = other.sessionName;
    name = other.name;
    localeIds = other.localeIds;
    identityToken = std::move(token);
    doNotSendCertInCreateSessionIfSecModeNone = other.doNotSendCertInCreateSessionIfSecModeNone;
    dnsMap = other.dnsMap;
    urlMap = other.urlMap;
    readXmlTypeDictionaryOnConnect = other.readXmlTypeDictionaryOnConnect;
    readTypeDefinitionsOnConnect = other.readTypeDefinitionsOnConnect;
    maxSubtypeDepth = other.maxSubtypeDepth;
    ignoreTypeDefinitionReadErrors = other.ignoreTypeDefinitionReadErrors;
    timeoutGetServerInfo = other.timeoutGetServerInfo;
    methodsToCall = other.methodsToCall;
    readServerCapabilites = other.readServerCapabilites;
    limits = other.limits;
    return *this;
}

} // namespace TEV::OpcUa
