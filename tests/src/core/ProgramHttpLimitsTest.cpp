// The running program's HTTP port at its limits: requests whose header is too large get an answer
// instead of a reset, and a port held by another process is reported, not claimed, and tried again
// at a calm pace.

#include "ProgramRun.h"

#include "support/CommandOutput.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <fstream>
#include <sstream>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;
namespace asio = boost::asio;

class ProgramHttpLimitsTest : public ProgramTest {};

// Sends the request as it stands and returns all that comes back until the program closes the
// connection; the error text of a reset instead.
std::string exchange(uint16_t port, const std::string& request)
{
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) {
        return "connect: " + error.message();
    }
    asio::write(socket, asio::buffer(request), error);
    if (error) {
        return "write: " + error.message();
    }
    std::string reply;
    std::array<char, 4096> chunk{};
    for (;;) {
        const size_t count = socket.read_some(asio::buffer(chunk), error);
        reply.append(chunk.data(), count);
        if (error == asio::error::eof) {
            return reply;
        }
        if (error) {
            return reply + "\nread: " + error.message();
        }
    }
}

TEST_F(ProgramHttpLimitsTest, OversizedRequestHeadersGet431WithAJsonError)
{
    const uint16_t port = quarvo::test::NodeOpcUaServer::freeLoopbackPort();
    ProgramRun run(folder, {}, {{"KZL_PORT", std::to_string(port)}});
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();

    std::string manyHeaders;
    for (int index = 0; index < 5000; ++index) {
        manyHeaders += "X-Field-" + std::to_string(index) + ": value\r\n";
    }
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"16 KB header", "GET /odata/instances HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                             std::string(16 * 1024, 'a') + "\r\n\r\n"},
        {"100 KB target",
         "GET /odata/instances?x=" + std::string(100 * 1024, 'b') + " HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"5,000 headers", "GET /odata/instances HTTP/1.1\r\nHost: localhost\r\n" + manyHeaders + "\r\n"},
    };
    for (const auto& oversized : cases) {
        SCOPED_TRACE(oversized.name);
        const std::string reply = exchange(port, oversized.request);
        ASSERT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply.substr(0, 400);
        EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << reply;
        const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply;
        EXPECT_EQ(body["error"]["code"], "431") << body.dump();
        EXPECT_NE(body.dump().find("8192 bytes"), std::string::npos) << body.dump();
    }
    // A request within the limit is served as before.
    const std::string ping =
        exchange(port, "GET /odata/instances HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ping.rfind("HTTP/1.1 200 ", 0), 0u) << ping;

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// The processor time of the process so far, in seconds.
double processorSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(ProgramHttpLimitsTest, APortHeldByAnotherProcessIsReportedAndTriedAgainAtACalmPace)
{
    const uint16_t port = quarvo::test::NodeOpcUaServer::freeLoopbackPort();
    asio::io_context context;
    auto holder = std::make_unique<asio::ip::tcp::acceptor>(
        context, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), port));
    // The program is started from this process: it must not inherit the port with the socket.
    ASSERT_EQ(::fcntl(holder->native_handle(), F_SETFD, FD_CLOEXEC), 0);
    ProgramRun run(folder, {}, {{"KZL_PORT", std::to_string(port)}});
    // The pass goes on and collects without the REST API; the measurement starts once it has.
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    const auto started = std::chrono::steady_clock::now();
    const double before = processorSeconds(run.pid);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const double used = processorSeconds(run.pid) - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Near idle, with room for a loaded machine and the sanitizers; a busy retry takes half a core.
    EXPECT_LT(used / wall, 0.2) << used << " s of processor time in " << wall << " s";
    const std::string output = run.output();
    EXPECT_NE(output.find("cannot listen on port " + std::to_string(port) + ": [bind: Address already in use]"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("is listening on"), std::string::npos) << output;

    // Once the port is free, a retry takes it.
    holder.reset();
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    EXPECT_NE(run.output().find("is listening on"), std::string::npos);
    EXPECT_EQ(quarvo::test::commandOutput("curl -s --max-time 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                          std::to_string(port) + "/odata/instances"),
              "200");

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
