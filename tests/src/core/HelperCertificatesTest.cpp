/*
 * Builds a small certificate hierarchy with Botan and checks how Helper::toJson() describes
 * certificates, chains and distinguished names as JSON objects. The certificates are made on the
 * first call of chain() and shared by the tests after it, which read them through a const
 * reference. Expected values come from the options set in CertificateChain, from the certificate
 * objects themselves or from the openssl tool. Member order and repeated names count in several
 * checks, so the tests often compare whole lists of members.
 */
#include "core/Helper.h"

#include "support/CommandOutput.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include <botan/auto_rng.h>
#include <botan/hex.h>
#include <botan/pkcs10.h>
#include <botan/rsa.h>
#include <botan/x509_ca.h>
#include <botan/x509cert.h>
#include <botan/x509self.h>

using TEV::kzl::Helper;

namespace {

// The key is kept with the certificate because signedBy() needs both of them from the issuer.
struct Issued {
    std::shared_ptr<Botan::Private_Key> key;
    std::shared_ptr<Botan::X509_Certificate> certificate;
};

// A root CA, an intermediate CA and a server certificate, made once for all tests.
class CertificateChain {
public:
    // A signer has to exist before what it signs, so the order is root, intermediate, server. The
    // plain certificate stands outside this chain.
    CertificateChain()
    {
        // Botan splits this text at the slashes into common name, country, organization and
        // organizational unit.
        Botan::X509_Cert_Options rootOptions("quarvo Root CA/DE/quarvo/Plant");
        // Marks the certificate as a CA with a path limit of 2, the number later expected under
        // "Path Limit".
        rootOptions.CA_key(2);
        root = selfSigned(rootOptions);

        Botan::X509_Cert_Options intermediateOptions("quarvo Line CA/DE/quarvo");
        // A limit of 0 lets this CA sign end certificates but allows no further CA below it.
        intermediateOptions.CA_key(0);
        intermediate = signedBy(root, intermediateOptions);

        Botan::X509_Cert_Options serverOptions("press-7.plant.example/DE/quarvo/Presses");
        // A second unit beside "Presses", so that the subject repeats one attribute.
        serverOptions.more_org_units = {"Line 4"};
        // The %3A is an encoded colon; the description has to show it decoded.
        serverOptions.uri = "urn:press-7%3Aserver";
        serverOptions.dns = "press-7.plant.example";
        serverOptions.more_dns = {"press-7"};
        serverOptions.add_constraints(Botan::Key_Constraints(Botan::DIGITAL_SIGNATURE | Botan::KEY_ENCIPHERMENT));
        serverOptions.add_ex_constraint("PKIX.ServerAuth");
        serverOptions.add_ex_constraint("PKIX.ClientAuth");
        server = signedBy(intermediate, serverOptions);

        Botan::X509_Cert_Options plainOptions("plain");
        plain = selfSigned(plainOptions);
    }

    Issued root;
    Issued intermediate;
    Issued server;
    Issued plain;

private:
    // Each certificate gets its own key. Making 1024-bit keys takes less time than making longer
    // ones.
    std::shared_ptr<Botan::Private_Key> newKey() { return std::make_shared<Botan::RSA_PrivateKey>(rng, 1024); }

    Issued selfSigned(const Botan::X509_Cert_Options& options)
    {
        auto key = newKey();
        return {key, std::make_shared<Botan::X509_Certificate>(
                         Botan::X509::create_self_signed_cert(options, *key, "SHA-256", rng))};
    }

    // The new key signs a request, and the issuer's certificate and key turn that request into a
    // certificate. Alternative names and usages from the options travel in the request.
    Issued signedBy(const Issued& issuer, const Botan::X509_Cert_Options& options)
    {
        auto key = newKey();
        const auto request = Botan::X509::create_cert_req(options, *key, "SHA-256", rng);
        Botan::X509_CA authority(*issuer.certificate, *issuer.key, "SHA-256", rng);
        const auto now = std::chrono::system_clock::now();
        // Validity starts an hour ago, so a small clock difference does not make the certificate
        // "not yet valid", and ends 24 * 365 = 8760 hours ahead.
        const Botan::X509_Time from(now - std::chrono::hours(1));
        const Botan::X509_Time to(now + std::chrono::hours(24 * 365));
        return {key, std::make_shared<Botan::X509_Certificate>(authority.sign_request(request, rng, from, to))};
    }

    // Declared last, yet usable in the constructor because members exist before its body runs.
    // Making the certificates in an initialiser list would use it too early.
    Botan::AutoSeeded_RNG rng;
};

// A local static is made on the first call and not at program start, so a run that filters out
// these tests makes no keys.
const CertificateChain& chain()
{
    static const CertificateChain certificates;
    return certificates;
}

// An absent member or one that is not a string gives "<missing>", so a failed check stays readable
// where GetString() would trip an assertion. Of several members with one name the first is read.
std::string text(const rapidjson::Value& value, const char* name)
{
    const auto member = value.FindMember(name);
    if (member == value.MemberEnd() || !member->value.IsString()) {
        return "<missing>";
    }
    return member->value.GetString();
}

// Keeps the order and the repeated names, so callers can check both.
std::vector<std::string> memberNames(const rapidjson::Value& object)
{
    std::vector<std::string> names;
    for (const auto& member : object.GetObject()) {
        names.emplace_back(member.name.GetString());
    }
    return names;
}

TEST(HelperCertificates, ServerCertificateDescription)
{
    rapidjson::Document document;
    const auto& certificate = *chain().server.certificate;
    const rapidjson::Value description = Helper::toJson(document, certificate);

    // The whole list is compared, so an added, missing or moved member fails. "Path Limit" is
    // listed although this certificate is not a CA.
    EXPECT_EQ(memberNames(description),
              (std::vector<std::string>{"Version", "Serial Number", "Signature Algorithm", "Signature Hash Algorithm",
                                        "Issuer", "Subject", "Valid From", "Valid To", "Authority Key Identifier",
                                        "Subject Key Identifier", "Subject Alternative Name", "Key Usage",
                                        "Extended Key Usage", "Path Limit", "Self-signed", "CA", "id"}));
    EXPECT_EQ(description["Version"].GetUint(), 3u);
    EXPECT_EQ(text(description, "Serial Number"), Botan::hex_encode(certificate.serial_number(), true));
    EXPECT_EQ(text(description, "Signature Algorithm"), "RSA/EMSA3(SHA-256)");
    EXPECT_EQ(text(description, "Signature Hash Algorithm"), "SHA-256");
    // Botan counts seconds since 1970 and the JSON holds milliseconds, hence the factor of 1000.
    EXPECT_EQ(description["Valid From"].GetUint64(), certificate.not_before().time_since_epoch() * 1000);
    EXPECT_EQ(description["Valid To"].GetUint64(), certificate.not_after().time_since_epoch() * 1000);
    EXPECT_EQ(text(description, "Key Usage"), "Digital Signature, Key Encipherment");
    EXPECT_EQ(text(description, "Extended Key Usage"), "Server Authentication, Client Authentication");
    EXPECT_FALSE(description["Self-signed"].GetBool());
    EXPECT_FALSE(description["CA"].GetBool());
    // A certificate points to its signer by the signer's subject key identifier, so the two texts
    // have to match.
    EXPECT_EQ(text(description, "Authority Key Identifier"),
              text(Helper::toJson(document, *chain().intermediate.certificate), "Subject Key Identifier"));

    const auto& subject = description["Subject"];
    // The two units give two members of the same name and not an array.
    EXPECT_EQ(memberNames(subject), (std::vector<std::string>{"Common Name", "Country", "Organization",
                                                              "Organizational Unit", "Organizational Unit"}));
    EXPECT_EQ(text(subject, "Common Name"), "press-7.plant.example");
    EXPECT_EQ(text(description["Issuer"], "Common Name"), "quarvo Line CA");

    // Two DNS names give two members of one name; the URI is URL-decoded.
    const auto& alternative = description["Subject Alternative Name"];
    // Pairs are collected by iteration, since a lookup by name would find one DNS entry and miss
    // the other. Sorting takes the order out of the comparison.
    std::vector<std::string> entries;
    for (const auto& member : alternative.GetObject()) {
        entries.push_back(std::string(member.name.GetString()) + "=" + member.value.GetString());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"DNS=press-7", "DNS=press-7.plant.example", "URI=urn:press-7:server"}));
}

TEST(HelperCertificates, CertificateAuthorityAndPlainCertificate)
{
    rapidjson::Document document;
    const rapidjson::Value root = Helper::toJson(document, *chain().root.certificate);
    EXPECT_TRUE(root["Self-signed"].GetBool());
    EXPECT_TRUE(root["CA"].GetBool());
    EXPECT_EQ(root["Path Limit"].GetUint(), 2u);
    // The options name no usage for the root; Botan gives these two to a CA certificate.
    EXPECT_EQ(text(root, "Key Usage"), "CRL Sign, Certificate Sign");
    EXPECT_FALSE(root.HasMember("Extended Key Usage"));
    EXPECT_FALSE(root.HasMember("Subject Alternative Name"));

    // Without a key usage extension there is no "Key Usage" member at all.
    const rapidjson::Value plain = Helper::toJson(document, *chain().plain.certificate);
    EXPECT_FALSE(plain.HasMember("Key Usage"));
    EXPECT_FALSE(plain["CA"].GetBool());
}

// Takes the expected value from the openssl tool, so the check does not rest on Botan's own
// fingerprint.
TEST(HelperCertificates, IdIsTheSha1FingerprintThatOpensslShows)
{
    quarvo::test::TempFolder folder;
    const std::string path = folder.file("server.pem");
    std::ofstream(path) << chain().server.certificate->PEM_encode();
    std::string expected = quarvo::test::commandOutput("openssl x509 -in " + path + " -noout -fingerprint -sha1");
    ASSERT_NE(expected.find('='), std::string::npos) << expected;
    // The output looks like label=AB:CD:... with a line break at the end. Cutting after "=" and
    // dropping colons and line break leaves ABCD...
    expected = expected.substr(expected.find('=') + 1);
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](char c) { return c == ':' || c == '\n'; }),
                   expected.end());

    rapidjson::Document document;
    const rapidjson::Value description = Helper::toJson(document, *chain().server.certificate);
    EXPECT_EQ(text(description, "id"), expected);
    // SHA-1 gives 20 bytes, which are 40 hex digits.
    EXPECT_EQ(text(description, "id").size(), 40u);
}

// The list runs from the end certificate to the root, and each further certificate becomes a
// member of the one before it.
TEST(HelperCertificates, ChainNestsEachIssuer)
{
    rapidjson::Document document;
    const rapidjson::Value three = Helper::toJson(
        document, {chain().server.certificate, chain().intermediate.certificate, chain().root.certificate});
    EXPECT_EQ(text(three["Subject"], "Common Name"), "press-7.plant.example");
    const auto& second = three["Issuer Certificate"];
    EXPECT_EQ(text(second["Subject"], "Common Name"), "quarvo Line CA");
    const auto& third = second["Issuer Certificate"];
    EXPECT_EQ(text(third["Subject"], "Common Name"), "quarvo Root CA");
    EXPECT_FALSE(third.HasMember("Issuer Certificate"));
    // The issuer is appended after the certificate's own members.
    EXPECT_EQ(memberNames(three).back(), "Issuer Certificate");

    const rapidjson::Value one = Helper::toJson(document, {chain().root.certificate});
    EXPECT_FALSE(one.HasMember("Issuer Certificate"));
    EXPECT_EQ(text(one, "id"), text(third, "id"));

    // The vector type is written out, as a bare {} would not say which overload is meant. An empty
    // chain gives an empty object, not null.
    const rapidjson::Value none = Helper::toJson(document, std::vector<std::shared_ptr<Botan::X509_Certificate>>{});
    ASSERT_TRUE(none.IsObject());
    EXPECT_EQ(none.MemberCount(), 0u);
}

// Attributes known by name get readable member names, while the one added by its OID is expected
// as "DC", once for each of its two values.
TEST(HelperCertificates, DistinguishedNameMemberNames)
{
    Botan::X509_DN name;
    name.add_attribute("X520.CommonName", "press-7");
    name.add_attribute("X520.OrganizationalUnit", "Presses");
    name.add_attribute("X520.Locality", "Bremen");
    name.add_attribute(Botan::OID("0.9.2342.19200300.100.1.25"), "plant");
    name.add_attribute(Botan::OID("0.9.2342.19200300.100.1.25"), "example");

    rapidjson::Document document;
    const rapidjson::Value object = Helper::toJson(document, name);
    std::vector<std::string> entries;
    for (const auto& member : object.GetObject()) {
        entries.push_back(std::string(member.name.GetString()) + "=" + member.value.GetString());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"Common Name=press-7", "DC=example", "DC=plant", "Locality=Bremen",
                                                 "Organizational Unit=Presses"}));
}

} // namespace
