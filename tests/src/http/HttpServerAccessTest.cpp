/*
 * Sends requests to the HTTP server under test and checks who may reach which route. Accounts are
 * created first, then logged in, and the resulting tokens travel as header fields with each
 * request, next to JWTs that need no account. The matrix test crosses routes and methods with
 * identities and also checks the headers and error bodies of API replies. The other tests cover
 * the log lines written on a denial, the login route, and the two API documents served from files
 * without a token.
 */
#include "support/HttpServerFixture.h"

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class HttpServerAccessTest : public HttpServerTest {};

TEST_F(HttpServerAccessTest, AccessMatrixOverRoutesMethodsAndIdentities)
{
    // The identities of the matrix, in column order.
    enum Identity { None, Admin, Writer, Reader, MustChange, VerifiedJwt, UnverifiedJwt, IdentityCount };
    const char* const identityNames[] = {
        "no token",      "admin", "readWrite", "readOnly", "must change password", "verified JWT (readWrite)",
        "unverified JWT"};
    // The log file below is written into this directory, so it has to be created first.
    boost::filesystem::create_directories(folder.file("logs"));
    writeFile("logs/app-log.txt", "app line\n");
    writeFile("config.json", "{}");
    writeFile("www/index.html", "<html>root</html>");
    addAccount("boss", "Boss-Pw-1234", "admin");
    addAccount("writer", "Writer-Pw-1234", "readWrite");
    addAccount("reader", "Reader-Pw-1234", "readOnly");
    // Each login happens once and its token is reused for the whole matrix, so no row may
    // invalidate a token. The administrator column uses the added account "boss", because the
    // built-in "admin" still has its default password and fills the must-change column. The last
    // JWT claims an admin group but is unverified, so its column has to match the one without a
    // token.
    const Fields identities[IdentityCount] = {
        {},
        bearer(login("boss", "Boss-Pw-1234")),
        bearer(login("writer", "Writer-Pw-1234")),
        bearer(login("reader", "Reader-Pw-1234")),
        bearer(login("admin", defaultAdministratorPassword)),
        jwtHeader(jwt({"kzl-write"})),
        jwtHeader(jwt({"kzl-admin"}, false)),
    };
    // Forty hex digits, the length of a SHA-1 thumbprint, so this target is well formed but names
    // no certificate: the administrator gets 404.
    const std::string thumbprint(40, 'A');

    struct Case {
        http::verb method;
        std::string target;
        // Status per identity. The entity sets themselves answer 400 (unknown entity set) once a
        // request has passed its access check.
        std::array<unsigned, IdentityCount> status;
        // Marks the /odata rows, whose replies also have their headers and error body checked.
        bool api;
    };
    // Reading a row: POST /odata/servers expects 401 without a token, 403 for the reader, and 400
    // for the writer, whose request got as far as the entity set. PATCH and HEAD give 405 in every
    // column, so the method is refused whoever asks. The rows "instance" and "instancesX" show
    // that the token-free GET applies to the exact name "instances" and not to similar ones. A
    // missing token gives 401 under /odata and for the Grafana query, but 403 for logs and
    // certificates.
    const std::vector<Case> cases = {
        //                                               none adm  rw   ro   chg  jwt  bad
        {http::verb::get, "/odata/servers", {401, 200, 200, 200, 403, 200, 401}, true},
        {http::verb::post, "/odata/servers", {401, 400, 400, 403, 403, 400, 401}, true},
        {http::verb::merge, "/odata/servers(1)", {401, 400, 400, 403, 403, 400, 401}, true},
        // Server id 0 is refused (500) once the access check has let the request through.
        {http::verb::delete_, "/odata/servers(0)", {401, 500, 500, 403, 403, 500, 401}, true},
        {http::verb::put, "/odata/servers", {200, 200, 200, 200, 200, 200, 200}, true},
        {http::verb::options, "/odata/servers", {200, 200, 200, 200, 200, 200, 200}, true},
        {http::verb::patch, "/odata/servers", {405, 405, 405, 405, 405, 405, 405}, true},
        {http::verb::head, "/odata/servers", {405, 405, 405, 405, 405, 405, 405}, true},
        // "users" and the certificate sets are built: the administrator gets the list.
        {http::verb::get, "/odata/users", {401, 200, 403, 403, 403, 403, 401}, true},
        {http::verb::get, "/odata/certificatesTrusted", {401, 200, 403, 403, 403, 403, 401}, true},
        {http::verb::get, "/odata/crl", {401, 200, 403, 403, 403, 403, 401}, true},
        {http::verb::get, "/odata/instances", {200, 200, 200, 200, 403, 200, 200}, true},
        {http::verb::get, "/odata/instance", {401, 400, 400, 400, 403, 400, 401}, true},
        {http::verb::get, "/odata/instancesX", {401, 400, 400, 400, 403, 400, 401}, true},
        {http::verb::post, "/odata/instances", {401, 400, 403, 403, 403, 403, 401}, true},
        {http::verb::get, "/log/app", {403, 200, 200, 200, 403, 200, 403}, false},
        {http::verb::get, "/log/config", {403, 200, 403, 403, 403, 403, 403}, false},
        {http::verb::get, "/cert/unknown.der", {403, 404, 404, 404, 403, 404, 403}, false},
        {http::verb::get, "/download/certificate/trusted/" + thumbprint, {403, 404, 403, 403, 403, 403, 403}, false},
        {http::verb::get, "/download/certificate/trusted/not-a-thumbprint", {403, 404, 403, 403, 403, 403, 403}, false},
        // The Grafana data source: an empty query body is refused as no JSON once the access check passed.
        {http::verb::post, "/grafana/query", {401, 400, 400, 400, 403, 400, 401}, false},
        {http::verb::get, "/grafana/search", {200, 200, 200, 200, 200, 200, 200}, false},
        {http::verb::get, "/index.html", {200, 200, 200, 200, 200, 200, 200}, false},
    };
    for (const auto& testCase : cases) {
        for (int identity = 0; identity < IdentityCount; ++identity) {
            // Adds method, target and identity to each failure below, which would otherwise not
            // show the matrix cell it came from.
            SCOPED_TRACE(std::string(http::to_string(testCase.method)) + " " + testCase.target + " as " +
                         identityNames[identity]);
            const auto reply = request(testCase.method, testCase.target, identities[identity]);
            EXPECT_EQ(reply.result_int(), testCase.status[identity]);
            if (!testCase.api) {
                continue;
            }
            EXPECT_EQ(reply[http::field::content_type], "application/json");
            EXPECT_EQ(reply[http::field::access_control_allow_origin], "*");
            EXPECT_EQ(reply[http::field::access_control_allow_methods],
                      "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, MERGE");
            EXPECT_EQ(reply[http::field::access_control_allow_headers], "X-PINGOTHER, Content-Type");
            // A missing field reads as an empty string, so the other identities are checked for
            // having no JWT header at all or an empty one.
            EXPECT_EQ(reply["JWT"], identity == VerifiedJwt ? "OK" : "");
            if (reply.result_int() == 405) {
                // A 405 reply leaves out PATCH and HEAD, the two methods refused here, while the
                // CORS list above still names them.
                EXPECT_EQ(reply[http::field::allow], "GET, POST, PUT, DELETE, OPTIONS, MERGE");
            } else {
                EXPECT_EQ(reply[http::field::allow], "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, MERGE");
            }
            // A refused token or role is explained in the error body; an entity set that refuses its
            // input may explain why.
            if (reply.result_int() == 401 || reply.result_int() == 403) {
                EXPECT_NE(reply.body().find("\"error\""), std::string::npos) << reply.body();
            } else if (reply.result_int() == 400 && !reply.body().empty()) {
                EXPECT_NE(reply.body().find("\"error\""), std::string::npos) << reply.body();
            } else if (reply.result_int() >= 400) {
                // Reached by 405 and 500 replies, which must carry no body, and by a 400 whose
                // body is already known to be empty.
                EXPECT_TRUE(reply.body().empty());
            }
        }
    }
}

TEST_F(HttpServerAccessTest, DenialsAreLoggedAndALoginNeedsNoToken)
{
    {
        // The capture lives only in this block, so its count cannot include messages from the
        // second half of the test.
        LogCapture capture;
        EXPECT_EQ(get("/odata/servers").result_int(), 401u);
        // The logged path is the entity set name without the /odata/ prefix.
        EXPECT_GE(capture.count("Access denied for request of type [GET], path [servers] (probably token expired)."),
                  1u);
    }
    addAccount("reader", "Reader-Pw-1234", "readOnly");
    {
        LogCapture capture;
        // The reader's token is valid, so the refusal comes from the role and gives 403 instead of
        // 401. The login runs inside the capture as well, so it must not add a matching line to
        // the exact count below.
        EXPECT_EQ(request(http::verb::post, "/odata/servers", bearer(login("reader", "Reader-Pw-1234"))).result_int(),
                  403u);
        // The text is compared as the server writes it, including the spelling of the last word.
        EXPECT_EQ(capture.count("Access denied for request of type [POST], path [servers] (forbidded)."), 1u);
    }
    // A login with credentials passes the access check (the entity set then answers).
    EXPECT_EQ(
        request(http::verb::post, "/odata/login", {{"Authorization", basic("reader", "Reader-Pw-1234")}}).result_int(),
        400u);
    // Being the login route is not enough: an unknown bearer token is still refused with 401,
    // while the Basic credentials above got through to a 400.
    EXPECT_EQ(request(http::verb::post, "/odata/login", {{"Authorization", "Bearer unknown"}}).result_int(), 401u);
}

TEST_F(HttpServerAccessTest, ApiFilesOfTheDocumentRootNeedNoToken)
{
    // The body of /odata must equal this file exactly, which proves that the reply comes from
    // root.json in the document root.
    writeFile("www/root.json", "{\"root\": 1}");
    writeFile("www/metadata.xml", "<edmx/>");
    const auto root = get("/odata");
    EXPECT_EQ(root.result_int(), 200u);
    EXPECT_EQ(root.body(), "{\"root\": 1}");
    EXPECT_EQ(root[http::field::content_type], "application/json");
    const auto metadata = get("/odata/$metadata");
    EXPECT_EQ(metadata.result_int(), 200u);
    // The type has to follow the XML file here, although other /odata replies are sent as JSON.
    EXPECT_EQ(metadata[http::field::content_type], "application/xml");
}

} // namespace
