/*
 * Runs the HTTPS client against local TLS peers and checks the status it returns, the body it
 * fills in and the lines it logs. The fixture makes a test CA with a certificate for localhost; a
 * test hands the server a certificate and the client a CA, and whether the two fit decides the
 * outcome. Failures come back as status values: unknown when TLS fails, not_found when the host
 * name does not resolve.
 */
#include "http/HttpsClient.h"

#include "peers/OpenSslServer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TestCertificateAuthority.h"
#include "support/TestInstanceCertificate.h"

#include <botan/pkcs8.h>

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

// `openssl s_server -www` with a certificate of a test CA, or a self-signed one.
class HttpsClientTest : public ::testing::Test {
protected:
    // The file names are fixed, so a second call within one test would overwrite the files of the
    // first server.
    std::unique_ptr<OpenSslServer> startServer(const std::string& certificatePem, const std::string& keyPem)
    {
        TEV::OpcUa::Utils::saveStringToFile(certificatePem, folder.file("server.crt"));
        TEV::OpcUa::Utils::saveStringToFile(keyPem, folder.file("server.key"));
        return std::make_unique<OpenSslServer>(folder.file("server.crt"), folder.file("server.key"));
    }

    TempFolder folder;
    // Made for the name the tests connect to, because the client compares the certificate's name
    // with the host it was given.
    TestCertificateAuthority localhost = makeTestCertificateAuthority("localhost");
};

TEST_F(HttpsClientTest, ReturnsStatusAndBodyOfAServerWithATrustedCertificate)
{
    auto server = startServer(localhost.serverCertificatePem, localhost.serverKeyPem);
    LogCapture log;
    std::string body;
    const auto status = HttpsClient::callGetRequest("localhost", std::to_string(server->port()), "/", body, true,
                                                    localhost.caCertificatePem);
    EXPECT_EQ(status, http::status::ok);
    // The status page that s_server sends with -www contains its own name, which shows that the
    // body came from the peer.
    EXPECT_NE(body.find("s_server"), std::string::npos) << body;
    bool traced = false;
    for (const auto& line : log.lines()) {
        traced |= line.text.rfind("HttpsClient: Received message HTTP/1.0 200", 0) == 0;
    }
    EXPECT_TRUE(traced);
}

TEST_F(HttpsClientTest, RefusesASelfSignedCertificateUnlessVerificationIsOff)
{
    const auto selfSigned = makeTestInstanceCertificate("localhost", "urn:localhost:test");
    auto server = startServer(selfSigned.certificate->PEM_encode(), Botan::PKCS8::PEM_encode(*selfSigned.key));
    const std::string port = std::to_string(server->port());
    LogCapture log;
    // Starts filled so that the check below proves that a failed call clears the caller's string.
    std::string body = "left over";
    EXPECT_EQ(HttpsClient::callGetRequest("localhost", port, "/", body, true, localhost.caCertificatePem),
              http::status::unknown);
    EXPECT_TRUE(body.empty());
    bool handshakeFailed = false;
    for (const auto& line : log.lines()) {
        handshakeFailed |= line.text.rfind("Http: processing request handshake failed: ", 0) == 0;
    }
    EXPECT_TRUE(handshakeFailed);

    EXPECT_EQ(HttpsClient::callGetRequest("localhost", port, "/", body, false), http::status::ok);
    EXPECT_NE(body.find("s_server"), std::string::npos);
    // The log covers both calls, so a count of one means that the verified call did not give this
    // warning.
    EXPECT_EQ(log.count("HttpsClient: the certificate of localhost:" + port + " is not verified."), 1u);
}

TEST_F(HttpsClientTest, CertificateForAnotherHostIsRefused)
{
    // The client is given the very CA that signed this certificate, so the chain is in order and
    // the name alone, other.example instead of localhost, causes the refusal.
    const TestCertificateAuthority otherHost = makeTestCertificateAuthority("other.example");
    auto server = startServer(otherHost.serverCertificatePem, otherHost.serverKeyPem);
    std::string body;
    EXPECT_EQ(HttpsClient::callGetRequest("localhost", std::to_string(server->port()), "/", body, true,
                                          otherHost.caCertificatePem),
              http::status::unknown);
}

TEST_F(HttpsClientTest, ServerClosingWithoutCloseNotifyAfterItsReplyCountsAsSuccess)
{
    // The peer ends a connection that is not kept alive without a TLS close notification.
    ScriptedHttpPeer server(
        [](const ScriptedHttpPeer::Request&) {
            ScriptedHttpPeer::Reply reply;
            reply.body = R"({"public_key":"abc"})";
            reply.keepAlive = false;
            return reply;
        },
        ScriptedHttpPeer::Tls{localhost.serverCertificatePem, localhost.serverKeyPem});
    LogCapture log;
    std::string body;
    EXPECT_EQ(HttpsClient::callGetRequest("localhost", std::to_string(server.port()), "/key", body, true,
                                          localhost.caCertificatePem),
              http::status::ok);
    EXPECT_EQ(body, R"({"public_key":"abc"})");
    // The missing close notification makes the TLS shutdown end with an error on the client's
    // side, which must not show up in the log as a failure once the reply is complete.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("shutdown failed"), std::string::npos) << line.text;
    }
}

TEST_F(HttpsClientTest, HostThatDoesNotResolveGives404)
{
    LogCapture log;
    std::string body;
    // The top-level domain .invalid is reserved and never resolves, so the test needs no network.
    // Status and body are made by the client itself, as no server was reached.
    EXPECT_EQ(HttpsClient::callGetRequest("no-such-host.invalid", "443", "/", body), http::status::not_found);
    EXPECT_EQ(body, "Could not resolve host");
    bool traced = false;
    for (const auto& line : log.lines()) {
        traced |= line.text.rfind("Http: processing request resolve failed: ", 0) == 0;
    }
    EXPECT_TRUE(traced);
}

} // namespace
