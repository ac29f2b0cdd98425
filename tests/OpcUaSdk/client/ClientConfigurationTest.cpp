/*
 * Pins down how ClientConfiguration starts out, how it is reset and copied, and how it picks names
 * and URLs. The tests set public members directly, call one operation and compare the members
 * afterwards, so they need no server and no network. Several rules depend on each other: the
 * original endpoint URL is what Reset returns to, and getDiscoveryUrl may fill it in. Copy
 * construction and assignment treat the identity token differently, which the later tests check by
 * comparing pointers as well as contents. Larger rule sets are tables of cases whose failure
 * messages carry the case's data.
 */
#include <opcua/client/ClientConfiguration.h>

#include <support/LogCapture.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

namespace {

// Supplies the machine-dependent part of the expected application URI. The buffer starts zeroed
// and its last byte is withheld from gethostname, so even a name cut to fit stays terminated.
std::string localHostName()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    gethostname(buffer, sizeof(buffer) - 1);
    return buffer;
}

} // namespace

TEST(ClientConfigurationTest, DefaultsOfTheConfiguration)
{
    const ClientConfiguration configuration;
    EXPECT_EQ(configuration.securityMode, SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None));
    EXPECT_FALSE(configuration.createSession);
    // Fatal on failure, because the next lines dereference the token.
    ASSERT_TRUE(configuration.identityToken);
    EXPECT_EQ(configuration.identityToken->type, UserIdentityTokenType::ANONYMOUS_0);
    // The type member can be set independently of the object's class, so the class is checked as
    // well as the declared type.
    EXPECT_NE(dynamic_cast<AnonymousIdentityToken*>(configuration.identityToken.get()), nullptr);
    // The timeout is in milliseconds: 1200000 is 20 minutes.
    EXPECT_EQ(configuration.requestedSessionTimeout, 1200000.0);
    // 16777216 is 16 * 1024 * 1024, that is 16 MiB.
    EXPECT_EQ(configuration.maxResponseMessageSize, 16777216u);
    EXPECT_EQ(configuration.maxMonitoredItemsPerSubscription, 5000u);
    EXPECT_EQ(configuration.maxSubtypeDepth, 10);
    EXPECT_EQ(configuration.timeoutGetServerInfo, 30000u);
    EXPECT_TRUE(configuration.ignoreTypeDefinitionReadErrors);
    EXPECT_TRUE(configuration.readServerCapabilites);
    EXPECT_FALSE(configuration.readXmlTypeDictionaryOnConnect);
    EXPECT_FALSE(configuration.readTypeDefinitionsOnConnect);
    EXPECT_FALSE(configuration.doNotSendCertInCreateSessionIfSecModeNone);
    EXPECT_TRUE(configuration.sessionName.empty());
    EXPECT_TRUE(configuration.name.empty());
    EXPECT_TRUE(configuration.localeIds.empty());
    EXPECT_TRUE(configuration.dnsMap.empty());
    EXPECT_TRUE(configuration.urlMap.empty());
    EXPECT_TRUE(configuration.methodsToCall.empty());

    const ApplicationDescription& own = configuration.applicationDescription;
    EXPECT_EQ(own.applicationType, ApplicationType::CLIENT_1);
    EXPECT_EQ(own.applicationName.locale, "en");
    EXPECT_EQ(own.applicationName.text, "Tevrane OPC UA Test Client");
    // The URI contains the host name, so the expected text has to be put together at run time; a
    // fixed literal would pass on one machine only.
    EXPECT_EQ(own.applicationUri, "urn:" + localHostName() + ":Tevrane:TestClient");
    EXPECT_TRUE(own.productUri.empty());
    EXPECT_TRUE(own.discoveryUrls.empty());

    EXPECT_EQ(configuration.serverDescription.applicationType, ApplicationType::SERVER_0);
    EXPECT_TRUE(configuration.serverEndpointDescription.endpointUrl.empty());

    const ServerInfo& server = configuration.serverInfo;
    // Walks over pointers to the members, so that one check covers all the listed texts without
    // copying them.
    for (const std::string* text :
         {&server.endpointUrl, &server.originalEndpointUrl, &server.lastSuccessfulEndpointUrl, &server.productUri,
          &server.applicationUri, &server.applicationName, &server.localDiscoveryServerUrl, &server.gatewayServerUri}) {
        EXPECT_TRUE(text->empty());
    }
    EXPECT_TRUE(server.discoveryUrls.empty());
}

TEST(ClientConfigurationTest, DefaultsOfTheConnectionSettings)
{
    // The settings are copied out, because the temporary configuration is gone at the end of this
    // statement.
    const ConnectionSettings settings = ClientConfiguration().connectionSettings;
    // Holds each value as uint32_t so that switches, counts and times fit one table; a switch that
    // is on shows as 1. Brace initialisation refuses narrowing conversions, which is why
    // delayBeforeReconnect goes in through a cast.
    struct Case {
        const char* member;
        uint32_t actual;
        uint32_t expected;
    };
    // The timeouts and intervals are in milliseconds, so a secureChannelLifetime of 600000 is ten
    // minutes. The buffers are 1 MiB (1048576) and the message limits 16 MiB (16777216). The
    // largest usable sequence number is 4294967295 - 1024 = 4294966271, after which numbering goes
    // on from 1. A changed default has to be changed here too.
    const std::vector<Case> cases{
        {"autoConnect", settings.autoConnect, 0},
        {"autoReconnect", settings.autoReconnect, 1},
        {"delayBeforeReconnect", static_cast<uint32_t>(settings.delayBeforeReconnect), 1},
        {"reconnectInterval", settings.reconnectInterval, 3000},
        {"readServerStateInterval", settings.readServerStateInterval, 3000},
        {"timeoutReadServerState", settings.timeoutReadServerState, 3000},
        {"pendingRequestsProcessingInterval", settings.pendingRequestsProcessingInterval, 1000},
        {"timeoutConnection", settings.timeoutConnection, 5000},
        {"timeoutHostNameResolution", settings.timeoutHostNameResolution, 5000},
        {"timeoutChannel", settings.timeoutChannel, 5000},
        {"timeoutDiscovery", settings.timeoutDiscovery, 5000},
        {"timeoutBrowse", settings.timeoutBrowse, 5000},
        {"timeoutRead", settings.timeoutRead, 5000},
        {"timeoutWrite", settings.timeoutWrite, 5000},
        {"timeoutPublish", settings.timeoutPublish, 60000},
        {"timeoutCall", settings.timeoutCall, 10000},
        {"timeoutCreateSession", settings.timeoutCreateSession, 3000},
        {"timeoutActivateSession", settings.timeoutActivateSession, 3000},
        {"timeoutCreateSubscription", settings.timeoutCreateSubscription, 3000},
        {"timeoutCreateMonitoredItems", settings.timeoutCreateMonitoredItems, 3000},
        {"timeoutCloseSession", settings.timeoutCloseSession, 2000},
        {"timeoutGeneral", settings.timeoutGeneral, 10000},
        {"maxReferencesPerNode", settings.maxReferencesPerNode, 0},
        {"parallelPublishRequests", settings.parallelPublishRequests, 2},
        {"useGetEndpointsHostName", settings.useGetEndpointsHostName, 1},
        {"browseTotalReferences", settings.browseTotalReferences, 10000},
        {"browseTotalTimeout", settings.browseTotalTimeout, 25000},
        {"monitorStaleTransactions", settings.monitorStaleTransactions, 1},
        {"skipFindServers", settings.skipFindServers, 0},
        {"secureChannelLifetime", settings.transportSettings.secureChannelLifetime, 600000},
        {"receiveBufferSize", settings.transportSettings.receiveBufferSize, 1048576},
        {"sendBufferSize", settings.transportSettings.sendBufferSize, 1048576},
        {"maxSendMessageSize", settings.transportSettings.maxSendMessageSize, 16777216},
        {"maxReceiveMessageSize", settings.transportSettings.maxReceiveMessageSize, 16777216},
        {"maxSendChunkCount", settings.transportSettings.maxSendChunkCount, 0},
        {"maxReceiveChunkCount", settings.transportSettings.maxReceiveChunkCount, 0},
        {"newChannelRequestId", settings.transportSettings.newChannelRequestId, 1},
        {"newChannelStartingSequenceNumber", settings.transportSettings.newChannelStartingSequenceNumber, 1},
        {"maxUseableSequenceNumber", settings.transportSettings.maxUseableSequenceNumber, 4294966271u},
        {"startingSequenceNumberAfterMaxUsed", settings.transportSettings.startingSequenceNumberAfterMaxUsed, 1},
    };
    // The check is not fatal, so one run reports every row that differs, each with the name of its
    // member.
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.member;
    }
    EXPECT_TRUE(settings.defaultDiscoveryUrl.empty());
    EXPECT_TRUE(settings.defaultServerEndpointUrl.empty());
}

TEST(ClientConfigurationTest, LimitsStartAtZero)
{
    const Limits limits = ClientConfiguration().limits;
    // The limits are compared as double because minSupportedSamplingRate goes in without a
    // conversion; zero is exact in either form. A failure gives only the position in this list,
    // counted from 0: "limit #6" is minSupportedSamplingRate. Keep the order in mind when adding
    // an entry.
    const std::vector<double> values{double(limits.maxBrowseContinuationPoints),
                                     double(limits.maxByteStringLength),
                                     double(limits.maxHistoryContinuationPoints),
                                     double(limits.maxQueryContinuationPoints),
                                     double(limits.maxStringLength),
                                     double(limits.maxArrayLength),
                                     limits.minSupportedSamplingRate,
                                     double(limits.maxMonitoredItemsPerCall),
                                     double(limits.maxNodesPerBrowse),
                                     double(limits.maxNodesPerHistoryReadData),
                                     double(limits.maxNodesPerHistoryReadEvents),
                                     double(limits.maxNodesPerHistoryUpdateData),
                                     double(limits.maxNodesPerHistoryUpdateEvents),
                                     double(limits.maxNodesPerMethodCall),
                                     double(limits.maxNodesPerNodeManagement),
                                     double(limits.maxNodesPerRead),
                                     double(limits.maxNodesPerRegisterNodes),
                                     double(limits.maxNodesPerTranslateBrowsePathsToNodesIds),
                                     double(limits.maxNodesPerWrite)};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], 0.0) << "limit #" << i;
    }
}

TEST(ClientConfigurationTest, UrlConstructorAndResetAfterDiscovery)
{
    // The constructor stores the URL twice, as the one in use and as the original, and the second
    // argument becomes createSession.
    ClientConfiguration configuration("opc.tcp://plant:4840", true);
    EXPECT_TRUE(configuration.createSession);
    EXPECT_EQ(configuration.serverInfo.endpointUrl, "opc.tcp://plant:4840");
    EXPECT_EQ(configuration.serverInfo.originalEndpointUrl, "opc.tcp://plant:4840");

    // What discovery learns during an attempt.
    configuration.serverInfo.endpointUrl = "opc.tcp://10.0.0.7:4840";
    // The next lines change both the parts Reset has to undo and one it has to leave alone, the
    // security policy URI, so that a Reset that clears too much fails as well as one that clears
    // too little.
    configuration.serverDescription.discoveryUrls = {"opc.tcp://10.0.0.7:4840"};
    configuration.serverEndpointDescription.endpointUrl = "opc.tcp://10.0.0.7:4840/ua";
    configuration.serverEndpointDescription.server.discoveryUrls = {"opc.tcp://10.0.0.7:4841"};
    configuration.serverEndpointDescription.securityPolicyUri = "kept";
    configuration.identityToken->policyId = "anonymous";
    // A second reference to the token, kept to tell afterwards whether Reset emptied the object in
    // place or replaced it.
    const auto token = configuration.identityToken;

    configuration.Reset();
    EXPECT_EQ(configuration.serverInfo.endpointUrl, "opc.tcp://plant:4840");
    EXPECT_TRUE(configuration.serverDescription.discoveryUrls.empty());
    EXPECT_TRUE(configuration.serverEndpointDescription.endpointUrl.empty());
    EXPECT_TRUE(configuration.serverEndpointDescription.server.discoveryUrls.empty());
    EXPECT_EQ(configuration.serverEndpointDescription.securityPolicyUri, "kept");
    EXPECT_TRUE(configuration.identityToken->policyId.empty());
    // Because the object is the same, whoever shares this token sees its policy id emptied too.
    EXPECT_EQ(configuration.identityToken, token) << "the token object stays";

    // Without a configured URL the one in use stays.
    ClientConfiguration learned;
    // The default constructor leaves the original URL empty. Reset must not copy that empty value
    // over the URL in use, or the configuration would have no address left to connect to.
    learned.serverInfo.endpointUrl = "opc.tcp://found:1";
    learned.Reset();
    EXPECT_EQ(learned.serverInfo.endpointUrl, "opc.tcp://found:1");
}

TEST(ClientConfigurationTest, InitKeepsSettingsAndNames)
{
    // Passes true for createSession, the opposite of the default, so that the check after init can
    // see it fall back to false.
    ClientConfiguration configuration("opc.tcp://a:1", true);
    configuration.name = "line 1";
    configuration.connectionSettings.timeoutRead = 77;
    configuration.securityMode = SecurityMode(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::Sign);
    configuration.maxSubtypeDepth = 3;
    // init returns createSession, the security mode and the subtype depth to their defaults, but
    // keeps the name, the connection settings and the server's URL. Code that calls it must
    // therefore choose the security mode afterwards: the Basic256Sha256 with Sign set above is
    // None with None again.
    configuration.init();
    EXPECT_EQ(configuration.name, "line 1");
    EXPECT_EQ(configuration.connectionSettings.timeoutRead, 77u);
    EXPECT_EQ(configuration.serverInfo.endpointUrl, "opc.tcp://a:1");
    EXPECT_FALSE(configuration.createSession);
    EXPECT_EQ(configuration.securityMode, SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None));
    EXPECT_EQ(configuration.maxSubtypeDepth, 10);
}

TEST(ClientConfigurationTest, GetName)
{
    // The three sources in order of preference: the first text that is not empty becomes the name.
    struct Case {
        std::string name;
        std::string sessionName;
        std::string endpointUrl;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"", "", "opc.tcp://server:4840", "opc.tcp_server_4840"},
        {"", "", "opc.tcp://server:4840/path", "opc.tcp_server_4840_path"},
        {"a//b:c", "", "opc.tcp://server:4840", "a_b_c"},
        {"", "session/1", "opc.tcp://server:4840", "session_1"},
        {"plain", "session", "opc.tcp://server:4840", "plain"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        ClientConfiguration configuration;
        configuration.name = c.name;
        configuration.sessionName = c.sessionName;
        configuration.serverInfo.endpointUrl = c.endpointUrl;
        EXPECT_EQ(configuration.getName(), c.expected) << c.name << "|" << c.sessionName << "|" << c.endpointUrl;
    }
}

TEST(ClientConfigurationTest, GetUrlForProtocol)
{
    // The list order matters, since the first suitable URL is returned.
    struct Case {
        std::vector<std::string> urls;
        std::string protocol;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{"", "opc.tcp://h:1"}, "opc.tcp", "opc.tcp://h:1"},
        {{"opc.https://h", "opc", "opc.tcp://h:2"}, "opc.tcp", "opc.tcp://h:2"},
        {{"opc.https://h", "opc"}, "opc.tcp", ""},
        {{"", "http://x", "opc.tcp://y"}, "", "http://x"},
        {{}, "opc.tcp", ""},
        {{"opc.tcp://first", "opc.tcp://second"}, "opc.tcp", "opc.tcp://first"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientConfiguration::getUrlForProtocol(c.urls, c.protocol), c.expected) << c.protocol;
    }
}

TEST(ClientConfigurationTest, GetDiscoveryUrl)
{
    // One row fills every place a discovery URL can come from. The host names are short tags (e,
    // o, lds, chosen, cs, d, i), so a wrong result shows at once which source was taken by
    // mistake.
    struct Case {
        const char* what;
        RequestResponseTypeId type;
        std::string endpointUrl;
        std::string originalEndpointUrl;
        std::string localDiscoveryServerUrl;
        std::string chosenEndpointUrl;
        std::vector<std::string> chosenServerUrls;
        std::vector<std::string> serverDescriptionUrls;
        std::vector<std::string> serverInfoUrls;
        std::string expected;
    };
    // Short names keep the rows readable; the request type decides which of the sources are looked
    // at.
    const auto fs = RequestResponseTypeId::FindServersRequest;
    const auto ge = RequestResponseTypeId::GetEndpointsRequest;
    const auto cs = RequestResponseTypeId::CreateSessionRequest;
    const auto rd = RequestResponseTypeId::ReadRequest;
    const std::vector<Case> cases{
        {"local discovery server wins",
         fs,
         "opc.tcp://e",
         "opc.tcp://o",
         "opc.tcp://lds",
         "",
         {},
         {"opc.tcp://d"},
         {"opc.tcp://i"},
         "opc.tcp://lds"},
        {"FindServers without one", fs, "opc.tcp://e", "opc.tcp://o", "", "", {}, {"opc.tcp://d"}, {}, "opc.tcp://e"},
        {"session: chosen endpoint",
         cs,
         "opc.tcp://e",
         "",
         "",
         "opc.tcp://chosen",
         {"opc.tcp://cs"},
         {"opc.tcp://d"},
         {"opc.tcp://i"},
         "opc.tcp://chosen"},
        {"session: chosen endpoint's server",
         cs,
         "opc.tcp://e",
         "",
         "",
         "",
         {"opc.https://x", "opc.tcp://cs"},
         {"opc.tcp://d"},
         {"opc.tcp://i"},
         "opc.tcp://cs"},
        {"session: server description",
         cs,
         "opc.tcp://e",
         "",
         "",
         "",
         {"opc.https://x"},
         {"opc.tcp://d"},
         {"opc.tcp://i"},
         "opc.tcp://d"},
        {"session: server info", cs, "opc.tcp://e", "", "", "", {}, {}, {"opc.tcp://i"}, "opc.tcp://i"},
        {"session: endpoint URL", cs, "opc.tcp://e", "", "", "", {}, {}, {"opc.https://i"}, "opc.tcp://e"},
        {"GetEndpoints ignores the chosen endpoint",
         ge,
         "opc.tcp://e",
         "",
         "",
         "opc.tcp://chosen",
         {},
         {"opc.tcp://d"},
         {"opc.tcp://i"},
         "opc.tcp://d"},
        {"empty endpoint URL gives the original",
         cs,
         "",
         "opc.tcp://o",
         "",
         "opc.tcp://chosen",
         {},
         {},
         {},
         "opc.tcp://o"},
        {"neither URL", ge, "", "", "", "", {}, {"opc.tcp://d"}, {}, ""},
        {"other request types", rd, "opc.tcp://e", "", "", "opc.tcp://chosen", {}, {"opc.tcp://d"}, {}, "opc.tcp://e"},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh object, because getDiscoveryUrl can itself change the server
        // info.
        ClientConfiguration configuration;
        configuration.serverInfo.endpointUrl = c.endpointUrl;
        configuration.serverInfo.originalEndpointUrl = c.originalEndpointUrl;
        configuration.serverInfo.localDiscoveryServerUrl = c.localDiscoveryServerUrl;
        configuration.serverInfo.discoveryUrls = c.serverInfoUrls;
        configuration.serverEndpointDescription.endpointUrl = c.chosenEndpointUrl;
        configuration.serverEndpointDescription.server.discoveryUrls = c.chosenServerUrls;
        configuration.serverDescription.discoveryUrls = c.serverDescriptionUrls;
        // The protocol is the same for all rows; only the request type and the sources vary.
        EXPECT_EQ(configuration.getDiscoveryUrl(c.type, Protocol::tcp), c.expected) << c.what;
    }
}

TEST(ClientConfigurationTest, GetDiscoveryUrlFillsTheOriginalUrl)
{
    ClientConfiguration configuration("opc.tcp://e:1", false);
    // The constructor has filled both URLs, so the original is emptied to get the state in which
    // only the one in use is known.
    configuration.serverInfo.originalEndpointUrl.clear();
    // The call is more than a query: when the original URL is empty it stores the one in use
    // there. That gives a later Reset a URL to return to, so the call cannot be dropped or moved
    // as if it had no effect.
    EXPECT_EQ(configuration.getDiscoveryUrl(RequestResponseTypeId::GetEndpointsRequest, Protocol::tcp),
              "opc.tcp://e:1");
    EXPECT_EQ(configuration.serverInfo.originalEndpointUrl, "opc.tcp://e:1");
}

TEST(ClientConfigurationTest, ServerInfoAsApplicationDescription)
{
    ServerInfo info;
    info.applicationName = "Plant server";
    info.applicationUri = "urn:plant";
    info.productUri = "urn:product";
    info.discoveryUrls = {"opc.tcp://plant:4840"};
    // Filled only to show that the conversion leaves it behind.
    info.gatewayServerUri = "urn:gateway";
    // Uses the implicit conversion from ServerInfo. The plain application name becomes a localised
    // text with the locale "en", and the type is set to server.
    const ApplicationDescription description = info;
    EXPECT_EQ(description.applicationName.locale, "en");
    EXPECT_EQ(description.applicationName.text, "Plant server");
    EXPECT_EQ(description.applicationUri, "urn:plant");
    EXPECT_EQ(description.productUri, "urn:product");
    EXPECT_EQ(description.applicationType, ApplicationType::SERVER_0);
    EXPECT_EQ(description.discoveryUrls, info.discoveryUrls);
    // The gateway URI is not carried over, although the source has one.
    EXPECT_TRUE(description.gatewayServerUri.empty());
    EXPECT_TRUE(description.discoveryProfileUri.empty());
}

namespace {

// Gives every member the assignment test compares by text a value that is not empty, so that a
// member forgotten in the copy shows up as a difference instead of two equal empty strings.
std::shared_ptr<UserNameIdentityToken> userToken()
{
    auto token = std::make_shared<UserNameIdentityToken>();
    token->policyId = "username_basic256";
    token->securityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
    token->userName = "alice";
    token->password = ByteString("secret");
    token->encryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    return token;
}

} // namespace

TEST(ClientConfigurationTest, CopySharesTheUserNameToken)
{
    ClientConfiguration source("opc.tcp://a:1", true);
    source.identityToken = userToken();
    const ClientConfiguration copy(source);
    // The copy constructor copies the pointer, not the token: both configurations refer to one
    // object, and a change made through either is seen by both. Assignment behaves differently, as
    // the next test shows.
    EXPECT_EQ(copy.identityToken, source.identityToken);
    EXPECT_EQ(copy.serverInfo.endpointUrl, "opc.tcp://a:1");
    EXPECT_EQ(copy.certificateSettings.options, source.certificateSettings.options);
}

TEST(ClientConfigurationTest, AssignmentOwnsAnEqualToken)
{
    ClientConfiguration source("opc.tcp://a:1", true);
    source.identityToken = userToken();
    source.name = "assigned";
    source.limits.maxNodesPerRead = 10000;
    ClientConfiguration target;
    // Assignment replaces the target's token by a new one with equal contents, so the two
    // configurations can change their credentials independently.
    target = source;
    ASSERT_NE(target.identityToken, source.identityToken);
    // The cast proves that the new token kept its derived class. A copy made through the base
    // class would lose the user name and the password. The raw pointer is valid only until the
    // target gets another token.
    const auto* own = dynamic_cast<UserNameIdentityToken*>(target.identityToken.get());
    ASSERT_NE(own, nullptr);
    const auto* original = dynamic_cast<UserNameIdentityToken*>(source.identityToken.get());
    EXPECT_EQ(own->userName, "alice");
    EXPECT_EQ(own->password, original->password);
    EXPECT_EQ(own->encryptionAlgorithm, original->encryptionAlgorithm);
    EXPECT_EQ(own->policyId, original->policyId);
    EXPECT_EQ(own->securityPolicyUri, original->securityPolicyUri);
    EXPECT_EQ(own->typeId, original->typeId);
    EXPECT_EQ(target.name, "assigned");
    EXPECT_EQ(target.limits.maxNodesPerRead, 10000u);
    EXPECT_TRUE(target.createSession);

    // Later changes of the source's token do not reach the target.
    std::dynamic_pointer_cast<UserNameIdentityToken>(source.identityToken)->userName = "bob";
    // Read through the pointer taken before the change, so this also shows that the target's token
    // was not replaced meanwhile.
    EXPECT_EQ(own->userName, "alice");

    // An anonymous token is owned too; other kinds are shared.
    ClientConfiguration anonymous;
    anonymous.identityToken->policyId = "anon";
    // This releases the user name token, so the raw pointer taken from it must not be used from
    // here on.
    target = anonymous;
    EXPECT_NE(target.identityToken, anonymous.identityToken);
    EXPECT_EQ(target.identityToken->policyId, "anon");
    ClientConfiguration certificate;
    certificate.identityToken = std::make_shared<X509IdentityToken>();
    target = certificate;
    // An X509 token stays one object in both configurations, so for this kind a later change of
    // the source does reach the target.
    EXPECT_EQ(target.identityToken, certificate.identityToken);
}

TEST(ClientConfigurationTest, SelfAssignmentChangesNothing)
{
    ClientConfiguration configuration("opc.tcp://a:1", true);
    configuration.identityToken = userToken();
    const auto token = configuration.identityToken;
    // Assigning through a reference avoids the warning some compilers give for a plain
    // self-assignment.
    ClientConfiguration& alias = configuration;
    configuration = alias;
    // Assignment between two objects would leave a new token here. For the same object the old one
    // has to stay, so the pointer is compared and not only the user name.
    EXPECT_EQ(configuration.identityToken, token);
    EXPECT_EQ(std::dynamic_pointer_cast<UserNameIdentityToken>(configuration.identityToken)->userName, "alice");
    EXPECT_EQ(configuration.serverInfo.endpointUrl, "opc.tcp://a:1");
}

TEST(ClientConfigurationTest, TokenOfAnotherClassDeclaringUserNameIsLogged)
{
    // Has to exist before the assignment, since it collects what is logged during its lifetime.
    quarvo::test::LogCapture capture;
    ClientConfiguration source;
    auto impostor = std::make_shared<X509IdentityToken>();
    // Makes the declared type and the real class disagree: the object is an X509 token that calls
    // itself a user name token.
    impostor->type = UserIdentityTokenType::USERNAME_1;
    source.identityToken = impostor;
    source.name = "still assigned";
    ClientConfiguration target;
    // The assignment goes by the declared type, fails to find the matching class, logs that and
    // gives the target a new, empty user name token. The remaining members are assigned all the
    // same, so the name arrives.
    target = source;
    ASSERT_NE(dynamic_cast<UserNameIdentityToken*>(target.identityToken.get()), nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<UserNameIdentityToken>(target.identityToken)->userName.empty());
    EXPECT_EQ(target.name, "still assigned");
    const auto critical = capture.texts(spdlog::level::critical);
    ASSERT_EQ(critical.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a test for the prefix. What
    // follows the prefix in the message is left open.
    EXPECT_EQ(critical[0].rfind("Detected unexpected state at OpcUaSdk/ClientConfiguration/", 0), 0u) << critical[0];
}
