/*
 * Tests the server's HTTPS side: making and storing its key material, choosing TLS versions and
 * cipher suites, sending the certificate chain, and behaviour with damaged or replaced files. The
 * fixture switches the settings to https and points them at a folder without key material; the
 * server reads settings and files when a connection is set up, so a test changes them and then
 * connects again. Most checks use httpsGet, which records one TLS exchange, and compare it with
 * the files on disk, the captured console output and the log. The openssl command serves as a
 * second opinion on files and handshakes.
 */
#include "support/HttpServerFixture.h"

#include "support/CommandOutput.h"
#include "support/LogCapture.h"
#include "support/TestCertificateAuthority.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/HostNameResolution.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/filesystem/operations.hpp>

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/dl_group.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509cert.h>

#include <openssl/ssl.h>

#include <sys/stat.h>

#include <future>

using namespace quarvo::test;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

// What a TLS client saw of one GET request.
struct TlsExchange {
    // Set when the handshake failed; the members below then keep their initial values.
    boost::beast::error_code handshake;
    std::string protocol;
    // The subjects of the certificates the server sent, its own first.
    std::vector<std::string> chain;
    http::response<http::string_body> reply;
};

class HttpsServerTest : public HttpServerTest {
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        // The server is already running after the base set-up, and its connections read these
        // settings under the same lock.
        auto lock = globalConfig.getLock();
        // The key material goes into the parent of the PKI folder, so this value places it in
        // instance/, where material() looks for it.
        globalConfig.instanceSettings.sdk_pki_root_folder = folder.file("instance/PKI");
        globalConfig.instanceSettings.web_protocol = "https";
        writeFile("www/index.html", "<html><head><title>Tallyscope</title></head><body>hello</body></html>");
    }

    std::string material(const std::string& name) const { return folder.file("instance/" + name); }

    // A stored 2048-bit key, made once for all tests that do not test the key's creation.
    static const std::string& storedKey()
    {
        // A local static is initialised on first use and once per process, so the slow RSA key
        // generation is paid for a single time.
        static const std::string pem = [] {
            Botan::AutoSeeded_RNG rng;
            return Botan::PKCS8::PEM_encode(Botan::RSA_PrivateKey(rng, 2048));
        }();
        return pem;
    }

    void storeKey() { writeFile("instance/private.key", storedKey()); }

    // GET over TLS with the protocol versions given, accepting any certificate.
    TlsExchange httpsGet(const std::string& target, int minVersion = TLS1_2_VERSION, int maxVersion = TLS1_3_VERSION)
    {
        TlsExchange exchange;
        boost::asio::io_context client;
        ssl::context context(ssl::context::tls_client);
        // Equal minimum and maximum pin the client to one version, as the tests for TLS 1.0, 1.1
        // and 1.2 do; the defaults leave the choice between 1.2 and 1.3 to the handshake.
        SSL_CTX_set_min_proto_version(context.native_handle(), minVersion);
        SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
        // Lets the client offer the old versions at all.
        SSL_CTX_set_security_level(context.native_handle(), 0);
        context.set_verify_mode(ssl::verify_none);
        boost::beast::ssl_stream<boost::beast::tcp_stream> stream(client, context);
        auto& lowest = boost::beast::get_lowest_layer(stream);
        lowest.expires_after(std::chrono::seconds(20));
        lowest.connect(endpoint());
        // This overload records the error instead of throwing, because a refused handshake is an
        // expected result in many tests. Connecting, writing and reading throw, so a failure there
        // ends the test.
        stream.handshake(ssl::stream_base::client, exchange.handshake);
        if (exchange.handshake) {
            return exchange;
        }
        exchange.protocol = SSL_get_version(stream.native_handle());
        // On the client side this list includes the server's own certificate. The pointer belongs
        // to the TLS session and must not be freed; it is null when no certificates were received.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.native_handle());
        for (int index = 0; chain != nullptr && index < sk_X509_num(chain); ++index) {
            char subject[512] = {};
            // Writes the subject as /CN=name/C=country, the form the chain checks compare with,
            // and cuts it off at the size of the buffer.
            X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, index)), subject, sizeof(subject));
            exchange.chain.emplace_back(subject);
        }
        http::request<http::string_body> message{http::verb::get, target, 11};
        message.set(http::field::host, "localhost");
        http::write(stream, message);
        boost::beast::flat_buffer buffer;
        http::read(stream, buffer, exchange.reply);
        return exchange;
    }

    static std::string openssl(const std::string& arguments) { return commandOutput("openssl " + arguments); }

    static mode_t modeOf(const std::string& path)
    {
        struct stat status {};
        // The mask drops the file type and keeps the permission bits, so a private regular file
        // gives 0600. A file that cannot be examined gives 0, which matches none of the expected
        // modes.
        return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
    }

    std::vector<std::string> materialFiles() const
    {
        std::vector<std::string> names;
        if (boost::filesystem::exists(folder.file("instance"))) {
            for (const auto& entry : boost::filesystem::directory_iterator(folder.file("instance"))) {
                names.push_back(entry.path().filename().string());
            }
        }
        // A directory is listed in no particular order, so the names are sorted to allow
        // comparison with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(HttpsServerTest, FirstConnectionMakesTheKeyMaterialOnceAndServesTls)
{
    LogCapture log;
    // The capture has to start before the connection, because it is the first connection and not
    // the start of the server that makes the files and prints the notices.
    testing::internal::CaptureStdout();
    const auto first = httpsGet("/index.html");
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(first.handshake) << first.handshake.message();
    EXPECT_EQ(first.protocol, "TLSv1.3");
    EXPECT_EQ(first.reply.result(), http::status::ok);
    EXPECT_NE(first.reply.body().find("<title>Tallyscope</title>"), std::string::npos);

    // The comparison covers the whole folder, so an additional file, such as a leftover temporary
    // one, would fail it too. No CA bundle is made.
    EXPECT_EQ(materialFiles(),
              (std::vector<std::string>{"certificate.crt", "certificate.crtcsr.pem", "https-dh.pem", "private.key"}));
    // The notices of the key, the certificate and the parameters, in the order they are made.
    const std::string expected = "Certificate private key file " + material("private.key") +
                                 " does not exist - will create now.\nCertificate file " + material("certificate.crt") +
                                 " does not exist - will create self - signed certificate now.\n"
                                 "Generating DH Parameters (required for https) ... Done generating DH Parameters.";
    EXPECT_EQ(printed, expected);
    const auto critical = log.texts(spdlog::level::critical);
    const std::vector<std::string> created{"Created certificate sign request and saved it at " +
                                               material("certificate.crtcsr.pem"),
                                           "Created HTTPS certificate and saved it at " + material("certificate.crt")};
    // Once on the application log, once on the console.
    EXPECT_EQ(critical, (std::vector<std::string>{created[0], created[0], created[1], created[1]}));

    // The owner alone may read the key, and the folder keeps other users from reaching what lies
    // in it.
    EXPECT_EQ(modeOf(material("private.key")), 0600u);
    EXPECT_EQ(modeOf(folder.file("instance")), 0700u);

    // The text comes from the openssl command, so the certificate is judged by a different library
    // than the Botan parser used further down.
    const std::string certificate = openssl("x509 -noout -text -in " + material("certificate.crt"));
    for (const std::string& part :
         {std::string("Subject: CN = quarvo Tallyscope for OPC Configuration endpoint, C = CA"),
          std::string("Issuer: CN = quarvo Tallyscope for OPC Configuration endpoint, C = CA"),
          "DNS:" + TEV::OpcUa::Utils::getHostName(), std::string("CA:FALSE"),
          std::string("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment\n"),
          std::string("TLS Web Server Authentication\n"), std::string("Signature Algorithm: sha256WithRSAEncryption"),
          std::string("Public-Key: (2048 bit)"), std::string("Exponent: 65537")}) {
        EXPECT_NE(certificate.find(part), std::string::npos) << part << "\n" << certificate;
    }
    EXPECT_EQ(certificate.find("Key Agreement"), std::string::npos);
    const Botan::X509_Certificate parsed(material("certificate.crt"));
    const auto validity = parsed.not_after().time_since_epoch() - parsed.not_before().time_since_epoch();
    // The certificate is valid for 18250 days, which is 50 times 365, plus one hour: 438001 hours
    // or 1576803600 seconds. The extra hour is the one by which the start lies in the past, as the
    // next check shows.
    EXPECT_EQ(validity, (18250 * 24 + 1) * 3600u);
    // A start one hour back lets clients whose clocks run a little slow accept a new certificate.
    // The tolerance of 120 seconds covers the time since the certificate was made, including the
    // generation of the DH parameters.
    EXPECT_NEAR(double(parsed.not_before().time_since_epoch()),
                double(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                           .count()),
                120.0);
    EXPECT_EQ(first.chain, (std::vector<std::string>{"/CN=quarvo Tallyscope for OPC Configuration endpoint/C=CA"}));

    // With -verify openssl checks the signature of the request with the public key inside it,
    // which shows that the request was signed with the matching private key.
    const std::string request = openssl("req -noout -subject -verify -in " + material("certificate.crtcsr.pem"));
    EXPECT_NE(request.find("subject=CN = quarvo Tallyscope for OPC Configuration endpoint, C = CA"), std::string::npos)
        << request;
    EXPECT_NE(request.find("verify OK"), std::string::npos) << request;
    EXPECT_NE(openssl("pkey -noout -text -in " + material("private.key")).find("Private-Key: (2048 bit, 2 primes)"),
              std::string::npos);
    EXPECT_NE(openssl("dhparam -noout -text -in " + material("https-dh.pem")).find("DH Parameters: (2048 bit)"),
              std::string::npos);

    // The second connection makes nothing.
    const auto written = boost::filesystem::last_write_time(material("certificate.crt"));
    testing::internal::CaptureStdout();
    const auto second = httpsGet("/index.html");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(second.reply.result(), http::status::ok);
    EXPECT_EQ(boost::filesystem::last_write_time(material("certificate.crt")), written);
    EXPECT_EQ(log.texts(spdlog::level::critical).size(), 4u);
}

TEST_F(HttpsServerTest, StoredKeyWithoutCertificateGetsACertificateForThatKey)
{
    storeKey();
    testing::internal::CaptureStdout();
    const auto exchange = httpsGet("/index.html");
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(exchange.handshake) << exchange.handshake.message();
    EXPECT_EQ(printed.find("Certificate private key file"), std::string::npos);
    // The return value is compared with the length of the stored PEM text; the content itself goes
    // into a string that is thrown away.
    EXPECT_EQ(TEV::OpcUa::Utils::readFileToString(material("private.key"), *std::make_unique<std::string>(), false),
              int32_t(storedKey().size()));
    Botan::DataSource_Memory source(storedKey());
    const auto key = Botan::PKCS8::load_key(source);
    // Comparing public keys ties the new certificate to the stored key without needing a handshake
    // for it.
    EXPECT_EQ(Botan::X509_Certificate(material("certificate.crt")).subject_public_key_info(),
              key->subject_public_key());
}

TEST_F(HttpsServerTest, Tls13AndForwardSecretAeadSuitesOfTls12Only)
{
    storeKey();
    // The empty standard input makes s_client end after the handshake instead of waiting for
    // something to send.
    const std::string connect = "s_client -connect 127.0.0.1:" + std::to_string(server->port()) + " </dev/null";
    const std::string defaults = openssl(connect);
    EXPECT_NE(defaults.find("New, TLSv1.3, Cipher is TLS_"), std::string::npos) << defaults;
    const std::string tls13 = openssl(connect + " -tls1_3");
    EXPECT_NE(tls13.find("New, TLSv1.3, Cipher is TLS_"), std::string::npos) << tls13;
    // Each suite is offered alone, so a successful handshake proves that the server accepts this
    // very suite and not just one of several.
    for (const char* suite :
         {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"}) {
        const std::string tls12 = openssl(connect + " -tls1_2 -cipher " + suite);
        EXPECT_NE(tls12.find(std::string("New, TLSv1.2, Cipher is ") + suite), std::string::npos) << tls12;
        EXPECT_NE(tls12.find("Server public key is 2048 bit"), std::string::npos) << tls12;
    }

    // Capturing starts after the successful connections, so that the count of failures below
    // covers the refused ones alone.
    LogCapture log;
    // Static RSA key exchange (no forward secrecy) and CBC suites, offered alone by a client that
    // would take them: the server refuses the handshake.
    const std::vector<std::string> refused = {"AES128-SHA",           "AES256-SHA",           "AES128-SHA256",
                                              "AES256-GCM-SHA384",    "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384",
                                              "DHE-RSA-AES128-SHA256"};
    for (const auto& suite : refused) {
        // At its default security level the client might leave out some of these suites itself,
        // and the refusal would then not be the server's. Level 0 makes it offer them.
        const std::string tls12 = openssl(connect + " -tls1_2 -cipher '" + suite + ":@SECLEVEL=0'");
        EXPECT_NE(tls12.find("handshake failure"), std::string::npos) << suite << "\n" << tls12;
        EXPECT_NE(tls12.find("New, (NONE), Cipher is (NONE)"), std::string::npos) << suite << "\n" << tls12;
    }
    // The two old versions are tried with the Boost client, which httpsGet has set to security
    // level 0 for the same reason.
    const auto tls11 = httpsGet("/index.html", TLS1_1_VERSION, TLS1_1_VERSION);
    EXPECT_TRUE(tls11.handshake);
    const auto tls10 = httpsGet("/index.html", TLS1_VERSION, TLS1_VERSION);
    EXPECT_TRUE(tls10.handshake);
    // Plain HTTP to the HTTPS port gets no reply.
    EXPECT_THROW(get("/index.html"), boost::system::system_error);
    ASSERT_TRUE(waitUntil([&log, &refused] {
        size_t failed = 0;
        for (const auto& line : log.texts(spdlog::level::err)) {
            failed += line.rfind("SSL handshake failed with error [", 0) == 0;
        }
        // Seven refused suites plus TLS 1.1, TLS 1.0 and the plain HTTP request make ten failed
        // handshakes. A new suite in the list is counted by itself, but a further failing
        // connection needs a higher constant. The wait is needed because the server logs on its
        // own thread, possibly after the client has seen the failure.
        return failed == refused.size() + 3;
    }));
    // A normal TLS 1.2 client is still served after all the refusals, this time without naming a
    // suite.
    const auto tls12 = httpsGet("/index.html", TLS1_2_VERSION, TLS1_2_VERSION);
    ASSERT_FALSE(tls12.handshake) << tls12.handshake.message();
    EXPECT_EQ(tls12.reply.result(), http::status::ok);
    EXPECT_EQ(httpsGet("/index.html").protocol, "TLSv1.3");
}

TEST_F(HttpsServerTest, ChainHoldsTheCaBundle)
{
    storeKey();
    const auto authority = makeTestCertificateAuthority("intermediate.example");
    // Two certificates in one file, which the server sends after its own in the order of the file.
    // They did not sign the server's certificate; that does not matter here, because the client
    // verifies nothing and the test looks at the list that was sent.
    writeFile("instance/ca_bundle.crt", authority.serverCertificatePem + authority.caCertificatePem);
    const auto withBundle = httpsGet("/index.html");
    ASSERT_FALSE(withBundle.handshake) << withBundle.handshake.message();
    EXPECT_EQ(withBundle.chain, (std::vector<std::string>{"/CN=quarvo Tallyscope for OPC Configuration endpoint/C=CA",
                                                          "/CN=intermediate.example/C=DE/O=quarvo/OU=tests",
                                                          "/CN=quarvo test CA/C=DE/O=quarvo/OU=tests"}));
    writeFile("instance/ca_bundle.crt", "");
    // The server was not restarted, so the shorter chain shows that the bundle is read again for a
    // new connection.
    const auto emptyBundle = httpsGet("/index.html");
    ASSERT_FALSE(emptyBundle.handshake) << emptyBundle.handshake.message();
    EXPECT_EQ(emptyBundle.chain,
              (std::vector<std::string>{"/CN=quarvo Tallyscope for OPC Configuration endpoint/C=CA"}));
}

// Replaced files take effect with the next connection; damaged ones fail the set-up of each
// connection while the server goes on.
TEST_F(HttpsServerTest, DamagedMaterialFailsEachConnectionUntilRemoved)
{
    storeKey();
    ASSERT_EQ(httpsGet("/index.html").reply.result(), http::status::ok);
    LogCapture log;
    struct Case {
        const char* file;
        std::string content;
    };
    // Serves as a well-formed certificate that belongs to another private key, so it is the match
    // with the stored key that fails and not the parsing.
    const auto stranger = makeTestCertificateAuthority();
    for (const Case& damage : {Case{"https-dh.pem", ""}, Case{"certificate.crt", stranger.serverCertificatePem},
                               Case{"ca_bundle.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n"}}) {
        SCOPED_TRACE(damage.file);
        writeFile("instance/" + std::string(damage.file), damage.content);
        const auto refused = httpsGet("/index.html");
        EXPECT_TRUE(refused.handshake);
        // The client can see the refusal before the server's thread has logged it, so the log is
        // polled instead of read at once.
        EXPECT_TRUE(waitUntil([&log] { return !log.texts(spdlog::level::err).empty(); }));
        const auto errors = log.texts(spdlog::level::err);
        // Has to stop the test, since back() on an empty vector is undefined.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().rfind("Failed to set up TLS with the files in " + folder.file("instance"), 0), 0u)
            << errors.back();
        // Nothing is made for a file that exists.
        EXPECT_TRUE(httpsGet("/index.html").handshake);
        // Each round leaves the folder without the damaged file, so the next case starts with its
        // own damage alone. Parameters and certificate can be made anew by the server, while the
        // bundle is optional.
        boost::filesystem::remove(material(damage.file));
        EXPECT_EQ(httpsGet("/index.html").reply.result(), http::status::ok);
    }
}

// A lost key is made anew, but the stored certificate is kept and no longer matches it: every
// connection fails until the certificate is removed, which makes one for the new key.
TEST_F(HttpsServerTest, NewKeyBesideAStoredCertificateNeedsTheCertificateRemoved)
{
    storeKey();
    ASSERT_EQ(httpsGet("/index.html").reply.result(), http::status::ok);
    boost::filesystem::remove(material("private.key"));
    LogCapture log;
    // This connection makes the new key but still fails, because the stored certificate carries
    // the public key of the old one. The second attempt below finds both files present and fails
    // for the same reason.
    EXPECT_TRUE(httpsGet("/index.html").handshake);
    EXPECT_TRUE(boost::filesystem::exists(material("private.key")));
    EXPECT_EQ(modeOf(material("private.key")), 0600u);
    EXPECT_TRUE(httpsGet("/index.html").handshake);
    // One line for each of the two failed connections; the loop then makes sure that no other kind
    // of error was logged.
    EXPECT_TRUE(waitUntil([&log] { return log.texts(spdlog::level::err).size() >= 2; }));
    for (const auto& line : log.texts(spdlog::level::err)) {
        EXPECT_EQ(line.rfind("Failed to set up TLS with the files in ", 0), 0u) << line;
    }
    boost::filesystem::remove(material("certificate.crt"));
    ASSERT_EQ(httpsGet("/index.html").reply.result(), http::status::ok);
    // The key is read back from the disk because the server replaced it; storedKey() would still
    // give the old one.
    std::string key;
    TEV::OpcUa::Utils::readFileToString(material("private.key"), key, false);
    Botan::DataSource_Memory source(key);
    EXPECT_EQ(Botan::X509_Certificate(material("certificate.crt")).subject_public_key_info(),
              Botan::PKCS8::load_key(source)->subject_public_key());
}

TEST_F(HttpsServerTest, WeakDhParametersAreSetAsideAndReplaced)
{
    storeKey();
    // A well-known 1024-bit group, written in the PKCS #3 form in which DH parameter files are
    // commonly stored. It is valid, so its size is the sole reason to replace it.
    const std::string weak = Botan::DL_Group("modp/ietf/1024").PEM_encode(Botan::DL_Group::PKCS_3);
    writeFile("instance/https-dh.pem", weak);
    LogCapture log;
    const auto exchange = httpsGet("/index.html");
    ASSERT_FALSE(exchange.handshake) << exchange.handshake.message();
    EXPECT_NE(openssl("dhparam -noout -text -in " + material("https-dh.pem")).find("DH Parameters: (2048 bit)"),
              std::string::npos);
    std::string aside;
    TEV::OpcUa::Utils::readFileToString(material("https-dh.pem.weak"), aside, false);
    // The old file is kept byte for byte under the added suffix .weak, so an administrator can
    // still get at it.
    EXPECT_EQ(aside, weak);
    // Other warnings may appear in the log, so lines are picked by their beginning. The lambda
    // reads the log anew on each call, which lets it be used again after the second connection.
    const auto dhWarnings = [&log] {
        std::vector<std::string> warnings;
        for (const auto& line : log.texts(spdlog::level::warn)) {
            if (line.rfind("DH parameters", 0) == 0) {
                warnings.push_back(line);
            }
        }
        return warnings;
    };
    const auto warnings = dhWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("DH parameters in " + material("https-dh.pem") + " have only 1024 bits", 0), 0u);
    // The replacement is kept.
    EXPECT_EQ(httpsGet("/index.html").reply.result(), http::status::ok);
    // Still one warning in total, so the 2048-bit replacement was accepted as it stands.
    EXPECT_EQ(dhWarnings().size(), 1u);
}

TEST_F(HttpsServerTest, SilentClientDelaysNoOtherConnection)
{
    storeKey();
    // Makes the certificate and the DH parameters before the clock starts, so their generation
    // does not count towards the limit below.
    ASSERT_EQ(httpsGet("/index.html").reply.result(), http::status::ok);
    boost::asio::io_context client;
    boost::beast::tcp_stream silent(client);
    // Opens the TCP connection but sends no TLS greeting, so the server's handshake with it cannot
    // proceed. The stream lives until the end of the test and stays open during the loop.
    silent.connect(endpoint());
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0; index < 3; ++index) {
        EXPECT_EQ(httpsGet("/index.html").reply.result(), http::status::ok);
    }
    // An idle connection is closed after about 30 seconds. If handshakes ran one after the other,
    // the first request would wait that long, well over the 15 seconds allowed for all three.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(HttpsServerTest, WebProtocolInAnyLetterCase)
{
    storeKey();
    for (const char* protocol : {"HTTPS", "Https", "https"}) {
        SCOPED_TRACE(protocol);
        {
            // The inner block releases the lock before the connection is made. Setting up a
            // connection takes the same lock, so holding it any longer would block the server
            // while the client waits for it.
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.web_protocol = protocol;
        }
        const auto exchange = httpsGet("/index.html");
        ASSERT_FALSE(exchange.handshake) << exchange.handshake.message();
        EXPECT_EQ(exchange.reply.result(), http::status::ok);
    }
    // Clears what the https rounds have made, so that the last check can show that plain HTTP
    // creates no key material.
    boost::filesystem::remove_all(folder.file("instance"));
    // A misspelled protocol such as htps is served as plain HTTP too: the normal request succeeds
    // and the TLS handshake fails.
    for (const char* protocol : {"http", "", "htps"}) {
        SCOPED_TRACE(protocol);
        {
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.web_protocol = protocol;
        }
        EXPECT_EQ(get("/index.html").result(), http::status::ok);
        EXPECT_TRUE(httpsGet("/index.html").handshake);
    }
    EXPECT_FALSE(boost::filesystem::exists(folder.file("instance")));
}

} // namespace

// A list longer than one read of the table goes over TLS in chunks as it is read, and the
// connection serves the next request after it.
TEST_F(HttpsServerTest, LongListIsWrittenOverTlsAsItIsRead)
{
    // The stored key saves generating one; certificate and parameters are still made when the TLS
    // connection is set up.
    storeKey();
    Config config;
    ASSERT_TRUE(manager->AddConfig(config));
    {
        // The list is requested without naming a configuration, so the settings must point to the
        // one just added. Its id is known only after AddConfig has filled it in.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.configId = config.id;
    }
    Server record;
    record.name = "First";
    record.endpointUrl = "opc.tcp://127.0.0.1:1";
    record.json = "{}";
    ASSERT_TRUE(manager->AddServer(record, config.id));
    VariableGroup group;
    group.name = "Line";
    ASSERT_TRUE(manager->AddVariableGroup(group));
    // Large enough to need more than one read of the table; a smaller number could fit into a
    // single read and would no longer test writing in pieces.
    constexpr uint32_t rows = 11000;
    std::vector<LoggingVariable> variables(rows);
    for (uint32_t index = 0; index < rows; ++index) {
        variables[index].serverId = record.id;
        variables[index].groupId = group.id;
        // The names run from V0 to V10999, so the first and the last row of a reply can be
        // recognised by their name.
        variables[index].displayName = "V" + std::to_string(index);
    }
    ASSERT_TRUE(manager->AddLoggingVariables(variables));
    addAccount("reader", "Pw-reader-1234", "readOnly");
    const std::string token = login("reader", "Pw-reader-1234");

    boost::asio::io_context client;
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    // The stream is built here because httpsGet uses a new connection for each request, while this
    // test needs two requests on the same one.
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(client, context);
    boost::beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    boost::beast::get_lowest_layer(stream).connect(endpoint());
    stream.handshake(ssl::stream_base::client);
    // Shared by both exchanges, since bytes read beyond the end of one reply belong to the next.
    boost::beast::flat_buffer buffer;
    const auto exchange = [&](const std::string& target) {
        http::request<http::string_body> message{http::verb::get, target, 11};
        message.set(http::field::host, "localhost");
        message.set(http::field::authorization, "Bearer " + token);
        http::write(stream, message);
        http::response_parser<http::string_body> parser;
        // The parser limits the size of a body by default, and a list of this length may go beyond
        // that. Without the limit the read depends on the number of rows alone.
        parser.body_limit(boost::none);
        http::read(stream, buffer, parser);
        return parser.release();
    };
    const auto whole = exchange("/odata/loggingNodes");
    ASSERT_EQ(whole.result(), http::status::ok);
    // The reply is sent while the table is still being read, so its length is not known when the
    // header goes out, and chunks mark the end instead.
    EXPECT_EQ(whole[http::field::transfer_encoding], "chunked");
    const auto document = nlohmann::json::parse(whole.body());
    EXPECT_EQ(document["d"]["__count"], rows);
    ASSERT_EQ(document["d"]["results"].size(), rows);
    // The last name, V10999, shows that the rows arrive in the order they were added and that the
    // end of the list was not cut off.
    EXPECT_EQ(document["d"]["results"].back()["display_name"], "V" + std::to_string(rows - 1));

    // Works only if the chunked reply was properly ended; anything left over from it would be
    // taken for the start of this reply.
    const auto next = exchange("/odata/loggingNodes?$top=1");
    ASSERT_EQ(next.result(), http::status::ok);
    EXPECT_EQ(nlohmann::json::parse(next.body())["d"]["results"].at(0)["display_name"], "V0");
}
