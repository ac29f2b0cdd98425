// The transport against a node-opcua server: Hello, OpenSecureChannel, GetEndpoints, a renewal,
// GetEndpoints again and CloseSecureChannel.
#include <peers/NodeOpcUaServer.h>
#include <support/CryptorPair.h>
#include <support/TransportHarness.h>

#include <opcua/messages/ChannelSecurityCheck.h>
#include <opcua/security/SecurityPolicy.h>

#include <botan/pkcs8.h>
#include <botan/x509self.h>

#include <support/TestInstanceCertificate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;
using namespace std::chrono_literals;

// Starts one server for the whole suite and stops it after the last test. The tests share it and
// its certificate, so each opens its own channel and closes it again.
class NodeOpcUaTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<NodeOpcUaServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    static std::unique_ptr<NodeOpcUaServer> server;
};

std::unique_ptr<NodeOpcUaServer> NodeOpcUaTransportTest::server;

// What an open request announces about its security. The defaults describe an unsecured channel:
// policy and mode None, with no certificate and no thumbprint.
struct ChannelSecurity {
    SecurityPolicyId policy = SecurityPolicyId::None;
    MessageSecurityMode mode = MessageSecurityMode::None;
    ByteString clientCertificate;
    ByteString serverThumbprint;
};

// Builds an open request for issuing or renewing; the two differ only in type and request id. The
// id doubles as the request handle.
std::shared_ptr<OpenSecureChannelRequest> openRequest(uint32_t requestId, SecurityTokenRequestType type,
                                                      const ChannelSecurity& security = ChannelSecurity())
{
    auto request = std::make_shared<OpenSecureChannelRequest>();
    request->securityPolicyUri = SecurityPolicy::getUriForId(security.policy);
    request->clientCertificate = security.clientCertificate;
    request->receiverCertificateThumbPrint = security.serverThumbprint;
    request->header.requestId = requestId;
    request->header.requestHandle = requestId;
    request->header.utcTime = DateTime(true);
    request->header.timeoutHint = 10000;
    request->requestType = type;
    request->securityMode = security.mode;
    request->requestedLifeTime = 600000;
    return request;
}

// Runs the whole life of one channel with the request ids 1 to 5: issue, GetEndpoints, renew,
// GetEndpoints, close. A failing ASSERT leaves only this function, so a caller that loops over
// policies goes on with the next one. The security passed in must match the cryptor the client was
// built with.
void openUseRenewAndClose(TransportHarness& client, NodeOpcUaServer* server, const ChannelSecurity& security)
{
    // All four collectors are in place before connecting, so neither an early response nor a fault
    // goes unseen.
    auto opened = client.collect<OpenSecureChannelResponse>();
    auto endpoints = client.collect<GetEndpointsResponse>();
    auto closed = client.collect<CloseSecureChannelResponse>();
    auto faults = client.collect<ServiceFaultResponse>();

    ASSERT_TRUE(client.connect(server->endpointUrl(), 5000).isGood());
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected)) << server->output();

    auto issue = openRequest(1, SecurityTokenRequestType::Issue, security);
    ASSERT_TRUE(client.transport->sendRequest(issue));
    const auto first = opened->next();
    ASSERT_TRUE(first) << server->output();
    EXPECT_EQ((*first)->header.serviceResult, StatusCode::Good);
    EXPECT_EQ((*first)->header.requestId, 1u);
    // A copy, to be compared with the token the renewal brings.
    const ChannelSecurityToken firstToken = (*first)->securityToken;
    EXPECT_NE(firstToken.SecureChannelId, 0u);
    // The transport must have taken over the channel id from the response, since later messages
    // are sent under it.
    EXPECT_EQ(client.transport->getSecurechannelId(), firstToken.SecureChannelId);

    // Sends one request and waits for its answer. An ASSERT in here returns from the lambda only,
    // and the remaining steps of the channel still run.
    const auto getEndpoints = [&](uint32_t requestId) {
        auto request = std::make_shared<GetEndpointsRequest>(server->endpointUrl());
        request->header.requestId = requestId;
        request->header.requestHandle = requestId;
        request->header.utcTime = DateTime(true);
        request->header.timeoutHint = 10000;
        ASSERT_TRUE(client.transport->sendRequest(request));
        const auto response = endpoints->next();
        // A request refused with a ServiceFault never reaches the endpoints collector, so the
        // number of faults tells a refusal from silence.
        ASSERT_TRUE(response) << "no GetEndpoints response; faults: " << faults->all().size();
        EXPECT_EQ((*response)->header.serviceResult, StatusCode::Good);
        EXPECT_EQ((*response)->header.requestId, requestId);
        // The server offers None, Sign and SignAndEncrypt under four policies.
        EXPECT_GE((*response)->endpoints.size(), 7u);
    };
    getEndpoints(2);

    // A renewal keeps the channel and replaces its token: the channel id must stay the same, the
    // token id must change, and the transport must already hold the new one.
    auto renew = openRequest(3, SecurityTokenRequestType::Renew, security);
    ASSERT_TRUE(client.transport->sendRequest(renew));
    const auto second = opened->next();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->header.serviceResult, StatusCode::Good);
    EXPECT_EQ((*second)->securityToken.SecureChannelId, firstToken.SecureChannelId);
    EXPECT_NE((*second)->securityToken.TokenId, firstToken.TokenId);
    EXPECT_EQ(client.transport->getSecureChannelToken().TokenId, (*second)->securityToken.TokenId);

    // The same request once more, now after the token change; it fails if client and server do not
    // agree on the renewed token.
    getEndpoints(4);

    auto close = std::make_shared<CloseSecureChannelRequest>();
    close->header.requestId = 5;
    close->header.requestHandle = 5;
    close->header.utcTime = DateTime(true);
    ASSERT_TRUE(client.transport->sendRequest(close));
    const auto closedResponse = closed->next();
    ASSERT_TRUE(closedResponse);
    EXPECT_EQ((*closedResponse)->header.serviceResult, StatusCode::Good);
    EXPECT_EQ((*closedResponse)->header.requestId, 5u);
    const auto end = client.waitForState(ConnectionState::Disconnected);
    ASSERT_TRUE(end);
    // Code and text together show that the connection ended because of the close request and not
    // through an error.
    EXPECT_EQ(end->result.code, StatusCode::Good);
    EXPECT_EQ(end->result.text.text, "Disconnected after sending CloseSecureChannel request.");
    EXPECT_TRUE(faults->all().empty());
    // The end of the write and the server's closing of the socket both end the close: it is
    // completed once, whichever of them comes first.
    EXPECT_EQ(closed->all().size(), 1u);
    // Looks at the whole history of states, as the wait above would not notice a second
    // Disconnected report.
    const auto reports = client.states.all();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](const StateReport& report) { return report.state == ConnectionState::Disconnected; }),
              1);
}

// The harness is built without a cryptor, which matches the default ChannelSecurity.
TEST_F(NodeOpcUaTransportTest, ChannelOpensServesRenewsAndClosesUnderPolicyNone)
{
    TransportHarness client;
    openUseRenewAndClose(client, server.get(), ChannelSecurity());
}

TEST_F(NodeOpcUaTransportTest, ChannelOpensServesRenewsAndClosesUnderEverySecurePolicyAndMode)
{
    // One client certificate and key serve all six combinations; only policy and mode change
    // between the channels.
    const auto instance = makeTestInstanceCertificate("quarvo transport test", "urn:quarvo:transport-test");
    const auto key = instance.key;
    const auto certificate = instance.certificate;
    const auto serverBytes = server->serverCertificate();
    const auto serverCertificate = std::make_shared<Botan::X509_Certificate>(serverBytes);

    // Three policies with two modes each give six channels, opened one after the other on the same
    // server.
    for (const SecurityPolicyId policy :
         {SecurityPolicyId::Basic128Rsa15, SecurityPolicyId::Basic256, SecurityPolicyId::Basic256Sha256}) {
        for (const MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
            SCOPED_TRACE(SecurityPolicy::getUriForId(policy) +
                         (mode == MessageSecurityMode::Sign ? " Sign" : " SignAndEncrypt"));
            // Each combination gets a new cryptor and a new client, so no keys or tokens carry
            // over from the channel before. The cryptor is initialised before the harness takes
            // it.
            auto cryptor = std::make_shared<Cryptor>();
            cryptor->initialize(policy, mode, certificate, key, serverCertificate);
            TransportHarness client(cryptor);
            ChannelSecurity security;
            // Repeats for the request what the cryptor was given: the server learns policy, mode
            // and client certificate from the open request, and the two sides must agree.
            security.policy = policy;
            security.mode = mode;
            const auto der = certificate->BER_encode();
            security.clientCertificate.assign(der.begin(), der.end());
            ByteString serverDer;
            serverDer.assign(serverBytes.begin(), serverBytes.end());
            // The thumbprint is taken over the certificate bytes as the server delivered them,
            // without decoding and encoding them again.
            security.serverThumbprint = ChannelSecurityCheck::thumbprint(serverDer);
            openUseRenewAndClose(client, server.get(), security);
        }
    }
}

} // namespace
