/*
 * Turns X.509 certificates, distinguished names and certificate chains into JSON objects with
 * readable member names. The chain form calls the certificate form for its elements, and that one
 * calls the name form for issuer and subject. Nested values and copied texts take their memory
 * from the one document passed down, so finished parts can be moved into each other without a deep
 * copy, but they must not outlive that document. Certificate fields that may be absent are left
 * out instead of being written as empty text.
 */
#include "core/Helper.h"

#include <opcua/security/SecurityTexts.h>

#include <algorithm>
#include <utility>

#include <botan/hex.h>
#include <botan/pkix_types.h>
#include <botan/x509cert.h>

namespace TEV::kzl {

namespace {

using Allocator = rapidjson::Document::AllocatorType;

// Copies the name, so a caller may pass a temporary string. The value is moved in: rapidjson
// values cannot be copied by construction, so callers hand over a temporary or use std::move and
// must not rely on the source afterwards. AddMember does not look for an existing name; adding one
// twice gives two members.
void addNamedMember(rapidjson::Value& object, const std::string& name, rapidjson::Value value, Allocator& allocator)
{
    object.AddMember(Helper::jsonText(name, allocator), value, allocator);
}

// The separator is added only once the result holds text, so a single name stands alone and an
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& names)
{
    std::string result;
    for (const auto& name : names) {
        if (!result.empty()) {
            result += ", ";
        }
        result += name;
    }
    return result;
}

// Tests the bit mask against each row of the table: DIGITAL_SIGNATURE with KEY_CERT_SIGN gives
// "Digital Signature, Certificate Sign".
std::string keyUsageNames(Botan::Key_Constraints constraints)
{
    // The order of the rows fixes the order of the names in the text, whatever the bit values are.
    // A bit without a row adds nothing.
    static const std::pair<Botan::Key_Constraints, const char*> names[] = {
        {Botan::CRL_SIGN, "CRL Sign"},
        {Botan::DIGITAL_SIGNATURE, "Digital Signature"},
        {Botan::DATA_ENCIPHERMENT, "Data Encipherment"},
        {Botan::KEY_ENCIPHERMENT, "Key Encipherment"},
        {Botan::DECIPHER_ONLY, "Decipher Only"},
        {Botan::KEY_AGREEMENT, "Key Agreement"},
        {Botan::KEY_CERT_SIGN, "Certificate Sign"},
        {Botan::NON_REPUDIATION, "Non-Repudiation"},
    };
    std::vector<std::string> permitted;
    for (const auto& [bit, name] : names) {
        if ((constraints & bit) != 0) {
            permitted.emplace_back(name);
        }
    }
    return joined(permitted);
}

std::string extendedKeyUsageNames(const std::vector<Botan::OID>& usages)
{
    std::vector<std::string> names;
    for (const auto& usage : usages) {
        // Botan gives its own name for an OID it knows and the dotted numbers for one it does not,
        // so an unknown usage still appears in the list.
        std::string name = usage.to_formatted_string();
        if (name == "PKIX.ServerAuth") {
            name = "Server Authentication";
        } else if (name == "PKIX.ClientAuth") {
            name = "Client Authentication";
        }
        names.push_back(std::move(name));
    }
    return joined(names);
}

} // namespace

// A distinguished name may hold the same attribute more than once, for example two organizational
// units. Each becomes a member of its own, so the object can have repeated names and a lookup by
// name finds just one of them.
rapidjson::Value Helper::toJson(rapidjson::Document& document, const Botan::X509_DN& name)
{
    auto& allocator = document.GetAllocator();
    rapidjson::Value object(rapidjson::kObjectType);
    for (const auto& [attribute, value] : name.contents()) {
        addNamedMember(object, TEV::OpcUa::Utils::distinguishedNameAttribute(attribute), jsonText(value, allocator),
                       allocator);
    }
    return object;
}

rapidjson::Value Helper::toJson(rapidjson::Document& document, const Botan::X509_Certificate& certificate)
{
    auto& allocator = document.GetAllocator();
    rapidjson::Value object(rapidjson::kObjectType);
    // A string literal can be used as a name without a copy, because it lives as long as the
    // program.
    object.AddMember("Version", rapidjson::Value(certificate.x509_version()), allocator);
    addNamedMember(object, "Serial Number", jsonText(Botan::hex_encode(certificate.serial_number(), true), allocator),
                   allocator);
    addNamedMember(object, "Signature Algorithm",
                   jsonText(certificate.signature_algorithm().get_oid().to_formatted_string(), allocator), allocator);
    addNamedMember(object, "Signature Hash Algorithm", jsonText(certificate.hash_used_for_signature(), allocator),
                   allocator);
    addNamedMember(object, "Issuer", toJson(document, certificate.issuer_dn()), allocator);
    addNamedMember(object, "Subject", toJson(document, certificate.subject_dn()), allocator);
    // Botan counts in seconds since 1970 and the JSON carries milliseconds: 1700000000 becomes
    // 1700000000000.
    addNamedMember(object, "Valid From",
                   rapidjson::Value(static_cast<uint64_t>(certificate.not_before().time_since_epoch() * 1000)),
                   allocator);
    addNamedMember(object, "Valid To",
                   rapidjson::Value(static_cast<uint64_t>(certificate.not_after().time_since_epoch() * 1000)),
                   allocator);
    if (!certificate.authority_key_id().empty()) {
        addNamedMember(object, "Authority Key Identifier",
                       jsonText(Botan::hex_encode(certificate.authority_key_id(), true), allocator), allocator);
    }
    if (!certificate.subject_key_id().empty()) {
        addNamedMember(object, "Subject Key Identifier",
                       jsonText(Botan::hex_encode(certificate.subject_key_id(), true), allocator), allocator);
    }
    const auto alternativeNames = certificate.subject_alt_name().contents();
    if (!alternativeNames.empty()) {
        rapidjson::Value names(rapidjson::kObjectType);
        // Several names of one kind, such as two DNS entries, become repeated members. A value
        // that cannot be URL-decoded is written as it stands in the certificate.
        for (const auto& [kind, value] : alternativeNames) {
            std::string decoded;
            addNamedMember(names, kind, jsonText(urlDecode(value, decoded) ? decoded : value, allocator), allocator);
        }
        addNamedMember(object, "Subject Alternative Name", std::move(names), allocator);
    }
    if (const std::string responder = certificate.ocsp_responder(); !responder.empty()) {
        addNamedMember(object, "OCSP Responder", jsonText(responder, allocator), allocator);
    }
    if (certificate.constraints() != Botan::NO_CONSTRAINTS) {
        addNamedMember(object, "Key Usage", jsonText(keyUsageNames(certificate.constraints()), allocator), allocator);
    }
    if (!certificate.extended_key_usage().empty()) {
        addNamedMember(object, "Extended Key Usage",
                       jsonText(extendedKeyUsageNames(certificate.extended_key_usage()), allocator), allocator);
    }
    addNamedMember(object, "Path Limit", rapidjson::Value(certificate.path_limit()), allocator);
    addNamedMember(object, "Self-signed", rapidjson::Value(certificate.is_self_signed()), allocator);
    addNamedMember(object, "CA", rapidjson::Value(certificate.is_CA_cert()), allocator);
    // The fingerprint comes as hex pairs parted by colons. Without them the 20 bytes of SHA-1 give
    // an id of 40 characters, as in "AB:CD" becoming "ABCD".
    std::string fingerprint = certificate.fingerprint("SHA-1");
    fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
    addNamedMember(object, "id", jsonText(fingerprint, allocator), allocator);
    return object;
}

// Relies on the caller's order, each certificate followed by its issuer; signatures are not
// compared here. An empty list gives an empty object.
rapidjson::Value Helper::toJson(rapidjson::Document& document,
                                const std::vector<std::shared_ptr<Botan::X509_Certificate>>& certificates)
{
    // Built from the last certificate forwards, so each description takes its issuer's as it is made.
    rapidjson::Value issuer(rapidjson::kObjectType);
    // Keeps the last certificate of the list from getting an empty "Issuer Certificate" member, as
    // nothing has been described before it.
    bool hasIssuer = false;
    for (auto certificate = certificates.rbegin(); certificate != certificates.rend(); ++certificate) {
        // A null pointer gives an empty object that still takes its place in the nesting, so the
        // certificates behind it are not lost.
        rapidjson::Value description =
            *certificate ? toJson(document, **certificate) : rapidjson::Value(rapidjson::kObjectType);
        if (hasIssuer) {
            addNamedMember(description, "Issuer Certificate", std::move(issuer), document.GetAllocator());
        }
        issuer = std::move(description);
        hasIssuer = true;
    }
    return issuer;
}

} // namespace TEV::kzl
