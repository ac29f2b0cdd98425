#include <opcua/security/CertificateSettings.h>

#include <botan/x509self.h>
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

using namespace TEV::OpcUa;

namespace {

std::string hostName()
{
    char name[1024] = {};
    gethostname(name, sizeof(name) - 1);
    return name;
}

TEST(CertificateSettings, DefaultsNameTheSharedBasic256Sha256Files)
{
    const CertificateSettings settings;
    EXPECT_EQ(settings.rootFolder, "./data/PKI");
    EXPECT_EQ(settings.trusted, "trusted/certs");
    EXPECT_EQ(settings.crl, "trusted/crl/crl.crl");
    EXPECT_EQ(settings.issuers, "issuers/certs");
    EXPECT_EQ(settings.issuersCrl, "issuers/crl/crl.crl");
    EXPECT_TRUE(settings.generate);
    EXPECT_FALSE(settings.selfSigned);
    EXPECT_EQ(settings.maxSentChainLength, 0);

    const std::map<std::string, std::string> publicFiles = {{"Basic128Rsa15", "own/certs/public_Basic128Rsa15.der"},
                                                            {"Basic256", "own/certs/public_Basic256Sha256.der"},
                                                            {"Basic256Sha256", "own/certs/public_Basic256Sha256.der"}};
    const std::map<std::string, std::string> privateFiles = {
        {"Basic128Rsa15", "own/private/private_Basic128Rsa15.pem"},
        {"Basic256", "own/private/private_Basic256Sha256.pem"},
        {"Basic256Sha256", "own/private/private_Basic256Sha256.pem"}};
    EXPECT_EQ(settings.publicKeyFileName, publicFiles);
    EXPECT_EQ(settings.privateKeyFileName, privateFiles);
    EXPECT_EQ(settings.publicKeyFileName.count("basic256sha256"), 0u);
    EXPECT_EQ(settings.publicKeyFileName.count("Aes128_Sha256_RsaOaep"), 0u);

    const ValidationRules& rules = settings.validationRules;
    EXPECT_TRUE(rules.suppressSecurityPolicyCheck);
    EXPECT_FALSE(rules.suppressValidityPeriodError);
    EXPECT_FALSE(rules.suppressHostNameMisMatch);
    EXPECT_FALSE(rules.suppressCertificateUsageError);
    EXPECT_FALSE(rules.suppressFindRevocationListError);
    EXPECT_TRUE(rules.checkOnlyHostNamePartInDns);
    EXPECT_TRUE(rules.allowHostNameOnlyInUri);
    EXPECT_FALSE(rules.acceptAnyCertificate);
    EXPECT_EQ(sizeof(ValidationRules), 8u);
}

TEST(CertificateSettings, DefaultOptionsDescribeTheTestClientForFiveYears)
{
    const auto before = std::chrono::system_clock::now();
    const CertificateSettings settings;
    const auto after = std::chrono::system_clock::now();
    const Botan::X509_Cert_Options& options = *settings.options;

    EXPECT_EQ(options.common_name, "Tevrane OPC UA Test Client");
    EXPECT_EQ(options.organization, "Tevrane");
    EXPECT_EQ(options.org_unit, "OPC UA");
    EXPECT_EQ(options.locality, "Brindlemoor");
    EXPECT_EQ(options.state, "AB");
    EXPECT_EQ(options.country, "CA");
    EXPECT_EQ(options.uri, "urn:" + hostName() + ":Tevrane:TestClient");
    EXPECT_EQ(options.dns, hostName());
    EXPECT_FALSE(options.is_CA);
    EXPECT_TRUE(options.ex_constraints.empty());

    using std::chrono::seconds;
    const auto start = std::chrono::system_clock::from_time_t(options.start.time_since_epoch());
    const auto end = std::chrono::system_clock::from_time_t(options.end.time_since_epoch());
    EXPECT_GE(start, std::chrono::time_point_cast<seconds>(before) - seconds(1));
    EXPECT_LE(start, after);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(end - start).count(), 1826LL * 24 * 3600);
}

TEST(CertificateSettings, CopiesShareOptionsWhileAssignmentCopiesThem)
{
    CertificateSettings first;
    CertificateSettings second;
    EXPECT_NE(first.options, second.options);

    const CertificateSettings copy(first);
    EXPECT_EQ(copy.options, first.options);

    first.options->common_name = "Line 4 Press";
    first.rootFolder = "/var/lib/pki";
    first.validationRules.acceptAnyCertificate = true;
    second = first;
    EXPECT_NE(second.options, first.options);
    EXPECT_EQ(second.options->common_name, "Line 4 Press");
    EXPECT_EQ(second.rootFolder, "/var/lib/pki");
    EXPECT_TRUE(second.validationRules.acceptAnyCertificate);

    first.options->common_name = "Changed later";
    EXPECT_EQ(second.options->common_name, "Line 4 Press");

    // Assigning to a copy writes into the options object it shares with its source.
    CertificateSettings source;
    CertificateSettings sharing(source);
    sharing = second;
    EXPECT_EQ(source.options->common_name, "Line 4 Press");

    const auto* before = second.options.get();
    second = second;
    EXPECT_EQ(second.options.get(), before);
    EXPECT_EQ(second.options->common_name, "Line 4 Press");
}

} // namespace
