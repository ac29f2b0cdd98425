// GET "certificates" (also "certificatesTrusted", ...) and "crl": the certificates and revocation
// lists of the OPC UA client's PKI folder. POST "certificates": trust a certificate chain that a
// server presented, or a certificate that a connection rejected. Every request works on a store
// object of its own; the connections use theirs on the same folder.

#include "api/EntitySets.h"

#include "http/CertificateIds.h"
#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"
#include "http/IamProvider.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <botan/x509cert.h>

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <sstream>

using TEV::kzl::Helper;
using TEV::OpcUa::CertificateFields;
using TEV::OpcUa::CertificatePtr;
using TEV::OpcUa::OperationResult;

namespace {

// from_chars neither throws nor skips blanks: text that is empty, starts with something other than
// a number or is out of range leaves 0, and "1700x" gives 1700.
int64_t milliseconds(const std::string& decimal)
{
    int64_t value = 0;
    std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
    return value;
}

// The members of a store's field map in key order; times become numbers, flags booleans.
void addFields(rapidjson::Value& item, const CertificateFields& fields, rapidjson::Document::AllocatorType& allocator)
{
    for (const auto& [key, value] : fields) {
        rapidjson::Value member;
        if (key == "Valid From" || key == "Valid To") {
            member.SetInt64(milliseconds(value));
        } else if (key == "isCA" || key == "isSelfSigned") {
            // Any text other than exactly "true" becomes false.
            member.SetBool(value == "true");
        } else {
            member = Helper::jsonText(value, allocator);
        }
        item.AddMember(Helper::jsonText(key, allocator), member, allocator);
    }
}

// The flag separates a field that is absent from one given empty, which the returned text cannot
// do. The quotes are handled on a copy, so the request keeps its field as it came.
std::string queryValue(const EntityRequest& request, const char* name, bool& present)
{
    const auto found = request.queryFields.find(name);
    present = found != request.queryFields.end();
    if (!present) {
        return {};
    }
    std::string value = found->second;
    remove_quotes(value);
    return value;
}

// A kind that is none of the three, including an empty one, reads nothing and leaves the list
// empty instead of failing.
void listCertificates(TEV::OpcUa::OpcUaFileCertificateStore& store, const std::string& kind, ListEnvelope& list)
{
    std::vector<CertificatePtr> certificates;
    // What the store could read is listed, also when it stopped at a file it could not read.
    if (kind == "trusted") {
        (void)store.getTrustedCertificates(certificates);
    } else if (kind == "issuer") {
        (void)store.getIssuerCertificates(certificates);
    } else if (kind == "rejected") {
        (void)store.getRejectedCertificates(certificates);
    }
    for (const CertificatePtr& certificate : certificates) {
        // Empty pointers are passed over, since the certificate is dereferenced for both its
        // fields and its description.
        if (!certificate) {
            continue;
        }
        auto& allocator = list.allocator();
        rapidjson::Value item(rapidjson::kObjectType);
        addFields(item, store.getCertificateFields(*certificate), allocator);
        // The description is made in a document of its own and copied over.
        rapidjson::Document description;
        rapidjson::Value node = Helper::toJson(description, *certificate);
        // The node's memory belongs to the description document, which ends with this pass of the
        // loop, so a deep copy in the list's allocator is needed.
        item.AddMember("certNode", rapidjson::Value(node, allocator), allocator);
        list.append(std::move(item));
    }
}

// Adds one item for each revoked entry and then one for the list itself, so a list with three
// entries gives four items. An unreadable list is treated like a missing one and adds nothing.
void listCrl(TEV::OpcUa::OpcUaFileCertificateStore& store, const std::string& certificateId, ListEnvelope& list)
{
    TEV::OpcUa::CrlPtr crl;
    // A CA without a revocation list has an empty one.
    if (!store.getCrl(certificateId, crl).isGood() || !crl) {
        return;
    }
    CertificateFields listFields;
    std::vector<CertificateFields> entries;
    store.getCrlFields(*crl, listFields, entries);
    for (const CertificateFields& entry : entries) {
        rapidjson::Value item(rapidjson::kObjectType);
        addFields(item, entry, list.allocator());
        list.append(std::move(item));
    }
    // The summary comes last and carries the number of entries before it; a client can tell it
    // from an entry by "numberOfEntries".
    rapidjson::Value item(rapidjson::kObjectType);
    addFields(item, listFields, list.allocator());
    item.AddMember("numberOfEntries", static_cast<uint64_t>(entries.size()), list.allocator());
    list.append(std::move(item));
}

// "chainIndex": an integer, a numeric text or a boolean; missing is 0. Nothing is out of range
// here that is not out of range of the chain.
int64_t chainIndexOf(const rapidjson::Value& body)
{
    const auto member = body.FindMember("chainIndex");
    // An explicit null counts as missing and also selects the first certificate.
    if (member == body.MemberEnd() || member->value.IsNull()) {
        return 0;
    }
    const rapidjson::Value& value = member->value;
    if (value.IsBool()) {
        // true selects the second certificate of the chain, false the first.
        return value.GetBool() ? 1 : 0;
    }
    if (value.IsInt64()) {
        return value.GetInt64();
    }
    if (value.IsString()) {
        std::istringstream stream(std::string(value.GetString(), value.GetStringLength()));
        // Text that does not start with a number gives 0, the same as a missing member; "2" and
        // "2x" both give 2.
        int64_t number = 0;
        // Out of range gives the nearest limit, which is outside every chain.
        stream >> number;
        return number;
    }
    // A number above the signed 64-bit range.
    return std::numeric_limits<int64_t>::max();
}

// Missing and not a text are one case for the callers. The length is passed along, so a text with
// a zero character inside is not cut short.
std::optional<std::string> stringMember(const rapidjson::Value& body, const char* name)
{
    const auto member = body.FindMember(name);
    if (member == body.MemberEnd() || !member->value.IsString()) {
        return std::nullopt;
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// Puts the same status into the body and into the return value, so the two cannot differ. It
// serves success as well as failures that have no message of their own.
unsigned actionReply(const std::string& id, unsigned status, std::string& responseBody)
{
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", Helper::jsonText(id, allocator), allocator);
    value.AddMember("status", status, allocator);
    responseBody = valueEnvelope(std::move(value), allocator);
    return status;
}

// Files a whole chain: the certificate at chainIndex goes to the trusted list, other CA
// certificates go to the issuers, and the rest is dropped. For a server certificate, an
// intermediate CA and a root with index 0, the first is trusted and the other two become issuers.
unsigned addToTrustList(TEV::OpcUa::OpcUaFileCertificateStore& store, const rapidjson::Value& body,
                        const std::string& id, std::string& responseBody)
{
    const int64_t chainIndex = chainIndexOf(body);
    const std::optional<std::string> encoded = stringMember(body, "certificate");
    if (!encoded) {
        return actionReply(id, 500, responseBody);
    }
    TEV::OpcUa::ByteString bytes;
    try {
        // Text that cannot be decoded throws and is answered with 400, while bytes that are no
        // certificate give 500 further down.
        const std::vector<uint8_t> decoded = Helper::base64decodeToBytes(*encoded);
        bytes.assign(decoded.begin(), decoded.end());
    } catch (const std::exception& error) {
        return Helper::odataErrorMessage(fmt::format("Request failed with error: [{}]", error.what()), 400,
                                         responseBody);
    }
    // The parsed object is thrown away: this step exists for the message of the exception, which
    // the chain decoding below does not put into its reply.
    try {
        (void)Botan::X509_Certificate(bytes);
    } catch (const std::exception& error) {
        return Helper::odataErrorMessage(fmt::format("Request failed with error: [{}]", error.what()), 500,
                                         responseBody);
    }
    std::vector<CertificatePtr> chain;
    if (!TEV::OpcUa::OpcUaCertificateStore::decodeFromDerBuffer(bytes, chain).isGood()) {
        return actionReply(id, 500, responseBody);
    }
    // Checked before anything is filed: an index that names no certificate of the chain is a
    // mistake of the caller, and filing only the CAs would look like success.
    if (chainIndex < 0 || static_cast<uint64_t>(chainIndex) >= chain.size()) {
        // For a chain of three, 0 to 2 pass while 3 and -1 end here. The sign is tested before the
        // cast, which would turn -1 into a huge number. An empty chain refuses every index.
        return Helper::odataErrorMessage("Field \"chainIndex\" is out of range.", 400, responseBody);
    }
    for (size_t position = 0; position < chain.size(); ++position) {
        const Botan::X509_Certificate& certificate = *chain[position];
        const bool trusted = position == static_cast<uint64_t>(chainIndex);
        // The chosen certificate is filed whether or not it is a CA; the CA test applies to the
        // others.
        if (!trusted && !certificate.is_CA_cert()) {
            continue;
        }
        const OperationResult added =
            trusted ? store.addTrustedCertificate(certificate) : store.addIssuerCertificate(certificate);
        // The first failure ends the loop, and certificates filed before it stay in the store. The
        // message counts from 1, so position 0 is reported as certificate 1.
        if (!added.isGood()) {
            return Helper::odataErrorMessage(fmt::format("Failed to add the certificate {} into {} list, error: [{}].",
                                                         position + 1, trusted ? "trust" : "issuers", added.toString()),
                                             500, responseBody);
        }
    }
    return actionReply(id, 201, responseBody);
}

// Moves a certificate from the rejected to the trusted list by reading, adding and then deleting.
// The rejected copy goes last, so a failure on the way never loses the certificate.
unsigned trustRejected(TEV::OpcUa::OpcUaFileCertificateStore& store, const rapidjson::Value& body,
                       const std::string& id, std::string& responseBody)
{
    const std::optional<std::string> rejectedId = stringMember(body, "rejectedCertId");
    if (!rejectedId) {
        return actionReply(id, 500, responseBody);
    }
    // The id comes from the client, so its form is checked before the store looks anything up by
    // it.
    if (!isCertificateId(*rejectedId)) {
        return refuseCertificateId(*rejectedId, responseBody);
    }
    CertificatePtr certificate;
    const OperationResult read = store.getRejectedCertificate(*rejectedId, certificate);
    if (!read.isGood() || !certificate) {
        return Helper::odataErrorMessage(read.text.text, 400, responseBody);
    }
    const OperationResult added = store.addTrustedCertificate(*certificate);
    if (!added.isGood()) {
        return Helper::odataErrorMessage(
            fmt::format("Failed to add the certificate into the trusted list, error: {}.", added.text.text), 400,
            responseBody);
    }
    const OperationResult deleted = store.deleteRejectedCertificate(*rejectedId);
    // A failed delete is logged but does not change the reply: the certificate is already trusted
    // by then, and the rejected copy merely stays listed.
    if (!deleted.isGood()) {
        TEV::kzl::namedLogger("app")->error(
            "Failed to delete certificate {} from rejected certificates folder after adding it to the trust list, "
            "error: {}",
            *rejectedId, deleted.toString());
    }
    // Unlike addToTrustList, success here has no body.
    responseBody.clear();
    return 201;
}

} // namespace

// Needs no more than the right to read, whereas postCertificates demands an administrator. The set
// name chooses between revocation lists and certificates.
unsigned getCertificates(EntityRequest& request, std::string& responseBody)
{
    responseBody.clear();
    if (!request.session.CanUserRead(request.identity)) {
        return Helper::odataErrorMessage("Not authorized", 403, responseBody);
    }
    bool kindGiven = false;
    bool idGiven = false;
    const std::string kind = queryValue(request, "$kind", kindGiven);
    const std::string certificateId = queryValue(request, "$certId", idGiven);
    // The request's top and skip are not passed on, and the helpers append without asking take()
    // or full(), so the listing is not paged.
    ListEnvelope list(0, 0);
    if (request.entitySet == "crl") {
        // Asking for "crl" without "$certId" is no error and gives an empty list.
        if (idGiven) {
            if (!isCertificateId(certificateId)) {
                return refuseCertificateId(certificateId, responseBody);
            }
            listCrl(*globalConfig.getCertificateStore(), certificateId, list);
        }
    } else {
        // The store returned here is a temporary that lives until the end of this statement, which
        // covers the whole call.
        listCertificates(*globalConfig.getCertificateStore(), kind, list);
    }
    responseBody = list.text();
    return 200;
}

// The administrator check stands before everything else, so it covers the uploads handed over
// below as well as both actions.
std::optional<unsigned> postCertificates(EntityRequest& request, std::string& responseBody)
{
    if (!request.iamProvider->IsUserAdmin(request.identity)) {
        return Helper::odataErrorMessage("Only administrators can manage certificates.", 403, responseBody);
    }
    // The other sets carry a multipart form and not JSON, so they must branch off before the body
    // is parsed. As in the upload, a key in parentheses is ignored for the comparison.
    if (std::string_view(request.entitySet).substr(0, request.entitySet.find('(')) != "certificates") {
        return postCertificateUpload(request, responseBody);
    }
    using namespace JsonType;
    rapidjson::Document body;
    // chainIndex may come in three types, which chainIndexOf turns into one number.
    if (auto refused = RequestBody::read(request.body,
                                         {{"id", String},
                                          {"action", String},
                                          {"chainIndex", Integer | String | Boolean},
                                          {"certificate", String},
                                          {"rejectedCertId", String}},
                                         body, responseBody)) {
        return refused;
    }
    // The key of the request wins over an "id" in the body, which is read only when the key is
    // empty.
    std::string id = request.keyText;
    if (id.empty()) {
        id = stringMember(body, "id").value_or(std::string());
    }
    // Both actions require an id, although it serves only to label the reply and does not select a
    // certificate.
    if (id.empty()) {
        return Helper::odataErrorMessage("Field \"id\" is missing or invalid.", 400, responseBody);
    }
    const std::optional<std::string> action = stringMember(body, "action");
    if (!action) {
        return Helper::odataErrorMessage("Field \"action\" is missing or invalid.", 400, responseBody);
    }
    auto store = globalConfig.getCertificateStore();
    if (*action == "addToTrustList") {
        return addToTrustList(*store, body, id, responseBody);
    }
    if (*action == "trustRejected") {
        return trustRejected(*store, body, id, responseBody);
    }
    return Helper::odataErrorMessage("Field \"action\" is invalid.", 400, responseBody);
}
