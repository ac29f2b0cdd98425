/*
 * Downloads the application certificate, the CA certificate and the revocation list, and checks
 * their MIME types and that openssl can read them as DER. The CA certificate is then put into the
 * trusted list directly and fetched again by its thumbprint. Finally, identifiers that are no
 * thumbprints must be refused without changing the set of files in the PKI folder.
 */
#include "support/HttpServerFixture.h"

#include "support/CommandOutput.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <botan/x509cert.h>

#include <set>

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

class HttpServerDownloadTest : public HttpServerTest {
protected:
    // Every path below the PKI folder.
    std::set<std::string> pkiFiles()
    {
        std::set<std::string> files;
        // The directory iterator throws on a missing folder, so a missing folder gives an empty
        // set instead.
        if (boost::filesystem::exists(folder.file("PKI"))) {
            for (const auto& entry : boost::filesystem::recursive_directory_iterator(folder.file("PKI"))) {
                files.insert(entry.path().string());
            }
        }
        return files;
    }

    // Saves the reply body and runs openssl on it; its output.
    std::string openssl(const std::string& command, const std::string& body)
    {
        // Each call overwrites the same file, so the output belongs to the latest body only.
        const std::string file = folder.file("download.der");
        TEV::OpcUa::Utils::saveStringToFile(body, file);
        // With DER given as the input form, a PEM body would fail, and -noout limits the output to
        // the requested field.
        return commandOutput("openssl " + command + " -inform DER -in '" + file + "' -noout");
    }
};

TEST_F(HttpServerDownloadTest, CertificatesAndRevocationListAsDerWithTheirMimeTypes)
{
    addAccount("boss", "Boss-Pw-1234", "admin");
    const Fields admin = bearer(login("boss", "Boss-Pw-1234"));

    const auto instance = get("/cert/app-cert.der", admin);
    ASSERT_EQ(instance.result_int(), 200u) << instance.body();
    EXPECT_EQ(instance[http::field::content_type], "application/x-x509-user-cert");
    EXPECT_NE(openssl("x509 -subject", instance.body()).find("subject="), std::string::npos);

    const auto ca = get("/cert/ca-cert.der", admin);
    ASSERT_EQ(ca.result_int(), 200u);
    EXPECT_EQ(ca[http::field::content_type], "application/x-x509-ca-cert");
    EXPECT_NE(openssl("x509 -subject", ca.body()).find("subject="), std::string::npos);

    const auto crl = get("/cert/ca-crl.crl", admin);
    ASSERT_EQ(crl.result_int(), 200u);
    EXPECT_EQ(crl[http::field::content_type], "application/pkix-crl");
    EXPECT_NE(openssl("crl -issuer", crl.body()).find("issuer="), std::string::npos);

    // The CA certificate in the trusted list, fetched by its thumbprint.
    const std::vector<uint8_t> der(ca.body().begin(), ca.body().end());
    // Botan decodes the downloaded bytes, so the thumbprint below is that of the certificate the
    // server really sent.
    const Botan::X509_Certificate caCertificate(der);
    auto store = globalConfig.getCertificateStore();
    ASSERT_TRUE(store->addTrustedCertificate(caCertificate).isGood());
    const std::string thumbprint = TEV::OpcUa::OpcUaFileCertificateStore::getThumbprint(caCertificate);
    const auto trusted = get("/download/certificate/trusted/" + thumbprint, admin);
    ASSERT_EQ(trusted.result_int(), 200u);
    EXPECT_EQ(trusted[http::field::content_type], "application/x-x509-ca-cert");
    // Both routes must give the same bytes for the same certificate.
    EXPECT_EQ(trusted.body(), ca.body());

    // Identifiers that are not thumbprints: 404, and no file is touched.
    const auto before = pkiFiles();
    // With %2f decoded, the first identifier reads ../../own and would lead out of the trusted
    // folder. The last target has no identifier at all.
    for (const std::string& target :
         std::vector<std::string>{"/download/certificate/trusted/..%2f..%2fown", "/download/certificate/trusted/abc",
                                  "/download/certificate/trusted/" + thumbprint + "00",
                                  "/download/crl/not-a-thumbprint", "/download/certificate/trusted"}) {
        SCOPED_TRACE(target);
        const auto reply = get(target, admin);
        EXPECT_TRUE(reply.result_int() == 404u || reply.result_int() == 400u) << reply.result_int();
    }
    // Compares paths, so it notices files that were added or removed.
    EXPECT_EQ(pkiFiles(), before);
}

} // namespace
