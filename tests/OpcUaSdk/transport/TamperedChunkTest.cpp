// A chunk from the server changed on the way, after the channel is open under Sign or
// SignAndEncrypt, ends the connection as a failed security check.
#include <peers/NodeOpcUaServer.h>
#include <support/TamperingProxy.h>
#include <support/TransportHarness.h>

#include <opcua/messages/ChannelSecurityCheck.h>
#include <opcua/security/SecurityPolicy.h>

#include <botan/auto_rng.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509self.h>

#include <support/TestInstanceCertificate.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;
using namespace std::chrono_literals;

// Opens a secure channel to a real server through a proxy, once per security mode, then has the
// proxy alter one message chunk and checks that the client drops the connection with
// BadSecurityChecksFailed. The suite shares one server, created before its first test and
// destroyed after its last; proxy, cryptor and client are new for each mode. The channel must be
// open before the proxy is told to tamper, because the change is meant for a message chunk and not
// for the handshake.
class TamperedChunkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<NodeOpcUaServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    static std::unique_ptr<NodeOpcUaServer> server;
};

std::unique_ptr<NodeOpcUaServer> TamperedChunkTest::server;

TEST_F(TamperedChunkTest, FlippedByteInServerMessageChunkDisconnectsWithFailedSecurityCheck)
{
    const auto instance = makeTestInstanceCertificate("quarvo tamper test", "urn:quarvo:tamper-test");
    const auto key = instance.key;
    const auto certificate = instance.certificate;
    const auto serverBytes = server->serverCertificate();
    const auto serverCertificate = std::make_shared<Botan::X509_Certificate>(serverBytes);

    for (const MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
        SCOPED_TRACE(mode == MessageSecurityMode::Sign ? "Sign" : "SignAndEncrypt");
        TamperingProxy proxy(server->port());
        auto cryptor = std::make_shared<Cryptor>();
        // The cryptor needs the server's certificate up front, so it is taken from the running
        // server instead of being learned during the connect.
        cryptor->initialize(SecurityPolicyId::Basic256Sha256, mode, certificate, key, serverCertificate);
        TransportHarness client(cryptor);
        auto opened = client.collect<OpenSecureChannelResponse>();
        auto endpoints = client.collect<GetEndpointsResponse>();

        ASSERT_TRUE(client.connect(proxy.endpointUrl(), 5000).isGood());
        ASSERT_TRUE(client.waitForState(ConnectionState::Connected)) << server->output();

        auto issue = std::make_shared<OpenSecureChannelRequest>();
        issue->securityPolicyUri = SecurityPolicy::getUriForId(SecurityPolicyId::Basic256Sha256);
        const auto der = certificate->BER_encode();
        issue->clientCertificate.assign(der.begin(), der.end());
        ByteString serverDer;
        serverDer.assign(serverBytes.begin(), serverBytes.end());
        // The thumbprint is computed over the same DER bytes the cryptor's server certificate was
        // built from, so both name one certificate.
        issue->receiverCertificateThumbPrint = ChannelSecurityCheck::thumbprint(serverDer);
        issue->header.requestId = 1;
        issue->header.requestHandle = 1;
        issue->header.utcTime = DateTime(true);
        issue->header.timeoutHint = 10000;
        issue->requestType = SecurityTokenRequestType::Issue;
        issue->securityMode = mode;
        issue->requestedLifeTime = 600000;
        ASSERT_TRUE(client.transport->sendRequest(issue));
        const auto first = opened->next();
        ASSERT_TRUE(first) << server->output();
        ASSERT_EQ((*first)->header.serviceResult, StatusCode::Good);

        // Armed only now, after the Good response: the next message chunk is then the answer to
        // the GetEndpoints request sent below.
        proxy.tamperWithNextMessageChunk();
        auto request = std::make_shared<GetEndpointsRequest>(server->endpointUrl());
        request->header.requestId = 2;
        request->header.requestHandle = 2;
        request->header.utcTime = DateTime(true);
        request->header.timeoutHint = 10000;
        ASSERT_TRUE(client.transport->sendRequest(request));

        const auto end = client.waitForState(ConnectionState::Disconnected);
        ASSERT_TRUE(end);
        // Without this check a disconnection for some other reason could pass for a detected
        // change. The empty endpoints queue then shows that the altered response was not
        // delivered.
        EXPECT_TRUE(proxy.tampered());
        EXPECT_EQ(end->result.code, StatusCode::BadSecurityChecksFailed) << end->result.toString();
        EXPECT_TRUE(endpoints->all().empty());
        EXPECT_TRUE(proxy.waitForClientClose(10s));
    }
}

} // namespace
