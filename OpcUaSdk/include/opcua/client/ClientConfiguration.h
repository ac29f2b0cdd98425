#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opcua/types/ApplicationDescription.h>
#include <opcua/messages/CallMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/security/CertificateSettings.h>
#include <opcua/security/SecurityMode.h>
#include <opcua/transport/TransportSettings.h>

namespace TEV::OpcUa {

// What is known of the server: the configured URL, the URL in use and what discovery learned.
struct ServerInfo {
    // The description the certificate checks expect of the server. The gateway URI is not
    // carried over: a server certificate never names it.
    operator ApplicationDescription() const;

    std::string endpointUrl;
    std::string originalEndpointUrl;
    std::string lastSuccessfulEndpointUrl;
    std::string productUri;
    std::string applicationUri;
    std::string applicationName;
    std::vector<std::string> discoveryUrls;
    std::string localDiscoveryServerUrl;
    std::string gatewayServerUri;
};

// Intervals, time-outs (milliseconds) and transport limits of one connection.
struct ConnectionSettings {
    bool autoConnect = false;
    // Kept for the callers that set it; the connection does not read it. Whether a lost connection
    // is made again depends only on what the application asked for last: after connect(), or
    // disconnect() with reconnect set, the status monitor tries again every reconnectInterval until
    // disconnect() without reconnect. To keep a lost connection down, call disconnect(false, ...).
    bool autoReconnect = true;
    int32_t delayBeforeReconnect = 1;
    // Milliseconds between the status monitor's checks and its attempts to connect again.
    uint32_t reconnectInterval = 3000;
    uint32_t readServerStateInterval = 3000;
    uint32_t timeoutReadServerState = 3000;
    uint32_t pendingRequestsProcessingInterval = 1000;
    uint32_t timeoutConnection = 5000;
    uint32_t timeoutHostNameResolution = 5000;
    uint32_t timeoutChannel = 5000;
    uint32_t timeoutDiscovery = 5000;
    uint32_t timeoutBrowse = 5000;
    uint32_t timeoutRead = 5000;
    uint32_t timeoutWrite = 5000;
    uint32_t timeoutPublish = 60000;
    uint32_t timeoutCall = 10000;
    uint32_t timeoutCreateSession = 3000;
    uint32_t timeoutActivateSession = 3000;
    uint32_t timeoutCreateSubscription = 3000;
    uint32_t timeoutCreateMonitoredItems = 3000;
    uint32_t timeoutCloseSession = 2000;
    uint32_t timeoutGeneral = 10000;
    std::string defaultDiscoveryUrl;
    std::string defaultServerEndpointUrl;
    uint32_t maxReferencesPerNode = 0;
    uint32_t parallelPublishRequests = 2;
    TransportSettings transportSettings;
    bool useGetEndpointsHostName = true;
    uint32_t browseTotalReferences = 10000;
    uint32_t browseTotalTimeout = 25000;
    bool monitorStaleTransactions = true;
    bool skipFindServers = false;
};

// The server's operation limits; zero means "not known".
struct Limits {
    uint16_t maxBrowseContinuationPoints = 0;
    uint32_t maxByteStringLength = 0;
    uint16_t maxHistoryContinuationPoints = 0;
    uint16_t maxQueryContinuationPoints = 0;
    uint32_t maxStringLength = 0;
    uint32_t maxArrayLength = 0;
    Duration minSupportedSamplingRate = 0.0;
    uint32_t maxMonitoredItemsPerCall = 0;
    uint32_t maxNodesPerBrowse = 0;
    uint32_t maxNodesPerHistoryReadData = 0;
    uint32_t maxNodesPerHistoryReadEvents = 0;
    uint32_t maxNodesPerHistoryUpdateData = 0;
    uint32_t maxNodesPerHistoryUpdateEvents = 0;
    uint32_t maxNodesPerMethodCall = 0;
    uint32_t maxNodesPerNodeManagement = 0;
    uint32_t maxNodesPerRead = 0;
    uint32_t maxNodesPerRegisterNodes = 0;
    uint32_t maxNodesPerTranslateBrowsePathsToNodesIds = 0;
    uint32_t maxNodesPerWrite = 0;
};

// Everything one client connection needs. Each connection keeps its own copy and updates what
// discovery learns while it connects.
//
// A copy shares the identity token object with its source; an assignment gives the target its own
// anonymous or user-name token (so later changes of the source's token do not reach it) and shares
// tokens of other kinds.
class ClientConfiguration {
public:
    ClientConfiguration();
    ClientConfiguration(const std::string& endpointUrl, bool createSession);
    ClientConfiguration(const ClientConfiguration& other) = default;
    ClientConfiguration& operator=(const ClientConfiguration& other);
    ~ClientConfiguration() = default;

    // Applies the client defaults; connection settings, server information, maps and names stay.
    void init();

    // Forgets what a previous connection attempt learned.
    void Reset();

    // The connection's name in log lines, with the URL separators replaced by '_'.
    std::string getName() const;

    // The URL a FindServers, GetEndpoints or CreateSession request goes to; may fill
    // serverInfo.originalEndpointUrl from serverInfo.endpointUrl.
    std::string getDiscoveryUrl(RequestResponseTypeId type, const std::string& protocol);

    // The first non-empty URL of the list that begins with the protocol (any with an empty one).
    static std::string getUrlForProtocol(const std::vector<std::string>& urls, const std::string& protocol);

    ApplicationDescription applicationDescription;
    CertificateSettings certificateSettings;
    SecurityMode securityMode{SecurityPolicyId::None, MessageSecurityMode::None};
    ServerInfo serverInfo;
    ConnectionSettings connectionSettings;
    Duration requestedSessionTimeout = 1200000.0;
    uint32_t maxResponseMessageSize = 16777216;
    uint32_t maxMonitoredItemsPerSubscription = 5000;
    ApplicationDescription serverDescription;
    EndpointDescription serverEndpointDescription;
    bool createSession = false;
    std::string sessionName;
    std::string name;
    std::vector<std::string> localeIds;
    std::shared_ptr<UserIdentityToken> identityToken;
    bool doNotSendCertInCreateSessionIfSecModeNone = false;
    std::map<std::string, std::string> dnsMap;
    std::map<std::string, std::string> urlMap;
    bool readXmlTypeDictionaryOnConnect = false;
    bool readTypeDefinitionsOnConnect = false;
    uint16_t maxSubtypeDepth = 10;
    bool ignoreTypeDefinitionReadErrors = true;
    uint32_t timeoutGetServerInfo = 30000;
    std::vector<CallMethodRequest> methodsToCall;
    bool readServerCapabilites = true;
    Limits limits;

private:
    static std::shared_ptr<UserIdentityToken> ownTokenCopy(const std::shared_ptr<UserIdentityToken>& source);
};

} // namespace TEV::OpcUa
