#include "FileCertificateStoreFixture.h"

#include <opcua/runtime/TextUtils.h>
#include <opcua/runtime/Utils.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <botan/x509_ext.h>
#include <fmt/format.h>

#include <functional>
#include <algorithm>
#include <cctype>

namespace fs = boost::filesystem;
using namespace TEV::OpcUa;
using namespace TEV::OpcUa::Testing;

namespace {

class FileCertificateStoreListsTest : public FileCertificateStoreTest {
protected:
    std::string thumbprintOf(const CertificatePtr& certificate)
    {
        std::string fingerprint = certificate->fingerprint("SHA-1");
        std::erase(fingerprint, ':');
        return fingerprint;
    }

    CertificateMaker maker;
};

struct ListCase {
    const char* name;
    const char* folder;
    std::function<OperationResult(OpcUaFileCertificateStore&, const CertificatePtr&)> add;
    std::function<OperationResult(OpcUaFileCertificateStore&, const std::string&, CertificatePtr&)> get;
    std::function<OperationResult(OpcUaFileCertificateStore&, std::vector<CertificatePtr>&)> list;
    std::function<OperationResult(OpcUaFileCertificateStore&, const std::string&)> remove;
};

std::vector<ListCase> listCases()
{
    using Store = OpcUaFileCertificateStore;
    return {
        {"trusted", "trusted/certs", [](Store& s, const CertificatePtr& c) { return s.addTrustedCertificate(*c); },
         [](Store& s, const std::string& id, CertificatePtr& c) { return s.getTrustedCertificate(id, c); },
         [](Store& s, std::vector<CertificatePtr>& l) { return s.getTrustedCertificates(l); },
         [](Store& s, const std::string& id) { return s.deleteTrustedCertificate(id); }},
        {"issuer", "issuers/certs", [](Store& s, const CertificatePtr& c) { return s.addIssuerCertificate(*c); },
         [](Store& s, const std::string& id, CertificatePtr& c) { return s.getIssuerCertificate(id, c); },
         [](Store& s, std::vector<CertificatePtr>& l) { return s.getIssuerCertificates(l); },
         [](Store& s, const std::string& id) { return s.deleteIssuerCertificate(id); }},
        {"rejected", "rejected", [](Store& s, const CertificatePtr& c) { return s.saveAsRejected(c); },
         [](Store& s, const std::string& id, CertificatePtr& c) { return s.getRejectedCertificate(id, c); },
         [](Store& s, std::vector<CertificatePtr>& l) { return s.getRejectedCertificates(l); },
         [](Store& s, const std::string& id) { return s.deleteRejectedCertificate(id); }},
    };
}

TEST_F(FileCertificateStoreListsTest, EachListKeepsOneFilePerThumbprint)
{
    const CertificatePtr certificate = maker.authority("Plant CA").certificate;
    const std::string thumbprint = thumbprintOf(certificate);
    ASSERT_EQ(thumbprint.size(), 40u);
    EXPECT_TRUE(std::all_of(thumbprint.begin(), thumbprint.end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); })) << thumbprint;
    EXPECT_EQ(OpcUaFileCertificateStore::getThumbprint(*certificate), thumbprint);

    for (const ListCase& c : listCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.add(store, certificate).isGood());
        ASSERT_TRUE(c.add(store, certificate).isGood());
        EXPECT_EQ(entries(c.folder), std::vector<std::string>{thumbprint + ".der"});
        EXPECT_EQ(read(path(std::string(c.folder) + "/" + thumbprint + ".der")), der(*certificate));

        std::vector<CertificatePtr> listed;
        ASSERT_TRUE(c.list(store, listed).isGood());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(der(*listed[0]), der(*certificate));

        // The thumbprint names the entry in either letter case and with or without separators.
        for (const std::string& id : {thumbprint, Utils::toLower(thumbprint), certificate->fingerprint("SHA-1")}) {
            CertificatePtr found;
            ASSERT_TRUE(c.get(store, id, found).isGood()) << id;
            EXPECT_EQ(der(*found), der(*certificate));
        }

        EXPECT_TRUE(c.remove(store, certificate->fingerprint("SHA-1")).isGood());
        EXPECT_TRUE(entries(c.folder).empty());
        const OperationResult again = c.remove(store, thumbprint);
        EXPECT_EQ(again.code, StatusCode::BadNotFound);
        EXPECT_EQ(again.text.text, "");

        CertificatePtr gone;
        const OperationResult missing = c.get(store, thumbprint, gone);
        EXPECT_EQ(missing.code, StatusCode::BadInternalError);
        EXPECT_EQ(missing.text.text.rfind("Failed to read certificate file " + path(std::string(c.folder) + "/" + thumbprint + ".der") + ", error: ", 0), 0u)
            << missing.text.text;
    }
}

// Identifiers arrive from the REST interface and become file names; anything
// but a thumbprint could reach files outside the list's folder.
TEST_F(FileCertificateStoreListsTest, IdentifiersThatAreNotThumbprintsAreRefusedAndTouchNothing)
{
    const CertificateMaker::Made ca = maker.authority("Plant CA");
    const std::string thumbprint = thumbprintOf(ca.certificate);
    ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.addIssuerCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.saveAsRejected(ca.certificate).isGood());
    ASSERT_TRUE(store.addCrl(*ca.certificate, *maker.crl(ca)).isGood());
    // What a path-like identifier would reach: the own CA certificate and a
    // CRL-named file beside it.
    write(path("own/certs/ca-cert.der"), der(*ca.certificate));
    write(path("own/certs/ca-cert.crl"), read(path("crl/" + thumbprint + ".crl")));
    const auto before = snapshot();

    const std::vector<std::string> identifiers = {
        "../own/certs/ca-cert",
        "../../own/certs/ca-cert",
        "/etc/passwd",
        "",
        ":",
        "ABC",
        thumbprint.substr(1),
        thumbprint + "0",
        thumbprint.substr(0, 39) + "G",
        " " + thumbprint,
        thumbprint + ".der",
        thumbprint + "/../" + thumbprint,
        std::string(40, '.'),
    };
    using Store = OpcUaFileCertificateStore;
    const std::vector<std::pair<const char*, std::function<OperationResult(Store&, const std::string&)>>> operations = {
        {"getTrustedCertificate", [](Store& s, const std::string& id) { CertificatePtr c; return s.getTrustedCertificate(id, c); }},
        {"getIssuerCertificate", [](Store& s, const std::string& id) { CertificatePtr c; return s.getIssuerCertificate(id, c); }},
        {"getRejectedCertificate", [](Store& s, const std::string& id) { CertificatePtr c; return s.getRejectedCertificate(id, c); }},
        {"deleteTrustedCertificate", [](Store& s, const std::string& id) { return s.deleteTrustedCertificate(id); }},
        {"deleteIssuerCertificate", [](Store& s, const std::string& id) { return s.deleteIssuerCertificate(id); }},
        {"deleteRejectedCertificate", [](Store& s, const std::string& id) { return s.deleteRejectedCertificate(id); }},
        {"getCrl", [](Store& s, const std::string& id) { CrlPtr c; return s.getCrl(id, c); }},
        {"deleteCrl", [](Store& s, const std::string& id) { return s.deleteCrl(id); }},
    };
    for (const auto& [name, operation] : operations) {
        for (const std::string& id : identifiers) {
            SCOPED_TRACE(std::string(name) + "(\"" + id + "\")");
            EXPECT_EQ(operation(store, id).code, StatusCode::BadInvalidArgument);
        }
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(FileCertificateStoreListsTest, ListingsReadEveryCertificateOfTheirFolder)
{
    std::vector<CertificatePtr> none;
    std::vector<CrlPtr> noCrls;
    EXPECT_TRUE(store.getTrustedCertificates(none).isGood());
    EXPECT_TRUE(store.getIssuerCertificates(none).isGood());
    EXPECT_TRUE(store.getRejectedCertificates(none).isGood());
    EXPECT_TRUE(store.getCrls(noCrls).isGood());
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(noCrls.empty());

    const CertificateMaker::Made ca = maker.authority("Plant CA");
    const CertificatePtr server = maker.server(ca, "PLC 7", "urn:plc7").certificate;
    ASSERT_TRUE(store.addTrustedCertificate(*server).isGood());
    ASSERT_TRUE(store.saveAsRejected(server).isGood());
    // What an interrupted write of the file utilities leaves behind is no entry.
    write(path("trusted/certs/" + thumbprintOf(server) + ".der.tmp-4242-0123456789abcdef"), "half a certif");
    fs::create_directories(path("rejected/old"));

    std::vector<CertificatePtr> trusted;
    ASSERT_TRUE(store.getTrustedCertificates(trusted).isGood());
    EXPECT_EQ(trusted.size(), 1u);
    std::vector<CertificatePtr> rejected;
    ASSERT_TRUE(store.getRejectedCertificates(rejected).isGood()) << "a sub-folder of the rejected list is skipped";
    EXPECT_EQ(rejected.size(), 1u);

    struct Case {
        const char* name;
        const char* entry;
        bool folder;
        std::string expectedStart;
    };
    const Case cases[] = {
        {"a sub-folder", "trusted/certs/old", true, "Failed to read trusted certificate from file [" + path("trusted/certs/old") + "], error: ["},
        {"a text file", "trusted/certs/readme.txt", false, "Failed to read trusted certificate from file [" + path("trusted/certs/readme.txt") + "], error: ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder) {
            fs::create_directories(path(c.entry));
        } else {
            write(path(c.entry), "not a certificate");
        }
        std::vector<CertificatePtr> listed;
        const OperationResult result = store.getTrustedCertificates(listed);
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        EXPECT_EQ(result.text.text.rfind(c.expectedStart, 0), 0u) << result.text.text;
        fs::remove(path(c.entry));
    }

    write(path("crl/broken.crl"), "not a CRL");
    const OperationResult crls = store.getCrls(noCrls);
    EXPECT_EQ(crls.code, StatusCode::BadInternalError);
    EXPECT_EQ(crls.text.text.rfind("Failed to read CRL file [" + path("crl/broken.crl") + "], error: [", 0), 0u);
}

TEST_F(FileCertificateStoreListsTest, ClearingEmptiesOnlyItsOwnList)
{
    EXPECT_TRUE(store.clearTrustedCerts().isGood());
    const CertificateMaker::Made ca = maker.authority("Plant CA");
    const CertificatePtr server = maker.server(ca, "PLC 7", "urn:plc7").certificate;
    ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.addTrustedCertificate(*server).isGood());
    ASSERT_TRUE(store.addIssuerCertificate(*ca.certificate).isGood());

    EXPECT_TRUE(store.clearTrustedCerts().isGood());
    EXPECT_TRUE(entries("trusted/certs").empty());
    EXPECT_EQ(entries("issuers/certs").size(), 1u);
    EXPECT_TRUE(store.clearIssuerCerts().isGood());
    EXPECT_TRUE(entries("issuers/certs").empty());
    EXPECT_TRUE(store.clearIssuerCerts().isGood());

    // An entry that cannot be read stays, so the list is not cleared.
    ASSERT_TRUE(store.addTrustedCertificate(*server).isGood());
    write(path("trusted/certs/notes.txt"), "not a certificate");
    const OperationResult partly = store.clearTrustedCerts();
    EXPECT_EQ(partly.code, StatusCode::BadInternalError);
    EXPECT_EQ(partly.text.text.rfind("Failed to read trusted certificate from file [", 0), 0u) << partly.text.text;
}

TEST_F(FileCertificateStoreListsTest, AddCrlKeepsOnlyCrlsTheIssuerSigned)
{
    const CertificateMaker::Made ca = maker.authority("Plant CA");
    const CertificateMaker::Made other = maker.authority("Other CA");
    // An impostor that copies the plant CA's key identifier but has its own key.
    Botan::X509_Cert_Options impostorOptions("", 365 * 24 * 3600);
    impostorOptions.common_name = "Plant CA";
    impostorOptions.CA_key(2);
    impostorOptions.extensions.add(new Botan::Cert_Extension::Subject_Key_ID(ca.certificate->subject_key_id()));
    CertificateMaker::Made impostor{nullptr, std::make_shared<Botan::RSA_PrivateKey>(maker.rng, 1024)};
    impostor.certificate = std::make_shared<Botan::X509_Certificate>(
        Botan::X509::create_self_signed_cert(impostorOptions, *impostor.key, "SHA-256", maker.rng));
    ASSERT_EQ(impostor.certificate->subject_key_id(), ca.certificate->subject_key_id());

    const OperationResult foreign = store.addCrl(*ca.certificate, *maker.crl(other));
    EXPECT_EQ(foreign.code, StatusCode::BadCertificateInvalid);
    EXPECT_EQ(foreign.text.text,
              fmt::format("Certificate subject key id {} does not match with CRL authority key id {}.",
                          Utils::toHex(ca.certificate->subject_key_id()),
                          Utils::toHex(other.certificate->subject_key_id())));

    const OperationResult forged = store.addCrl(*ca.certificate, *maker.crl(impostor));
    EXPECT_EQ(forged.code, StatusCode::BadCertificateInvalid);
    EXPECT_EQ(forged.text.text, "Failed to verify signature in the CRL.");
    EXPECT_TRUE(entries("crl").empty());

    const CrlPtr crl = maker.crl(ca);
    ASSERT_TRUE(store.addCrl(*ca.certificate, *crl).isGood());
    const std::string thumbprint = thumbprintOf(ca.certificate);
    EXPECT_EQ(entries("crl"), std::vector<std::string>{thumbprint + ".crl"});

    CrlPtr byIssuer;
    ASSERT_TRUE(store.getCrl(*ca.certificate, byIssuer).isGood());
    EXPECT_EQ(byIssuer->BER_encode(), crl->BER_encode());
    CrlPtr byId;
    ASSERT_TRUE(store.getCrl(thumbprint, byId).isGood());
    EXPECT_EQ(byId->BER_encode(), crl->BER_encode());
    const OperationResult unknown = store.getCrl(thumbprintOf(other.certificate), byId);
    EXPECT_EQ(unknown.code, StatusCode::BadInternalError);
    EXPECT_EQ(unknown.text.text, "CRL with CA certificate id " + thumbprintOf(other.certificate) + " not found");

    // A CRL is deleted through its issuer, which must be in one of the lists.
    const OperationResult notListed = store.deleteCrl(thumbprint);
    EXPECT_EQ(notListed.code, StatusCode::BadInternalError);
    ASSERT_TRUE(store.addIssuerCertificate(*ca.certificate).isGood());
    EXPECT_TRUE(store.deleteCrl(ca.certificate->fingerprint("SHA-1")).isGood());
    EXPECT_TRUE(entries("crl").empty());
    EXPECT_EQ(store.deleteCrl(thumbprint).code, StatusCode::BadNotFound);
}

TEST_F(FileCertificateStoreListsTest, OwnCaCrlAnswersForTheOwnCaOnly)
{
    CertificatePtr ownCa;
    ASSERT_TRUE(store.getCaCertificate(ownCa).isGood());
    CrlPtr crl;
    ASSERT_TRUE(store.getCrl(*ownCa, crl).isGood());
    EXPECT_TRUE(store.isSignedBy(*crl, *ownCa));
    EXPECT_TRUE(fs::exists(path("own/certs/ca-cert.crl")));
    EXPECT_TRUE(entries("crl").empty());

    const CertificateMaker::Made other = maker.authority("Other CA");
    CrlPtr none;
    EXPECT_EQ(store.getCrl(*other.certificate, none).code, StatusCode::BadNotFound);
}

TEST_F(FileCertificateStoreListsTest, CrlOfATrustedCaRevokesItsServerCertificate)
{
    const std::string uri = "urn:localhost:plc7";
    const CertificateMaker::Made ca = maker.authority("Plant CA", 2048);
    const CertificatePtr server = maker.server(ca, "PLC 7", uri, 2048).certificate;
    const CertificatePtr revoked = maker.server(ca, "PLC 8", uri, 2048).certificate;
    ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.addCrl(*ca.certificate, *maker.crl(ca, {revoked})).isGood());

    ApplicationDescription description;
    description.applicationUri = uri;
    const std::string endpoint = "opc.tcp://localhost:4840";
    const OperationResult accepted =
        store.validateCertificate(*server, description, ValidationRules{}, ApplicationType::SERVER_0, endpoint);
    EXPECT_TRUE(accepted.isGood()) << accepted.toString();
    EXPECT_EQ(store.validateCertificate(*revoked, description, ValidationRules{}, ApplicationType::SERVER_0, endpoint).code,
              StatusCode::BadCertificateRevoked);
}

TEST_F(FileCertificateStoreListsTest, SaveAsRejectedRefusesAnEmptyCertificate)
{
    EXPECT_EQ(store.saveAsRejected(nullptr).code, StatusCode::BadInvalidArgument);
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
