#include "FileCertificateStoreFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <botan/x509_ca.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

namespace fs = boost::filesystem;
using namespace TEV::OpcUa;
using namespace TEV::OpcUa::Testing;

namespace {

constexpr const char* instanceCertificateFile = "own/certs/public_Basic256Sha256.der";
constexpr const char* instanceKeyFile = "own/private/private_Basic256Sha256.pem";
constexpr const char* caCertificateFile = "own/certs/ca-cert.der";
constexpr const char* caKeyFile = "own/private/ca-key.pem";
constexpr const char* caCrlFile = "own/certs/ca-cert.crl";

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Runs the OpenSSL command-line tool, an implementation independent of ours.
std::pair<int, std::string> runOpenSsl(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    std::string output;
    char buffer[256];
    while (size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, read);
    }
    return {::pclose(pipe), output};
}

class FileCertificateStoreOwnMaterialTest : public FileCertificateStoreTest {
protected:
    bool keyBelongsTo(const PrivateKeyPtr& key, const CertificatePtr& certificate)
    {
        return key && certificate && certificate->subject_public_key_bitstring() == key->public_key_bits();
    }

    // Names of the files a damaged file was moved to, in the folder of `relative`.
    std::vector<std::string> keptAside(const std::string& relative)
    {
        const fs::path file(relative);
        std::vector<std::string> kept;
        for (const std::string& name : entries(file.parent_path().string())) {
            if (name.rfind(file.filename().string() + ".unusable-", 0) == 0) {
                kept.push_back(name);
            }
        }
        return kept;
    }
};

TEST_F(FileCertificateStoreOwnMaterialTest, FirstRequestCreatesCaAndInstanceOnceForConcurrentCallers)
{
    ASSERT_FALSE(fs::exists(root)) << "Init must not create the root";

    testing::internal::CaptureStdout();
    constexpr size_t callers = 3;
    std::vector<CertificatePtr> certificates(callers);
    std::vector<OperationResult> results(callers);
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < callers; ++i) {
            threads.emplace_back(
                [&, i] { results[i] = store.getInstanceCertificate("Basic256Sha256", certificates[i]); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    const std::string output = testing::internal::GetCapturedStdout();

    for (size_t i = 0; i < callers; ++i) {
        ASSERT_TRUE(results[i].isGood()) << results[i].toString();
        EXPECT_EQ(der(*certificates[i]), der(*certificates[0]));
    }
    EXPECT_EQ(occurrences(output, "CA Certificate not found, generating ... CA Certificate generation result = Good\n"),
              1u)
        << output;
    EXPECT_EQ(occurrences(output, "Application instance certificate not found at file " +
                                      path(instanceCertificateFile) + ", generating.\n"),
              1u)
        << output;
    EXPECT_EQ(occurrences(output, "Application instance certificate generation result: Good\n"), 1u) << output;

    EXPECT_EQ(entries("own/certs"),
              (std::vector<std::string>{"ca-cert.crl", "ca-cert.der", "public_Basic256Sha256.der"}));
    EXPECT_EQ(entries("own/private"), (std::vector<std::string>{"ca-key.pem", "private_Basic256Sha256.pem"}));
    EXPECT_EQ(mode(path(instanceKeyFile)), 0600u);
    EXPECT_EQ(mode(path(caKeyFile)), 0600u);
    EXPECT_EQ(mode(path("own/private")), 0700u);
    EXPECT_EQ(read(path(instanceKeyFile)).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    // The instance certificate is issued by the stored CA, its key is the stored
    // key, and the stored CRL is the CA's.
    CertificatePtr ca;
    PrivateKeyPtr instanceKey;
    CrlPtr crl;
    ASSERT_TRUE(store.getCaCertificate(ca).isGood());
    ASSERT_TRUE(store.getInstancePrivateKey("Basic256Sha256", instanceKey).isGood());
    ASSERT_TRUE(store.getCaCrl("Basic256Sha256", crl).isGood());
    EXPECT_TRUE(keyBelongsTo(instanceKey, certificates[0]));
    EXPECT_TRUE(store.isSignedBy(*crl, *ca));
    EXPECT_TRUE(ca->is_CA_cert());

    write(path("ca.pem"), ca->PEM_encode());
    write(path("instance.pem"), certificates[0]->PEM_encode());
    const auto [status, verifyOutput] = runOpenSsl("verify -CAfile " + path("ca.pem") + " " + path("instance.pem"));
    EXPECT_EQ(status, 0) << verifyOutput;
    EXPECT_NE(verifyOutput.find(": OK"), std::string::npos) << verifyOutput;

    // A second request finds everything in place.
    const auto before = snapshot();
    testing::internal::CaptureStdout();
    CertificatePtr again;
    ASSERT_TRUE(store.getInstanceCertificate("Basic128Rsa15", again).isGood());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(der(*again), der(*certificates[0]));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(FileCertificateStoreOwnMaterialTest, OneSetOfFileNamesServesEveryPolicy)
{
    for (const std::string policy : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "", "basic256sha256"}) {
        SCOPED_TRACE(policy);
        EXPECT_EQ(store.getInstanceCertificateFileName(policy), path(instanceCertificateFile));
        EXPECT_EQ(store.getInstancePrivateKeyfileName(policy), path(instanceKeyFile));
        EXPECT_EQ(store.getCaCertificateFileName(policy), path(caCertificateFile));
        EXPECT_EQ(store.getCaPrivateKeyFileName(policy), path(caKeyFile));
        EXPECT_EQ(store.getCaCrlFileName(policy), path(caCrlFile));
    }
    // Before Init the names are relative to the working folder.
    const OpcUaFileCertificateStore fresh;
    EXPECT_EQ(fresh.getCaCrlFileName("Basic256"), caCrlFile);
    EXPECT_EQ(fresh.getTrustedCertificatesFolderName(), "trusted/certs");
}

TEST_F(FileCertificateStoreOwnMaterialTest, CaCrlIsRenewedWhenLessThanSevenDaysRemain)
{
    CertificatePtr ca;
    PrivateKeyPtr caKey;
    ASSERT_TRUE(store.getCaCertificate(ca).isGood());
    ASSERT_TRUE(store.getCaPrivateKey(caKey).isGood());
    CertificateMaker maker;
    const Botan::X509_CA authority(*ca, *caKey, "SHA-256", maker.rng);
    const auto now = std::chrono::system_clock::now();
    using std::chrono::hours;
    using std::chrono::seconds;
    const seconds week(604800);

    struct Case {
        const char* name;
        std::chrono::system_clock::time_point issued;
        seconds validFor;
        bool kept;
    };
    const Case cases[] = {
        {"a minute more than seven days left", now, week + seconds(60), true},
        {"a minute less than seven days left", now, week - seconds(60), false},
        {"expired a day ago", now - hours(24 * 10), seconds(9 * 24 * 3600), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Botan::X509_CRL written = authority.new_crl(maker.rng, c.issued, c.validFor);
        ASSERT_TRUE(store.saveCaCrl("Basic256Sha256", written).isGood());

        CrlPtr crl;
        ASSERT_TRUE(store.getCaCrl("Basic256Sha256", crl).isGood());
        ASSERT_TRUE(crl);
        EXPECT_EQ(crl->BER_encode() == written.BER_encode(), c.kept);
        if (!c.kept) {
            const auto nextUpdate =
                std::chrono::system_clock::time_point(seconds(crl->next_update().time_since_epoch()));
            EXPECT_GT(nextUpdate, now + hours(24 * 364));
            EXPECT_TRUE(store.isSignedBy(*crl, *ca));
        }
        const std::vector<uint8_t> stored = crl->BER_encode();
        EXPECT_EQ(read(path(caCrlFile)), std::string(stored.begin(), stored.end()));
    }
}

TEST_F(FileCertificateStoreOwnMaterialTest, EqualCommonNamesMakeASelfSignedCertificateWithoutCa)
{
    init("", instanceName);
    testing::internal::CaptureStdout();
    CertificatePtr certificate;
    const OperationResult result = store.getInstanceCertificate("Basic256Sha256", certificate);
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(result.isGood()) << result.toString();
    EXPECT_TRUE(certificate->is_self_signed());
    EXPECT_EQ(occurrences(output, "CA Certificate"), 0u) << output;
    EXPECT_EQ(entries("own/certs"), std::vector<std::string>{"public_Basic256Sha256.der"});
    EXPECT_EQ(entries("own/private"), std::vector<std::string>{"private_Basic256Sha256.pem"});
}

// A certificate whose key is gone or unusable cannot be used by anyone, and a
// key without its certificate is no better: both are replaced together, and the
// damaged file is kept beside under another name.
TEST_F(FileCertificateStoreOwnMaterialTest, DamagedKeyOrCertificateIsReplacedWithItsPair)
{
    CertificatePtr instance;
    ASSERT_TRUE(store.getInstanceCertificate("Basic256Sha256", instance).isGood());

    struct Case {
        const char* name;
        const char* damagedFile;
        std::function<void()> damage;
        bool damagesCa;
    };
    const Case cases[] = {
        {"instance key deleted", instanceKeyFile, [&] { fs::remove(path(instanceKeyFile)); }, false},
        {"instance key unreadable", instanceKeyFile, [&] { write(path(instanceKeyFile), "not a key"); }, false},
        {"instance key of another certificate", instanceKeyFile,
         [&] { fs::copy_file(path(caKeyFile), path(instanceKeyFile), fs::copy_options::overwrite_existing); }, false},
        {"instance certificate unreadable", instanceCertificateFile,
         [&] { write(path(instanceCertificateFile), "not a certificate"); }, false},
        {"CA key deleted", caKeyFile, [&] { fs::remove(path(caKeyFile)); }, true},
        {"CA certificate unreadable", caCertificateFile, [&] { write(path(caCertificateFile), "garbage"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertificatePtr oldCa;
        ASSERT_TRUE(store.getCaCertificate(oldCa).isGood());
        CertificatePtr oldInstance;
        ASSERT_TRUE(store.getInstanceCertificate("Basic256Sha256", oldInstance).isGood());
        c.damage();
        const bool existsAfterDamage = fs::exists(path(c.damagedFile));
        const std::string damagedContent = existsAfterDamage ? read(path(c.damagedFile)) : "";

        if (c.damagesCa) {
            PrivateKeyPtr caKey;
            CertificatePtr ca;
            ASSERT_TRUE(store.getCaPrivateKey(caKey).isGood());
            ASSERT_TRUE(store.getCaCertificate(ca).isGood());
            EXPECT_TRUE(keyBelongsTo(caKey, ca));
            EXPECT_NE(der(*ca), der(*oldCa));
            // The old CA's CRL is not kept for the new CA.
            CrlPtr crl;
            ASSERT_TRUE(store.getCaCrl("Basic256Sha256", crl).isGood());
            EXPECT_TRUE(store.isSignedBy(*crl, *ca));
        } else {
            CertificatePtr certificate;
            PrivateKeyPtr key;
            ASSERT_TRUE(store.getInstanceCertificate("Basic256Sha256", certificate).isGood());
            ASSERT_TRUE(store.getInstancePrivateKey("Basic256Sha256", key).isGood());
            EXPECT_TRUE(keyBelongsTo(key, certificate));
            EXPECT_NE(der(*certificate), der(*oldInstance));
            EXPECT_TRUE(store.isParent(*certificate, *oldCa));
        }
        if (existsAfterDamage) {
            const std::vector<std::string> kept = keptAside(c.damagedFile);
            ASSERT_FALSE(kept.empty());
            const std::string folder = fs::path(c.damagedFile).parent_path().string();
            EXPECT_EQ(read(path(folder + "/" + kept.back())), damagedContent);
            for (const std::string& name : kept) {
                fs::remove(path(folder + "/" + name));
            }
        }
        EXPECT_EQ(mode(path(instanceKeyFile)), 0600u);
        EXPECT_EQ(mode(path(caKeyFile)), 0600u);
    }
}

TEST_F(FileCertificateStoreOwnMaterialTest, CertificateWhoseKeyCannotBeSavedIsNotLeftBehind)
{
    init("", instanceName);
    // A file where the key folder should be makes every key write fail.
    write(path("own/private"), "in the way");
    testing::internal::CaptureStdout();
    CertificatePtr certificate;
    const OperationResult result = store.getInstanceCertificate("Basic256Sha256", certificate);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.code, StatusCode::BadInternalError);
    EXPECT_EQ(result.text.text,
              "Failed to read instance certificate, error: [File " + path(instanceCertificateFile) + " not found].");
    EXPECT_NE(output.find("Application instance certificate generation result: " +
                          OperationResult(StatusCode::BadInternalError).toString().substr(0, 20)),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Failed to save newly generated instance certificate private key to file, error: [Failed "
                          "to save instance certificate private key to file [" +
                          path(instanceKeyFile) + "], error: ["),
              std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(path(instanceCertificateFile)));
}

TEST_F(FileCertificateStoreOwnMaterialTest, KeysAreEncryptedUnderTheProvidersPassword)
{
    init("correct horse");
    CertificatePtr certificate;
    ASSERT_TRUE(store.getInstanceCertificate("Basic256Sha256", certificate).isGood());
    EXPECT_EQ(read(path(instanceKeyFile)).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(read(path(caKeyFile)).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    PrivateKeyPtr key;
    ASSERT_TRUE(store.getInstancePrivateKey("Basic256Sha256", key).isGood());

    init("wrong");
    const OperationResult result = store.getInstancePrivateKey("Basic256Sha256", key);
    EXPECT_EQ(result.code, StatusCode::BadInternalError);
    const std::string expectedStart =
        "Failed to read instance certificate private key from file [" + path(instanceKeyFile) + "], error: [";
    EXPECT_EQ(result.text.text.rfind(expectedStart, 0), 0u) << result.text.text;
    EXPECT_GT(result.text.text.size(), expectedStart.size() + 1) << "the key library's reason is missing";
}

TEST_F(FileCertificateStoreOwnMaterialTest, MissingCallbacksRaiseAndReleaseTheStore)
{
    OpcUaFileCertificateStore uninitialised;
    CertificatePtr certificate;
    EXPECT_THROW(uninitialised.getInstanceCertificate("Basic256Sha256", certificate), std::bad_function_call);

    // Another thread can still take the store.
    auto other = std::async(std::launch::async, [&] {
        PrivateKeyPtr key;
        return uninitialised.getInstancePrivateKey("Basic256Sha256", key);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get().code, StatusCode::BadInternalError);
}

} // namespace
