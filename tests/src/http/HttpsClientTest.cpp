#include "http/HttpsClient.h"

#include "peers/OpenSslServer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/TestHttpsServer.h"

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

// `openssl s_server -www` with a certificate of the test CA, or a self-signed one.
class HttpsClientTest : public ::testing::Test {
protected:
    std::unique_ptr<OpenSslServer> startServer(const TestServerCertificate& certificate)
    {
        TEV::OpcUa::Utils::saveStringToFile(certificate.certificatePem, folder.file("server.crt"));
        TEV::OpcUa::Utils::saveStringToFile(certificate.privateKeyPem, folder.file("server.key"));
        return std::make_unique<OpenSslServer>(folder.file("server.crt"), folder.file("server.key"));
    }

    TempFolder folder;
    TestCertificateAuthority authority;
};

TEST_F(HttpsClientTest, ReturnsStatusAndBodyOfAServerWithATrustedCertificate)
{
    auto server = startServer(authority.issue("localhost", "127.0.0.1"));
    LogCapture log;
    std::string body;
    const auto status = HttpsClient::callGetRequest("127.0.0.1", std::to_string(server->port()), "/", body, true,
                                                    authority.certificatePem());
    EXPECT_EQ(status, http::status::ok);
    EXPECT_NE(body.find("s_server"), std::string::npos) << body;
    bool traced = false;
    for (const auto& line : log.lines()) {
        traced |= line.text.rfind("HttpsClient: Received message HTTP/1.0 200", 0) == 0;
    }
    EXPECT_TRUE(traced);
}

TEST_F(HttpsClientTest, RefusesASelfSignedCertificateUnlessVerificationIsOff)
{
    auto server = startServer(TestCertificateAuthority::selfSigned("localhost", "127.0.0.1"));
    const std::string port = std::to_string(server->port());
    LogCapture log;
    std::string body = "left over";
    EXPECT_EQ(HttpsClient::callGetRequest("127.0.0.1", port, "/", body, true, authority.certificatePem()),
              http::status::unknown);
    EXPECT_TRUE(body.empty());
    bool handshakeFailed = false;
    for (const auto& line : log.lines()) {
        handshakeFailed |= line.text.rfind("Http: processing request handshake failed: ", 0) == 0;
    }
    EXPECT_TRUE(handshakeFailed);

    EXPECT_EQ(HttpsClient::callGetRequest("127.0.0.1", port, "/", body, false), http::status::ok);
    EXPECT_NE(body.find("s_server"), std::string::npos);
    EXPECT_EQ(log.count("HttpsClient: the certificate of 127.0.0.1:" + port + " is not verified."), 1u);
}

TEST_F(HttpsClientTest, CertificateForAnotherHostIsRefused)
{
    auto server = startServer(authority.issue("other.example"));
    std::string body;
    EXPECT_EQ(HttpsClient::callGetRequest("localhost", std::to_string(server->port()), "/", body, true,
                                          authority.certificatePem()),
              http::status::unknown);
}

TEST_F(HttpsClientTest, ServerClosingWithoutCloseNotifyAfterItsReplyCountsAsSuccess)
{
    TestHttpsServer server(
        authority.issue("localhost", "127.0.0.1"),
        [](const std::string&) { return TestHttpsServer::Reply{200, R"({"public_key":"abc"})"}; }, false);
    LogCapture log;
    std::string body;
    EXPECT_EQ(HttpsClient::callGetRequest("127.0.0.1", std::to_string(server.port()), "/key", body, true,
                                          authority.certificatePem()),
              http::status::ok);
    EXPECT_EQ(body, R"({"public_key":"abc"})");
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("shutdown failed"), std::string::npos) << line.text;
    }
}

TEST_F(HttpsClientTest, HostThatDoesNotResolveGives404)
{
    LogCapture log;
    std::string body;
    EXPECT_EQ(HttpsClient::callGetRequest("no-such-host.invalid", "443", "/", body), http::status::not_found);
    EXPECT_EQ(body, "Could not resolve host");
    bool traced = false;
    for (const auto& line : log.lines()) {
        traced |= line.text.rfind("Http: processing request resolve failed: ", 0) == 0;
    }
    EXPECT_TRUE(traced);
}

} // namespace
