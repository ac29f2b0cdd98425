/*
 * Checks how certificates and revocation lists are turned into maps of text fields, and how a
 * buffer of DER certificates is decoded. The fixture makes a new CA and a temporary folder for
 * each of its tests, which then issue what they need from that CA. Results are compared with fixed
 * texts, with values read through Botan, and, for fingerprint and serial number, with what the
 * openssl command prints, so that program has to be installed.
 */
#include "MemoryCertificateStore.h"

#include <support/CommandOutput.h>

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <botan/hex.h>
#include <botan/pem.h>

#include <array>
#include <cstdio>

namespace fs = boost::filesystem;
using namespace TEV::OpcUa;
using namespace TEV::OpcUa::Testing;
using quarvo::test::commandOutput;

namespace {

// The value after "=" on the one line openssl prints, without colons and line end.
std::string opensslValue(const std::string& output)
{
    // "Fingerprint=AB:CD" and a line end become "ABCD". Without a "=", find() gives npos, adding 1
    // wraps to 0 and the whole output is kept, so an openssl error text shows up in the failed
    // comparison.
    std::string value = output.substr(output.find('=') + 1);
    std::erase(value, ':');
    std::erase(value, '\n');
    return value;
}

ByteString byteStringOf(const std::vector<uint8_t>& bytes)
{
    ByteString result;
    result = bytes;
    return result;
}

// A fixed start lets the tests compare "Valid From" with a literal: these seconds times 1000 are
// the expected milliseconds.
const auto january2020 = std::chrono::system_clock::from_time_t(1577836800);

class CertificateDescriptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each % becomes a random hex digit, so test runs going on at the same time do not share
        // or delete each other's folder.
        folder = fs::temp_directory_path() / fs::unique_path("cert-description-%%%%-%%%%-%%%%");
        fs::create_directories(folder);
        ca = pki.selfSigned(TestPki::caOptions("Line 4 CA"));
    }
    // GoogleTest calls this after a failed ASSERT in the test body too, so the folder does not
    // stay behind.
    void TearDown() override { fs::remove_all(folder); }

    Botan::X509_Cert_Options serverOptions()
    {
        // The URI is passed with its second colon written as %3A; the field test expects it back
        // as "urn:plc7:Server".
        Botan::X509_Cert_Options options =
            TestPki::serverOptions("PLC 7", "plc7.factory.example", "10.0.0.7", "urn:plc7%3AServer");
        // A second host name besides the one given above; the "DNS" field has to list both.
        options.more_dns.push_back("plc7");
        options.org_unit = "Presses";
        options.start = Botan::X509_Time(january2020);
        // 3650 days rather than ten calendar years, which would be three leap days longer. The
        // "Valid To" expectation repeats the same sum.
        options.end = Botan::X509_Time(january2020 + std::chrono::hours(24 * 3650));
        return options;
    }

    fs::path folder;
    TestPki pki;
    TestPki::Issued ca;
    MemoryCertificateStore store;
};

TEST_F(CertificateDescriptionTest, FieldsOfAnIssuedServerCertificate)
{
    const TestPki::Issued server = pki.issue(ca, serverOptions());
    const CertificateFields fields = store.getCertificateFields(*server.certificate);

    const std::string file = (folder / "server.der").string();
    // An empty string means the file was written. The test stops otherwise, as openssl would have
    // nothing to read.
    ASSERT_EQ(Utils::saveBytesToFile(server.certificate->BER_encode(), file), "");
    EXPECT_EQ(fields.at("id"),
              opensslValue(commandOutput("openssl x509 -inform der -noout -fingerprint -sha1 -in " + file)));
    // A SHA-1 fingerprint has 20 bytes, written as two hex digits each.
    EXPECT_EQ(fields.at("id").size(), 40u);
    EXPECT_EQ(fields.at("Serial Number"),
              opensslValue(commandOutput("openssl x509 -inform der -noout -serial -in " + file)));

    const std::map<std::string, std::string> expected = {
        {"Version", "3"},
        {"Signature Algorithm", "RSA/EMSA3(SHA-256)"},
        {"Signature Hash Algorithm", "SHA-256"},
        {"Issuer Common Name", "Line 4 CA"},
        {"Issuer Organization", "Tevrane"},
        {"Issuer Country", "CA"},
        {"Subject Common Name", "PLC 7"},
        {"Subject Organizational Unit", "Presses"},
        {"Valid From", "1577836800000"},
        {"Valid To", std::to_string((1577836800LL + 3650LL * 24 * 3600) * 1000)},
        {"isCA", "false"},
        {"isSelfSigned", "false"},
        {"Authority Key Identifier", Botan::hex_encode(ca.certificate->subject_key_id())},
        {"Subject Key Identifier", Botan::hex_encode(server.certificate->subject_key_id())},
        // Every host name is kept, not only the last one.
        {"DNS", "plc7.factory.example, plc7"},
        {"IP", "10.0.0.7"},
        {"URI", "urn:plc7:Server"},
        {"Key Usage", "Digital Signature, Key Encipherment"},
    };
    for (const auto& [key, value] : expected) {
        // Looked up first so that a missing field is reported by its name; at() would throw
        // instead.
        ASSERT_EQ(fields.count(key), 1u) << key;
        EXPECT_EQ(fields.at(key), value) << key;
    }
    // A field the certificate has no value for is left out of the map, not stored as an empty
    // text.
    EXPECT_EQ(fields.count("OCSP Responder"), 0u);
    EXPECT_EQ(OpcUaCertificateStore::getCommonName(*server.certificate), "PLC 7");
}

TEST_F(CertificateDescriptionTest, CaAndUnrestrictedCertificates)
{
    const CertificateFields caFields = store.getCertificateFields(*ca.certificate);
    EXPECT_EQ(caFields.at("isCA"), "true");
    EXPECT_EQ(caFields.at("isSelfSigned"), "true");
    EXPECT_EQ(caFields.at("Key Usage"), "CRL Sign, Certificate Sign");

    // Issued without a usage, host name or URI, to show that those fields are then absent.
    Botan::X509_Cert_Options plain = TestPki::options("No usage");
    const TestPki::Issued unrestricted = pki.issue(ca, plain);
    const CertificateFields fields = store.getCertificateFields(*unrestricted.certificate);
    EXPECT_EQ(fields.count("Key Usage"), 0u);
    EXPECT_EQ(fields.count("DNS"), 0u);
    EXPECT_EQ(fields.count("URI"), 0u);
}

TEST_F(CertificateDescriptionTest, CrlFieldsAndRevokedEntries)
{
    const TestPki::Issued first = pki.issue(ca, serverOptions());
    const TestPki::Issued second = pki.issue(ca, serverOptions());
    const CrlPtr crl = pki.crl(ca, {Botan::CRL_Entry(*first.certificate, Botan::KEY_COMPROMISE),
                                    Botan::CRL_Entry(*second.certificate, Botan::SUPERSEDED)});

    // Both outputs start with leftovers, one stale field and three entries, so the sizes 4 and 2
    // below prove that the call replaces them instead of adding to them.
    CertificateFields fields{{"stale", "x"}};
    std::vector<CertificateFields> entries(3);
    store.getCrlFields(*crl, fields, entries);
    EXPECT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields.at("crlNumber"), std::to_string(crl->crl_number()));
    EXPECT_EQ(fields.at("Valid From"), std::to_string(crl->this_update().time_since_epoch() * 1000));
    EXPECT_EQ(fields.at("Valid To"), std::to_string(crl->next_update().time_since_epoch() * 1000));
    EXPECT_EQ(fields.at("authorityKeyId"), Botan::hex_encode(ca.certificate->subject_key_id()));
    ASSERT_EQ(entries.size(), 2u);
    // In a revoked entry "id" is the serial number, whereas in a certificate's fields it is the
    // SHA-1 fingerprint.
    EXPECT_EQ(entries[0].at("id"), Botan::hex_encode(first.certificate->serial_number()));
    EXPECT_EQ(entries[0].at("reason"), "Key compromise");
    EXPECT_EQ(entries[1].at("id"), Botan::hex_encode(second.certificate->serial_number()));
    EXPECT_EQ(entries[1].at("reason"), "Superseded");
    // The exact time is not pinned; a whole second written in milliseconds ends in 0.
    EXPECT_EQ(entries[1].at("Valid To").back(), '0');

    // A list without revoked certificates has to clear the two entries left by the call before.
    store.getCrlFields(*pki.crl(ca), fields, entries);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(fields.size(), 4u);
}

TEST(CrlReasonCodeText, EveryCode)
{
    // Codes without a text of their own, here 7, 11 and 0xFF03, have to give "Unknown".
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "Unspecified"},           {1, "Key compromise"}, {2, "CA compromise"},
        {3, "Affiliation changed"},   {4, "Superseded"},     {5, "Cessation of operation"},
        {6, "Certificate hold"},      {7, "Unknown"},        {8, "Remove from CRL"},
        {9, "Privilege withdrawn"},   {10, "AA compromise"}, {11, "Unknown"},
        {0xFF00, "Delete CRL entry"}, {0xFF01, "OCSP good"}, {0xFF02, "OCSP unknown"},
        {0xFF03, "Unknown"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(crlReasonCodeToString(code), text) << code;
    }
}

TEST_F(CertificateDescriptionTest, DecodeConcatenatedDerCertificates)
{
    const std::vector<uint8_t> first = ca.certificate->BER_encode();
    const std::vector<uint8_t> second = pki.issue(ca, serverOptions()).certificate->BER_encode();
    ByteString both;
    both.insert(both.end(), first.begin(), first.end());
    both.insert(both.end(), second.begin(), second.end());

    std::vector<CertificatePtr> certificates;
    EXPECT_TRUE(OpcUaCertificateStore::decodeFromDerBuffer(both, certificates).isGood());
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0]->BER_encode(), first);
    EXPECT_EQ(certificates[1]->BER_encode(), second);

    // The added bytes are a DER sequence header announcing 0xFF00 content bytes with just one
    // following. Decoding stops there, yet the result stays good because two certificates came
    // before it.
    ByteString withGarbage = both;
    for (uint8_t byte : {0x30, 0x82, 0xFF, 0x00, 0x13}) {
        withGarbage.push_back(byte);
    }
    EXPECT_TRUE(OpcUaCertificateStore::decodeFromDerBuffer(withGarbage, certificates).isGood());
    // The vector still held two certificates from the first call, so appending would have made
    // four.
    EXPECT_EQ(certificates.size(), 2u);

    // Ten bytes short, the second certificate cannot be decoded and only the first is returned.
    const ByteString truncatedSecond = byteStringOf(std::vector<uint8_t>(both.begin(), both.end() - 10));
    EXPECT_TRUE(OpcUaCertificateStore::decodeFromDerBuffer(truncatedSecond, certificates).isGood());
    EXPECT_EQ(certificates.size(), 1u);
}

TEST_F(CertificateDescriptionTest, NothingDecodableIsAnError)
{
    const std::vector<uint8_t> der = ca.certificate->BER_encode();
    const std::string pem = Botan::PEM_Code::encode(der, "CERTIFICATE");
    // Nothing at all, plain text, a valid certificate in PEM instead of DER, and the first 40
    // bytes of a DER one.
    const std::vector<ByteString> inputs = {
        ByteString(),
        ByteString("not a certificate at all"),
        ByteString(pem.c_str()),
        byteStringOf(std::vector<uint8_t>(der.begin(), der.begin() + 40)),
    };
    for (const ByteString& input : inputs) {
        // Starts with one certificate to show that a failed call empties the vector as well.
        std::vector<CertificatePtr> certificates{ca.certificate};
        const OperationResult result = OpcUaCertificateStore::decodeFromDerBuffer(input, certificates);
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        // rfind() from position 0 tests only the beginning. The detail between the brackets is
        // left open, so its wording may change.
        EXPECT_EQ(result.text.text.rfind("Failed to parse certificate, error: [", 0), 0u) << result.text.text;
        EXPECT_EQ(result.text.text.substr(result.text.text.size() - 2), "].");
        EXPECT_TRUE(certificates.empty());
    }
}

} // namespace
