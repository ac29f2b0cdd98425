/*
 * Gives a test a certificate store on its own random folder and the helpers to look at that folder
 * from outside the store. SetUp picks the root and hands it to the store through init; nothing is
 * on disk until the store or a test writes there, and TearDown removes the whole tree. The helpers
 * go straight to the file system, so a test can compare what the store reports with what really
 * lies below the root.
 */
#pragma once

#include <opcua/security/OpcUaFileCertificateStore.h>

#include "support/CertificateMaker.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <botan/auto_rng.h>
#include <botan/pkcs10.h>
#include <botan/rsa.h>
#include <botan/x509_ca.h>
#include <botan/x509self.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace TEV::OpcUa::Testing {

// A file certificate store on a fresh PKI root in the temporary folder, set up
// the way the application does it: a CA named apart from the instance, so the
// instance certificate is issued by the CA.
class FileCertificateStoreTest : public ::testing::Test {
protected:
    static constexpr const char* caName = "Tevrane OPC UA Certificate Authority";
    static constexpr const char* instanceName = "quarvo-logger";

    void SetUp() override
    {
        root = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("pki-%%%%-%%%%-%%%%");
        init();
    }
    void TearDown() override { boost::filesystem::remove_all(root); }

    // The lambdas hold copies of the password and the CA name, so the store can still call them
    // after init has returned.
    void init(const std::string& password = "", const std::string& caCommonName = caName)
    {
        store.Init(
            root.string(), [password] { return password; },
            [caCommonName](Botan::X509_Cert_Options& options) {
                options.common_name = caCommonName;
                options.organization = "Tevrane";
                // The argument is the path limit: at most three intermediate CAs may stand below
                // this one.
                options.CA_key(3);
            },
            [](Botan::X509_Cert_Options& options) {
                options.common_name = instanceName;
                options.organization = "Tevrane";
                options.uri = "urn:localhost:quarvo-logger";
                options.dns = "localhost";
            });
    }

    std::string path(const std::string& relative) const { return (root / relative).string(); }

    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::string& file, const std::string& content)
    {
        // The store may not have created the folder yet, and opening the stream would then fail
        // without a message.
        boost::filesystem::create_directories(boost::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    static unsigned mode(const std::string& file)
    {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
        // Drops the file type bits, so 0100600 becomes 0600. After a failed stat the zeroed struct
        // gives 0.
        return status.st_mode & 0777;
    }
    static std::string der(const Botan::X509_Certificate& certificate)
    {
        const std::vector<uint8_t> bytes = certificate.BER_encode();
        return {bytes.begin(), bytes.end()};
    }

    // Every file below the root with its content, to show that nothing changed.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : boost::filesystem::recursive_directory_iterator(root)) {
            const std::string relative = entry.path().lexically_relative(root).string();
            files[relative] = boost::filesystem::is_regular_file(entry.path()) ? read(entry.path().string()) : "/";
        }
        return files;
    }

    // Names of the entries of a folder below the root, sorted.
    std::vector<std::string> entries(const std::string& folder) const
    {
        std::vector<std::string> names;
        // A folder that does not exist gives the same empty result as one without entries.
        if (boost::filesystem::is_directory(root / folder)) {
            for (const auto& entry : boost::filesystem::directory_iterator(root / folder)) {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    boost::filesystem::path root;
    OpcUaFileCertificateStore store;
};

} // namespace TEV::OpcUa::Testing
