/*
 * Checks how a client picks a server from a FindServers answer, and an endpoint with a matching
 * user token policy from a GetEndpoints answer. Two table-driven tests feed hand-made descriptions
 * to the selection functions and compare the indexes they return, so the order of the entries in
 * each table is part of the test. The last test asks a running server for its endpoints over a
 * channel without a session and applies the same selection to the real answer. Results are
 * positions in the lists passed in, so a list must stay unchanged while a result is used.
 */
#include "TestConnection.h"

#include <opcua/client/EndpointSelection.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/messages/MessageTexts.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/messages/UserTokenEncryption.h>

#include <peers/NodeOpcUaServer.h>
#include <support/TempFolder.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;

namespace {

// Literals, not SecurityPolicy lookups: the library's URI table may not be built yet while these are.
const std::string none = "http://opcfoundation.org/UA/SecurityPolicy#None";
const std::string rsa15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
const std::string basic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
const std::string sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
constexpr auto anonymous = UserIdentityTokenType::ANONYMOUS_0;
constexpr auto userName = UserIdentityTokenType::USERNAME_1;
constexpr auto certificate = UserIdentityTokenType::CERTIFICATE_2;
constexpr auto issued = UserIdentityTokenType::ISSUEDTOKEN_3;

// The policy URI may be left empty, as the standard allows; several rows below rely on how the
// selection treats that.
UserTokenPolicy token(const std::string& id, UserIdentityTokenType type, const std::string& policyUri)
{
    UserTokenPolicy policy;
    policy.policyId = id;
    policy.tokenType = type;
    policy.securityPolicyUri = policyUri;
    return policy;
}

// The profile defaults to the binary transport, so rows name one only where an endpoint has to be
// passed over because of it. The URL is the same throughout and can't influence the choice.
EndpointDescription endpoint(MessageSecurityMode mode, const std::string& policyUri,
                             std::vector<UserTokenPolicy> tokens,
                             const std::string& profile = EndpointSelection::binaryTransportProfileUri)
{
    EndpointDescription description;
    description.endpointUrl = "opc.tcp://server:4840";
    description.securityMode = mode;
    description.securityPolicyUri = policyUri;
    description.userIdentityTokens = std::move(tokens);
    description.transportProfileUri = profile;
    return description;
}

// Sets the four properties the selection looks at: the type decides whether an entry can be taken
// at all, the other three are compared with the wanted values.
ApplicationDescription application(ApplicationType type, const std::string& uri, const std::string& product,
                                   const std::string& name)
{
    ApplicationDescription description;
    description.applicationType = type;
    description.applicationUri = uri;
    description.productUri = product;
    description.applicationName.text = name;
    return description;
}

} // namespace

TEST(EndpointSelectionTest, ServerOfAFindServersAnswer)
{
    // The two entries that can't be chosen stand first on purpose: the first usable server is then
    // index 2, which differs from simply taking index 0.
    const std::vector<ApplicationDescription> servers = {
        application(ApplicationType::CLIENT_1, "urn:client", "urn:product", "Client"),
        application(ApplicationType::DISCOVERYSERVER_3, "urn:lds", "urn:product", "LDS"),
        application(ApplicationType::SERVER_0, "urn:first", "urn:product:a", "First"),
        application(ApplicationType::CLIENTANDSERVER_2, "urn:second", "urn:Product:B", "Second"),
    };
    struct Case {
        const char* what;
        ServerInfo wanted;
        // Index into the complete list above, with the skipped entries counted; nullopt stands for
        // no choice.
        std::optional<std::size_t> expected;
    };
    // Takes product URI, application URI and name in this order. A value left empty sets no
    // condition, so each row states just what it tests.
    const auto wanted = [](std::string product, std::string uri, std::string name) {
        ServerInfo info;
        info.productUri = std::move(product);
        info.applicationUri = std::move(uri);
        info.applicationName = std::move(name);
        return info;
    };
    // In the row that needs all three to match, the product URI fits index 2 and the application
    // URI fits index 3. No single server meets both, so the result is nullopt and not the first
    // partial match.
    const Case cases[] = {
        {"nothing configured: the first server", wanted("", "", ""), 2},
        {"product URI, other case", wanted("URN:PRODUCT:B", "", ""), 3},
        {"application URI", wanted("", "urn:second", ""), 3},
        {"application name, other case", wanted("", "", "first"), 2},
        {"all three must match", wanted("urn:product:a", "urn:second", ""), std::nullopt},
        {"clients and discovery servers are never taken", wanted("", "urn:client", ""), std::nullopt},
        {"no match", wanted("urn:other", "", ""), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EndpointSelection::selectServer(servers, c.wanted), c.expected);
    }
    // Only clients and discovery servers: nothing kept, nothing chosen.
    const std::vector<ApplicationDescription> kept = Utils::selectServers({servers[0], servers[1]});
    // The filter must give an empty list here, and the selection has to cope with it instead of
    // returning index 0.
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(EndpointSelection::selectServer(kept, ServerInfo{}), std::nullopt);
}

TEST(EndpointSelectionTest, EndpointAndUserTokenPolicy)
{
    using Mode = MessageSecurityMode;
    const SecurityMode secured(SecurityPolicyId::Basic256Sha256, Mode::SignAndEncrypt);
    const SecurityMode plain(SecurityPolicyId::None, Mode::None);
    struct Case {
        const char* what;
        std::vector<EndpointDescription> endpoints;
        SecurityMode wanted;
        UserIdentityTokenType type;
        // First the index of the endpoint, then the index of the token policy within that
        // endpoint's own list.
        std::optional<std::pair<std::size_t, std::size_t>> expected;
    };
    // Endpoint and token policy are chosen together. In the certificate row, endpoint 0 has the
    // wanted mode but its one certificate policy names Basic256Sha256, so it is passed over; in
    // endpoint 1 the first policy fails the same way and the second names None, which gives {1,
    // 1}.
    const Case cases[] = {
        {"mode and policy must match",
         {endpoint(Mode::Sign, sha256, {token("a", anonymous, "")}),
          endpoint(Mode::SignAndEncrypt, basic256, {token("a", anonymous, "")}),
          endpoint(Mode::SignAndEncrypt, sha256, {token("a", anonymous, "")})},
         secured,
         anonymous,
         std::pair<std::size_t, std::size_t>{2, 0}},
        {"another transport profile is skipped even when first",
         {endpoint(Mode::SignAndEncrypt, sha256, {token("a", anonymous, "")},
                   "http://opcfoundation.org/UA-Profile/Transport/https-uabinary"),
          endpoint(Mode::SignAndEncrypt, sha256, {token("b", anonymous, "")})},
         secured,
         anonymous,
         std::pair<std::size_t, std::size_t>{1, 0}},
        {"the security level plays no part: the first fitting endpoint wins",
         {endpoint(Mode::None, none, {token("a", anonymous, none)}),
          endpoint(Mode::None, none, {token("b", anonymous, none)})},
         plain,
         anonymous,
         std::pair<std::size_t, std::size_t>{0, 0}},
        {"anonymous fits whatever the token policy's URI",
         {endpoint(Mode::None, none, {token("u", userName, sha256), token("a", anonymous, rsa15)})},
         plain,
         anonymous,
         std::pair<std::size_t, std::size_t>{0, 1}},
        {"user name: a secured token policy before an earlier None one",
         {endpoint(Mode::None, none, {token("plain", userName, none), token("s", userName, sha256)})},
         plain,
         userName,
         std::pair<std::size_t, std::size_t>{0, 1}},
        {"user name: Basic256 and Basic128Rsa15 token policies count as secured",
         {endpoint(Mode::None, none, {token("plain", userName, ""), token("b", userName, basic256)}),
          endpoint(Mode::None, none, {token("plain", userName, ""), token("r", userName, rsa15)})},
         plain,
         userName,
         std::pair<std::size_t, std::size_t>{0, 1}},
        {"user name: without a secured one, a None or empty one",
         {endpoint(Mode::SignAndEncrypt, sha256, {token("a", anonymous, ""), token("empty", userName, "")})},
         secured,
         userName,
         std::pair<std::size_t, std::size_t>{0, 1}},
        {"certificate identity only with a None or empty token policy",
         {endpoint(Mode::None, none, {token("c1", certificate, sha256)}),
          endpoint(Mode::None, none, {token("c1", certificate, sha256), token("c2", certificate, none)})},
         plain,
         certificate,
         std::pair<std::size_t, std::size_t>{1, 1}},
        {"issued token only with a None or empty token policy",
         {endpoint(Mode::None, none, {token("i1", issued, basic256)})},
         plain,
         issued,
         std::nullopt},
        {"no token policy of the type",
         {endpoint(Mode::None, none, {token("a", anonymous, "")})},
         plain,
         userName,
         std::nullopt},
        {"no endpoints", {}, plain, anonymous, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto choice = EndpointSelection::selectEndpoint(c.endpoints, c.wanted, c.type);
        // Stops the test on a mismatch, so inside the branch below both optionals hold a value and
        // may be dereferenced.
        ASSERT_EQ(choice.has_value(), c.expected.has_value());
        if (choice) {
            EXPECT_EQ(choice->endpoint, c.expected->first);
            EXPECT_EQ(choice->tokenPolicy, c.expected->second);
        }
    }
}

// The answer of the test server, asked on a channel without a session.
TEST(EndpointSelectionTest, SelectionOnTheTestServersAnswer)
{
    quarvo::test::NodeOpcUaServer server;
    // A folder of its own for the certificates keeps the run apart from other tests. It is
    // declared before the connection, so it is removed after the connection is gone.
    quarvo::test::TempFolder pki("endpoint-selection-pki");
    ClientConfiguration configuration(server.endpointUrl(), false);
    // Has to be set before the connection is made from this configuration.
    configuration.certificateSettings.rootFolder = pki.path().string();
    auto connection = quarvo::test::TestConnection::make(configuration, &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    auto request = std::make_shared<GetEndpointsRequest>(server.endpointUrl());
    auto future = connection->send(request);
    // Limits the wait, so a missing answer fails the test after 10 s where a bare get() would
    // block.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const std::shared_ptr<GetEndpointsResponse> answer = future.get();
    // The top bit of an OPC UA status code marks a bad result: 0x80000000 and above fail here,
    // while Good, which is 0, and the uncertain codes from 0x40000000 pass.
    ASSERT_FALSE((static_cast<uint32_t>(answer->header.serviceResult) & 0x80000000u) != 0);
    ASSERT_FALSE(answer->endpoints.empty());
    // The answer is held by its own shared pointer, so the connection can be closed before the
    // endpoints are examined.
    connection->disconnect(false, true, nullptr).get();

    // Combinations the test server is expected to offer. Each is tried with two identity types,
    // which makes ten selections.
    const struct {
        SecurityPolicyId policy;
        MessageSecurityMode mode;
    } wanted[] = {
        {SecurityPolicyId::None, MessageSecurityMode::None},
        {SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::Sign},
        {SecurityPolicyId::Basic256, MessageSecurityMode::SignAndEncrypt},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::Sign},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt},
    };
    for (const auto& w : wanted) {
        SCOPED_TRACE(Utils::toString(SecurityMode(w.policy, w.mode), "en"));
        for (UserIdentityTokenType type : {anonymous, userName}) {
            const auto choice =
                EndpointSelection::selectEndpoint(answer->endpoints, SecurityMode(w.policy, w.mode), type);
            // Must hold before the next line, which uses the chosen index on the list.
            ASSERT_TRUE(choice.has_value());
            const EndpointDescription& chosen = answer->endpoints[choice->endpoint];
            EXPECT_EQ(chosen.securityMode, w.mode);
            EXPECT_EQ(chosen.securityPolicyUri, SecurityPolicy::getUriForId(w.policy));
            // Expected on the None endpoint as well: a client needs the server's certificate to
            // encrypt a password even when the channel itself is not secured.
            EXPECT_FALSE(chosen.serverCertificate.empty());
            const UserTokenPolicy& policy = chosen.userIdentityTokens[choice->tokenPolicy];
            EXPECT_EQ(policy.tokenType, type);
            // A token policy without a URI of its own takes over the one of its endpoint, so both
            // URIs go into the check. On the None endpoint the protection can therefore come from
            // the token policy alone.
            if (type == userName) {
                // The server protects passwords by a policy of their own on every endpoint.
                EXPECT_NE(UserTokenEncryption::effectivePolicy(policy.securityPolicyUri, chosen.securityPolicyUri),
                          SecurityPolicyId::None);
            }
        }
    }
}
