#include "MemoryCertificateStore.h"

#include <support/CommandOutput.h>

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <botan/data_src.h>
#include <botan/pkcs8.h>

#include <array>
#include <cstdio>
#include <functional>
#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace TEV::OpcUa;
using namespace TEV::OpcUa::Testing;
using quarvo::test::commandOutput;

namespace {

const std::string caCommonName = "Tevrane OPC UA Certificate Authority";

void fillCaOptions(Botan::X509_Cert_Options& options)
{
    options.common_name = caCommonName;
    options.organization = "Tevrane";
    options.country = "CA";
    options.CA_key(3);
}

void fillInstanceOptions(Botan::X509_Cert_Options& options)
{
    options.common_name = "Tevrane OPC UA Test Client";
    options.organization = "Tevrane";
    options.org_unit = "OPC UA";
    options.locality = "Brindlemoor";
    options.state = "AB";
    options.country = "CA";
    options.uri = "urn:testhost:Tevrane:TestClient";
    options.dns = "testhost";
}

size_t keyBits(const Botan::X509_Certificate& certificate)
{
    return std::unique_ptr<Botan::Public_Key>(certificate.subject_public_key())->key_length();
}

class CertificateGenerationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / fs::unique_path("cert-generation-%%%%-%%%%-%%%%");
        fs::create_directories(folder);
        store.Init([] { return std::string(); }, fillCaOptions, fillInstanceOptions);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string writeDer(const Botan::X509_Certificate& certificate, const std::string& name)
    {
        const std::vector<uint8_t> der = certificate.BER_encode();
        const std::string file = (folder / name).string();
        EXPECT_EQ(Utils::saveBytesToFile(der, file), "");
        return file;
    }

    void makeCa() { ASSERT_TRUE(store.generateCaCertificate(caCertificate, caKey).isGood()); }

    fs::path folder;
    MemoryCertificateStore store;
    CertificatePtr caCertificate;
    PrivateKeyPtr caKey;
};

TEST_F(CertificateGenerationTest, InitMakesAGeneratorAndNoCertificate)
{
    MemoryCertificateStore fresh;
    EXPECT_EQ(fresh.getRandomNumberGenerator(), nullptr);
    EXPECT_TRUE(fresh.Init({}, {}, {}).isGood());
    const auto first = fresh.getRandomNumberGenerator();
    ASSERT_NE(first, nullptr);
    fresh.Init({}, {}, {});
    EXPECT_NE(fresh.getRandomNumberGenerator(), first);
    EXPECT_EQ(fresh.caCertificate, nullptr);
}

TEST_F(CertificateGenerationTest, CaCertificateIsASelfSignedSha256CaWithThePathLimitOfTheCallback)
{
    makeCa();
    EXPECT_TRUE(caCertificate->is_self_signed());
    EXPECT_TRUE(caCertificate->is_CA_cert());
    EXPECT_EQ(caCertificate->path_limit(), 3u);
    EXPECT_EQ(OpcUaCertificateStore::getCommonName(*caCertificate), caCommonName);
    EXPECT_EQ(caCertificate->hash_used_for_signature(), "SHA-256");
    EXPECT_EQ(keyBits(*caCertificate), 2048u);
    EXPECT_EQ(caKey->key_length(), 2048u);
    // A callback that sets no validity leaves the options' own 365 days.
    const uint64_t validity =
        caCertificate->not_after().time_since_epoch() - caCertificate->not_before().time_since_epoch();
    EXPECT_NEAR(static_cast<double>(validity), 31536000.0, 5.0);
}

TEST_F(CertificateGenerationTest, CrlIsEmptySignedByTheCaAndValidForAYear)
{
    makeCa();
    CrlPtr crl;
    ASSERT_TRUE(store.generateCrl(*caCertificate, *caKey, crl).isGood());
    ASSERT_NE(crl, nullptr);
    EXPECT_TRUE(crl->get_revoked().empty());
    EXPECT_TRUE(store.isSignedBy(*crl, *caCertificate));
    EXPECT_EQ(crl->next_update().time_since_epoch() - crl->this_update().time_since_epoch(), 31536000u);
    EXPECT_EQ(crl->issuer_dn(), caCertificate->subject_dn());
}

TEST_F(CertificateGenerationTest, IssuedInstanceCertificateIsReadAndVerifiedByOpenSsl)
{
    // The instance options come from the client's certificate settings, as the
    // connection's callback hands them over.
    const CertificateSettings settings;
    store.Init([] { return std::string(); }, fillCaOptions,
               [&](Botan::X509_Cert_Options& options) { options = *settings.options; });
    makeCa();
    CertificatePtr certificate;
    PrivateKeyPtr key;
    ASSERT_TRUE(store
                    .generateInstanceCertificate("Basic256Sha256", ApplicationType::CLIENTANDSERVER_2, caCertificate,
                                                 caKey, certificate, key)
                    .isGood());
    EXPECT_EQ(certificate->not_before().time_since_epoch(), settings.options->start.time_since_epoch());
    EXPECT_EQ(certificate->not_after().time_since_epoch() - certificate->not_before().time_since_epoch(),
              1826u * 24 * 3600);
    const std::string caFile = writeDer(*caCertificate, "ca-cert.der");
    const std::string certificateFile = writeDer(*certificate, "public_Basic256Sha256.der");

    const std::string text = commandOutput("openssl x509 -inform der -noout -text -in " + certificateFile);
    for (const char* expected : {
             "Subject: CN = Tevrane OPC UA Test Client, C = CA, ST = AB, L = Brindlemoor, O = Tevrane, OU = OPC UA",
             "Issuer: CN = Tevrane OPC UA Certificate Authority, C = CA, O = Tevrane",
             "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment",
             "TLS Web Server Authentication, TLS Web Client Authentication",
             "Public-Key: (2048 bit)",
             "Signature Algorithm: sha256WithRSAEncryption",
             "CA:FALSE",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
    }
    const std::string alternativeName = "DNS:" + settings.options->dns + ", URI:" + settings.options->uri;
    EXPECT_NE(text.find(alternativeName), std::string::npos) << alternativeName << "\n" << text;

    const std::string pemCa = (folder / "ca.pem").string();
    const std::string pemCertificate = (folder / "instance.pem").string();
    commandOutput("openssl x509 -inform der -in " + caFile + " -out " + pemCa);
    commandOutput("openssl x509 -inform der -in " + certificateFile + " -out " + pemCertificate);
    EXPECT_EQ(commandOutput("openssl verify -CAfile " + pemCa + " " + pemCertificate), pemCertificate + ": OK\n");
    EXPECT_TRUE(store.isParent(*certificate, *caCertificate));
}

TEST_F(CertificateGenerationTest, EveryPolicyGetsA2048BitSha256Certificate)
{
    // All policies share one certificate file; whichever policy asks first must
    // not leave Basic256Sha256 with a 1024-bit SHA-1 certificate.
    makeCa();
    for (const std::string policy : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "basic128rsa15"}) {
        CertificatePtr certificate;
        PrivateKeyPtr key;
        ASSERT_TRUE(
            store.generateInstanceCertificate(policy, ApplicationType::CLIENT_1, caCertificate, caKey, certificate, key)
                .isGood())
            << policy;
        EXPECT_EQ(keyBits(*certificate), 2048u) << policy;
        EXPECT_EQ(key->key_length(), 2048u) << policy;
        EXPECT_EQ(certificate->hash_used_for_signature(), "SHA-256") << policy;
    }

    MemoryCertificateStore selfSignedStore;
    selfSignedStore.Init([] { return std::string(); }, fillInstanceOptions, fillInstanceOptions);
    CertificatePtr certificate;
    PrivateKeyPtr key;
    ASSERT_TRUE(
        selfSignedStore
            .generateInstanceCertificate("Basic128Rsa15", ApplicationType::CLIENT_1, nullptr, nullptr, certificate, key)
            .isGood());
    EXPECT_TRUE(certificate->is_self_signed());
    EXPECT_EQ(keyBits(*certificate), 2048u);
    EXPECT_EQ(certificate->hash_used_for_signature(), "SHA-256");
}

TEST_F(CertificateGenerationTest, ExtendedKeyUsagesFollowTheApplicationType)
{
    makeCa();
    struct Case {
        uint32_t type;
        bool server, client;
    };
    const std::vector<Case> cases = {
        {0, true, false}, {1, false, true}, {2, true, true}, {3, true, false}, {7, false, false}};
    for (const auto& c : cases) {
        CertificatePtr certificate;
        PrivateKeyPtr key;
        ASSERT_TRUE(store
                        .generateInstanceCertificate("Basic256Sha256", static_cast<ApplicationType>(c.type),
                                                     caCertificate, caKey, certificate, key)
                        .isGood());
        const std::vector<Botan::OID> usages = certificate->extended_key_usage();
        const bool server = std::count(usages.begin(), usages.end(), Botan::OID::from_string("PKIX.ServerAuth")) == 1;
        const bool client = std::count(usages.begin(), usages.end(), Botan::OID::from_string("PKIX.ClientAuth")) == 1;
        EXPECT_EQ(server, c.server) << c.type;
        EXPECT_EQ(client, c.client) << c.type;
        EXPECT_EQ(usages.size(), static_cast<size_t>(c.server) + static_cast<size_t>(c.client)) << c.type;
    }
}

TEST_F(CertificateGenerationTest, EqualCommonNamesMakeASelfSignedCertificateWithoutTheCa)
{
    MemoryCertificateStore selfSignedStore;
    int caCallbacks = 0;
    selfSignedStore.Init([] { return std::string(); },
                         [&](Botan::X509_Cert_Options& options) {
                             ++caCallbacks;
                             fillInstanceOptions(options);
                         },
                         fillInstanceOptions);
    CertificatePtr certificate;
    PrivateKeyPtr key;
    ASSERT_TRUE(selfSignedStore
                    .generateInstanceCertificate("Basic256Sha256", ApplicationType::SERVER_0, nullptr, nullptr,
                                                 certificate, key)
                    .isGood());
    EXPECT_EQ(caCallbacks, 1);
    EXPECT_TRUE(certificate->is_self_signed());
    EXPECT_FALSE(certificate->is_CA_cert());
    EXPECT_EQ(certificate->subject_alt_name().get_first_attribute("URI"), "urn:testhost:Tevrane:TestClient");

    // Issued by the CA but no CA given: an error, never a crash.
    CertificatePtr issued;
    const OperationResult missingCa =
        store.generateInstanceCertificate("Basic256Sha256", ApplicationType::SERVER_0, nullptr, nullptr, issued, key);
    EXPECT_EQ(missingCa.code, StatusCode::BadInternalError);
    EXPECT_EQ(missingCa.text.text.rfind("Failed to initialize CA certificate, error: [", 0), 0u);
    EXPECT_EQ(issued, nullptr);
}

TEST_F(CertificateGenerationTest, CallbacksThatWereNeverSetRaise)
{
    MemoryCertificateStore uninitialised;
    CertificatePtr certificate;
    PrivateKeyPtr key;
    EXPECT_THROW(uninitialised.generateCaCertificate(certificate, key), std::bad_function_call);

    MemoryCertificateStore noInstanceCallback;
    noInstanceCallback.Init([] { return std::string(); }, fillCaOptions, {});
    EXPECT_THROW(noInstanceCallback.generateInstanceCertificate("Basic256Sha256", ApplicationType::CLIENT_1, nullptr,
                                                                nullptr, certificate, key),
                 std::bad_function_call);
}

TEST_F(CertificateGenerationTest, SigningWithACertificateThatIsNotACaFails)
{
    makeCa();
    CertificatePtr instance;
    PrivateKeyPtr instanceKey;
    ASSERT_TRUE(store
                    .generateInstanceCertificate("Basic256Sha256", ApplicationType::CLIENT_1, caCertificate, caKey,
                                                 instance, instanceKey)
                    .isGood());
    CertificatePtr certificate;
    PrivateKeyPtr key;
    const OperationResult result = store.generateInstanceCertificate("Basic256Sha256", ApplicationType::CLIENT_1,
                                                                     instance, instanceKey, certificate, key);
    EXPECT_EQ(result.code, StatusCode::BadInternalError);
    EXPECT_EQ(result.text.text.rfind("Failed to initialize CA certificate, error: [", 0), 0u) << result.text.text;
    EXPECT_EQ(certificate, nullptr);
    EXPECT_NE(key, nullptr); // the key is handed back even though signing failed
}

TEST_F(CertificateGenerationTest, PrivateKeysAreWrittenOwnerOnly)
{
    makeCa();
    const std::string keyFile = (folder / "pki/own/private/ca-key.pem").string();
    ASSERT_EQ(store.savePrivateKeyToFile(*caKey, keyFile), "");

    struct stat status {};
    ASSERT_EQ(::stat(keyFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "pki/own/private").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    std::string pem;
    ASSERT_GT(Utils::readFileToString(keyFile, pem, false), 0);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    Botan::DataSource_Memory source(pem);
    const std::unique_ptr<Botan::Private_Key> loaded(Botan::PKCS8::load_key(source));
    EXPECT_EQ(loaded->private_key_bits(), caKey->private_key_bits());

    MemoryCertificateStore protectedStore;
    protectedStore.Init([] { return std::string("line 4 secret"); }, fillCaOptions, fillInstanceOptions);
    const std::string encryptedFile = (folder / "pki/own/private/encrypted.pem").string();
    ASSERT_EQ(protectedStore.savePrivateKeyToFile(*caKey, encryptedFile), "");
    ASSERT_GT(Utils::readFileToString(encryptedFile, pem, false), 0);
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    Botan::DataSource_Memory encrypted(pem);
    const std::unique_ptr<Botan::Private_Key> decrypted(
        Botan::PKCS8::load_key(encrypted, std::string("line 4 secret")));
    EXPECT_EQ(decrypted->private_key_bits(), caKey->private_key_bits());
}

} // namespace
