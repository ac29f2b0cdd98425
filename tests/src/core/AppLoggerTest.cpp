/*
 * Exercises initAppLogger() and createPemFormatCertificates() on real files. Both take their input
 * from globalConfig, so a test fills in the instance settings first and calls the function
 * afterwards. The outcome is then judged by the return value, the files on disk, and the logger or
 * captured log lines.
 */
#include "app/AppLogger.h"
#include "app/PemCertificates.h"

#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <spdlog/spdlog.h>

#include <opcua/security/OpcUaFileCertificateStore.h>

using quarvo::test::TempFolder;
using TEV::kzl::Helper;

namespace {

// Points `globalConfig` at a temporary folder and puts its settings back afterwards; the logger
// "app" is dropped again so later tests log through the default logger.
class ProcessShellTest : public ::testing::Test {
protected:
    ProcessShellTest() : saved(globalConfig.instanceSettings) {}
    ~ProcessShellTest() override
    {
        // Dropping a name that is not registered does nothing, so tests that never create the
        // logger can share this destructor. The body runs before the members are destroyed, so the
        // settings are back in place while the folder still exists.
        spdlog::drop("app");
        globalConfig.instanceSettings = saved;
    }

    TempFolder folder;
    Instance saved;
};

TEST_F(ProcessShellTest, AppLogRotatesWithThePatternOfTheProcess)
{
    globalConfig.instanceSettings.id = "ID1";
    // The placeholder is replaced by the id, so the file is expected at "ID1/logs/app-log.txt".
    // Nothing in the test creates those folders; initAppLogger() has to.
    globalConfig.instanceSettings.app_log_file_name = folder.file("[InstanceId]/logs/app-log.txt");
    globalConfig.instanceSettings.app_log_file_max_size = 1;
    globalConfig.instanceSettings.app_log_file_max_number = 2;
    // Level 2 must come out as info, which is why the debug line below has to be missing from the
    // file.
    globalConfig.instanceSettings.app_log_level = 2;
    ASSERT_TRUE(initAppLogger());
    auto app = spdlog::get("app");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->level(), spdlog::level::info);
    app->debug("not written");
    app->critical("first line");

    const std::string current = folder.file("ID1/logs/app-log.txt");
    std::string content;
    // No flush comes before this read, so the critical line must reach the file by itself.
    Helper::readFileToString(current, content);
    EXPECT_TRUE(std::regex_search(
        content, std::regex(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] \[critical\] first line\n)")))
        << content;
    EXPECT_EQ(content.find("not written"), std::string::npos);

    // Four megabytes through a 1 MiB limit: the current file and exactly two numbered ones.
    const std::string filler(1000, 'x');
    // 4200 lines of 1000 characters plus their prefix exceed 4,200,000 bytes, more than the 4 x
    // 1,048,576 = 4,194,304 that four full files hold. That forces at least four rotations, so a
    // third numbered file would appear if the limit of 2 were ignored.
    for (int line = 0; line < 4200; ++line) {
        app->info(filler);
    }
    // Info lines may still sit in a buffer; flushing first makes the sizes below the real ones.
    app->flush();
    EXPECT_TRUE(Helper::fileExists(folder.file("ID1/logs/app-log.1.txt")));
    EXPECT_TRUE(Helper::fileExists(folder.file("ID1/logs/app-log.2.txt")));
    EXPECT_FALSE(Helper::fileExists(folder.file("ID1/logs/app-log.3.txt")));
    for (const char* name : {"ID1/logs/app-log.txt", "ID1/logs/app-log.1.txt", "ID1/logs/app-log.2.txt"}) {
        EXPECT_LE(boost::filesystem::file_size(folder.file(name)), 1048576u) << name;
    }
}

TEST_F(ProcessShellTest, AppLogFolderThatCannotBeMadeFails)
{
    const std::string blocker = folder.file("file");
    // The temporary stream closes at the end of the statement, leaving a regular file on disk. No
    // folder can be made beneath a regular file, so creating "logs" fails whatever rights the user
    // has.
    std::ofstream(blocker) << "not a folder";
    globalConfig.instanceSettings.app_log_file_name = blocker + "/logs/app-log.txt";
    EXPECT_FALSE(initAppLogger());
}

TEST_F(ProcessShellTest, PemCopiesAppearBesideTheStoresCertificates)
{
    globalConfig.instanceSettings.sdk_pki_root_folder = folder.file("pki");
    quarvo::test::LogCapture log;
    // With no certificates present the function returns false but logs nothing; a certificate that
    // is there and cannot be read is logged as an error, as the last test shows.
    EXPECT_FALSE(createPemFormatCertificates());
    EXPECT_TRUE(log.lines().empty());

    auto store = globalConfig.getCertificateStore();
    TEV::OpcUa::CertificatePtr certificate;
    // Asking the store for the certificate is what puts the CA and instance files in place, as the
    // next two checks confirm.
    ASSERT_TRUE(store->getInstanceCertificate("Basic256Sha256", certificate).isGood());
    ASSERT_TRUE(Helper::fileExists(globalConfig.getCaFileName()));
    ASSERT_TRUE(Helper::fileExists(globalConfig.getAppInstanceCertFileName()));

    EXPECT_TRUE(createPemFormatCertificates());
    for (const std::string& der : {globalConfig.getCaFileName(), globalConfig.getAppInstanceCertFileName()}) {
        std::string pem;
        Helper::readFileToString(Helper::changeFileExtension(der, ".pem"), pem);
        // rfind with position 0 can only match at the start, so this is a "starts with" test.
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << der;
        // Botan reads both PEM and DER, so the copy and its source can be compared as certificates
        // although their bytes differ.
        EXPECT_EQ(Botan::X509_Certificate(Helper::changeFileExtension(der, ".pem")), Botan::X509_Certificate(der));
    }
    EXPECT_EQ(log.count("Created copy of the CA Certificate in PEM format at " +
                        Helper::changeFileExtension(globalConfig.getCaFileName(), ".pem")),
              1u);
    EXPECT_EQ(log.count("Created copy of the OPC UA Application Instance Certificate in PEM format at " +
                        Helper::changeFileExtension(globalConfig.getAppInstanceCertFileName(), ".pem")),
              1u);
}

TEST_F(ProcessShellTest, UnreadableCaCertificateGivesNoCopy)
{
    globalConfig.instanceSettings.sdk_pki_root_folder = folder.file("pki");
    const std::string der = globalConfig.getCaFileName();
    // getCaFileName() is used for the path only; the stream below would not create the missing
    // parent folders.
    boost::filesystem::create_directories(boost::filesystem::path(der).parent_path());
    std::ofstream(der) << "not a certificate";
    quarvo::test::LogCapture log;
    EXPECT_FALSE(createPemFormatCertificates());
    EXPECT_FALSE(Helper::fileExists(Helper::changeFileExtension(der, ".pem")));
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // Only the start of the message is compared, because the reason after "error: " comes from the
    // failed read.
    EXPECT_EQ(errors[0].rfind("Failed to read the CA Certificate at " + der + ", error: ", 0), 0u) << errors[0];
}

} // namespace
