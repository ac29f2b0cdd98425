/*
 * Checks how the server behind the base fixture answers paths, methods and header fields, by
 * comparing status, fields and body of real replies. Each test first writes the files to be served
 * into the fixture's folder and then sends its requests. They go through the fixture's helpers,
 * through curl where the raw target must arrive unchanged, or over a stream of the test's own
 * where two requests share a connection.
 */
#include "support/HttpServerFixture.h"

#include "support/CommandOutput.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

class HttpServerRouterTest : public HttpServerTest {};

TEST_F(HttpServerRouterTest, RouterTable)
{
    // The two index files differ in content so that the body shows which directory answered, and
    // README has no extension to derive a type from. The secret lies beside www, so the link
    // inside www leads out of the root and must give 404 although its target exists.
    writeFile("www/index.html", "<html>root</html>");
    writeFile("www/gui/index.html", "<html>gui</html>");
    writeFile("www/v1.2/app.js", "let x = 1;");
    writeFile("www/v1.2/README", "plain");
    writeFile("secret.txt", "outside the root");
    boost::filesystem::create_symlink(folder.file("secret.txt"), folder.file("www/link.txt"));
    boost::filesystem::create_directories(folder.file("logs"));
    writeFile("config.json", "{\"secret\": true}");

    struct Case {
        http::verb method;
        std::string target;
        Fields fields;
        unsigned status;
        std::string contentType;
        std::string body;
    };
    // %2e stands for a dot and %2f for a slash, so /log/..%2fconfig decodes to /log/../config. Dot
    // segments are refused in plain and in encoded form, even where the result would stay inside
    // the root, as with /a/../index.html. A missing file gives 404 for GET, while HEAD of
    // /missing.css gives 200 with the type of its extension.
    const std::vector<Case> cases = {
        {http::verb::get, "/", {}, 200, "text/html", "<html>root</html>"},
        {http::verb::get, "/?x=1", {}, 200, "text/html", "<html>root</html>"},
        {http::verb::get, "/gui/", {}, 200, "text/html", "<html>gui</html>"},
        // Three slashes keep one empty element: still the static route, and still below the root.
        {http::verb::get, "///index.html", {}, 200, "text/html", "<html>root</html>"},
        {http::verb::get, "/v1.2/app.js", {}, 200, "application/javascript", "let x = 1;"},
        {http::verb::get, "/v1.2/README", {}, 200, "application/text", "plain"},
        {http::verb::head, "/missing.css", {}, 200, "text/css", ""},
        {http::verb::post, "/form", {{"Content-Type", "multipart/form-data"}}, 501, "application/text", ""},
        {http::verb::post,
         "/form",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         501,
         "application/text",
         ""},
        {http::verb::post,
         "/form",
         {{"Content-Type", "multipart/form-data; boundary=x"}},
         400,
         "text/html",
         "Bad request"},
        {http::verb::get, "/a/../index.html", {}, 400, "text/html", "Illegal request-target"},
        {http::verb::get, "/%2e%2e/%2e%2e/etc/passwd", {}, 400, "text/html", "Illegal request-target"},
        {http::verb::get, "/log/..%2fconfig", {}, 400, "text/html", "Illegal request-target"},
        {http::verb::get, "/%2e/index.html", {}, 400, "text/html", "Illegal request-target"},
        {http::verb::get, "/index.html%00.png", {}, 400, "text/html", "Illegal request-target"},
        {http::verb::get, "/bad%zzescape", {}, 400, "text/html", "Illegal request-target"},
        {http::verb::get, "/link.txt", {}, 404, "text/html", "The resource '/link.txt' was not found."},
        {http::verb::get, "/missing.html", {}, 404, "text/html", "The resource '/missing.html' was not found."},
        // The echoed target cannot become markup.
        {http::verb::get,
         "/<script>alert(1)</script>.html",
         {},
         404,
         "text/html",
         "The resource '/&lt;script&gt;alert(1)&lt;/script&gt;.html' was not found."},
        {http::verb::get,
         "/a\"b'c&d.html?x=<i>",
         {},
         404,
         "text/html",
         "The resource '/a&quot;b&#39;c&amp;d.html?x=&lt;i&gt;' was not found."},
        {http::verb::delete_, "/index.html", {}, 405, "text/html", "Method not allowed"},
        {http::verb::options, "/index.html", {}, 405, "text/html", "Method not allowed"},
    };
    for (const auto& testCase : cases) {
        // The same assertions run for each row, so a failure has to name the method and target it
        // belongs to.
        SCOPED_TRACE(std::string(http::to_string(testCase.method)) + " " + testCase.target);
        const auto reply = request(testCase.method, testCase.target, testCase.fields);
        EXPECT_EQ(reply.result_int(), testCase.status);
        EXPECT_EQ(reply[http::field::content_type], testCase.contentType);
        EXPECT_EQ(reply.body(), testCase.body);
        EXPECT_EQ(reply[http::field::server], "Boost.Beast/347");
        if (testCase.status == 405) {
            EXPECT_EQ(reply[http::field::allow], "GET, HEAD, POST");
        }
    }
}

TEST_F(HttpServerRouterTest, CurlSendsRawTargetsThatAreRefused)
{
    writeFile("www/index.html", "<html>root</html>");
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    for (const std::string target : {"/%2e%2e/%2e%2e/etc/passwd", "/log/..%2fconfig", "/../../etc/passwd"}) {
        // Without --path-as-is curl would resolve the dot segments itself and send /etc/passwd for
        // the last target. The body is discarded and the status code written, so the output is
        // just three digits.
        const std::string output =
            commandOutput("curl -s --path-as-is -o /dev/null -w '%{http_code}' '" + base + target + "'");
        EXPECT_EQ(output, "400") << target;
    }
}

TEST_F(HttpServerRouterTest, PipelinedRequestsAreAnsweredInOrderAndConnectionCloseEndsTheConnection)
{
    writeFile("www/a.txt", "first");
    writeFile("www/b.txt", "second");
    boost::asio::io_context client;
    boost::beast::tcp_stream stream(client);
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(endpoint());
    // Both requests leave in one write, so the second is sent before the first reply is read. The
    // first has no Connection field and relies on HTTP/1.1 keeping connections open by default.
    const std::string both = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /b.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(both));
    // One buffer serves both reads, because the first may already take in bytes of the second
    // reply; a new buffer would lose them.
    boost::beast::flat_buffer buffer;
    Response first;
    Response second;
    http::read(stream, buffer, first);
    http::read(stream, buffer, second);
    EXPECT_EQ(first.body(), "first");
    EXPECT_TRUE(first.keep_alive());
    EXPECT_EQ(second.body(), "second");
    EXPECT_FALSE(second.keep_alive());
    // The server closes after the second reply.
    boost::beast::error_code ec;
    char byte = 0;
    // End of file also shows that no stray byte follows the second reply, since a successful read
    // would leave the error code clear.
    stream.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(HttpServerRouterTest, LogRoutesNeedATokenAndMissingLogsAre404)
{
    // The short name app is answered from app-log.txt, while a rotated file is asked for by its
    // full name. The .log file exists, so its 404 comes from the name and not from a missing file.
    writeFile("logs/app-log.txt", "app line\n");
    writeFile("logs/app-log.1.txt", "rotated\n");
    writeFile("logs/app-log.1.log", "wrong extension\n");
    const std::string token = login("admin", defaultAdministratorPassword);
    addAccount("boss", "Boss-Pw-1234", "admin");
    const std::string admin = login("boss", "Boss-Pw-1234");
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/log/app", 200, "app line\n"},
        {"/log/app-log.1.txt", 200, "rotated\n"},
        {"/log/app-log.1.log", 404, "The resource '/log/app-log.1.log' was not found."},
        {"/log/sdk", 404, "The resource '/log/sdk' was not found."},
        {"/log/browser", 404, "The resource '/log/browser' was not found."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        const auto reply = get(testCase.target, bearer(admin));
        EXPECT_EQ(reply.result_int(), testCase.status);
        EXPECT_EQ(reply.body(), testCase.body);
        // Without a token even the missing logs give 403 instead of 404, so the reply does not
        // tell which logs exist.
        EXPECT_EQ(get(testCase.target).result_int(), 403u);
    }
    // The session that must change its password gets nothing.
    EXPECT_EQ(get("/log/app", bearer(token)).result_int(), 403u);
}

} // namespace
