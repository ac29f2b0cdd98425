/*
 * Creates keys, certificates and revocation lists, turns certificates into displayable fields, and
 * decides whether a peer's certificate is acceptable. Init has to run before anything is
 * generated, since it supplies the random generator and the callbacks that fill in subject data.
 * For a peer, validateCertificate runs the checks in a fixed order: build the chain and decide
 * trust, let Botan check path and revocation, then compare host name, application URI and intended
 * use. The first problem found ends the check and is returned, so the rules passed in can switch
 * off single checks without touching the others.
 */
#include <opcua/security/OpcUaCertificateStore.h>

#include <opcua/runtime/EndpointUrl.h>
#include <opcua/runtime/FileUtils.h>
#include <opcua/runtime/HostNameResolution.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/types/Utils.h>
#include <opcua/security/CertificateSettings.h>
#include <opcua/security/SecurityTexts.h>

#include <botan/auto_rng.h>
#include <botan/certstor.h>
#include <botan/exceptn.h>
#include <botan/hex.h>
#include <botan/oids.h>
#include <botan/pkcs10.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509_ca.h>
#include <botan/x509path.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace TEV::OpcUa {

namespace {

constexpr size_t caKeyBits = 2048;
// Every security policy shares one instance certificate file, so the key must
// satisfy the strictest of them (Basic256Sha256 asks for 2048 bits and SHA-256).
constexpr size_t instanceKeyBits = 2048;
constexpr const char* signatureHash = "SHA-256";
constexpr size_t storeRngReseedInterval = 1024;

// The format arrives as a run-time value, so fmt cannot check it while compiling; it has to
// contain one placeholder for the detail.
OperationResult internalError(std::string_view format, const std::string& detail)
{
    return OperationResult(StatusCode::BadInternalError, fmt::format(fmt::runtime(format), detail));
}

OperationResult notInitialised(std::string_view format)
{
    return internalError(format, "the certificate store is not initialised");
}

} // namespace

OpcUaCertificateStore::~OpcUaCertificateStore() = default;

// Stores the callbacks for later and creates the generator. The generating methods take a missing
// generator as the sign that this call has not been made.
OperationResult OpcUaCertificateStore::Init(PasswordProvider passwordProvider,
                                            CertificateOptionsCallback caOptionsCallback,
                                            CertificateOptionsCallback instanceOptionsCallback)
{
    randomNumberGenerator = std::make_shared<Botan::AutoSeeded_RNG>(storeRngReseedInterval);
    this->passwordProvider = std::move(passwordProvider);
    this->caOptionsCallback = std::move(caOptionsCallback);
    this->instanceOptionsCallback = std::move(instanceOptionsCallback);
    return OperationResult();
}

std::shared_ptr<Botan::RandomNumberGenerator> OpcUaCertificateStore::getRandomNumberGenerator() const
{
    return randomNumberGenerator;
}

// The callback starts from the default options and overwrites what it wants, so it decides
// subject, validity and CA status. Errors from Botan become a result instead of an exception; key
// may already be set when signing fails, so the result has to be looked at before the outputs.
OperationResult OpcUaCertificateStore::generateCaCertificate(CertificatePtr& certificate, PrivateKeyPtr& key)
{
    constexpr std::string_view failure = "Failed to generate Root CA certificate, error: [{}].";
    Botan::X509_Cert_Options options = newCertificateOptions();
    caOptionsCallback(options);
    if (!randomNumberGenerator) {
        return notInitialised(failure);
    }
    try {
        key = std::make_shared<Botan::RSA_PrivateKey>(*randomNumberGenerator, caKeyBits);
        certificate = std::make_shared<Botan::X509_Certificate>(
            Botan::X509::create_self_signed_cert(options, *key, signatureHash, *randomNumberGenerator));
    } catch (const Botan::Exception& error) {
        return internalError(failure, error.what());
    }
    return OperationResult();
}

// Issues a new, empty list in the name of the given CA, valid from now for defaultValiditySeconds.
// The key must belong to the certificate, because the list is signed with it.
OperationResult OpcUaCertificateStore::generateCrl(const Botan::X509_Certificate& caCertificate,
                                                   const Botan::Private_Key& caKey, CrlPtr& crl)
{
    constexpr std::string_view failure = "Failed to generate CRL, error: [{}].";
    if (!randomNumberGenerator) {
        return notInitialised(failure);
    }
    try {
        const Botan::X509_CA ca(caCertificate, caKey, signatureHash, *randomNumberGenerator);
        crl = std::make_shared<Botan::X509_CRL>(ca.new_crl(*randomNumberGenerator, std::chrono::system_clock::now(),
                                                           std::chrono::seconds(defaultValiditySeconds)));
    } catch (const Botan::Exception& error) {
        return internalError(failure, error.what());
    }
    return OperationResult();
}

// Makes a new key and then a certificate for it, either signed by that key itself or issued by the
// given CA. The CA arguments matter only in the second case and may be null in the first. When a
// later step fails, key may already hold the new key without a matching certificate.
OperationResult OpcUaCertificateStore::generateInstanceCertificate(const std::string& policyName,
                                                                   ApplicationType applicationType,
                                                                   const CertificatePtr& caCertificate,
                                                                   const PrivateKeyPtr& caKey,
                                                                   CertificatePtr& certificate, PrivateKeyPtr& key)
{
    // The policy name no longer chooses a weaker key: the one certificate made
    // here also serves Basic256Sha256, whichever policy asked for it first.
    (void)policyName;
    Botan::X509_Cert_Options instanceOptions = newCertificateOptions();
    instanceOptionsCallback(instanceOptions);
    Botan::X509_Cert_Options caOptions = newCertificateOptions();
    caOptionsCallback(caOptions);
    // Equal common names select the self-signed way: subject and issuer would look alike anyway.
    // The CA options are fetched for this comparison alone.
    const bool selfSigned = instanceOptions.common_name == caOptions.common_name;

    constexpr std::string_view selfSignedFailure = "Failed to create self-signed instance certificate, error: [{}].";
    constexpr std::string_view issuedFailure = "Failed to create instance certificate, error: [{}].";
    if (!randomNumberGenerator) {
        return notInitialised(selfSigned ? selfSignedFailure : issuedFailure);
    }
    try {
        key = std::make_shared<Botan::RSA_PrivateKey>(*randomNumberGenerator, instanceKeyBits);
    } catch (const Botan::Exception& error) {
        return internalError(selfSigned ? selfSignedFailure : issuedFailure, error.what());
    }

    // Added after the callback has run, so these usages are present whatever the callback set.
    // Signing and key encipherment are what the opening of a secure channel asks of the key.
    instanceOptions.add_constraints(Botan::Key_Constraints(Botan::DIGITAL_SIGNATURE | Botan::NON_REPUDIATION |
                                                           Botan::KEY_ENCIPHERMENT | Botan::DATA_ENCIPHERMENT));
    // Peers test the extended usage against the part an application plays, as
    // certificateUsageProblem does here; an application that is both client and server gets both
    // entries.
    switch (applicationType) {
    case ApplicationType::SERVER_0:
    case ApplicationType::DISCOVERYSERVER_3:
        instanceOptions.add_ex_constraint("PKIX.ServerAuth");
        break;
    case ApplicationType::CLIENTANDSERVER_2:
        instanceOptions.add_ex_constraint("PKIX.ServerAuth");
        instanceOptions.add_ex_constraint("PKIX.ClientAuth");
        break;
    case ApplicationType::CLIENT_1:
        instanceOptions.add_ex_constraint("PKIX.ClientAuth");
        break;
    }

    if (selfSigned) {
        try {
            certificate = std::make_shared<Botan::X509_Certificate>(
                Botan::X509::create_self_signed_cert(instanceOptions, *key, signatureHash, *randomNumberGenerator));
        } catch (const Botan::Exception& error) {
            return internalError(selfSignedFailure, error.what());
        }
        return OperationResult();
    }

    // Tested only now, because a self-signed certificate has been returned above without needing a
    // CA.
    if (!caCertificate || !caKey) {
        return internalError("Failed to initialize CA certificate, error: [{}].", "no CA certificate or key given");
    }
    std::unique_ptr<Botan::X509_CA> ca;
    try {
        ca = std::make_unique<Botan::X509_CA>(*caCertificate, *caKey, signatureHash, *randomNumberGenerator);
    } catch (const Botan::Exception& error) {
        return internalError("Failed to initialize CA certificate, error: [{}].", error.what());
    }
    try {
        const Botan::PKCS10_Request request =
            Botan::X509::create_cert_req(instanceOptions, *key, signatureHash, *randomNumberGenerator);
        // A certificate request carries no validity period, so start and end are passed separately
        // from the same options.
        certificate = std::make_shared<Botan::X509_Certificate>(
            ca->sign_request(request, *randomNumberGenerator, instanceOptions.start, instanceOptions.end));
    } catch (const Botan::Exception& error) {
        return internalError(issuedFailure, error.what());
    }
    return OperationResult();
}

// Returns a text for the caller to show: Botan's message when encoding fails, otherwise whatever
// saveStringToFile reports. An empty password writes the key unencrypted, so file access for the
// owner only is then its sole protection.
std::string OpcUaCertificateStore::savePrivateKeyToFile(const Botan::Private_Key& key, const std::string& fileName)
{
    const std::string password = passwordProvider();
    std::string pem;
    try {
        if (password.empty()) {
            pem = Botan::PKCS8::PEM_encode(key);
        } else {
            if (!randomNumberGenerator) {
                return "the certificate store is not initialised";
            }
            // Botan spends about 300 milliseconds on deriving the encryption key from the
            // password, which makes each guess at the password equally slow. The generator
            // supplies the salt, hence the check above.
            pem = Botan::PKCS8::PEM_encode(key, *randomNumberGenerator, password, std::chrono::milliseconds(300), "");
        }
    } catch (const Botan::Exception& error) {
        return error.what();
    }
    return Utils::saveStringToFile(pem, fileName, Utils::FileAccess::OwnerOnly);
}

namespace {

std::string upperHex(const std::vector<uint8_t>& bytes) { return Botan::hex_encode(bytes, true); }

// Botan counts seconds and the fields hold milliseconds: 1700000000 becomes "1700000000000".
std::string epochMilliseconds(const Botan::X509_Time& time) { return std::to_string(time.time_since_epoch() * 1000); }

// Text that is not valid URL encoding is kept as it stands, so a name with a stray percent sign is
// still shown and compared.
std::string decodedOrUnchanged(const std::string& value)
{
    std::string decoded;
    return Utils::urlDecode(value, decoded) ? decoded : value;
}

} // namespace

// Takes a plain number so that codes outside Botan's enumeration can be passed; they end in
// "Unknown".
std::string crlReasonCodeToString(uint32_t reasonCode)
{
    switch (reasonCode) {
    case Botan::UNSPECIFIED:
        return "Unspecified";
    case Botan::KEY_COMPROMISE:
        return "Key compromise";
    case Botan::CA_COMPROMISE:
        return "CA compromise";
    case Botan::AFFILIATION_CHANGED:
        return "Affiliation changed";
    case Botan::SUPERSEDED:
        return "Superseded";
    case Botan::CESSATION_OF_OPERATION:
        return "Cessation of operation";
    case Botan::CERTIFICATE_HOLD:
        return "Certificate hold";
    case Botan::REMOVE_FROM_CRL:
        return "Remove from CRL";
    case Botan::PRIVILEGE_WITHDRAWN:
        return "Privilege withdrawn";
    case Botan::AA_COMPROMISE:
        return "AA compromise";
    case Botan::DELETE_CRL_ENTRY:
        return "Delete CRL entry";
    case Botan::OCSP_GOOD:
        return "OCSP good";
    case Botan::OCSP_UNKNOWN:
        return "OCSP unknown";
    default:
        return "Unknown";
    }
}

// Fills a map from display name to text. Optional parts such as key identifiers, OCSP responder
// and key usage get an entry only if the certificate has them, so readers must expect missing
// keys.
CertificateFields OpcUaCertificateStore::getCertificateFields(const Botan::X509_Certificate& certificate)
{
    CertificateFields fields;
    std::string fingerprint = certificate.fingerprint("SHA-1");
    // Botan separates the bytes with colons; the id is the bare hex text, "AB:CD" becoming "ABCD".
    std::erase(fingerprint, ':');
    fields["id"] = fingerprint;
    fields["Version"] = std::to_string(certificate.x509_version());
    fields["Serial Number"] = upperHex(certificate.serial_number());
    fields["Signature Algorithm"] = certificate.signature_algorithm().get_oid().to_formatted_string();
    fields["Signature Hash Algorithm"] = certificate.hash_used_for_signature();
    // Each attribute is one entry, so when a name holds the same attribute twice, the later value
    // replaces the earlier one.
    for (const auto& [type, value] : certificate.issuer_dn().dn_info()) {
        fields["Issuer " + Utils::distinguishedNameAttribute(type.to_formatted_string())] = value.value();
    }
    for (const auto& [type, value] : certificate.subject_dn().dn_info()) {
        fields["Subject " + Utils::distinguishedNameAttribute(type.to_formatted_string())] = value.value();
    }
    fields["Valid From"] = epochMilliseconds(certificate.not_before());
    fields["Valid To"] = epochMilliseconds(certificate.not_after());
    fields["isCA"] = certificate.is_CA_cert() ? "true" : "false";
    fields["isSelfSigned"] = certificate.is_self_signed() ? "true" : "false";
    if (!certificate.authority_key_id().empty()) {
        fields["Authority Key Identifier"] = upperHex(certificate.authority_key_id());
    }
    if (!certificate.subject_key_id().empty()) {
        fields["Subject Key Identifier"] = upperHex(certificate.subject_key_id());
    }
    // A certificate may name several hosts or addresses; all of them are shown,
    // joined by ", " in the certificate's order.
    for (const auto& [kind, value] : certificate.subject_alt_name().contents()) {
        std::string& shown = fields[kind];
        if (!shown.empty()) {
            shown += ", ";
        }
        shown += decodedOrUnchanged(value);
    }
    if (const std::string responder = certificate.ocsp_responder(); !responder.empty()) {
        fields["OCSP Responder"] = responder;
    }
    const Botan::Key_Constraints usage = certificate.constraints();
    // Without the extension there is no entry at all, which differs from a certificate that lists
    // its usages.
    if (usage != Botan::NO_CONSTRAINTS) {
        static const std::pair<Botan::Key_Constraints, const char*> usageNames[] = {
            {Botan::CRL_SIGN, "CRL Sign"},
            {Botan::DIGITAL_SIGNATURE, "Digital Signature"},
            {Botan::DATA_ENCIPHERMENT, "Data Encipherment"},
            {Botan::KEY_ENCIPHERMENT, "Key Encipherment"},
            {Botan::DECIPHER_ONLY, "Decipher Only"},
            {Botan::KEY_AGREEMENT, "Key Agreement"},
            {Botan::KEY_CERT_SIGN, "Certificate Sign"},
            {Botan::NON_REPUDIATION, "Non-Repudiation"},
        };
        std::string names;
        // The names appear in the order of the table above, not in the order of the bits.
        for (const auto& [bit, name] : usageNames) {
            if ((usage & bit) != 0) {
                if (!names.empty()) {
                    names += ", ";
                }
                names += name;
            }
        }
        fields["Key Usage"] = names;
    }
    return fields;
}

// Both outputs are emptied first, so they can be reused from an earlier call. A list without
// revoked certificates leaves revokedEntries empty.
void OpcUaCertificateStore::getCrlFields(const Botan::X509_CRL& crl, CertificateFields& fields,
                                         std::vector<CertificateFields>& revokedEntries)
{
    fields.clear();
    revokedEntries.clear();
    fields["crlNumber"] = std::to_string(crl.crl_number());
    fields["Valid From"] = epochMilliseconds(crl.this_update());
    fields["Valid To"] = epochMilliseconds(crl.next_update());
    fields["authorityKeyId"] = upperHex(crl.authority_key_id());
    for (const Botan::CRL_Entry& entry : crl.get_revoked()) {
        revokedEntries.push_back({{"id", upperHex(entry.serial_number())},
                                  {"reason", crlReasonCodeToString(entry.reason_code())},
                                  {"Valid To", epochMilliseconds(entry.expire_time())}});
    }
}

// Returns the first common name of the subject, or an empty string if there is none.
std::string OpcUaCertificateStore::getCommonName(const Botan::X509_Certificate& certificate)
{
    for (const auto& [type, value] : certificate.subject_dn().dn_info()) {
        if (type.to_formatted_string() == "X520.CommonName") {
            return value.value();
        }
    }
    return {};
}

namespace {

// Length of the DER object (header and content) at the start of `data`, or 0
// when it is not a DER SEQUENCE whose length fits the bytes given.
size_t derSequenceLength(const uint8_t* data, size_t size)
{
    // 0x30 is the DER tag of a SEQUENCE, the outermost element of a certificate. Two bytes are the
    // least that can hold a tag and a length.
    if (size < 2 || data[0] != 0x30) {
        return 0;
    }
    size_t headerLength = 2;
    size_t contentLength = data[1];
    // With the top bit clear, the byte is the length itself: 30 05 announces 5 + 2 = 7 bytes. With
    // it set, the lower bits say how many length bytes follow.
    if ((data[1] & 0x80) != 0) {
        const size_t lengthBytes = data[1] & 0x7F;
        // Zero length bytes would mean the indefinite form, which DER forbids. More than four are
        // refused, which also keeps the shifts below within size_t.
        if (lengthBytes == 0 || lengthBytes > 4 || size < 2 + lengthBytes) {
            return 0;
        }
        contentLength = 0;
        for (size_t i = 0; i < lengthBytes; ++i) {
            // The length is stored high byte first: 30 82 03 10 gives 0x0310 = 784 content bytes,
            // with a 4-byte header 788 in total.
            contentLength = (contentLength << 8) | data[2 + i];
        }
        headerLength += lengthBytes;
    }
    // Written as a subtraction so that a huge announced length cannot overflow a sum; size is
    // known to be at least headerLength at this point.
    if (contentLength > size - headerLength) {
        return 0;
    }
    return headerLength + contentLength;
}

} // namespace

// Reads certificates that lie one behind the other, as a peer sends its chain, in the order of the
// buffer. Earlier content of the output is discarded.
OperationResult OpcUaCertificateStore::decodeFromDerBuffer(ByteString bytes, std::vector<CertificatePtr>& certificates)
{
    constexpr std::string_view failure = "Failed to parse certificate, error: [{}].";
    certificates.clear();
    size_t offset = 0;
    try {
        // The body runs at least once, so an empty buffer is reported as an error and not as an
        // empty list.
        do {
            // Only DER is read: PEM armour or anything else that does not start
            // a complete SEQUENCE is a decoding error, like a truncated certificate.
            const size_t length = derSequenceLength(bytes.data() + offset, bytes.size() - offset);
            if (length == 0) {
                throw Botan::Decoding_Error("no complete DER certificate at offset " + std::to_string(offset));
            }
            certificates.push_back(std::make_shared<Botan::X509_Certificate>(bytes.data() + offset, length));
            offset += length;
        } while (offset < bytes.size());
    } catch (const Botan::Decoding_Error& error) {
        // Once a certificate has been read, a decoding error just ends the list, so trailing bytes
        // that are no certificate do not spoil those before them. The result is an error only if
        // the very first one cannot be read.
        if (!certificates.empty()) {
            return OperationResult();
        }
        return internalError(failure, error.what());
    } catch (const Botan::Exception& error) {
        return internalError(failure, error.what());
    }
    return OperationResult();
}

namespace {

// Certificates that name each other as parents would otherwise be followed forever.
constexpr size_t maxChainLength = 16;

bool sameCertificate(const Botan::X509_Certificate& first, const Botan::X509_Certificate& second)
{
    // Compares the complete encoding, signature included, so two certificates with equal names or
    // keys still count as different.
    return first.BER_encode() == second.BER_encode();
}

bool equalIgnoringCase(std::string_view first, std::string_view second)
{
    return first.size() == second.size() && std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
               // The cast is needed because std::tolower is undefined for negative values, which a
               // signed char gives for bytes above 127.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool anyEqualIgnoringCase(const std::vector<std::string>& candidates, std::string_view value)
{
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::string& candidate) { return equalIgnoringCase(candidate, value); });
}

std::vector<std::string> alternativeNames(const Botan::X509_Certificate& certificate, const std::string& kind)
{
    return certificate.subject_alt_name().get_attribute(kind);
}

// Four decimal numbers 0..255 without leading zeros, separated by dots.
bool isIpv4Address(std::string_view host)
{
    size_t start = 0;
    for (int group = 0; group < 4; ++group) {
        // The last group takes everything that is left, so a fifth group shows up as a dot inside
        // it and fails the digit test: "1.2.3.4.5" is refused, as is "1.2.3" for its missing dot.
        const size_t end = group < 3 ? host.find('.', start) : host.size();
        if (end == std::string_view::npos) {
            return false;
        }
        const std::string_view digits = host.substr(start, end - start);
        // The checks run from left to right, so std::stoi sees one to three digits and can neither
        // throw nor overflow.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0') ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(digits)) > 255) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Eight groups of one to four hexadecimal digits separated by colons (no "::").
bool isFullIpv6Address(std::string_view host)
{
    size_t start = 0;
    for (int group = 0; group < 8; ++group) {
        // As in the IPv4 test, the last group reaches to the end of the text, so surplus colons
        // fail the digit test.
        const size_t end = group < 7 ? host.find(':', start) : host.size();
        if (end == std::string_view::npos) {
            return false;
        }
        const std::string_view digits = host.substr(start, end - start);
        if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string pathValidationText(Botan::Certificate_Status_Code status)
{
    const char* description = Botan::Path_Validation_Result::status_string(status);
    return fmt::format("Server certificate validation failed with error code {}, message: [{}]",
                       static_cast<int>(status), description ? description : "");
}

} // namespace

// Names and key identifiers serve as a quick filter; the signature decides. The identifiers are
// compared if both certificates have one, otherwise the issuer name of the child must equal the
// subject name of the candidate.
bool OpcUaCertificateStore::isParent(const Botan::X509_Certificate& child,
                                     const Botan::X509_Certificate& candidate) const
{
    const std::vector<uint8_t>& authorityKeyId = child.authority_key_id();
    const std::vector<uint8_t>& subjectKeyId = candidate.subject_key_id();
    if (!authorityKeyId.empty() && !subjectKeyId.empty()) {
        if (authorityKeyId != subjectKeyId) {
            return false;
        }
        // Key identifiers are copied as easily as names: only the signature
        // shows that the candidate really issued the child.
    } else if (child.raw_issuer_dn_sha256() != candidate.raw_subject_dn_sha256()) {
        return false;
    }
    try {
        const std::unique_ptr<Botan::Public_Key> issuerKey(candidate.subject_public_key());
        return child.check_signature(*issuerKey);
    } catch (const Botan::Exception&) {
        // A key that Botan cannot load or use counts as not being the parent, so one odd
        // certificate in a folder does not stop the search.
        return false;
    }
}

// A list that names its issuer's key must name this certificate's key. One without that identifier
// goes straight to the signature check, which has the last word in both cases.
bool OpcUaCertificateStore::isSignedBy(const Botan::X509_CRL& crl, const Botan::X509_Certificate& certificate) const
{
    if (!crl.authority_key_id().empty() && crl.authority_key_id() != certificate.subject_key_id()) {
        return false;
    }
    try {
        const std::unique_ptr<Botan::Public_Key> issuerKey(certificate.subject_public_key());
        return crl.check_signature(*issuerKey);
    } catch (const Botan::Exception&) {
        return false;
    }
}

// Returns the first candidate that signed the certificate, skipping null entries. On BadNotFound
// parent is left untouched, which buildCertificatesChain relies on when it tries one list after
// another.
OperationResult OpcUaCertificateStore::findParentCertificate(const Botan::X509_Certificate& certificate,
                                                             const std::vector<CertificatePtr>& candidates,
                                                             CertificatePtr& parent)
{
    for (const CertificatePtr& candidate : candidates) {
        if (candidate && isParent(certificate, *candidate)) {
            parent = candidate;
            return OperationResult();
        }
    }
    return OperationResult(StatusCode::BadNotFound);
}

// Collects the certificate and its issuers, leaf first. Two answers come back: the result says
// whether the chain reaches a root CA, and trusted says whether the certificate itself or an
// issuer on the way is in the trusted list. Callers must look at both, since a complete chain may
// well be untrusted.
OperationResult OpcUaCertificateStore::buildCertificatesChain(const Botan::X509_Certificate& certificate,
                                                              std::vector<CertificatePtr>& chain, bool& trusted)
{
    trusted = false;
    chain.clear();
    chain.push_back(std::make_shared<Botan::X509_Certificate>(certificate));

    std::vector<CertificatePtr> trustedCertificates;
    OperationResult result = getTrustedCertificates(trustedCertificates);
    if (!result.isGood()) {
        return result;
    }
    // Only the very same certificate is trusted directly; a matching key
    // identifier proves nothing, anyone can copy it into a certificate.
    trusted = std::any_of(trustedCertificates.begin(), trustedCertificates.end(), [&](const CertificatePtr& candidate) {
        return candidate && sameCertificate(*candidate, certificate);
    });
    // There is no parent to look for, so the chain keeps its single entry. The result is good even
    // when trusted is false.
    if (certificate.is_self_signed()) {
        return OperationResult();
    }

    std::vector<CertificatePtr> issuerCertificates;
    result = getIssuerCertificates(issuerCertificates);
    if (!result.isGood()) {
        return result;
    }

    CertificatePtr current = chain.front();
    // Climbs one issuer per round. For a leaf whose intermediate is in the issuer list and whose
    // root is in the trusted list, round one appends the intermediate, round two finds the root
    // and sets trusted, and the root's own signature ends the loop.
    while (chain.size() < maxChainLength) {
        CertificatePtr parent;
        // The trusted list is searched first because only a hit there grants trust. The issuer
        // list and our own CA merely help to complete the chain.
        if (findParentCertificate(*current, trustedCertificates, parent).isGood()) {
            trusted = true;
        } else if (!findParentCertificate(*current, issuerCertificates, parent).isGood()) {
            CertificatePtr caCertificate;
            if (getCaCertificate(caCertificate).isGood() && caCertificate && isParent(*current, *caCertificate)) {
                parent = caCertificate;
            }
        }
        if (!parent) {
            break;
        }
        // Certificates that signed each other would lead back to a member already present;
        // stopping here keeps each certificate in the chain once.
        const bool seenBefore = std::any_of(chain.begin(), chain.end(), [&](const CertificatePtr& member) {
            return sameCertificate(*member, *parent);
        });
        if (seenBefore) {
            break;
        }
        chain.push_back(parent);
        if (parent->is_self_signed()) {
            break;
        }
        current = parent;
    }

    // The loop also ends when no parent is found, on a repeated certificate or at the length
    // limit. Only a self-signed CA at the top shows that the chain really reached its root.
    const Botan::X509_Certificate& top = *chain.back();
    if (top.is_self_signed() && top.is_CA_cert()) {
        return OperationResult();
    }
    return OperationResult(StatusCode::BadCertificateChainIncomplete,
                           "Failed to build certificates chain (the root CA certificate not found).");
}

// Revocation lists of the chain's authorities, then Botan's path validation.
OperationResult OpcUaCertificateStore::checkCertificatePath(const Botan::X509_Certificate& certificate,
                                                            const std::vector<CertificatePtr>& chain,
                                                            const ValidationRules& rules)
{
    // The first argument demands revocation data unless the rules waive it, and 110 is the least
    // key strength, in estimated bits, that Botan may accept. OCSP is not used for the
    // intermediates.
    const Botan::Path_Validation_Restrictions restrictions(!rules.suppressFindRevocationListError, 110, false,
                                                           std::chrono::seconds(0));
    Botan::Certificate_Store_In_Memory chainStore;
    for (const CertificatePtr& member : chain) {
        // Botan takes the members of this store as trust anchors. Trust must therefore have been
        // decided by buildCertificatesChain beforehand; this step looks at signatures, dates and
        // revocation.
        chainStore.add_certificate(*member);
    }
    // Starts behind the leaf, because a certificate is revoked by the list of its issuer. Members
    // that are no CA issue no lists and are skipped.
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!chain[i]->is_CA_cert()) {
            continue;
        }
        CrlPtr crl;
        const OperationResult found = getCrl(*chain[i], crl);
        if (found.isGood() && crl) {
            chainStore.add_crl(*crl);
        } else if (found.code == StatusCode::BadCertificateRevocationUnknown) {
            // A list that is there but unreadable is no missing list: the switch for those does
            // not cover it.
            return OperationResult(StatusCode::BadCertificateRevocationUnknown,
                                   fmt::format("Failed to read revocation list of [{}]: {}",
                                               chain[i]->subject_dn().to_string(), found.text.text));
        } else if (!rules.suppressFindRevocationListError) {
            return OperationResult(StatusCode::BadCertificateIssuerRevocationUnknown,
                                   fmt::format("Failed to find revocation list for server certificate [{}].",
                                               chain[i]->subject_dn().to_string()));
        }
    }

    const Botan::Path_Validation_Result validation =
        Botan::x509_path_validate(certificate, restrictions, chainStore, "", Botan::Usage_Type::UNSPECIFIED,
                                  std::chrono::system_clock::now(), std::chrono::milliseconds(0), {});
    using Status = Botan::Certificate_Status_Code;
    switch (const Status status = validation.result()) {
    case Status::VERIFIED:
        break;
    case Status::NO_REVOCATION_DATA:
    case Status::CRL_NOT_YET_VALID:
    case Status::CRL_HAS_EXPIRED:
    case Status::CRL_BAD_SIGNATURE:
        return OperationResult(StatusCode::BadCertificateRevocationUnknown, pathValidationText(status));
    case Status::CERT_NOT_YET_VALID:
    case Status::CERT_HAS_EXPIRED:
        // The dates were found wrong, but the rules may tolerate that; the certificate then passes
        // this step.
        if (!rules.suppressValidityPeriodError) {
            return OperationResult(StatusCode::BadCertificateTimeInvalid);
        }
        break;
    case Status::CANNOT_ESTABLISH_TRUST:
        // A self-signed certificate has no issuer for Botan to find. It got this far only if
        // validateCertificate saw the identical certificate in the trusted list, so this status is
        // accepted for it alone.
        if (!certificate.is_self_signed()) {
            return OperationResult(StatusCode::BadCertificateUntrusted, pathValidationText(status));
        }
        break;
    case Status::CERT_IS_REVOKED:
        return OperationResult(StatusCode::BadCertificateRevoked);
    default:
        return OperationResult(StatusCode::BadCertificateInvalid, pathValidationText(status));
    }

    return OperationResult();
}

// The host of the endpoint URL must be one of the certificate's DNS names or IP addresses.
OperationResult OpcUaCertificateStore::checkCertificateHostName(const Botan::X509_Certificate& certificate,
                                                                const std::string& url, const ValidationRules& rules)
{
    const std::string host = EndpointUrl(url).getHostName();
    const std::vector<std::string> dnsNames = alternativeNames(certificate, "DNS");
    const std::vector<std::string> ipAddresses = alternativeNames(certificate, "IP");
    bool matches = false;
    // Addresses are compared only with the certificate's IP entries and names only with its DNS
    // entries, so an address written into a DNS entry does not match.
    if (isIpv4Address(host) || isFullIpv6Address(host)) {
        matches = anyEqualIgnoringCase(ipAddresses, host);
    } else {
        // An empty host, as from a URL without one, must not match an empty DNS entry.
        matches = !host.empty() && anyEqualIgnoringCase(dnsNames, host);
        if (!matches && rules.checkOnlyHostNamePartInDns) {
            // Second attempt with the shortened host name, for certificates that list a machine
            // without its domain.
            const std::string label = Utils::getHostNameFromDns(host);
            matches = !label.empty() && anyEqualIgnoringCase(dnsNames, label);
        }
    }
    if (!matches) {
        // A tolerated mismatch is still logged, with the names from the certificate, and the
        // result is then good.
        if (!rules.suppressHostNameMisMatch) {
            return OperationResult(
                StatusCode::BadCertificateHostNameInvalid,
                fmt::format("DNS/IP Address in the server certificate does not match with host name in the "
                            "endpoint URL [{}]",
                            host));
        }
        const CertificateFields fields = getCertificateFields(certificate);
        const auto field = [&](const char* key) {
            const auto found = fields.find(key);
            return found == fields.end() ? std::string() : found->second;
        };
        spdlog::error("IP address or host name in endpoint URL {} does not match with certificate fields (DNS "
                      "name is [{}], IP address is [{}]",
                      url, field("DNS"), field("IP"));
    }
    return OperationResult();
}

namespace {

// The application URI of the peer's description must be one of the certificate's URIs.
OperationResult applicationUriProblem(const Botan::X509_Certificate& certificate,
                                      const ApplicationDescription& peerDescription, const ValidationRules& rules)
{
    std::vector<std::string> certificateUris;
    for (const std::string& uri : alternativeNames(certificate, "URI")) {
        // Both sides are URL-decoded before comparing, so "My%20App" and "My App" count as equal.
        // The comparison itself is case-sensitive.
        certificateUris.push_back(decodedOrUnchanged(uri));
    }
    const std::string expectedUri = decodedOrUnchanged(peerDescription.applicationUri);
    const auto uriMatches = [&](const std::string& expected) {
        return std::find(certificateUris.begin(), certificateUris.end(), expected) != certificateUris.end() ||
               (certificateUris.empty() && expected.empty());
    };
    bool uriAccepted = uriMatches(expectedUri);
    if (!uriAccepted && rules.allowHostNameOnlyInUri) {
        std::vector<std::string> parts = Utils::splitString(expectedUri, ':', 65535, '\0');
        // Shortens the first part that getHostNameFromDns makes shorter and leaves the others
        // alone. If it turns pc.plant.local into pc, then "urn:pc.plant.local:App" is tried as
        // "urn:pc:App". Only the expected URI is shortened, so the certificate has to contain the
        // short form.
        for (std::string& part : parts) {
            const std::string label = Utils::getHostNameFromDns(part);
            if (label.size() < part.size()) {
                part = label;
                break;
            }
        }
        uriAccepted = uriMatches(Utils::combineToString(parts, ':'));
    }
    if (!uriAccepted) {
        std::string shownUris;
        for (const std::string& uri : certificateUris) {
            shownUris += shownUris.empty() ? uri : ", " + uri;
        }
        return OperationResult(StatusCode::BadCertificateUriInvalid,
                               fmt::format("Application URI in the server certificate [{}] does not match with URI "
                                           "defined in the application description [{}]",
                                           shownUris, expectedUri));
    }

    return OperationResult();
}

// The certificate must be meant for the peer's part, server or client.
OperationResult certificateUsageProblem(const Botan::X509_Certificate& certificate, ApplicationType applicationType,
                                        const ValidationRules& rules)
{
    // A peer that is both server and client is tested for server authentication only, as that is
    // the part it plays towards us. Botan also answers yes if the certificate carries no extended
    // usage at all, so only an explicit list without the entry is refused.
    switch (applicationType) {
    case ApplicationType::SERVER_0:
    case ApplicationType::CLIENTANDSERVER_2:
    case ApplicationType::DISCOVERYSERVER_3:
        if (!certificate.allowed_extended_usage("PKIX.ServerAuth") && !rules.suppressCertificateUsageError) {
            return OperationResult(StatusCode::BadCertificateUseNotAllowed,
                                   "The server certificate is not intended for server authentication");
        }
        break;
    case ApplicationType::CLIENT_1:
        if (!certificate.allowed_extended_usage("PKIX.ClientAuth") && !rules.suppressCertificateUsageError) {
            return OperationResult(StatusCode::BadCertificateUseNotAllowed,
                                   "The certificate is not intended for client authentication");
        }
        break;
    }
    return OperationResult();
}

} // namespace

// Runs the checks in order and returns the first failure; a good result means that each check
// passed or was waived by the rules. The application type is that of the peer and decides whether
// the host name is compared and which usage is required.
OperationResult OpcUaCertificateStore::validateCertificate(const Botan::X509_Certificate& certificate,
                                                           const ApplicationDescription& peerDescription,
                                                           const ValidationRules& rules,
                                                           ApplicationType applicationType,
                                                           const std::string& endpointUrl)
{
    std::vector<CertificatePtr> chain;
    bool trusted = false;
    OperationResult result = buildCertificatesChain(certificate, chain, trusted);
    if (!result.isGood()) {
        return result;
    }
    // Has to precede the path check, which treats the whole chain as trusted. No rule waives this
    // test.
    if (!trusted) {
        return OperationResult(StatusCode::BadCertificateUntrusted);
    }

    if (result = checkCertificatePath(certificate, chain, rules); !result.isGood()) {
        return result;
    }
    std::string url = endpointUrl;
    // Without an explicit endpoint the first discovery URL stands in, as the best known address of
    // the peer.
    if (url.empty() && !peerDescription.discoveryUrls.empty()) {
        url = peerDescription.discoveryUrls.front();
    }

    const bool peerIsServer = applicationType == ApplicationType::SERVER_0 ||
                              applicationType == ApplicationType::CLIENTANDSERVER_2 ||
                              applicationType == ApplicationType::DISCOVERYSERVER_3;
    // Only a server is reached through a URL; a client has no address to compare, so its host name
    // is not checked.
    if (peerIsServer) {
        // Without a URL the comparison is impossible, which is an error of its own unless
        // mismatches are tolerated. In that case the check below runs with an empty URL.
        if (url.empty() && !rules.suppressHostNameMisMatch) {
            return OperationResult(StatusCode::BadCertificateHostNameInvalid,
                                   "Failed to figure out Endpoint URL used to connect to the server, required to "
                                   "check certificate host name");
        }
        if (result = checkCertificateHostName(certificate, url, rules); !result.isGood()) {
            return result;
        }
    }
    if (result = applicationUriProblem(certificate, peerDescription, rules); !result.isGood()) {
        return result;
    }
    return certificateUsageProblem(certificate, applicationType, rules);
}

} // namespace TEV::OpcUa
