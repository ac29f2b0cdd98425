// The certificate sets of the REST API over HTTP: lists by kind, revocation lists, trusting a
// server's chain or a rejected certificate, and uploads of certificates and revocation lists as a
// browser sends them.

#include "support/HttpServerFixture.h"

#include "support/CertificateMaker.h"
#include "support/CommandOutput.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <botan/hex.h>
#include <nlohmann/json.hpp>

using namespace quarvo::test;
using TEV::OpcUa::OpcUaFileCertificateStore;
using TEV::OpcUa::Testing::CertificateMaker;
namespace http = boost::beast::http;

namespace {

// Exercises lists, trust actions and uploads over HTTP as an admin and compares the replies with
// the certificate store on disk. Each test gets a newly made chain of root, intermediate and
// server certificate, plus an unrelated CA. Expected values come from these objects: thumbprints
// serve as ids and as file names, DER bytes as file contents. Tests fill the store directly, send
// requests, and then look at the listed ids, the folders or a snapshot of the PKI tree, which a
// refused request must leave unchanged.
std::string der(const Botan::X509_Certificate& certificate)
{
    const std::vector<uint8_t> bytes = certificate.BER_encode();
    return {bytes.begin(), bytes.end()};
}

// The bytes go into a std::string because they serve as request body and as expected file content;
// the iterator pair keeps the full length even when the data holds zero bytes.
std::string der(const Botan::X509_CRL& crl)
{
    const std::vector<uint8_t> bytes = crl.BER_encode();
    return {bytes.begin(), bytes.end()};
}

// Asks the store itself for the thumbprint, so the result matches the names of its files. The list
// test compares this form with the output of the openssl tool.
std::string idOf(const Botan::X509_Certificate& certificate)
{
    return OpcUaFileCertificateStore::getThumbprint(certificate);
}

// A browser's form with one file field.
std::string form(const std::string& content,
                 const std::string& headers = "Content-Disposition: form-data; name=\"file\"; "
                                              "filename=\"upload\"\r\nContent-Type: application/octet-stream\r\n")
{
    // Each header line in the argument must bring its own line end, because the "\r\n" added after
    // the headers is the blank line that separates them from the content. With empty headers the
    // result still has that blank line, which the size calculation of the upload test counts on.
    return "------QuarvoFormBoundary7MA4YWxk\r\n" + headers + "\r\n" + content +
           "\r\n------QuarvoFormBoundary7MA4YWxk--\r\n";
}

// A root CA, an intermediate CA it signed and a server certificate the intermediate signed; a
// second, unrelated CA.
class CertificatesEntitySetTest : public HttpServerTest {
protected:
    // The order matters: the account must exist before the login, and each signing CA must be made
    // before the certificate it signs.
    void SetUp() override
    {
        HttpServerTest::SetUp();
        addAccount("boss", "Boss-Pw-1234", "admin");
        admin = bearer(login("boss", "Boss-Pw-1234"));
        root = maker.authority("Plant Root CA");
        intermediate = maker.intermediate(root, "Plant Line CA");
        server = maker.server(intermediate, "Line 4 server", "urn:plant:line4");
        stranger = maker.authority("Other Root CA");
        store = globalConfig.getCertificateStore();
    }

    // Parses without exceptions, so a body that is not JSON gives a discarded value and a failed
    // check, not a throw from here. The ordered type keeps the members in the order the server
    // sent them, which the tests on key order need.
    nlohmann::ordered_json getJson(const std::string& target, unsigned status = 200)
    {
        const auto reply = get(target, admin);
        EXPECT_EQ(reply.result_int(), status) << target << "\n" << reply.body();
        return nlohmann::ordered_json::parse(reply.body(), nullptr, false);
    }

    // Returns the ids in the order of the reply and checks on the way that the count equals the
    // number of results.
    std::vector<std::string> listedIds(const std::string& target)
    {
        std::vector<std::string> ids;
        // Kept in a variable because the loop below walks a reference into it; before C++23 a
        // temporary would be destroyed before the first pass.
        const auto list = getJson(target);
        for (const auto& item : list["d"]["results"]) {
            ids.push_back(item["id"]);
        }
        EXPECT_EQ(list["d"]["__count"], ids.size());
        return ids;
    }

    // Takes the file names without extension as ids, so "AB12.der" gives "AB12". A folder that
    // does not exist counts as empty.
    std::vector<std::string> folderIds(const std::string& folder)
    {
        std::vector<std::string> ids;
        const boost::filesystem::path path = folder;
        if (!boost::filesystem::exists(path)) {
            return ids;
        }
        for (const auto& entry : boost::filesystem::directory_iterator(path)) {
            ids.push_back(entry.path().stem().string());
        }
        // Directory iteration has no defined order, so the ids are sorted to make them comparable
        // with a fixed list.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Puts the leaf first, so chainIndex 0 means the server certificate, 1 the intermediate and 2
    // the root. The DER forms can stand back to back without a separator because each one states
    // its own length.
    std::string chainBase64() const
    {
        return TEV::kzl::Helper::base64encode(der(*server.certificate) + der(*intermediate.certificate) +
                                              der(*root.certificate));
    }

    Response postJson(const std::string& target, const nlohmann::json& body)
    {
        return post(target, admin, body.dump());
    }

    Fields admin;
    CertificateMaker maker;
    CertificateMaker::Made root;
    CertificateMaker::Made intermediate;
    CertificateMaker::Made server;
    CertificateMaker::Made stranger;
    std::shared_ptr<OpcUaFileCertificateStore> store;
};

TEST_F(CertificatesEntitySetTest, ListsByKindWithTheStoresFieldsInKeyOrder)
{
    // Each kind gets a different certificate, so a list that reads the wrong folder shows up as a
    // wrong id.
    ASSERT_TRUE(store->addTrustedCertificate(*root.certificate).isGood());
    ASSERT_TRUE(store->addIssuerCertificate(*intermediate.certificate).isGood());
    ASSERT_TRUE(store->saveAsRejected(server.certificate).isGood());

    struct Case {
        std::string target;
        std::vector<std::string> ids;
    };
    // The kind is accepted with and without quotes; a missing kind and "own" both give an empty
    // list, not an error.
    const std::vector<Case> cases = {
        {"/odata/certificates?$kind='trusted'", {idOf(*root.certificate)}},
        {"/odata/certificates?$kind=issuer", {idOf(*intermediate.certificate)}},
        {"/odata/certificatesRejected?$kind='rejected'", {idOf(*server.certificate)}},
        // Only the kind decides, not the name of the set.
        {"/odata/certificatesTrusted?$kind='issuer'", {idOf(*intermediate.certificate)}},
        {"/odata/certificates", {}},
        {"/odata/certificates?$kind='own'", {}},
        // Paging does not apply.
        {"/odata/certificates?$kind=trusted&$skip=1", {idOf(*root.certificate)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        EXPECT_EQ(listedIds(testCase.target), testCase.ids);
    }

    const auto item = getJson("/odata/certificates?$kind=rejected")["d"]["results"][0];
    // The id is the fingerprint that OpenSSL shows, without colons.
    const std::string pemFile = folder.file("server.pem");
    TEV::OpcUa::Utils::saveStringToFile(server.certificate->PEM_encode(), pemFile);
    std::string fingerprint = commandOutput("openssl x509 -noout -fingerprint -sha1 -in " + pemFile);
    // The tool prints a label, "=", and pairs of digits parted by colons. Cutting after "=" and
    // erasing colons and the line feed leaves the plain digits, for example "AB:CD" becomes
    // "ABCD".
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    std::erase(fingerprint, ':');
    std::erase(fingerprint, '\n');
    EXPECT_EQ(item["id"], fingerprint);

    const auto fields = store->getCertificateFields(*server.certificate);
    std::vector<std::string> expectedKeys;
    // The expected order is the iteration order of the store's own field map, with certNode
    // appended as the last member. A field added to the store must therefore appear in the reply
    // too.
    for (const auto& [key, value] : fields) {
        expectedKeys.push_back(key);
    }
    expectedKeys.push_back("certNode");
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(item["Subject Common Name"], "Line 4 server");
    EXPECT_EQ(item["Issuer Common Name"], "Plant Line CA");
    // The store gives times as text while the reply holds numbers, hence the conversion; Version
    // stays text in both.
    EXPECT_EQ(item["Valid From"], std::stoll(fields.at("Valid From")));
    EXPECT_EQ(item["Valid To"], std::stoll(fields.at("Valid To")));
    EXPECT_EQ(item["isCA"], false);
    EXPECT_EQ(item["isSelfSigned"], false);
    EXPECT_EQ(item["Version"], fields.at("Version"));
    EXPECT_EQ(item["certNode"]["id"], fingerprint);
    EXPECT_EQ(item["certNode"]["CA"], false);
    // The counterpart to the false above: the root is a CA, so a constant value for isCA would
    // fail one of the two checks.
    EXPECT_EQ(getJson("/odata/certificates?$kind=trusted")["d"]["results"][0]["isCA"], true);
}

TEST_F(CertificatesEntitySetTest, RevocationListEntriesFirstAndTheListLast)
{
    // Two revoked certificates make three results: one for each entry, then one for the list
    // itself.
    const auto crl = maker.crl(root, {intermediate.certificate, server.certificate});
    ASSERT_TRUE(store->addTrustedCertificate(*root.certificate).isGood());
    ASSERT_TRUE(store->addCrl(*root.certificate, *crl).isGood());
    const std::string rootId = idOf(*root.certificate);

    const auto list = getJson("/odata/crl?$certId='" + rootId + "'");
    ASSERT_EQ(list["d"]["__count"], 3);
    const auto& results = list["d"]["results"];
    // Fatal, because the code below indexes results 0 to 2.
    ASSERT_EQ(results.size(), 3u);
    TEV::OpcUa::CertificateFields listFields;
    std::vector<TEV::OpcUa::CertificateFields> entries;
    store->getCrlFields(*crl, listFields, entries);
    ASSERT_EQ(entries.size(), 2u);
    for (size_t index = 0; index < 2; ++index) {
        const auto& item = results[index];
        std::vector<std::string> keys;
        for (const auto& [key, value] : item.items()) {
            keys.push_back(key);
        }
        // An entry has just these three members. The last result has other keys and no id, which
        // is how a reader can tell the list from its entries.
        EXPECT_EQ(keys, (std::vector<std::string>{"Valid To", "id", "reason"}));
        EXPECT_EQ(item["id"], entries[index].at("id"));
        EXPECT_EQ(item["reason"], entries[index].at("reason"));
        EXPECT_EQ(item["Valid To"], std::stoll(entries[index].at("Valid To")));
    }
    // The id of an entry is the revoked certificate's serial number in hexadecimal, not its
    // thumbprint. The first entry is the intermediate because it was passed first when the list
    // was made.
    EXPECT_EQ(results[0]["id"], Botan::hex_encode(intermediate.certificate->serial_number()));
    const auto& last = results[2];
    std::vector<std::string> keys;
    for (const auto& [key, value] : last.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Valid From", "Valid To", "authorityKeyId", "crlNumber", "numberOfEntries"}));
    // Counts the revoked certificates, so it is 2 although the reply has three results.
    EXPECT_EQ(last["numberOfEntries"], 2);
    EXPECT_EQ(last["crlNumber"], listFields.at("crlNumber"));
    EXPECT_EQ(last["Valid From"], std::stoll(listFields.at("Valid From")));

    // A CA without a revocation list, and no id at all, give an empty list.
    for (const std::string& target : {"/odata/crl?$certId=" + idOf(*stranger.certificate), std::string("/odata/crl")}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(getJson(target)["d"]["__count"], 0);
    }
    // Ids that are no fingerprints are refused.
    for (const std::string& badId :
         {std::string("trusted/certs/") + rootId, rootId.substr(1), "Z" + rootId.substr(1), std::string()}) {
        // The cases are a path, 39 digits, a letter outside hexadecimal and empty text. An empty
        // id is refused, while leaving the parameter out gives an empty list as checked above.
        SCOPED_TRACE(badId);
        const auto reply = get("/odata/crl?$certId='" + badId + "'", admin);
        EXPECT_EQ(reply.result_int(), 400u);
        EXPECT_EQ(errorMessage(reply), "Invalid certificate id [" + badId + "].");
    }
}

TEST_F(CertificatesEntitySetTest, TrustingAChainFilesTheChosenCertificateAndTheCas)
{
    const std::string trustedFolder = store->getTrustedCertificatesFolderName();
    const std::string issuerFolder = store->getIssuerCertificatesFolderName();
    // folderIds returns sorted ids, so an expected list with two of them must be sorted as well;
    // thumbprints differ with each newly made certificate and so does their order.
    const auto sorted = [](std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    struct Case {
        int chainIndex;
        std::vector<std::string> trusted;
        std::vector<std::string> issuers;
    };
    // The chosen certificate goes to the trusted folder and the other CAs of the chain to the
    // issuers. With index 2 the root is trusted and only the intermediate becomes an issuer; the
    // server certificate is filed nowhere because it is no CA.
    const std::vector<Case> cases = {
        {0, {idOf(*server.certificate)}, sorted({idOf(*intermediate.certificate), idOf(*root.certificate)})},
        {2, {idOf(*root.certificate)}, {idOf(*intermediate.certificate)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.chainIndex);
        // Both folders are emptied for each case, since files left by index 0 would otherwise
        // appear in the exact lists expected for index 2.
        ASSERT_TRUE(store->clearTrustedCerts().isGood());
        ASSERT_TRUE(store->clearIssuerCerts().isGood());
        const auto reply = postJson("/odata/certificates", {{"id", "req-7"},
                                                            {"action", "addToTrustList"},
                                                            {"chainIndex", testCase.chainIndex},
                                                            {"certificate", chainBase64()}});
        EXPECT_EQ(reply.result_int(), 201u);
        EXPECT_EQ(nlohmann::json::parse(reply.body()), (nlohmann::json{{"value", {{"id", "req-7"}, {"status", 201}}}}));
        EXPECT_EQ(folderIds(trustedFolder), testCase.trusted);
        EXPECT_EQ(folderIds(issuerFolder), testCase.issuers);
    }
    // The file holds the DER form; the key of the path is the request id.
    ASSERT_TRUE(store->clearIssuerCerts().isGood());
    // Here the index is the text "1", which must work like the number and pick the intermediate.
    // The body's own id must lose against the key in the path.
    const auto reply = postJson(
        "/odata/certificates('from-key')",
        {{"id", "ignored"}, {"action", "addToTrustList"}, {"chainIndex", "1"}, {"certificate", chainBase64()}});
    EXPECT_EQ(reply.result_int(), 201u);
    EXPECT_EQ(nlohmann::json::parse(reply.body())["value"]["id"], "from-key");
    std::string stored;
    TEV::kzl::Helper::readFileToString(trustedFolder + "/" + idOf(*intermediate.certificate) + ".der", stored);
    EXPECT_EQ(stored, der(*intermediate.certificate));
}

TEST_F(CertificatesEntitySetTest, RefusedActionsLeaveThePkiFolderAsItWas)
{
    const std::string rootId = idOf(*root.certificate);
    ASSERT_TRUE(store->addTrustedCertificate(*stranger.certificate).isGood());
    ASSERT_TRUE(store->saveAsRejected(server.certificate).isGood());
    // Well formed with 40 digits, so it passes the check of the format and reaches the lookup in
    // the store, where no file matches.
    const std::string missingId(40, 'A');
    std::shared_ptr<Botan::X509_Certificate> none;
    // The expected text is taken from the store, so the test checks that the API passes the
    // store's message on, whatever its wording.
    const std::string missingMessage = store->getRejectedCertificate(missingId, none).text.text;
    ASSERT_FALSE(missingMessage.empty());

    struct Case {
        std::string name;
        nlohmann::json body;
        unsigned status;
        // The error message, or the action reply's status when the message is empty.
        std::string message;
    };
    // Takes a JSON value and not an int, so the cases can send text and numbers that no int can
    // hold.
    const auto trust = [&](nlohmann::json chainIndex) {
        return nlohmann::json{
            {"id", "r"}, {"action", "addToTrustList"}, {"chainIndex", chainIndex}, {"certificate", chainBase64()}};
    };
    const auto trustRejected = [](const std::string& id) {
        return nlohmann::json{{"id", "r"}, {"action", "trustRejected"}, {"rejectedCertId", id}};
    };
    // The large indexes would turn into acceptable or different values if they were narrowed:
    // 4294967296 cut to 32 bits is 0, the server certificate, and 18446744073709551615 read as a
    // signed 64-bit number is -1. Index 3 is the first one after the three certificates of the
    // chain.
    const std::vector<Case> cases = {
        {"index after the chain", trust(3), 400, "Field \"chainIndex\" is out of range."},
        {"negative index", trust(-1), 400, "Field \"chainIndex\" is out of range."},
        {"index as text", trust("7"), 400, "Field \"chainIndex\" is out of range."},
        {"index beyond 32 bits", trust(4294967296LL), 400, "Field \"chainIndex\" is out of range."},
        {"index beyond 64 bits", trust(18446744073709551615ULL), 400, "Field \"chainIndex\" is out of range."},
        {"not Base64",
         {{"id", "r"}, {"action", "addToTrustList"}, {"certificate", "%%%%"}},
         400,
         "Request failed with error: [Invalid Base64 text: unexpected character at position 0]"},
        {"no certificate in the bytes",
         {{"id", "r"}, {"action", "addToTrustList"}, {"certificate", TEV::kzl::Helper::base64encode("nonsense")}},
         500,
         "Request failed with error: ["},
        {"no certificate member", {{"id", "r"}, {"action", "addToTrustList"}}, 500, ""},
        {"no rejected id", {{"id", "r"}, {"action", "trustRejected"}}, 500, ""},
        {"path as rejected id", trustRejected("../trusted/certs/" + rootId), 400,
         "Invalid certificate id [../trusted/certs/" + rootId + "]."},
        {"39 digits", trustRejected(rootId.substr(1)), 400, "Invalid certificate id [" + rootId.substr(1) + "]."},
        {"41 digits", trustRejected(rootId + "0"), 400, "Invalid certificate id [" + rootId + "0]."},
        {"not hexadecimal", trustRejected("G" + rootId.substr(1)), 400,
         "Invalid certificate id [G" + rootId.substr(1) + "]."},
        {"rejected id without a file", trustRejected(missingId), 400, missingMessage},
        {"no id", {{"action", "trustRejected"}}, 400, "Field \"id\" is missing or invalid."},
        {"no action", {{"id", "r"}}, 400, "Field \"action\" is missing or invalid."},
        {"action of another type", {{"id", "r"}, {"action", 3}}, 400, "Field \"action\" has an invalid type."},
        {"other action", {{"id", "r"}, {"action", "trustEverything"}}, 400, "Field \"action\" is invalid."},
        {"not an object", nlohmann::json::array({1}), 400, "Request body must be a JSON object."},
    };
    // Taken after the store has been filled and compared after each case, so a change is reported
    // under the name of the request that caused it.
    const auto before = pkiTree();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto reply = postJson("/odata/certificates", testCase.body);
        EXPECT_EQ(reply.result_int(), testCase.status);
        // Failures come in two forms: a missing certificate or rejectedCertId gives the action
        // reply with status 500, the others an error message.
        if (testCase.message.empty()) {
            EXPECT_EQ(nlohmann::json::parse(reply.body(), nullptr, false),
                      (nlohmann::json{{"value", {{"id", "r"}, {"status", testCase.status}}}}));
        } else {
            // Compares only the beginning, so "Request failed with error: [" accepts any detail
            // after it. The whole body is printed on failure.
            EXPECT_EQ(errorMessage(reply).substr(0, testCase.message.size()), testCase.message) << reply.body();
        }
        EXPECT_EQ(pkiTree(), before);
    }
    // Cut off in the middle of an object. It is sent with post because postJson can only send what
    // a JSON value serializes to.
    const auto notJson = post("/odata/certificates", admin, "{\"id\": ");
    EXPECT_EQ(notJson.result_int(), 400u);
    EXPECT_EQ(pkiTree(), before);
}

TEST_F(CertificatesEntitySetTest, TrustingARejectedCertificateMovesIt)
{
    ASSERT_TRUE(store->saveAsRejected(server.certificate).isGood());
    const std::string id = idOf(*server.certificate);
    // Ids may come with the colons of a fingerprint and in lower case.
    std::string spelled;
    // Joins the digits in pairs with a colon before every pair but the first: "ABCDEF" becomes
    // "AB:CD:EF", and the 40 digits become 59 characters. The transformation below then gives
    // "ab:cd:ef", leaving colons and decimal digits as they are.
    for (size_t index = 0; index < id.size(); index += 2) {
        spelled += (index == 0 ? "" : ":") + id.substr(index, 2);
    }
    std::transform(spelled.begin(), spelled.end(), spelled.begin(), ::tolower);
    const auto reply =
        postJson("/odata/certificates", {{"id", "r"}, {"action", "trustRejected"}, {"rejectedCertId", spelled}});
    EXPECT_EQ(reply.result_int(), 201u);
    // Success has no body here, unlike addToTrustList, which answers with the request id and a
    // status.
    EXPECT_TRUE(reply.body().empty()) << reply.body();
    // The file name in the trusted folder must be the plain upper-case id, not the spelling sent.
    // The second check shows that the certificate was moved and not copied.
    EXPECT_EQ(folderIds(store->getTrustedCertificatesFolderName()), std::vector<std::string>{id});
    EXPECT_TRUE(folderIds(store->getRejectedCertificatesFolderName()).empty());
}

TEST_F(CertificatesEntitySetTest, UploadsOfCertificatesAndRevocationLists)
{
    // Only the trusted folder gets the root. Revocation lists for it are therefore accepted with
    // kind=trusted, while kind=issuer finds no certificate file.
    ASSERT_TRUE(store->addTrustedCertificate(*root.certificate).isGood());
    const std::string rootId = idOf(*root.certificate);
    const std::string serverPem = server.certificate->PEM_encode();
    const std::string crlOfRoot = der(*maker.crl(root, {intermediate.certificate}));
    const std::string crlOfStranger = der(*maker.crl(stranger));
    // The lambda is called at once, so this is the path of the server certificate's file and not a
    // function.
    const std::string trustedFile = [&](const Botan::X509_Certificate& certificate) {
        return store->getTrustedCertificatesFolderName() + "/" + idOf(certificate) + ".der";
    }(*server.certificate);
    const std::string issuerFile =
        store->getIssuerCertificatesFolderName() + "/" + idOf(*intermediate.certificate) + ".der";
    // A revocation list is filed under the thumbprint of the CA that issued it, with its own
    // folder and extension.
    const std::string crlFile = store->getCrlFolderName() + "/" + rootId + ".crl";
    // A body of exactly the largest size: the headers are padded up to it.
    const std::string padPrefix = "Content-Disposition: form-data; name=\"file\"\r\nX-Pad: ";
    // Counts all bytes but the padding: the form without headers, which already includes the blank
    // line, the start of the padded header and 2 for the line end after it. If this came to 1500,
    // 14884 letters would follow, for 16384 in all.
    const size_t unpadded = form(serverPem, "").size() + padPrefix.size() + 2;
    // The subtraction is unsigned, so the PEM text must leave room below 16384; a larger
    // certificate would wrap the count around.
    const std::string largest = form(serverPem, padPrefix + std::string(16384 - unpadded, 'p') + "\r\n");

    struct Case {
        std::string name;
        std::string target;
        std::string body;
        unsigned status;
        // The error message (its beginning), empty for none.
        std::string message;
        // The file written, with the bytes expected in it.
        std::string file;
        // The DER bytes for a certificate even when PEM was uploaded, since the store writes that
        // form; a revocation list is expected just as it was sent.
        std::string content;
    };
    const std::string issuerRefusal = "Failed to add the certificate/crl, error: ";
    // The cases share one store and run in this order, so files from accepted uploads stay for the
    // later ones. No case may file the root as an issuer before the one that expects its file to
    // be missing there.
    const std::vector<Case> cases = {
        {"trusted PEM", "/odata/certificatesTrusted", form(serverPem), 201, "", trustedFile, der(*server.certificate)},
        {"issuer DER", "/odata/certificatesIssuer", form(der(*intermediate.certificate)), 201, "", issuerFile,
         der(*intermediate.certificate)},
        {"trusted with one header line", "/odata/certificatesTrusted",
         form(serverPem, "Content-Disposition: form-data; name=\"file\"\r\n"), 201, "", trustedFile,
         der(*server.certificate)},
        {"trusted with three header lines", "/odata/certificatesTrusted",
         form(der(*server.certificate), "Content-Disposition: form-data; name=\"file\"\r\nContent-Type: "
                                        "application/pkix-cert\r\nContent-Transfer-Encoding: binary\r\n"),
         201, "", trustedFile, der(*server.certificate)},
        {"without closing boundary", "/odata/certificatesTrusted",
         "--abcdef\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + serverPem, 201, "", trustedFile,
         der(*server.certificate)},
        {"largest body", "/odata/certificatesTrusted", largest, 201, "", trustedFile, der(*server.certificate)},
        {"revocation list of a trusted CA", "/odata/crl?certId=" + rootId + "&kind=trusted", form(crlOfRoot), 201, "",
         crlFile, crlOfRoot},
        {"too large", "/odata/certificatesTrusted", largest + "x", 400, "Request is too large", "", ""},
        {"not a CA for the issuers", "/odata/certificatesIssuer", form(serverPem), 400,
         issuerRefusal + "Only CA certificates can be added into the the issuers list", "", ""},
        {"revocation list of another CA", "/odata/crl?certId=" + rootId + "&kind=trusted", form(crlOfStranger), 400,
         issuerRefusal, "", ""},
        {"revocation list for a rejected certificate", "/odata/crl?certId=" + rootId + "&kind=rejected",
         form(crlOfRoot), 400, "Failed to find the certificate, error: kind must be trusted or issuer", "", ""},
        {"revocation list for a CA without file", "/odata/crl?certId=" + rootId + "&kind=issuer", form(crlOfRoot), 400,
         "Failed to find the certificate, error: Failed to read certificate file", "", ""},
        {"revocation list for a path", "/odata/crl?certId=own/certs/ca-cert&kind=trusted", form(crlOfRoot), 400,
         "Invalid certificate id [own/certs/ca-cert].", "", ""},
        {"certificate where a list is expected", "/odata/crl?certId=" + rootId + "&kind=trusted", form(serverPem), 400,
         "Failed to parse the request, error: ", "", ""},
        {"not a certificate", "/odata/certificatesTrusted", form("hello"), 400,
         "Failed to parse the request, error: ", "", ""},
        {"boundary line of 4 characters", "/odata/certificatesTrusted", "--ab\nX: y\r\n\r\n" + serverPem, 400,
         "Failed to parse the request", "", ""},
        {"two line feeds only", "/odata/certificatesTrusted", "--abcdef\r\nContent-Disposition: x\r\n" + serverPem, 400,
         "Failed to parse the request", "", ""},
        {"empty file", "/odata/certificatesTrusted", form(""), 400, "", "", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Taken anew for each case, because accepted uploads change the tree and only the refused
        // ones must leave it as it was.
        const auto before = pkiTree();
        if (!testCase.file.empty()) {
            // Several cases write the same trusted file. Removing it first makes sure that the
            // content checked below comes from this upload and not from an earlier one.
            boost::filesystem::remove(testCase.file);
        }
        const auto reply = post(testCase.target, admin, testCase.body);
        EXPECT_EQ(reply.result_int(), testCase.status);
        // The empty file is the one refusal without a message, and its reply must have no body,
        // just like a success.
        if (testCase.status == 201 || testCase.message.empty()) {
            EXPECT_TRUE(reply.body().empty()) << reply.body();
        } else {
            // The messages are prefixes, so the parser's or the store's own details may follow
            // them.
            EXPECT_EQ(errorMessage(reply).substr(0, testCase.message.size()), testCase.message) << reply.body();
        }
        if (testCase.status == 201) {
            std::string stored;
            // An empty return value means the file could be read, so a missing file is reported
            // here apart from wrong content.
            EXPECT_EQ(TEV::kzl::Helper::readFileToString(testCase.file, stored), "");
            EXPECT_EQ(stored, testCase.content);
        } else {
            EXPECT_EQ(pkiTree(), before);
        }
    }
    // Confirms the padding arithmetic: 16384 bytes are still accepted, and the "too large" case
    // with one more byte is refused.
    EXPECT_EQ(largest.size(), 16384u);
}

} // namespace
