/*
 * Describes the OPC UA security policies by URI, key lengths and algorithm names, and builds the
 * RSA primitives that a secured connection works with. The static getters need no object: they
 * read the URI map or tables indexed by the policy id. An object has to pass through initialize
 * first, which stores id, certificates and keys and creates signer, verifier, encryptor and
 * decryptor; getters such as getAsymmetricSizesAndAlgorithm then answer from that state. The URI
 * map follows the SDK's life: a close hook empties it and a start hook refills it.
 */
#include <opcua/security/SecurityPolicy.h>

#include <opcua/runtime/Sdk.h>
#include <opcua/types/OperationResult.h>

#include <botan/system_rng.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace TEV::OpcUa {

namespace {

// These strings have to stay above mapUriToId, because dynamic initialization within one source
// file follows the order of definition and the map copies them.
const std::string noneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
const std::string basic128Rsa15Uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
const std::string basic256Uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
const std::string basic256Sha256Uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const std::string invalidUri = "Invalid";

// Index into the parameter tables; ids past the end fall back to Invalid's entry.
template <class Table>
std::size_t tableIndex(const Table& table, SecurityPolicyId id)
{
    const auto index = static_cast<std::size_t>(id);
    return index < table.size() ? index : 0;
}

struct RsaAlgorithms {
    const char* signer;
    const char* verifier;
    const char* encryptor;
    const char* decryptor;
};

} // namespace

// The position is the numeric value of SecurityPolicyId, so a new policy needs an entry in each of
// the five tables or it is answered with entry 0. Lengths here are bits, while
// getKeysizeForSymmetricSignature counts bytes: Basic256 has 192 here and 24 there.
const std::vector<int> SecurityPolicy::derivedSignatureKeyLength = {0, 0, 128, 192, 256};
const std::vector<int> SecurityPolicy::minAsymmetricKeyLength = {0, 1024, 1024, 1024, 2048};
const std::vector<int> SecurityPolicy::maxAsymmetricKeyLength = {0, 2048, 2048, 2048, 4096};
const std::vector<std::string> SecurityPolicy::keyDerivationAlgorithm = {"", "", "PSha1", "PSha1", "PSHA256"};
const std::vector<std::string> SecurityPolicy::certificateSignatureAlgorithm = {"", "", "Sha1", "Sha256", "Sha256"};

// Two keys lead to None, since an empty URI counts as no security. The map is not const because
// the hooks below clear and refill it.
std::map<std::string, SecurityPolicyId> SecurityPolicy::mapUriToId = {
    {invalidUri, SecurityPolicyId::Invalid},   {"", SecurityPolicyId::None},
    {noneUri, SecurityPolicyId::None},         {basic128Rsa15Uri, SecurityPolicyId::Basic128Rsa15},
    {basic256Uri, SecurityPolicyId::Basic256}, {basic256Sha256Uri, SecurityPolicyId::Basic256Sha256},
};

namespace {

// closeSdk empties the policy URI table; a later initSdk must find it whole again.
const std::map<std::string, SecurityPolicyId>& originalPolicyUris()
{
    static const std::map<std::string, SecurityPolicyId> copy = SecurityPolicy::mapUriToId;
    return copy;
}

[[maybe_unused]] const bool policyUrisFollowSdk = Utils::addSdkStartAndClose(
    [] {
        // On a first start the copy is taken from the full map, so 6 > 6 is false and nothing
        // happens; after a close 6 > 0 holds and the map is restored.
        if (originalPolicyUris().size() > SecurityPolicy::mapUriToId.size()) {
            SecurityPolicy::mapUriToId = originalPolicyUris();
        }
    },
    [] {
        // Called for its side effect: if nothing has taken the copy yet, it is made while the map
        // is still full. Otherwise the next start would have nothing to restore.
        originalPolicyUris();
        SecurityPolicy::mapUriToId.clear();
    });

} // namespace

std::string SecurityPolicy::getUriForId(SecurityPolicyId id)
{
    // The map is ordered by key, so for None the empty URI comes up first and must be skipped to
    // reach the full one.
    for (const auto& [uri, policyId] : mapUriToId) {
        if (policyId == id && !uri.empty()) {
            return uri;
        }
    }
    return invalidUri;
}

SecurityPolicyId SecurityPolicy::getIdForUri(const std::string& uri)
{
    const auto found = mapUriToId.find(uri);
    // An empty URI yields None and an unknown one Invalid; while the map is cleared, even the
    // empty URI yields Invalid.
    return found == mapUriToId.end() ? SecurityPolicyId::Invalid : found->second;
}

int SecurityPolicy::getDerivedSignatureKeyLength(SecurityPolicyId id)
{
    return derivedSignatureKeyLength[tableIndex(derivedSignatureKeyLength, id)];
}

int SecurityPolicy::getMinAsymmetricKeyLength(SecurityPolicyId id)
{
    return minAsymmetricKeyLength[tableIndex(minAsymmetricKeyLength, id)];
}

int SecurityPolicy::getMaxAsymmetricKeyLength(SecurityPolicyId id)
{
    return maxAsymmetricKeyLength[tableIndex(maxAsymmetricKeyLength, id)];
}

const std::string& SecurityPolicy::getKeyDerivationAlgorithm(SecurityPolicyId id)
{
    return keyDerivationAlgorithm[tableIndex(keyDerivationAlgorithm, id)];
}

const std::string& SecurityPolicy::getCertificateSignatureAlgorithm(SecurityPolicyId id)
{
    return certificateSignatureAlgorithm[tableIndex(certificateSignatureAlgorithm, id)];
}

void SecurityPolicy::initialize(SecurityPolicyId id, std::shared_ptr<Botan::X509_Certificate> myCertificate,
                                std::shared_ptr<Botan::Private_Key> myPrivateKey,
                                std::shared_ptr<Botan::X509_Certificate> hisCertificate)
{
    this->id = id;
    this->myCertificate = std::move(myCertificate);
    this->myPrivateKey = std::move(myPrivateKey);
    this->hisCertificate = std::move(hisCertificate);
    // Drops the key of an earlier peer, which would otherwise survive a call without a
    // certificate.
    hisPublicKey.reset();
    // The parameters share the members' names and are null after the moves, so the checks have to
    // go through this->.
    if (this->hisCertificate) {
        hisPublicKey = this->hisCertificate->load_subject_public_key();
    }

    // None works without keys, so null certificates and a null private key are accepted for it.
    if (id == SecurityPolicyId::None) {
        return;
    }

    if (!this->hisCertificate) {
        throw CriticalErrorException("Failed to initialize Security Policy: server certificate is not available.");
    }
    if (!hisPublicKey) {
        throw CriticalErrorException("Failed to initialize Security Policy: server public key is not available.");
    }
    if (!this->myPrivateKey) {
        throw CriticalErrorException("Failed to initialize Security Policy: client private key is not available.");
    }
    if (!this->myCertificate) {
        throw CriticalErrorException("Failed to initialize Security Policy: client certificate is not available.");
    }

    int line = __LINE__;
    try {
        RsaAlgorithms algorithms{};
        switch (id) {
        case SecurityPolicyId::Basic128Rsa15:
            // EMSA-PKCS1-v1_5 and EMSA3 are two Botan names for the same signature padding, so
            // signer and verifier agree although the strings differ.
            algorithms = {"EMSA-PKCS1-v1_5(SHA-1)", "EMSA3(SHA-1)", "EME-PKCS1-v1_5", "EME-PKCS1-v1_5"};
            break;
        case SecurityPolicyId::Basic256:
            algorithms = {"EMSA-PKCS1-v1_5(SHA-1)", "EMSA-PKCS1-v1_5(SHA-1)", "EME1(SHA-1)", "EME1(SHA-1)"};
            break;
        case SecurityPolicyId::Basic256Sha256:
            // The signature hash moves to SHA-256, but EME1, which is OAEP, stays with SHA-1; the
            // block sizes in getAsymmetricSizesAndAlgorithm depend on that.
            algorithms = {"EMSA3(SHA-256)", "EMSA3(SHA-256)", "EME1(SHA-1)", "EME1(SHA-1)"};
            break;
        default:
            line = __LINE__;
            throw std::runtime_error("Security policy is invalid.");
        }

        Botan::RandomNumberGenerator& rng = Botan::system_rng();
        // Botan's RSA operations keep their own reference to the key material, so the
        // primitives stay usable when the keys are replaced by a later initialize.
        signer = std::make_shared<Botan::PK_Signer>(*this->myPrivateKey, rng, algorithms.signer, Botan::IEEE_1363, "");
        verifier = std::make_shared<Botan::PK_Verifier>(*hisPublicKey, algorithms.verifier, Botan::IEEE_1363, "");
        encryptor = std::make_shared<Botan::PK_Encryptor_EME>(*hisPublicKey, rng, algorithms.encryptor, "");
        decryptor = std::make_shared<Botan::PK_Decryptor_EME>(*this->myPrivateKey, rng, algorithms.decryptor, "");
    } catch (const std::runtime_error& error) {
        spdlog::critical("Failed to initialize Security Policy at {}, error: {}.",
                         fmt::format("SecurityPolicy.cpp:{}", line), error.what());
        throw CriticalErrorException(error.what());
    }
}

int SecurityPolicy::getKeysizeForSymmetricSignature() const
{
    switch (id) {
    case SecurityPolicyId::Basic128Rsa15:
        return 16;
    case SecurityPolicyId::Basic256:
        return 24;
    case SecurityPolicyId::Basic256Sha256:
        return 32;
    default:
        return 0;
    }
}

int SecurityPolicy::getKeysizeForSymmetricEncryption() const
{
    switch (id) {
    case SecurityPolicyId::Basic128Rsa15:
        return 16;
    case SecurityPolicyId::Basic256:
    case SecurityPolicyId::Basic256Sha256:
        return 32;
    default:
        return 0;
    }
}

int SecurityPolicy::getSymmPlainTextBlockSize() const
{
    switch (id) {
    case SecurityPolicyId::Basic128Rsa15:
    case SecurityPolicyId::Basic256:
    case SecurityPolicyId::Basic256Sha256:
        return 16;
    default:
        return 0;
    }
}

int SecurityPolicy::getCreateSessionClientNonceSize() const { return 32; }

// The value is in bytes; 256 is the fallback while no encryptor exists.
std::size_t SecurityPolicy::getMaximumInputSize() const { return encryptor ? encryptor->maximum_input_size() : 256; }

std::size_t SecurityPolicy::getReceiverCertificateKeyLength() const
{
    return hisPublicKey ? hisPublicKey->key_length() : 0;
}

void SecurityPolicy::getAsymmetricSizesAndAlgorithm(int& plainTextBlockSize, int& cipherTextBlockSize,
                                                    int& signatureSize, std::string& symmetricSignatureAlgorithm) const
{
    // key_length() counts bits. Block sizes come from the peer's key, which encrypts, and the
    // signature size from the own key, which signs. A 2048-bit peer key gives 256 bytes, so a
    // block holds 245 bytes of plain text with Basic128Rsa15 and 214 with Basic256.
    const int keyBytes = hisPublicKey ? static_cast<int>(hisPublicKey->key_length() / 8) : 256;
    signatureSize = myPrivateKey ? static_cast<int>(myPrivateKey->key_length() / 8) : 0;
    // PKCS#1 v1.5 padding costs 11 bytes of every RSA block, OAEP with SHA-1 costs 42.
    switch (id) {
    case SecurityPolicyId::Basic128Rsa15:
        symmetricSignatureAlgorithm = "HMAC(SHA-1)";
        plainTextBlockSize = keyBytes - 11;
        break;
    case SecurityPolicyId::Basic256:
        symmetricSignatureAlgorithm = "HMAC(SHA-1)";
        // The 42 bytes are two SHA-1 hashes of 20 bytes plus 2.
        plainTextBlockSize = keyBytes - 42;
        break;
    default:
        symmetricSignatureAlgorithm = "HMAC(SHA-256)";
        plainTextBlockSize = keyBytes - 42;
        break;
    }
    cipherTextBlockSize = keyBytes;
}

} // namespace TEV::OpcUa
