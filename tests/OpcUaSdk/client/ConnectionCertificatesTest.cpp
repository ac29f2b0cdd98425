/*
 * Checks the certificates a client connection uses: the authority and chain it makes for itself,
 * and its verdict on the certificate of a server. Each connection gets a certificate store in its
 * own temporary folder, and the tests set connection state by hand under stateMutex instead of
 * calling connect. The first test lets the cryptor fill the store and then reads the authority
 * back with openssl and Botan. The second takes the certificate of a running server and validates
 * it again and again while trust, application URI, security mode and credentials change, so its
 * steps build on each other.
 */
#include "TestConnection.h"

#include <opcua/security/Cryptor.h>
#include <opcua/security/OpcUaCertificateStore.h>

#include <peers/NodeOpcUaServer.h>
#include <support/CommandOutput.h>
#include <support/LogCapture.h>
#include <support/TempFolder.h>

#include <botan/x509cert.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using quarvo::test::TestConnection;

namespace {

// Only the path goes into the configuration. Callers therefore declare the folder before the
// connection, so that the folder is destroyed after it.
ClientConfiguration withPki(const quarvo::test::TempFolder& pki, const std::string& url)
{
    ClientConfiguration configuration(url, false);
    configuration.connectionSettings.reconnectInterval = 600000;
    configuration.certificateSettings.rootFolder = pki.path().string();
    // An own certificate that is issued by the store's authority gives a chain of two to send,
    // which the first test counts.
    configuration.certificateSettings.selfSigned = false;
    return configuration;
}

// The buffer may hold several DER certificates one after the other. A failed decode is recorded
// against the test, but the count is still returned.
std::size_t certificateCount(const ByteString& bytes)
{
    std::vector<std::shared_ptr<Botan::X509_Certificate>> certificates;
    EXPECT_TRUE(OpcUaCertificateStore::decodeFromDerBuffer(bytes, certificates).isGood());
    return certificates.size();
}

} // namespace

TEST(ConnectionCertificatesTest, CertificateAuthorityAndSentChain)
{
    quarvo::test::TempFolder pki("connection-pki");
    auto connection = TestConnection::make(withPki(pki, "opc.tcp://127.0.0.1:4840"), &Connection::ignoreStateChange);
    std::shared_ptr<OpcUaCertificateStore> store = connection->getCertificateStore();
    ASSERT_EQ(connection->getCertificateStore(), store) << "made once";

    // Without an own certificate nothing is sent.
    EXPECT_TRUE(connection->getMyCertificate(0).empty());

    // There is no server yet, so the pointer stays null and policy and mode are None. The call
    // below matters for what it leaves in the store: an authority and an own certificate.
    std::shared_ptr<Botan::X509_Certificate> noServer;
    // Taken before the certificates are made, as the reference for both validity bounds below.
    const auto before = std::chrono::system_clock::now();
    {
        std::lock_guard lock(connection->stateMutex);
        connection->cryptor->initialize(store, SecurityPolicyId::Basic256Sha256, SecurityPolicyId::None,
                                        MessageSecurityMode::None, noServer);
    }
    std::shared_ptr<Botan::X509_Certificate> ca;
    ASSERT_TRUE(store->getCaCertificate(ca).isGood());
    ASSERT_TRUE(ca);
    const std::string caFile = pki.file("ca.der");
    {
        const std::vector<uint8_t> der = ca->BER_encode();
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before openssl opens it.
        std::ofstream(caFile, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    }
    // A second implementation reads the certificate, so a mistake shared by writing and reading
    // with Botan would still show.
    const std::string text = quarvo::test::commandOutput("openssl x509 -inform DER -noout -text -in " + caFile);
    for (const char* expected : {"CN = Tevrane OPC UA Certificate Authority", "O = Tevrane", "OU = OPC UA",
                                 "L = Brindlemoor", "ST = AB", "C = CA", "CA:TRUE, pathlen:3"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    const auto seconds = [](const Botan::X509_Time& time) { return static_cast<int64_t>(time.time_since_epoch()); };
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    // Validity starts an hour before creation. The tolerance of 120 seconds leaves room for making
    // the keys.
    EXPECT_NEAR(seconds(ca->not_before()), now - 3600, 120);
    // 315360000 seconds are 3650 days of 86400 seconds, counted from creation and not from the
    // earlier start; the tolerance is narrow enough to tell the two apart.
    EXPECT_NEAR(seconds(ca->not_after()), now + 315360000, 120);

    struct Case {
        uint8_t maxChainLength;
        std::size_t certificates;
    };
    // A limit of 1 leaves the own certificate alone, and 2 lets the authority through as well.
    // With 0 the result is again two, so 0 does not cut the chain to nothing.
    for (const Case c : {Case{0, 2}, Case{1, 1}, Case{2, 2}}) {
        EXPECT_EQ(certificateCount(connection->getMyCertificate(c.maxChainLength)), c.certificates)
            << "maxSentChainLength " << int(c.maxChainLength);
    }
}

TEST(ConnectionCertificatesTest, ServerCertificateValidation)
{
    quarvo::test::NodeOpcUaServer server;
    const std::vector<uint8_t> der = server.serverCertificate();
    auto certificate = std::make_shared<Botan::X509_Certificate>(der);
    // The expected URI is taken from the certificate itself, so the URI matches at first and trust
    // alone decides the early results.
    const std::string applicationUri = certificate->subject_alt_name().get_first_attribute("URI");
    ASSERT_FALSE(applicationUri.empty());

    // Sets the fields that validation reads, without connecting. Each caller passes its own
    // folder, so trust given in one store does not reach another. The lock is declared after the
    // connection and is thus released while the mutex still exists.
    const auto prepare = [&](const quarvo::test::TempFolder& pki, MessageSecurityMode mode, bool acceptAny) {
        ClientConfiguration configuration = withPki(pki, server.endpointUrl());
        configuration.serverInfo.applicationUri = applicationUri;
        configuration.certificateSettings.validationRules.acceptAnyCertificate = acceptAny;
        auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        std::lock_guard lock(connection->stateMutex);
        connection->serverCertificate = certificate;
        connection->securityMode = SecurityMode(SecurityPolicyId::Basic256Sha256, mode);
        return connection;
    };

    quarvo::test::TempFolder pki("connection-pki");
    auto connection = prepare(pki, MessageSecurityMode::Sign, false);
    EXPECT_EQ(connection->validateRemoteCertificate(server.endpointUrl()).code, StatusCode::BadCertificateUntrusted);
    // The refusal must also leave the certificate in the rejected list, byte for byte, where it
    // can be found and trusted later.
    std::vector<std::shared_ptr<Botan::X509_Certificate>> rejected;
    ASSERT_TRUE(connection->getCertificateStore()->getRejectedCertificates(rejected).isGood());
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]->BER_encode(), der);

    // Trust is added to the store the connection already uses, and the next validation has to see
    // it without a new connection.
    ASSERT_TRUE(connection->getCertificateStore()->addTrustedCertificate(*certificate).isGood());
    EXPECT_EQ(connection->validateRemoteCertificate(server.endpointUrl()), OperationResult());

    // Another application URI than the certificate's is refused even when trusted.
    {
        std::lock_guard lock(connection->stateMutex);
        connection->configuration.serverInfo.applicationUri = "urn:someone:else";
    }
    EXPECT_FALSE(connection->validateRemoteCertificate(server.endpointUrl()).isGood());

    // Accepting any certificate: Good, with a warning, and still saved as rejected.
    {
        // The capture starts before the connection is made, so the single warning is counted over
        // preparation and validation together.
        quarvo::test::LogCapture capture;
        quarvo::test::TempFolder other("connection-pki");
        auto accepting = prepare(other, MessageSecurityMode::SignAndEncrypt, true);
        EXPECT_EQ(accepting->validateRemoteCertificate(server.endpointUrl()), OperationResult());
        EXPECT_EQ(capture.texts(spdlog::level::warn).size(), 1u);
        // Still holds the certificate from the first store; emptied so that the count below speaks
        // for this store alone.
        rejected.clear();
        ASSERT_TRUE(accepting->getCertificateStore()->getRejectedCertificates(rejected).isGood());
        EXPECT_EQ(rejected.size(), 1u);
    }

    // No security and no credentials: nothing to check.
    quarvo::test::TempFolder none("connection-pki");
    auto unsecured = prepare(none, MessageSecurityMode::None, false);
    EXPECT_EQ(unsecured->validateRemoteCertificate(server.endpointUrl()), OperationResult());

    // No security but a password to encrypt for the server: its certificate is checked all the same.
    {
        std::lock_guard lock(unsecured->stateMutex);
        auto user = std::make_shared<UserNameIdentityToken>();
        user->userName = "alice";
        user->password = ByteString("secret");
        // The user token travels in the activation of a session, so createSession is switched on
        // together with it. Nothing was ever trusted in this folder, hence the untrusted result.
        unsecured->configuration.identityToken = user;
        unsecured->configuration.createSession = true;
    }
    EXPECT_EQ(unsecured->validateRemoteCertificate(server.endpointUrl()).code, StatusCode::BadCertificateUntrusted);

    // A signing channel without a server certificate cannot be checked.
    {
        std::lock_guard lock(connection->stateMutex);
        connection->serverCertificate.reset();
    }
    // The code differs from the untrusted verdict above because there is no certificate to judge,
    // although the store still trusts the earlier one.
    EXPECT_EQ(connection->validateRemoteCertificate(server.endpointUrl()).code, StatusCode::BadInternalError);
}
