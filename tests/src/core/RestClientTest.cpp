/*
 * Drives RestClient against a scripted HTTP peer on the loopback address and checks both ends: the
 * reply the client hands back and the requests the peer recorded. Several handlers capture a local
 * variable by reference, so a test changes the next answer by assigning to that variable before
 * the call. Connection reuse is observed through the count of opened connections and
 * hasOpenConnection(). A status from 300 up surfaces as RequestFailedWithErrorException, trouble
 * on the connection as boost::system::system_error and an unusable URL as std::invalid_argument.
 * The last tests run over TLS, with a certificate authority made for their suite.
 */
#include "core/RestClient.h"

#include "support/ScriptedHttpPeer.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "support/TestCertificateAuthority.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fstream>

using quarvo::test::httpReply;
using quarvo::test::ScriptedHttpPeer;
using TEV::kzl::RequestFailedWithErrorException;
using TEV::kzl::RestClient;
using namespace std::chrono_literals;

namespace {

// Two seconds per phase keep a hanging exchange from stalling the run. Tests that need a tighter
// limit change a single member of the returned copy.
RestClient::Properties shortTimeouts()
{
    RestClient::Properties properties;
    properties.connectTimeout = 2s;
    properties.sendTimeout = 2s;
    properties.receiveTimeout = 2s;
    return properties;
}

TEST(RestClientTest, SendsPathArgumentsHeadersAndBodyAndReturnsTheReply)
{
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) {
        auto answer = httpReply(201, "created");
        answer.headers.emplace_back("X-Answer", "yes");
        return answer;
    });
    RestClient client(shortTimeouts());

    const auto result = client.post(peer.url() + "/api/v2/write", "m v=1i 5\nm v=2i 6",
                                    {{"org", "my org"}, {"q", "CREATE DATABASE \"a&b=c\""}},
                                    {{"Authorization", "Token abc"}, {"Content-Type", "text/plain"}});

    EXPECT_EQ(result.statusCode, 201u);
    // The handler names just the status and the body, so the capitalised phrase belongs to status
    // 201 and is not the body text.
    EXPECT_EQ(result.reasonPhrase, "Created");
    EXPECT_EQ(result.body, "created");
    // The peer sent "X-Answer"; finding it as "x-answer" shows that the lookup ignores case.
    EXPECT_EQ(result.header("x-answer"), "yes");
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v2/write");
    // Two arguments, although the second value contains "&" and "=". Sent raw, "a&b=c" would have
    // been split into a further argument.
    ASSERT_EQ(requests[0].arguments.size(), 2u);
    EXPECT_EQ(requests[0].arguments[0], (std::pair<std::string, std::string>{"org", "my org"}));
    EXPECT_EQ(requests[0].arguments[1], (std::pair<std::string, std::string>{"q", "CREATE DATABASE \"a&b=c\""}));
    EXPECT_EQ(requests[0].header("Authorization"), "Token abc");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
    // The port belongs in Host because the peer does not listen on the default port of its scheme.
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(requests[0].body, "m v=1i 5\nm v=2i 6");
}

TEST(RestClientTest, EncodesQueryArgumentsKeepingOnlyUnreservedCharacters)
{
    // A space becomes %20 and not "+", while "~", ".", "_" and "-" pass unchanged.
    EXPECT_EQ(RestClient::encodeQuery({{"a", "1"}, {"b", "x y/z?&=\"'\\~._-"}}),
              "a=1&b=x%20y%2Fz%3F%26%3D%22%27%5C~._-");
    // Escaping works byte by byte: the two UTF-8 bytes C3 A4 of one letter become two escapes with
    // upper-case digits.
    EXPECT_EQ(RestClient::encodeQuery({{"u", "\xC3\xA4"}}), "u=%C3%A4");
    EXPECT_EQ(RestClient::encodeQuery({}), "");
}

TEST(RestClientTest, StatusesFromThreeHundredUpAreErrorsWithCodeReasonAndBody)
{
    struct Case {
        unsigned status;
        bool fails;
    };
    // 299 and 300 are the two sides of the boundary. 204 is a reply without a body, which is why
    // the successful cases compare the status alone.
    const std::vector<Case> cases{{200, false}, {204, false}, {299, false}, {300, true},
                                  {400, true},  {404, true},  {500, true},  {503, true}};
    unsigned current = 0;
    // The handler reads `current` when a request arrives, so the loop has to assign it before
    // calling get().
    ScriptedHttpPeer peer([&current](const ScriptedHttpPeer::Request&) { return httpReply(current, "because"); });
    RestClient client(shortTimeouts());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        current = c.status;
        if (!c.fails) {
            EXPECT_EQ(client.get(peer.url() + "/ping").statusCode, c.status);
            continue;
        }
        try {
            client.get(peer.url() + "/ping");
            // ADD_FAILURE records the failure without leaving the loop, so the remaining statuses
            // are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const RequestFailedWithErrorException& error) {
            EXPECT_EQ(error.getStatusCode(), c.status);
            EXPECT_FALSE(error.getReasonPhrase().empty());
            EXPECT_EQ(error.getBody(), "because");
            // The message carries the number too, so a log line made from what() alone still tells
            // the status.
            EXPECT_NE(std::string(error.what()).find(std::to_string(c.status)), std::string::npos);
        }
    }
}

TEST(RestClientTest, KeepsOneConnectionAliveAndDropsItAfterAFailure)
{
    unsigned status = 204;
    ScriptedHttpPeer peer([&status](const ScriptedHttpPeer::Request&) { return httpReply(status); });
    RestClient client(shortTimeouts());

    for (int i = 0; i < 5; ++i) {
        client.post(peer.url() + "/write", "m v=1");
    }
    // Five posts share one connection, counted at both ends.
    EXPECT_EQ(peer.connectionsAccepted(), 1u);
    EXPECT_EQ(client.getNumberOfConnectionsOpened(), 1u);
    EXPECT_TRUE(client.hasOpenConnection());

    status = 500;
    // The error status makes post() throw and leaves the client without a connection, so the next
    // post() has to open the second one.
    EXPECT_THROW(client.post(peer.url() + "/write", "m v=1"), RequestFailedWithErrorException);
    EXPECT_FALSE(client.hasOpenConnection());

    status = 204;
    client.post(peer.url() + "/write", "m v=1");
    EXPECT_EQ(client.getNumberOfConnectionsOpened(), 2u);
    EXPECT_EQ(peer.connectionsAccepted(), 2u);
}

TEST(RestClientTest, ServerThatClosesItsConnectionsGetsANewOneForEveryRequest)
{
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) {
        auto answer = httpReply(200, "x");
        // The connection does not outlive its reply, so three requests need three connections, and
        // none of them may fail because of it.
        answer.keepAlive = false;
        return answer;
    });
    RestClient client(shortTimeouts());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.get(peer.url() + "/").body, "x");
    }
    EXPECT_EQ(client.getNumberOfConnectionsOpened(), 3u);
}

TEST(RestClientTest, ResendsOnceWhenAKeptConnectionWasClosedByTheServer)
{
    int calls = 0;
    ScriptedHttpPeer peer([&calls](const ScriptedHttpPeer::Request&) {
        ++calls;
        auto answer = httpReply(204);
        // The second request arrives on the kept connection, which the server drops unanswered.
        answer.closeWithoutReply = calls == 2;
        return answer;
    });
    RestClient client(shortTimeouts());
    // Call 1 opens the first connection. Call 2, for "/b", goes out on that kept connection and is
    // dropped; the client repeats it as call 3 on a second connection, which brings the 204.
    client.get(peer.url() + "/a");
    EXPECT_EQ(client.get(peer.url() + "/b").statusCode, 204u);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(client.getNumberOfConnectionsOpened(), 2u);

    // On a new connection the same loss is an error: nothing is sent twice there.
    client.close();
    // Makes the next request call 2 again, the one that is dropped. A final count of 2 proves a
    // single attempt; a resend would have made it 3.
    calls = 1;
    EXPECT_THROW(client.get(peer.url() + "/c"), boost::system::system_error);
    EXPECT_EQ(calls, 2);
}

TEST(RestClientTest, ReceiveTimeOutFailsTheRequestAndDropsTheConnection)
{
    std::chrono::milliseconds delay = 3s;
    ScriptedHttpPeer peer([&delay](const ScriptedHttpPeer::Request&) {
        auto answer = httpReply(200, "late");
        answer.delay = delay;
        return answer;
    });
    auto properties = shortTimeouts();
    properties.receiveTimeout = 200ms;
    RestClient client(properties);

    const auto start = std::chrono::steady_clock::now();
    try {
        client.get(peer.url() + "/slow");
        ADD_FAILURE() << "no time-out";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::beast::error::timeout) << error.what();
    }
    // The peer would answer after 3 s, so returning earlier shows that the call ended by its
    // time-out and not with the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    // A kept connection could still deliver the late reply, which would then be taken for the
    // answer to the next request.
    EXPECT_FALSE(client.hasOpenConnection());

    delay = 0ms;
    EXPECT_EQ(client.get(peer.url() + "/fast").body, "late");
    EXPECT_EQ(client.getNumberOfConnectionsOpened(), 2u);
}

TEST(RestClientTest, RefusedConnectionIsASystemError)
{
    // Port 0 lets the system pick a free port. The acceptor is closed at the end of the inner
    // block, so nobody listens on that port when the client connects.
    uint16_t closedPort = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = acceptor.local_endpoint().port();
    }
    RestClient client(shortTimeouts());
    try {
        client.get("http://127.0.0.1:" + std::to_string(closedPort) + "/ping");
        ADD_FAILURE() << "connected to a closed port";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::connection_refused) << error.what();
        // The text reaches the back ends' status, which any reader of the API sees: no path into
        // Boost's headers, no function signature.
        const std::string text = error.what();
        EXPECT_EQ(text.find("boost/"), std::string::npos) << text;
        EXPECT_EQ(text.find(" in function "), std::string::npos) << text;
        EXPECT_NE(text.find("connect 127.0.0.1:"), std::string::npos) << text;
    }
}

TEST(RestClientTest, BodiesOverTheCapFail)
{
    EXPECT_EQ(RestClient::Properties{}.maxBodySize, 16u * 1024 * 1024);
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request& request) {
        // 2048 bytes equal the cap set below and must pass; 2049 are one too many.
        return httpReply(200, std::string(request.path == "/big" ? 2049 : 2048, 'x'));
    });
    auto properties = shortTimeouts();
    properties.maxBodySize = 2048;
    RestClient client(properties);
    EXPECT_EQ(client.get(peer.url() + "/fits").body.size(), 2048u);
    try {
        client.get(peer.url() + "/big");
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::beast::http::error::body_limit);
    }
    // The rest of the oversized body may still be unread on the connection, so it cannot serve
    // another request.
    EXPECT_FALSE(client.hasOpenConnection());
}

TEST(RestClientTest, RejectsUrlsItCannotUse)
{
    RestClient client(shortTimeouts());
    // In order: a foreign scheme, no scheme, no host, user and password in the URL, ports 0 and
    // 99999 outside 1 to 65535, and a port with a letter in it.
    for (const std::string url : {"ftp://host/x", "host:80/x", "http://", "http://user:pw@host/", "http://host:0/",
                                  "http://host:99999/", "http://host:8a/"}) {
        EXPECT_THROW(client.get(url), std::invalid_argument) << url;
    }
}

// A TLS peer whose certificate comes from a test authority. The authority is made once for the
// suite and shared through the static pointer, while folder and peer are new for each test.
// GoogleTest runs SetUpTestSuite() before it constructs the first fixture, so the constructor may
// dereference the pointer.
class RestClientHttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        authority = new quarvo::test::TestCertificateAuthority(quarvo::test::makeTestCertificateAuthority());
    }
    static void TearDownTestSuite()
    {
        delete authority;
        authority = nullptr;
    }

    RestClientHttpsTest()
        : peer([](const ScriptedHttpPeer::Request&) { return httpReply(200, "secret"); },
               ScriptedHttpPeer::Tls{authority->serverCertificatePem, authority->serverKeyPem})
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a client reads it.
        std::ofstream(folder.file("ca.pem")) << authority->caCertificatePem;
    }

    // Without the CA file the path stays empty and verification falls back on the system's trust
    // store.
    RestClient::Properties properties(bool verify, bool withCaFile)
    {
        auto result = shortTimeouts();
        result.verifyServerCertificate = verify;
        result.caFile = withCaFile ? folder.file("ca.pem") : std::string();
        return result;
    }

    // Uses the name in the certificate, whereas peer.url() addresses the same peer by a host the
    // certificate does not name.
    std::string localhostUrl() const { return "https://localhost:" + std::to_string(peer.port()) + "/x"; }

    static quarvo::test::TestCertificateAuthority* authority;
    quarvo::test::TempFolder folder;
    ScriptedHttpPeer peer;
};

quarvo::test::TestCertificateAuthority* RestClientHttpsTest::authority = nullptr;

TEST_F(RestClientHttpsTest, VerifiesChainAndHostName)
{
    RestClient trusting(properties(true, true));
    EXPECT_EQ(trusting.get(localhostUrl()).body, "secret");

    // The certificate names "localhost" only.
    RestClient wrongName(properties(true, true));
    EXPECT_THROW(wrongName.get(peer.url() + "/x"), boost::system::system_error);

    // The test CA is not in the system's trust store.
    RestClient systemStore(properties(true, false));
    EXPECT_THROW(systemStore.get(localhostUrl()), boost::system::system_error);

    // The peer may notice a broken handshake after the client has already thrown, hence the wait.
    // The two failures are those of wrongName and systemStore.
    EXPECT_TRUE(quarvo::test::waitUntil([this] { return peer.failedHandshakes() == 2; }, 5s));
    // One request, from the trusting client: the other two gave up before sending theirs.
    EXPECT_EQ(peer.numberOfRequests(), 1u);
}

TEST_F(RestClientHttpsTest, VerificationOffAcceptsAnyCertificate)
{
    RestClient client(properties(false, false));
    // The host name does not match and no CA file is given, the two conditions that each failed
    // with verification on.
    EXPECT_EQ(client.get(peer.url() + "/x").body, "secret");
    EXPECT_EQ(client.get(localhostUrl()).body, "secret");
}

} // namespace
