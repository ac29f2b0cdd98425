/*
 * Checks the node-opcua test server that other tests use as their peer: that it listens while its
 * object lives, keeps port and certificate over restarts, and fails at once when its script is
 * missing. Whether it is up is seen from outside, by opening a TCP connection to its loopback
 * port.
 */
#include <peers/NodeOpcUaServer.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

using quarvo::test::NodeOpcUaServer;

// Makes one blocking connection attempt. The error_code overload turns a refusal into false
// instead of an exception, and the socket closes on return.
bool acceptsConnection(uint16_t port)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(NodeOpcUaServerTest, StartsOnALoopbackPortAndStopsWhenDestroyed)
{
    // Kept outside the block, because the port is probed again after the server object is
    // destroyed.
    uint16_t port = 0;
    {
        NodeOpcUaServer server;
        port = server.port();
        EXPECT_EQ(server.endpointUrl(), "opc.tcp://127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(acceptsConnection(port));

        const auto certificate = server.serverCertificate();
        ASSERT_GT(certificate.size(), 100u);
        // 0x30 is the tag of a DER sequence, with which every X.509 certificate starts.
        EXPECT_EQ(certificate[0], 0x30) << "the certificate is not DER";
    }
    EXPECT_FALSE(acceptsConnection(port));
}

// A fixed port is kept across restarts, after a clean stop and after a kill, and so is the
// certificate: a client that trusted the server before trusts it again.
TEST(NodeOpcUaServerTest, FixedPortAndCertificateSurviveRestarts)
{
    NodeOpcUaServer::Options options;
    // The port is picked before the start and stays in the options, so each restart has a fixed
    // value to return to.
    options.port = NodeOpcUaServer::freeLoopbackPort();
    NodeOpcUaServer server(options);
    EXPECT_EQ(server.port(), options.port);
    const auto certificate = server.serverCertificate();

    server.restart();
    EXPECT_EQ(server.port(), options.port);
    EXPECT_TRUE(acceptsConnection(options.port));
    EXPECT_EQ(server.serverCertificate(), certificate);

    server.kill();
    EXPECT_FALSE(acceptsConnection(options.port));
    // Held while the server is down: another test program's peer cannot take it meanwhile.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor other(io);
    other.open(boost::asio::ip::tcp::v4());
    boost::system::error_code ec;
    other.bind({boost::asio::ip::make_address("127.0.0.1"), options.port}, ec);
    EXPECT_EQ(ec, boost::asio::error::address_in_use);
    // Releases the probing socket before the restart, so that it cannot stand in the way of the
    // server.
    other.close();
    server.restart();
    EXPECT_EQ(server.endpointUrl(), "opc.tcp://127.0.0.1:" + std::to_string(options.port));
    EXPECT_TRUE(acceptsConnection(options.port));
    EXPECT_EQ(server.serverCertificate(), certificate);
}

TEST(NodeOpcUaServerTest, ReportsAMissingScriptAtOnce)
{
    NodeOpcUaServer::Options options;
    options.script = "/nonexistent/opcua-test-server.js";
    // The constructor itself must throw, so a wrong path does not surface later as a time-out in
    // some test.
    EXPECT_THROW(NodeOpcUaServer server(options), std::runtime_error);
}

} // namespace
