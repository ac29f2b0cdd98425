// The transport against a node-opcua server: Hello, OpenSecureChannel, GetEndpoints, a renewal,
// GetEndpoints again and CloseSecureChannel.
#include <peers/NodeOpcUaServer.h>
#include <support/TransportHarness.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;
using namespace std::chrono_literals;

class NodeOpcUaTransportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { server = std::make_unique<NodeOpcUaServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    static std::unique_ptr<NodeOpcUaServer> server;
};

std::unique_ptr<NodeOpcUaServer> NodeOpcUaTransportTest::server;

std::shared_ptr<OpenSecureChannelRequest> openRequest(uint32_t requestId, SecurityTokenRequestType type)
{
    auto request = std::make_shared<OpenSecureChannelRequest>();
    request->header.requestId = requestId;
    request->header.requestHandle = requestId;
    request->header.utcTime = DateTime(true);
    request->header.timeoutHint = 10000;
    request->requestType = type;
    request->securityMode = MessageSecurityMode::None;
    request->requestedLifeTime = 600000;
    return request;
}

TEST_F(NodeOpcUaTransportTest, ChannelOpensServesRenewsAndClosesUnderPolicyNone)
{
    TransportHarness client;
    auto opened = client.collect<OpenSecureChannelResponse>();
    auto endpoints = client.collect<GetEndpointsResponse>();
    auto closed = client.collect<CloseSecureChannelResponse>();
    auto faults = client.collect<ServiceFaultResponse>();

    ASSERT_TRUE(client.connect(server->endpointUrl(), 5000).isGood());
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected)) << server->output();

    auto issue = openRequest(1, SecurityTokenRequestType::Issue);
    ASSERT_TRUE(client.transport->sendRequest(issue));
    const auto first = opened->next();
    ASSERT_TRUE(first) << server->output();
    EXPECT_EQ((*first)->header.serviceResult, StatusCode::Good);
    EXPECT_EQ((*first)->header.requestId, 1u);
    const ChannelSecurityToken firstToken = (*first)->securityToken;
    EXPECT_NE(firstToken.SecureChannelId, 0u);
    EXPECT_EQ(client.transport->getSecurechannelId(), firstToken.SecureChannelId);

    const auto getEndpoints = [&](uint32_t requestId) {
        auto request = std::make_shared<GetEndpointsRequest>(server->endpointUrl());
        request->header.requestId = requestId;
        request->header.requestHandle = requestId;
        request->header.utcTime = DateTime(true);
        request->header.timeoutHint = 10000;
        ASSERT_TRUE(client.transport->sendRequest(request));
        const auto response = endpoints->next();
        ASSERT_TRUE(response) << "no GetEndpoints response; faults: " << faults->all().size();
        EXPECT_EQ((*response)->header.serviceResult, StatusCode::Good);
        EXPECT_EQ((*response)->header.requestId, requestId);
        // The server offers None, Sign and SignAndEncrypt under four policies.
        EXPECT_GE((*response)->endpoints.size(), 7u);
    };
    getEndpoints(2);

    auto renew = openRequest(3, SecurityTokenRequestType::Renew);
    ASSERT_TRUE(client.transport->sendRequest(renew));
    const auto second = opened->next();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->header.serviceResult, StatusCode::Good);
    EXPECT_EQ((*second)->securityToken.SecureChannelId, firstToken.SecureChannelId);
    EXPECT_NE((*second)->securityToken.TokenId, firstToken.TokenId);
    EXPECT_EQ(client.transport->getSecureChannelToken().TokenId, (*second)->securityToken.TokenId);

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
    EXPECT_EQ(end->result.code, StatusCode::Good);
    EXPECT_EQ(end->result.text.text, "Disconnected after sending CloseSecureChannel request.");
    EXPECT_TRUE(faults->all().empty());
}

} // namespace
