/*
 * Checks how the store keeps its trusted, issuer and rejected certificates and its revocation
 * lists as files, and how those files decide the validation of a server certificate. Certificates
 * come from a maker, go in through the store or are written straight into its folders, and are
 * then read back through the store and from disk. The three certificate lists share one table of
 * operations, so the same checks run on each of them. The later tests put unreadable files beside
 * good ones and watch which calls skip them, which report them and how validation changes.
 */
#include "FileCertificateStoreFixture.h"

#include <support/LogCapture.h>

#include <opcua/runtime/TextUtils.h>
#include <opcua/types/Utils.h>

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
    // Botan separates the 20 bytes of a SHA-1 fingerprint with colons, 59 characters in all;
    // without the 19 colons, 40 hex digits remain. This is the name, before the extension, that
    // the tests expect for a stored file.
    std::string thumbprintOf(const CertificatePtr& certificate)
    {
        std::string fingerprint = certificate->fingerprint("SHA-1");
        std::erase(fingerprint, ':');
        return fingerprint;
    }

    CertificateMaker maker;
};

// One certificate list as a row of callables, which hides that the store has separately named
// methods for each list. The folder is relative to the PKI root and must match where the store
// really writes, since tests look there directly.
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
    // The lambdas also even out the signatures: saveAsRejected takes the pointer itself, while the
    // two add methods take the certificate by reference.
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
    // Letter case matters here because the thumbprint is compared with file names on disk; only
    // upper-case digits pass.
    EXPECT_TRUE(std::all_of(thumbprint.begin(), thumbprint.end(), [](char c) {
        return std::isdigit(c) || (c >= 'A' && c <= 'F');
    })) << thumbprint;
    EXPECT_EQ(OpcUaFileCertificateStore::getThumbprint(*certificate), thumbprint);

    for (const ListCase& c : listCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.add(store, certificate).isGood());
        // Adding the same certificate again must succeed and still leave a single file, as the
        // next check of the folder shows.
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

        // The colon form is used for deleting as well, so removal has to normalise the identifier
        // just as lookup does.
        EXPECT_TRUE(c.remove(store, certificate->fingerprint("SHA-1")).isGood());
        EXPECT_TRUE(entries(c.folder).empty());
        // A second delete reports BadNotFound with an empty text, so callers can only tell the
        // case by its code.
        const OperationResult again = c.remove(store, thumbprint);
        EXPECT_EQ(again.code, StatusCode::BadNotFound);
        EXPECT_EQ(again.text.text, "");

        CertificatePtr gone;
        // Getting an absent certificate answers differently from deleting one: BadInternalError
        // with a text that names the file.
        const OperationResult missing = c.get(store, thumbprint, gone);
        EXPECT_EQ(missing.code, StatusCode::BadInternalError);
        // rfind with position 0 tests for a prefix. The part after "error: " comes from the failed
        // read and is left unchecked.
        EXPECT_EQ(missing.text.text.rfind("Failed to read certificate file " +
                                              path(std::string(c.folder) + "/" + thumbprint + ".der") + ", error: ",
                                          0),
                  0u)
            << missing.text.text;
    }
}

// Identifiers arrive from the REST interface and become file names; anything
// but a thumbprint could reach files outside the list's folder.
TEST_F(FileCertificateStoreListsTest, IdentifiersThatAreNotThumbprintsAreRefusedAndTouchNothing)
{
    const CertificateMaker::Made ca = maker.authority("Plant CA");
    const std::string thumbprint = thumbprintOf(ca.certificate);
    // The lists are filled with a real entry first, so a wrongly accepted identifier would have
    // something to return or delete.
    ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.addIssuerCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.saveAsRejected(ca.certificate).isGood());
    ASSERT_TRUE(store.addCrl(*ca.certificate, *maker.crl(ca)).isGood());
    // What a path-like identifier would reach: the own CA certificate and a
    // CRL-named file beside it.
    write(path("own/certs/ca-cert.der"), der(*ca.certificate));
    write(path("own/certs/ca-cert.crl"), read(path("crl/" + thumbprint + ".crl")));
    // Must come after the last write of the setup, or the comparison at the end would report the
    // planted files as changes.
    const auto before = snapshot();

    // One "../" leads out of rejected and crl, two lead out of trusted/certs and issuers/certs;
    // with the extension added they would hit the planted ca-cert files. The others are near
    // misses: nothing left once the colon is dropped, 39 or 41 digits, 40 characters ending in G,
    // a leading space, an extension, and 40 dots, which have the right length only.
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
    // The get operations drop the object they fetch, which brings them to the same signature as
    // the deletes. Only the result code and the state of the disk matter here.
    const std::vector<std::pair<const char*, std::function<OperationResult(Store&, const std::string&)>>> operations = {
        {"getTrustedCertificate",
         [](Store& s, const std::string& id) {
             CertificatePtr c;
             return s.getTrustedCertificate(id, c);
         }},
        {"getIssuerCertificate",
         [](Store& s, const std::string& id) {
             CertificatePtr c;
             return s.getIssuerCertificate(id, c);
         }},
        {"getRejectedCertificate",
         [](Store& s, const std::string& id) {
             CertificatePtr c;
             return s.getRejectedCertificate(id, c);
         }},
        {"deleteTrustedCertificate", [](Store& s, const std::string& id) { return s.deleteTrustedCertificate(id); }},
        {"deleteIssuerCertificate", [](Store& s, const std::string& id) { return s.deleteIssuerCertificate(id); }},
        {"deleteRejectedCertificate", [](Store& s, const std::string& id) { return s.deleteRejectedCertificate(id); }},
        {"getCrl",
         [](Store& s, const std::string& id) {
             CrlPtr c;
             return s.getCrl(id, c);
         }},
        {"deleteCrl", [](Store& s, const std::string& id) { return s.deleteCrl(id); }},
    };
    for (const auto& [name, operation] : operations) {
        for (const std::string& id : identifiers) {
            SCOPED_TRACE(std::string(name) + "(\"" + id + "\")");
            // BadInvalidArgument differs from the codes for an entry that is not there, so it
            // shows that the identifier itself was refused and not merely looked up in vain.
            EXPECT_EQ(operation(store, id).code, StatusCode::BadInvalidArgument);
        }
    }
    // Compares paths and contents, so a deleted, added or rewritten file would show up, and so
    // would a new folder.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(FileCertificateStoreListsTest, ListingsReadEveryCertificateOfTheirFolder)
{
    // Nothing has been written at this point. A list without entries is a good result, not an
    // error.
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
    // Unlike the text file further down, a folder among the rejected certificates does not make
    // that listing fail.
    fs::create_directories(path("rejected/old"));

    std::vector<CertificatePtr> trusted;
    ASSERT_TRUE(store.getTrustedCertificates(trusted).isGood());
    EXPECT_EQ(trusted.size(), 1u);
    std::vector<CertificatePtr> rejected;
    ASSERT_TRUE(store.getRejectedCertificates(rejected).isGood()) << "a sub-folder of the rejected list is skipped";
    EXPECT_EQ(rejected.size(), 1u);

    // An entry of the trusted or issuer list that is no certificate is skipped (with a warning),
    // so that the rest of the list still counts; the rejected list reports it.
    struct Case {
        const char* name;
        const char* entry;
        bool folder;
    };
    const Case cases[] = {
        {"a sub-folder", "trusted/certs/old", true},
        {"a text file", "trusted/certs/readme.txt", false},
        {"an empty file",
         "trusted/certs/"
         "0123456789ABCDEF0123456789ABCDEF01234567.der",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder) {
            fs::create_directories(path(c.entry));
        } else {
            // The std::string on the right makes this a comparison of text; two const char
            // pointers would be compared by address.
            write(path(c.entry), c.name == std::string("an empty file") ? "" : "not a certificate");
        }
        std::vector<CertificatePtr> listed;
        EXPECT_TRUE(store.getTrustedCertificates(listed).isGood());
        // The single result has to be the real server certificate, which shows that the odd entry
        // was left out and did not end the listing early.
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(der(*listed[0]), der(*server));
        // Each round starts with only the valid entry, so a failure points to one kind of odd
        // file.
        fs::remove(path(c.entry));
    }

    // The same text that the trusted list skips makes the whole rejected listing fail, with the
    // file named in the message.
    write(path("rejected/readme.txt"), "not a certificate");
    const OperationResult unreadableRejected = store.getRejectedCertificates(rejected);
    EXPECT_EQ(unreadableRejected.code, StatusCode::BadInternalError);
    EXPECT_EQ(unreadableRejected.text.text.rfind(
                  "Failed to read rejected certificate from file [" + path("rejected/readme.txt") + "], error: [", 0),
              0u)
        << unreadableRejected.text.text;

    // Listing revocation lists is just as strict: one broken file turns the result into
    // BadInternalError.
    write(path("crl/broken.crl"), "not a CRL");
    const OperationResult crls = store.getCrls(noCrls);
    EXPECT_EQ(crls.code, StatusCode::BadInternalError);
    EXPECT_EQ(crls.text.text.rfind("Failed to read CRL file [" + path("crl/broken.crl") + "], error: [", 0), 0u);
}

TEST_F(FileCertificateStoreListsTest, ClearingEmptiesOnlyItsOwnList)
{
    // Clearing a list that has never held anything succeeds.
    EXPECT_TRUE(store.clearTrustedCerts().isGood());
    const CertificateMaker::Made ca = maker.authority("Plant CA");
    const CertificatePtr server = maker.server(ca, "PLC 7", "urn:plc7").certificate;
    ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.addTrustedCertificate(*server).isGood());
    // The same CA certificate is in both lists under the same file name, so clearing by thumbprint
    // across lists would be noticed.
    ASSERT_TRUE(store.addIssuerCertificate(*ca.certificate).isGood());

    EXPECT_TRUE(store.clearTrustedCerts().isGood());
    EXPECT_TRUE(entries("trusted/certs").empty());
    EXPECT_EQ(entries("issuers/certs").size(), 1u);
    EXPECT_TRUE(store.clearIssuerCerts().isGood());
    EXPECT_TRUE(entries("issuers/certs").empty());
    // Clearing twice in a row is allowed, unlike deleting a single entry twice, which gives
    // BadNotFound.
    EXPECT_TRUE(store.clearIssuerCerts().isGood());

    // An entry that cannot be read is no certificate of the list: clearing deletes the
    // certificates and leaves it alone.
    ASSERT_TRUE(store.addTrustedCertificate(*server).isGood());
    write(path("trusted/certs/notes.txt"), "not a certificate");
    EXPECT_TRUE(store.clearTrustedCerts().isGood());
    EXPECT_EQ(entries("trusted/certs"), std::vector<std::string>{"notes.txt"});
}

TEST_F(FileCertificateStoreListsTest, AddCrlKeepsOnlyCrlsTheIssuerSigned)
{
    const CertificateMaker::Made ca = maker.authority("Plant CA");
    const CertificateMaker::Made other = maker.authority("Other CA");
    // An impostor that copies the plant CA's key identifier but has its own key.
    Botan::X509_Cert_Options impostorOptions("", 365 * 24 * 3600);
    impostorOptions.common_name = "Plant CA";
    impostorOptions.CA_key(2);
    // The extensions object takes ownership of the raw pointer, so it must not be deleted here.
    impostorOptions.extensions.add(new Botan::Cert_Extension::Subject_Key_ID(ca.certificate->subject_key_id()));
    // The key has to exist before the certificate it signs, so the certificate starts as null and
    // is filled in next.
    CertificateMaker::Made impostor{nullptr, std::make_shared<Botan::RSA_PrivateKey>(maker.rng, 1024)};
    impostor.certificate = std::make_shared<Botan::X509_Certificate>(
        Botan::X509::create_self_signed_cert(impostorOptions, *impostor.key, "SHA-256", maker.rng));
    // Guards the test itself: if Botan had derived the identifier from the impostor's key, the
    // forged list would already fail on the identifier and never reach the signature check.
    ASSERT_EQ(impostor.certificate->subject_key_id(), ca.certificate->subject_key_id());

    // The identifiers differ, so this is turned down with a message that shows both of them in
    // hex.
    const OperationResult foreign = store.addCrl(*ca.certificate, *maker.crl(other));
    EXPECT_EQ(foreign.code, StatusCode::BadCertificateInvalid);
    EXPECT_EQ(foreign.text.text,
              fmt::format("Certificate subject key id {} does not match with CRL authority key id {}.",
                          Utils::toHex(ca.certificate->subject_key_id()),
                          Utils::toHex(other.certificate->subject_key_id())));

    // Here the identifiers agree and only the signature gives the forgery away. The code is the
    // same as above, so the text is what tells the two refusals apart.
    const OperationResult forged = store.addCrl(*ca.certificate, *maker.crl(impostor));
    EXPECT_EQ(forged.code, StatusCode::BadCertificateInvalid);
    EXPECT_EQ(forged.text.text, "Failed to verify signature in the CRL.");
    // Neither refused list may leave a file behind.
    EXPECT_TRUE(entries("crl").empty());

    const CrlPtr crl = maker.crl(ca);
    ASSERT_TRUE(store.addCrl(*ca.certificate, *crl).isGood());
    const std::string thumbprint = thumbprintOf(ca.certificate);
    // The file is named after the issuer's thumbprint, not after anything in the list itself;
    // getCrl and deleteCrl by identifier rely on that.
    EXPECT_EQ(entries("crl"), std::vector<std::string>{thumbprint + ".crl"});

    CrlPtr byIssuer;
    ASSERT_TRUE(store.getCrl(*ca.certificate, byIssuer).isGood());
    EXPECT_EQ(byIssuer->BER_encode(), crl->BER_encode());
    CrlPtr byId;
    ASSERT_TRUE(store.getCrl(thumbprint, byId).isGood());
    EXPECT_EQ(byId->BER_encode(), crl->BER_encode());
    // An unknown thumbprint gives BadInternalError with a text, whereas asking with an unknown
    // issuer certificate gives BadNotFound, as the test of the own CA shows.
    const OperationResult unknown = store.getCrl(thumbprintOf(other.certificate), byId);
    EXPECT_EQ(unknown.code, StatusCode::BadInternalError);
    EXPECT_EQ(unknown.text.text, "CRL with CA certificate id " + thumbprintOf(other.certificate) + " not found");

    // A CRL is deleted by its issuer's thumbprint, also when the issuer is in no list (any more).
    ASSERT_TRUE(store.addIssuerCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.deleteIssuerCertificate(thumbprint).isGood());
    EXPECT_TRUE(store.deleteCrl(ca.certificate->fingerprint("SHA-1")).isGood());
    EXPECT_TRUE(entries("crl").empty());
    EXPECT_EQ(store.deleteCrl(thumbprint).code, StatusCode::BadNotFound);
    // Second pass with the issuer still in the trusted list and the identifier in lower case;
    // neither may change the outcome.
    ASSERT_TRUE(store.addCrl(*ca.certificate, *crl).isGood());
    ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    EXPECT_TRUE(store.deleteCrl(Utils::toLower(thumbprint)).isGood());
    EXPECT_TRUE(entries("crl").empty());
}

TEST_F(FileCertificateStoreListsTest, OwnCaCrlAnswersForTheOwnCaOnly)
{
    CertificatePtr ownCa;
    // Init alone writes nothing, so this first request is what brings the own CA into being.
    ASSERT_TRUE(store.getCaCertificate(ownCa).isGood());
    CrlPtr crl;
    // No addCrl came before: the store supplies the list of its own CA itself and keeps it beside
    // the CA certificate, not in the crl folder.
    ASSERT_TRUE(store.getCrl(*ownCa, crl).isGood());
    EXPECT_TRUE(store.isSignedBy(*crl, *ownCa));
    EXPECT_TRUE(fs::exists(path("own/certs/ca-cert.crl")));
    EXPECT_TRUE(entries("crl").empty());

    const CertificateMaker::Made other = maker.authority("Other CA");
    CrlPtr none;
    // The own CA's list must not be handed out for a foreign issuer.
    EXPECT_EQ(store.getCrl(*other.certificate, none).code, StatusCode::BadNotFound);
}

TEST_F(FileCertificateStoreListsTest, CrlOfATrustedCaRevokesItsServerCertificate)
{
    const std::string uri = "urn:localhost:plc7";
    const CertificateMaker::Made ca = maker.authority("Plant CA", 2048);
    const CertificatePtr server = maker.server(ca, "PLC 7", uri, 2048).certificate;
    // Same issuer and same URI as the accepted certificate, so the entry in the revocation list is
    // the difference that counts.
    const CertificatePtr revoked = maker.server(ca, "PLC 8", uri, 2048).certificate;
    ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    ASSERT_TRUE(store.addCrl(*ca.certificate, *maker.crl(ca, {revoked})).isGood());

    ApplicationDescription description;
    description.applicationUri = uri;
    const std::string endpoint = "opc.tcp://localhost:4840";
    const OperationResult accepted =
        store.validateCertificate(*server, description, ValidationRules{}, ApplicationType::SERVER_0, endpoint);
    // Without this good case, the refusal below could have some cause other than revocation.
    EXPECT_TRUE(accepted.isGood()) << accepted.toString();
    EXPECT_EQ(
        store.validateCertificate(*revoked, description, ValidationRules{}, ApplicationType::SERVER_0, endpoint).code,
        StatusCode::BadCertificateRevoked);
}

// A file copied into a list under the name of another certificate does not stand for that one.
TEST_F(FileCertificateStoreListsTest, CertificateIsNotReturnedUnderAnotherThumbprint)
{
    const CertificatePtr held = maker.authority("Plant CA").certificate;
    const CertificatePtr named = maker.authority("Other CA").certificate;
    for (const ListCase& c : listCases()) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.folder) + "/" + thumbprintOf(named) + ".der");
        // The file name promises one certificate and the content is another, so the store has to
        // compare the thumbprint of what it read with the one asked for.
        write(file, der(*held));
        CertificatePtr found;
        const OperationResult result = c.get(store, thumbprintOf(named), found);
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        // The message gives the thumbprint actually found, which tells an operator what lies in
        // the file.
        EXPECT_NE(result.text.text.find("thumbprint " + thumbprintOf(held)), std::string::npos) << result.text.text;
        EXPECT_FALSE(found);
        // With the right content the same path works, so the mismatch alone caused the failure.
        write(file, der(*named));
        EXPECT_TRUE(c.get(store, thumbprintOf(named), found).isGood());
        fs::remove(file);
    }
}

// Validation of a server issued by a trusted CA on a store whose folders hold odd files.
class FileCertificateStoreOddFilesTest : public FileCertificateStoreListsTest {
protected:
    void SetUp() override
    {
        // The base has to run first, because it sets the root and initialises the store that the
        // last step writes to.
        FileCertificateStoreListsTest::SetUp();
        ca = maker.authority("Plant CA", 2048);
        server = maker.server(ca, "PLC 7", uri, 2048).certificate;
        revoked = maker.server(ca, "PLC 8", uri, 2048).certificate;
        description.applicationUri = uri;
        ASSERT_TRUE(store.addTrustedCertificate(*ca.certificate).isGood());
    }

    OperationResult validate(const CertificatePtr& certificate, bool allowMissingCrls = false)
    {
        ValidationRules rules;
        // The flag only concerns lists that are not there; the tests below show that an unreadable
        // one still fails validation.
        rules.suppressFindRevocationListError = allowMissingCrls;
        return store.validateCertificate(*certificate, description, rules, ApplicationType::SERVER_0,
                                         "opc.tcp://localhost:4840");
    }

    const std::string uri = "urn:localhost:plc7";
    CertificateMaker::Made ca;
    CertificatePtr server;
    CertificatePtr revoked;
    ApplicationDescription description;
};

TEST_F(FileCertificateStoreOddFilesTest, UnreadableTrustAndIssuerFilesAreSkippedWithOneWarningEach)
{
    ASSERT_TRUE(store.addCrl(*ca.certificate, *maker.crl(ca, {revoked})).isGood());
    // Two names have the form of a thumbprint and one does not, so a skip must not depend on the
    // name. Both the trusted and the issuer folder are covered.
    const std::vector<std::string> odd = {
        path("trusted/certs/" + std::string(40, 'A') + ".der"),                                    // empty
        path("trusted/certs/garbage.der"), path("issuers/certs/" + std::string(40, 'B') + ".der"), // empty
    };
    write(odd[0], "");
    // Starts like DER: 0x30 0x82 opens a sequence with a two-byte length. The next two characters,
    // a space and an n, give 0x206E, or 8302 bytes, far more than the file holds.
    write(odd[1], "\x30\x82 no DER here");
    write(odd[2], "");

    quarvo::test::LogCapture log;
    // Two rounds make four validations over the same files, yet each file may be warned about only
    // once; a warning per validation would give a count above 1.
    for (int round = 0; round < 2; ++round) {
        const OperationResult accepted = validate(server);
        EXPECT_TRUE(accepted.isGood()) << accepted.toString();
        // Skipping the odd files must not weaken the check: the revoked certificate is still
        // refused.
        EXPECT_EQ(validate(revoked).code, StatusCode::BadCertificateRevoked);
    }
    const auto warnings = log.texts(spdlog::level::warn);
    for (const std::string& file : odd) {
        EXPECT_EQ(
            std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& line) { return line.find("[" + file + "]") != std::string::npos; }),
            1)
            << file;
    }
}

// A revocation list that is there but does not load leaves revocation unknown, also where
// missing lists are allowed; one that is simply missing is allowed there.
TEST_F(FileCertificateStoreOddFilesTest, UnreadableCrlCountsAsPresentAndInvalid)
{
    // No list exists yet, so the flag alone decides: accepted with it,
    // BadCertificateIssuerRevocationUnknown without it.
    const OperationResult missingAllowed = validate(server, true);
    EXPECT_TRUE(missingAllowed.isGood()) << missingAllowed.toString();
    EXPECT_EQ(validate(server, false).code, StatusCode::BadCertificateIssuerRevocationUnknown);

    // The name carries the CA's thumbprint, which ties the file to this CA although its content
    // says nothing.
    write(path("crl/" + thumbprintOf(ca.certificate) + ".crl"), "not a CRL");
    for (const bool allowMissing : {true, false}) {
        SCOPED_TRACE(allowMissing);
        const OperationResult result = validate(server, allowMissing);
        // A different code from the one for an absent list, and the same for both settings of the
        // flag.
        EXPECT_EQ(result.code, StatusCode::BadCertificateRevocationUnknown) << result.toString();
    }
    CrlPtr crl;
    // Direct lookup separates the cases too: unreadable gives this code, while no list at all
    // gives BadNotFound for a foreign CA.
    EXPECT_EQ(store.getCrl(*ca.certificate, crl).code, StatusCode::BadCertificateRevocationUnknown);
    EXPECT_FALSE(crl);
}

TEST_F(FileCertificateStoreOddFilesTest, UnreadableOwnCaCrlCountsAsPresentAndInvalid)
{
    CertificatePtr ownCa;
    PrivateKeyPtr ownKey;
    ASSERT_TRUE(store.getCaCertificate(ownCa).isGood());
    ASSERT_TRUE(store.getCaPrivateKey(ownKey).isGood());
    // Pairs the store's own CA certificate with its key, so the maker can issue a server
    // certificate in its name.
    const CertificateMaker::Made own{ownCa, ownKey};
    const CertificatePtr ownServer = maker.server(own, "PLC 9", uri, 2048).certificate;
    ASSERT_TRUE(store.addTrustedCertificate(*ownCa).isGood());
    // Baseline before the list is spoiled. It also means that the next validation must notice the
    // changed file and not answer from an earlier read.
    const OperationResult readable = validate(ownServer, true);
    ASSERT_TRUE(readable.isGood()) << readable.toString();

    write(path("own/certs/ca-cert.crl"), "not a CRL");
    // Missing lists are allowed in this call, so the refusal can only come from the file being
    // there and unreadable.
    EXPECT_EQ(validate(ownServer, true).code, StatusCode::BadCertificateRevocationUnknown);
    // Another CA's revocation does not hang on the own CA's list.
    ASSERT_TRUE(store.addCrl(*ca.certificate, *maker.crl(ca, {revoked})).isGood());
    EXPECT_TRUE(validate(server, true).isGood());
    EXPECT_EQ(validate(revoked, true).code, StatusCode::BadCertificateRevoked);
}

// A CRL found by its signature among the added ones is found whatever else lies in the folder.
TEST_F(FileCertificateStoreOddFilesTest, UnreadableCrlOfNoIssuerDoesNotHideTheOthers)
{
    const CrlPtr crl = maker.crl(ca, {revoked});
    const std::vector<uint8_t> bytes = crl->BER_encode();
    // None of the three names is a thumbprint, so only the signature can link the good list to its
    // CA. In name order the two unreadable files come before it, so a scan that stopped at the
    // first failure would miss it.
    write(path("crl/aaaa.crl"), "not a CRL");
    write(path("crl/zzzz.crl"), std::string(bytes.begin(), bytes.end()));
    write(path("crl/0000.crl"), "");
    // Missing lists are not allowed here, so acceptance proves that the good list was found.
    EXPECT_TRUE(validate(server).isGood());
    EXPECT_EQ(validate(revoked).code, StatusCode::BadCertificateRevoked);
    // With missing lists allowed, an overlooked list would let this certificate through; the
    // refusal shows it was used.
    EXPECT_EQ(validate(revoked, true).code, StatusCode::BadCertificateRevoked);
}

TEST_F(FileCertificateStoreListsTest, SaveAsRejectedRefusesAnEmptyCertificate)
{
    EXPECT_EQ(store.saveAsRejected(nullptr).code, StatusCode::BadInvalidArgument);
    // Init creates no folders, and the null certificate is refused before anything is written, so
    // not even the root exists.
    EXPECT_FALSE(fs::exists(root));
}

} // namespace
