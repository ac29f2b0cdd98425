#include "support/HttpServerFixture.h"

#include "support/WaitUntil.h"

#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <optional>

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

class HttpServerSessionTest : public HttpServerTest {};

// TCP_NODELAY of the socket of this process whose local port is `localPort` and whose peer's port
// is `peerPort`; empty when there is none.
std::optional<int> noDelayOf(uint16_t localPort, uint16_t peerPort)
{
    for (int descriptor = 3; descriptor < 65536; ++descriptor) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof(local);
        socklen_t peerSize = sizeof(peer);
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort || ntohs(peer.sin_port) != peerPort) {
            continue;
        }
        int value = 0;
        socklen_t size = sizeof(value);
        if (::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

// One 30-second wait covers both deadlines: an idle connection is closed, and a request whose
// handling outlasts the deadline (the log route waits for the settings lock that the test holds)
// gets no reply. A connection's set-up reads the settings under that lock too, so both
// connections are set up before the test takes it.
TEST_F(HttpServerSessionTest, DeadlineClosesIdleConnectionsAndDropsLateReplies)
{
    boost::filesystem::create_directories(folder.file("logs"));
    writeFile("logs/app-log.txt", "app line\n");
    writeFile("www/a.txt", "a");
    addAccount("boss", "Boss-Pw-1234", "admin");
    const std::string token = login("boss", "Boss-Pw-1234");

    boost::asio::io_context client;
    const auto expectClosed = [](boost::beast::tcp_stream& stream) {
        stream.expires_after(std::chrono::seconds(45));
        char byte = 0;
        boost::beast::error_code ec;
        const size_t read = stream.read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_EQ(read, 0u);
        EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
    };
    // The idle connection is accepted first, so its set-up is queued before the slow one's, which
    // a first request proves done.
    boost::beast::tcp_stream idle(client);
    idle.connect(endpoint());
    boost::beast::tcp_stream slow(client);
    slow.connect(endpoint());
    const std::string first = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(slow, boost::asio::buffer(first));
    boost::beast::flat_buffer buffer;
    Response reply;
    http::read(slow, buffer, reply);
    ASSERT_EQ(reply.body(), "a");
    const auto start = std::chrono::steady_clock::now();
    {
        auto lock = globalConfig.getLock();
        // The slow request's deadline started with its read, right after the first reply.
        const std::string message = "GET /log/app HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
        boost::asio::write(slow, boost::asio::buffer(message));
        expectClosed(idle);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
        // The idle connection's deadline began a little earlier; the slow one's must be over too.
        std::this_thread::sleep_until(start + std::chrono::seconds(31));
        lock.reset();
        expectClosed(slow);
    }
}

TEST_F(HttpServerSessionTest, ManagerUpdatesReachLiveSessionsOnly)
{
    writeFile("www/a.txt", "a");
    boost::asio::io_context client;
    std::vector<std::unique_ptr<boost::beast::tcp_stream>> streams;
    for (int index = 0; index < 5; ++index) {
        streams.push_back(std::make_unique<boost::beast::tcp_stream>(client));
        streams.back()->connect(endpoint());
        // A request makes sure the session exists before the next connection.
        const std::string message = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
        boost::asio::write(*streams.back(), boost::asio::buffer(message));
        boost::beast::flat_buffer buffer;
        Response reply;
        http::read(*streams.back(), buffer, reply);
        ASSERT_EQ(reply.body(), "a");
    }
    streams[1].reset();
    streams[3].reset();
    ASSERT_TRUE(waitUntil([this] { return server->numberOfConnections() == 3; }));

    // Replacing the references while the sessions answer requests on other threads.
    auto requests = std::async(std::launch::async, [this] {
        size_t answered = 0;
        for (int index = 0; index < 20; ++index) {
            answered += get("/a.txt").body() == "a";
        }
        return answered;
    });
    while (requests.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        server->setTsdbManager(std::weak_ptr<TimeSeriesDb>());
        server->setOpcUaManager(std::weak_ptr<OpcUaManager>());
    }
    EXPECT_EQ(requests.get(), 20u);
    // The last request's session ends on the server's thread after its reply reached the client.
    EXPECT_TRUE(waitUntil([this] { return server->numberOfConnections() == 3; }));
}

// Without TCP_NODELAY the last write of a reply waits for the client's delayed acknowledgement: some
// 40 ms per request on a kept-alive connection.
TEST_F(HttpServerSessionTest, AcceptedConnectionsSendWithoutNagleDelay)
{
    writeFile("www/a.txt", "a");
    boost::asio::io_context client;
    boost::beast::tcp_stream stream(client);
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(endpoint());
    for (int index = 0; index < 3; ++index) {
        http::request<http::string_body> message{http::verb::get, "/a.txt", 11};
        message.set(http::field::host, "127.0.0.1");
        http::write(stream, message);
        boost::beast::flat_buffer buffer;
        Response reply;
        http::read(stream, buffer, reply);
        ASSERT_EQ(reply.body(), "a");
        ASSERT_TRUE(reply.keep_alive());
    }
    EXPECT_EQ(noDelayOf(server->port(), stream.socket().local_endpoint().port()), std::optional<int>(1));
}

TEST_F(HttpServerSessionTest, BodyOverTheLimitIsAnsweredBeforeTheConnectionCloses)
{
    const auto refused =
        post("/odata/loggingNodes", {{"Content-Type", "application/json"}}, std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(refused.result_int(), 413u);
    EXPECT_EQ(refused[http::field::content_type], "application/json");
    EXPECT_EQ(errorMessage(refused), "The request body is larger than the limit of 1048576 bytes (1 MB).");
    EXPECT_FALSE(refused.keep_alive());
    // A body of exactly the limit is read and goes on to the access check.
    EXPECT_EQ(post("/odata/loggingNodes", {}, std::string(1048576, 'x')).result_int(), 401u);
}

} // namespace
