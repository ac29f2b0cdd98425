#include "HttpServerFixture.h"

#include "support/WaitUntil.h"

#include <boost/asio/write.hpp>

#include <future>

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

class HttpServerSessionTest : public HttpServerTest {};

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

} // namespace
