/*
 * Checks the readable texts for enumerations and endpoints, the good or bad verdict on responses
 * and status codes, and the picking of servers from a list of applications. Table rows hold raw
 * numbers that are cast to the enumeration just before the call, so values without a name can be
 * tried as well. Two templates run the same checks over several enumerations and response types.
 * The tests share no state and need no connection, as the messages are filled in by hand.
 */
#include <opcua/runtime/TextUtils.h>
#include <opcua/messages/MessageTexts.h>

#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/HistoryMessages.h>
#include <opcua/messages/SecureChannelMessages.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace TEV::OpcUa;

// No member uses the template parameter. It ties a table to its enumeration, so that expectTexts
// knows which type to cast the numbers to.
template <typename Enumeration>
struct TextCase {
    unsigned value;
    std::string text;
};

// Calls with a braced table have to name the enumeration, since it cannot be deduced from braces.
// The conversion comes in as a lambda because the name of an overloaded function such as toString
// cannot be deduced as an argument.
template <typename Enumeration, typename Convert>
void expectTexts(const std::vector<TextCase<Enumeration>>& cases, Convert convert)
{
    for (const auto& c : cases) {
        // Adds the raw number to a failure message, which would otherwise show only the two texts.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(convert(static_cast<Enumeration>(c.value)), c.text);
    }
}

TEST(MessageTextUtilsTest, EnumerationTexts)
{
    // The named values are single bits. A combination such as 3, which is 1 and 2 together, is no
    // class of its own and gives "Unknown", as do 0 and 255.
    expectTexts<NodeClass>({{0, "Unknown"},
                            {1, "Object"},
                            {2, "Variable"},
                            {3, "Unknown"},
                            {4, "Method"},
                            {8, "ObjectType"},
                            {16, "VariableType"},
                            {32, "ReferenceType"},
                            {64, "DataType"},
                            {128, "View"},
                            {255, "Unknown"}},
                           [](NodeClass value) { return Utils::toString(value); });

    expectTexts<UserIdentityTokenType>(
        {{0, "Anonymous"}, {1, "UserName"}, {2, "Certificate"}, {3, "IssuedToken"}, {4, "Invalid"}},
        [](UserIdentityTokenType value) { return Utils::toString(value); });

    // The values 0 and 5 lie just outside the named states 1 to 4. One table serves both
    // languages, so "de" has to give the same English texts as "en".
    const std::vector<TextCase<ConnectionState>> states = {{0, "Invalid"},   {1, "Disconnected"},  {2, "Connecting"},
                                                           {3, "Connected"}, {4, "Disconnecting"}, {5, "Invalid"}};
    expectTexts(states, [](ConnectionState value) { return Utils::toString(value, "en"); });
    expectTexts(states, [](ConnectionState value) { return Utils::toString(value, "de"); });

    expectTexts<SecurityTokenRequestType>({{0, "Issue"}, {1, "Renew"}, {2, "Invalid"}},
                                          [](SecurityTokenRequestType value) { return Utils::toString(value); });
}

// Runs each code through both forms of isGood, the one taking a response and the one taking a
// shared pointer to it, which must agree.
template <typename Response>
void expectResponseIsGood()
{
    struct Case {
        uint32_t serviceResult;
        bool good;
    };
    // The top bit decides in these rows: 0x40000000 has only the next bit set and still passes,
    // while 0x80000000 and 0x800A0000 have the top bit set and fail.
    const std::vector<Case> cases = {
        {0x00000000, true},  // Good
        {0x40000000, true},  // Uncertain
        {0x00A80000, true},  // a good code with an info bit
        {0x80000000, false}, // Bad
        {0x800A0000, false}, // BadTimeout
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serviceResult);
        auto response = std::make_shared<Response>();
        response->header.serviceResult = static_cast<StatusCode>(c.serviceResult);
        EXPECT_EQ(Utils::isGood(*response), c.good);
        EXPECT_EQ(Utils::isGood(response), c.good);
    }
    // A response never filled from the wire and a missing response are not good.
    EXPECT_FALSE(Utils::isGood(Response{}));
    EXPECT_FALSE(Utils::isGood(std::shared_ptr<Response>{}));
}

TEST(MessageTextUtilsTest, ResponseIsGoodFollowsServiceResult)
{
    expectResponseIsGood<BrowseResponse>();
    expectResponseIsGood<BrowseNextResponse>();
    expectResponseIsGood<ReadResponse>();
    expectResponseIsGood<HistoryReadResponse>();

    // Per-operation results do not count, only the service result.
    ReadResponse read;
    read.header.serviceResult = StatusCode::Good;
    read.results.resize(1);
    // A bad code in a single result leaves the verdict unchanged, so callers have to look at the
    // results themselves even when isGood returns true.
    read.results[0].statusCode = StatusCode::BadNodeIdUnknown;
    EXPECT_TRUE(Utils::isGood(read));
}

TEST(MessageTextUtilsTest, PlainCodesStayOnTheCodeOverloads)
{
    // Integer literals of any width must reach the status-code test, not the response template.
    EXPECT_TRUE(Utils::isGood(0x40000000));
    // With a 32-bit int this literal does not fit and becomes unsigned, while 0x40000000 and 0 are
    // plain int, so both argument types are covered.
    EXPECT_FALSE(Utils::isGood(0x80000000));
    EXPECT_TRUE(Utils::isGood(0));
}

TEST(MessageTextUtilsTest, EndpointDescriptionText)
{
    const std::string policy = "http://opcfoundation.org/UA/SecurityPolicy#";
    const std::string transport = "http://opcfoundation.org/UA-Profile/Transport/";
    struct Case {
        std::string policyUri;
        uint32_t mode;
        std::string transportUri;
        std::string text;
    };
    // The text is the policy, a dash, the mode and the transport in brackets, with the known
    // prefixes cut off. Policy None with mode 1 gives "None-None(uatcp-uasc-uabinary)". Mode 2
    // reads "Sign", 3 reads "Sign & Encrypt" and 0 reads "Invalid"; empty URIs simply leave their
    // places empty.
    const std::vector<Case> cases = {
        {policy + "Basic256Sha256", 3, transport + "uatcp-uasc-uabinary",
         "Basic256Sha256-Sign & Encrypt(uatcp-uasc-uabinary)"},
        {policy + "None", 1, transport + "uatcp-uasc-uabinary", "None-None(uatcp-uasc-uabinary)"},
        {policy + "Basic128Rsa15", 2, transport + "https-uabinary", "Basic128Rsa15-Sign(https-uabinary)"},
        // The prefixes are compared without regard to case.
        {"HTTP://OPCFoundation.org/UA/SecurityPolicy#Basic256", 2, "HTTP://opcfoundation.org/ua-profile/transport/x",
         "Basic256-Sign(x)"},
        // URIs of other forms are shown whole.
        {"urn:vendor:policy#Custom", 3, "opc.tcp", "urn:vendor:policy#Custom-Sign & Encrypt(opc.tcp)"},
        {"", 0, "", "-Invalid()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EndpointDescription endpoint;
        endpoint.securityPolicyUri = c.policyUri;
        endpoint.securityMode = static_cast<MessageSecurityMode>(c.mode);
        endpoint.transportProfileUri = c.transportUri;
        EXPECT_EQ(Utils::toString(endpoint), c.text);
    }
}

TEST(MessageTextUtilsTest, SelectServersKeepsServersInOrder)
{
    // The discovery URL is built from the application's name, so a check on it shows that a
    // selected entry keeps its other fields.
    const auto application = [](const std::string& uri, ApplicationType type) {
        ApplicationDescription description;
        description.applicationUri = uri;
        description.applicationType = type;
        description.discoveryUrls = {"opc.tcp://" + uri + ":4840"};
        return description;
    };
    // Of the six entries, the two plain servers and the combined client and server stay. The
    // discovery server, the client and the unnamed type 7 are dropped.
    const std::vector<ApplicationDescription> list = {
        application("discovery", ApplicationType::DISCOVERYSERVER_3),
        application("first", ApplicationType::SERVER_0),
        application("client", ApplicationType::CLIENT_1),
        application("both", ApplicationType::CLIENTANDSERVER_2),
        application("unknown", static_cast<ApplicationType>(7)),
        application("second", ApplicationType::SERVER_0),
    };

    const auto servers = Utils::selectServers(list);
    std::vector<std::string> uris;
    uris.reserve(servers.size());
    for (const auto& server : servers) {
        uris.push_back(server.applicationUri);
    }
    // The comparison is made without sorting, so it also fixes the order: the entries keep their
    // sequence from the input list.
    EXPECT_EQ(uris, (std::vector<std::string>{"first", "both", "second"}));
    EXPECT_EQ(servers[1].discoveryUrls, std::vector<std::string>{"opc.tcp://both:4840"});
    EXPECT_EQ(list.size(), 6u);
    EXPECT_TRUE(Utils::selectServers({}).empty());
}

} // namespace
