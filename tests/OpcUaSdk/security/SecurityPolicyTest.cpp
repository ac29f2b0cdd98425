/*
 * Checks how a security policy maps ids to URIs, key lengths and algorithms, and whether its RSA
 * primitives agree with the sizes it announces. Table-driven tests cover the static lookups; the
 * others initialize a policy with key pairs read from fixture files and cached by key length.
 * OpenSSL loads the same private key and acts as the other side, so an error shared by the
 * policy's own encryptor and decryptor would still show. Failure paths are tested by exact error
 * text, and a last test covers the defaults and comparison of SecurityMode.
 */
#include <opcua/security/SecurityMode.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/types/OperationResult.h>

#include <support/LogCapture.h>

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;

namespace {

const std::string policyUriPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

std::string fixturePath(const std::string& name)
{
    // The macro has to be supplied by the build as a string with the path of the tests directory.
    return std::string(QUARVO_TESTS_DIR) + "/fixtures/security-policy/" + name;
}

// A key pair made by OpenSSL (see the fixture's script), loaded through Botan.
struct KeyPair {
    // RSA modulus length in bits; it is also the cache key and part of the fixture file names.
    int bits;
    std::shared_ptr<Botan::X509_Certificate> certificate;
    std::shared_ptr<Botan::Private_Key> privateKey;
};

// Loads a pair on first use and then returns the cached one. The reference stays valid when other
// lengths are added, since std::map does not move its nodes, and so a test may hold two pairs at
// once.
const KeyPair& keyPair(int bits)
{
    // Never destroyed: Botan frees its locked-memory pool at exit before our statics would go.
    static auto& cache = *new std::map<int, KeyPair>();
    auto found = cache.find(bits);
    if (found == cache.end()) {
        const std::string prefix = "rsa" + std::to_string(bits);
        // For 2048 bits this reads rsa2048-key.pem and, below, rsa2048-cert.der. A file that
        // cannot be opened makes Botan throw before anything enters the cache, so a later call
        // tries again.
        Botan::DataSource_Stream keySource(fixturePath(prefix + "-key.pem"));
        KeyPair pair{bits, std::make_shared<Botan::X509_Certificate>(fixturePath(prefix + "-cert.der")),
                     std::shared_ptr<Botan::Private_Key>(Botan::PKCS8::load_key(keySource))};
        found = cache.emplace(bits, std::move(pair)).first;
    }
    return found->second;
}

// Gives the OpenSSL handle a C++ owner, so an early return from a failed assertion still frees the
// key.
struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// Returns null both when the file cannot be opened and when no key can be parsed from it, so the
// caller must check before use.
EvpKey openSslPrivateKey(int bits)
{
    std::FILE* file = std::fopen(fixturePath("rsa" + std::to_string(bits) + "-key.pem").c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    EvpKey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}

// OpenSSL as the independent peer: it decrypts what our encryptor produced and
// checks what our signer signed, with the padding and hash the policy names.
bool openSslDecrypts(EVP_PKEY* key, int padding, const std::vector<uint8_t>& cipher,
                     const std::vector<uint8_t>& expected)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        EVP_PKEY_CTX_free);
    // OpenSSL reports some errors as negative numbers, so these calls are tested with <= 0 and not
    // just for zero. The padding can be set only once the context has been initialized for
    // decryption.
    if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) <= 0) {
        return false;
    }
    // OAEP runs with SHA-1 for both policies that use it, even where signatures use SHA-256. The
    // digest is a separate setting that the other padding does not have, hence the condition.
    if (padding == RSA_PKCS1_OAEP_PADDING && EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0) {
        return false;
    }
    size_t length = 0;
    // With a null output buffer the call only reports how much room is needed. That is an upper
    // bound, 256 bytes for a 2048-bit key, and not the length of the message.
    if (EVP_PKEY_decrypt(context.get(), nullptr, &length, cipher.data(), cipher.size()) <= 0) {
        return false;
    }
    std::vector<uint8_t> plain(length);
    if (EVP_PKEY_decrypt(context.get(), plain.data(), &length, cipher.data(), cipher.size()) <= 0) {
        return false;
    }
    // The second call has set length to the true size, 12 for the message used below. Without the
    // cut, the leftover zero bytes would make the comparison fail.
    plain.resize(length);
    return plain == expected;
}

bool openSslVerifies(EVP_PKEY* key, const EVP_MD* digest, const std::vector<uint8_t>& message,
                     const std::vector<uint8_t>& signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest context owns this pointer and frees it along with itself, so it must not get an
    // owner of its own.
    EVP_PKEY_CTX* keyContext = nullptr;
    if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, digest, nullptr, key) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) <= 0) {
        return false;
    }
    // Only 1 means a match. 0 is a wrong signature and a negative value an error, and both come
    // out as false.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace

TEST(SecurityPolicyTest, UriTableMapsBothWays)
{
    struct Case {
        int id;
        std::string uri;
    };
    // Ids 5 and 255 have no policy of their own and must come out as the same text as id 0.
    for (const Case& c : {Case{0, "Invalid"}, Case{1, policyUriPrefix + "None"},
                          Case{2, policyUriPrefix + "Basic128Rsa15"}, Case{3, policyUriPrefix + "Basic256"},
                          Case{4, policyUriPrefix + "Basic256Sha256"}, Case{5, "Invalid"}, Case{255, "Invalid"}}) {
        EXPECT_EQ(SecurityPolicy::getUriForId(static_cast<SecurityPolicyId>(c.id)), c.uri) << "id " << c.id;
        // The way back is checked only up to 4: 5 and 255 share the text "Invalid" with id 0, so
        // their URI cannot lead back to them.
        if (c.id <= 4) {
            EXPECT_EQ(SecurityPolicy::getIdForUri(c.uri), static_cast<SecurityPolicyId>(c.id)) << c.uri;
        }
    }
    // An absent URI counts as None, while an unknown one is Invalid. The lookup is case-sensitive,
    // as the lower-case spelling two lines down shows.
    EXPECT_EQ(SecurityPolicy::getIdForUri(""), SecurityPolicyId::None);
    EXPECT_EQ(SecurityPolicy::getIdForUri(policyUriPrefix + "Aes256_Sha256_RsaPss"), SecurityPolicyId::Invalid);
    EXPECT_EQ(SecurityPolicy::getIdForUri(policyUriPrefix + "basic256sha256"), SecurityPolicyId::Invalid);
    // Pins the number of entries, so adding a policy to the map requires a change here too.
    EXPECT_EQ(SecurityPolicy::mapUriToId.size(), 6U);
}

TEST(SecurityPolicyTest, ClassWideTablesAndTheirFallback)
{
    struct Case {
        int id;
        // This length is in bits, while the symmetric key sizes in SymmetricParametersPerPolicy
        // are in bytes: 192 here is 24 there. The two asymmetric lengths are in bits as well.
        int derivedSignatureKeyLength;
        int minKeyLength;
        int maxKeyLength;
        std::string keyDerivation;
        std::string certificateSignature;
    };
    // Id 7 is unknown and must give the same zeros and empty strings as id 0. None derives no keys
    // and yet has a key length range. The algorithm names are compared exactly, including the
    // different capitals in PSha1 and PSHA256.
    for (const Case& c : {Case{0, 0, 0, 0, "", ""}, Case{1, 0, 1024, 2048, "", ""},
                          Case{2, 128, 1024, 2048, "PSha1", "Sha1"}, Case{3, 192, 1024, 2048, "PSha1", "Sha256"},
                          Case{4, 256, 2048, 4096, "PSHA256", "Sha256"}, Case{7, 0, 0, 0, "", ""}}) {
        const auto id = static_cast<SecurityPolicyId>(c.id);
        EXPECT_EQ(SecurityPolicy::getDerivedSignatureKeyLength(id), c.derivedSignatureKeyLength) << "id " << c.id;
        EXPECT_EQ(SecurityPolicy::getMinAsymmetricKeyLength(id), c.minKeyLength) << "id " << c.id;
        EXPECT_EQ(SecurityPolicy::getMaxAsymmetricKeyLength(id), c.maxKeyLength) << "id " << c.id;
        EXPECT_EQ(SecurityPolicy::getKeyDerivationAlgorithm(id), c.keyDerivation) << "id " << c.id;
        EXPECT_EQ(SecurityPolicy::getCertificateSignatureAlgorithm(id), c.certificateSignature) << "id " << c.id;
    }
}

TEST(SecurityPolicyTest, SymmetricParametersPerPolicy)
{
    struct Case {
        SecurityPolicyId id;
        // The three sizes are in bytes. Basic256 is the uneven case, with a 24-byte signing key
        // beside a 32-byte encryption key.
        int signatureKey;
        int encryptionKey;
        int blockSize;
        std::string macName;
    };
    const KeyPair& keys = keyPair(2048);
    // None still reports a MAC name although its key sizes are zero, so the name alone does not
    // tell whether messages are signed.
    for (const Case& c : {Case{SecurityPolicyId::None, 0, 0, 0, "HMAC(SHA-256)"},
                          Case{SecurityPolicyId::Basic128Rsa15, 16, 16, 16, "HMAC(SHA-1)"},
                          Case{SecurityPolicyId::Basic256, 24, 32, 16, "HMAC(SHA-1)"},
                          Case{SecurityPolicyId::Basic256Sha256, 32, 32, 16, "HMAC(SHA-256)"}}) {
        SecurityPolicy policy;
        policy.initialize(c.id, keys.certificate, keys.privateKey, keys.certificate);
        const std::string name = policy.getPolicyUri();
        EXPECT_EQ(policy.getPolicyId(), c.id);
        EXPECT_EQ(policy.getId(), c.id);
        EXPECT_EQ(name, SecurityPolicy::getUriForId(c.id));
        EXPECT_EQ(policy.getKeysizeForSymmetricSignature(), c.signatureKey) << name;
        EXPECT_EQ(policy.getKeysizeForSymmetricEncryption(), c.encryptionKey) << name;
        EXPECT_EQ(policy.getSymmPlainTextBlockSize(), c.blockSize) << name;
        EXPECT_EQ(policy.getCreateSessionClientNonceSize(), 32) << name;
        int plain = 0, cipher = 0, signature = 0;
        std::string mac;
        // The sizes and the MAC name come back together through output parameters; only the name
        // is compared here, and the sizes have their own test per key length.
        policy.getAsymmetricSizesAndAlgorithm(plain, cipher, signature, mac);
        EXPECT_EQ(mac, c.macName) << name;
    }
}

TEST(SecurityPolicyTest, NewPolicyIsBasic256WithNothingBuilt)
{
    // The id is already Basic256 before initialize, so the id alone does not prove that a policy
    // is ready for use.
    SecurityPolicy policy;
    EXPECT_EQ(policy.getPolicyId(), SecurityPolicyId::Basic256);
    EXPECT_FALSE(policy.getAsymmetricSigner());
    EXPECT_FALSE(policy.getHisCertificate());
    // Without an encryptor the policy answers with 256, while the key length below is 0 because
    // there is no receiver certificate to read it from.
    EXPECT_EQ(policy.getMaximumInputSize(), 256U);
    EXPECT_EQ(policy.getReceiverCertificateKeyLength(), 0U);
}

TEST(SecurityPolicyTest, AsymmetricBlockAndSignatureSizesPerKeyLength)
{
    struct Case {
        SecurityPolicyId id;
        int bits;
        int plain;
        int cipher;
        int signature;
    };
    // The plain size is the modulus in bytes less the padding. For 1024 bits the modulus is 128
    // bytes: PKCS#1 v1.5 takes 11, leaving 117, and OAEP with SHA-1 takes 2 * 20 + 2 = 42, leaving
    // 86. Cipher block and signature are as long as the modulus.
    const std::vector<Case> cases = {
        {SecurityPolicyId::Basic128Rsa15, 1024, 117, 128, 128},
        {SecurityPolicyId::Basic128Rsa15, 2048, 245, 256, 256},
        {SecurityPolicyId::Basic128Rsa15, 4096, 501, 512, 512},
        {SecurityPolicyId::Basic256, 1024, 86, 128, 128},
        {SecurityPolicyId::Basic256, 2048, 214, 256, 256},
        {SecurityPolicyId::Basic256, 4096, 470, 512, 512},
        {SecurityPolicyId::Basic256Sha256, 1024, 86, 128, 128},
        {SecurityPolicyId::Basic256Sha256, 2048, 214, 256, 256},
        {SecurityPolicyId::Basic256Sha256, 4096, 470, 512, 512},
    };
    for (const Case& c : cases) {
        const KeyPair& keys = keyPair(c.bits);
        SecurityPolicy policy;
        // Some of these lengths lie outside the range of the static tables, such as 4096 bits for
        // Basic256 with its maximum of 2048. Here initialize is expected to accept them.
        policy.initialize(c.id, keys.certificate, keys.privateKey, keys.certificate);
        const std::string name = policy.getPolicyUri() + " " + std::to_string(c.bits);
        int plain = 0, cipher = 0, signature = 0;
        std::string mac;
        policy.getAsymmetricSizesAndAlgorithm(plain, cipher, signature, mac);
        EXPECT_EQ(plain, c.plain) << name;
        EXPECT_EQ(cipher, c.cipher) << name;
        EXPECT_EQ(signature, c.signature) << name;
        // The key length is reported in bits, unlike the block sizes above.
        EXPECT_EQ(policy.getReceiverCertificateKeyLength(), static_cast<size_t>(c.bits)) << name;
        // The padding the encryptor really uses must leave room for exactly the block size we announce.
        EXPECT_EQ(policy.getMaximumInputSize(), static_cast<size_t>(c.plain)) << name;
    }
}

TEST(SecurityPolicyTest, SignatureSizeFollowsOwnKeyNotServerKey)
{
    const KeyPair& own = keyPair(2048);
    const KeyPair& server = keyPair(4096);
    for (const auto id :
         {SecurityPolicyId::Basic128Rsa15, SecurityPolicyId::Basic256, SecurityPolicyId::Basic256Sha256}) {
        SecurityPolicy policy;
        // Signing uses our own private key and encryption the server's public key, so two
        // different lengths reveal a mix-up: 2048 / 8 = 256 bytes of signature against 4096 / 8 =
        // 512 bytes of cipher block. With equal keys both would be the same number.
        policy.initialize(id, own.certificate, own.privateKey, server.certificate);
        int plain = 0, cipher = 0, signature = 0;
        std::string mac;
        policy.getAsymmetricSizesAndAlgorithm(plain, cipher, signature, mac);
        EXPECT_EQ(signature, 256);
        EXPECT_EQ(cipher, 512);
    }
}

TEST(SecurityPolicyTest, RsaPrimitivesInteroperateWithOpenSsl)
{
    struct Case {
        SecurityPolicyId id;
        int padding;
        const EVP_MD* digest;
    };
    const KeyPair& keys = keyPair(2048);
    EvpKey openSslKey = openSslPrivateKey(2048);
    // A fatal check, since the helpers below would otherwise run with a null key.
    ASSERT_TRUE(openSslKey);
    Botan::AutoSeeded_RNG rng;
    // The bytes include zero and values above 127, so a step that treated the data as text would
    // be noticed. Twelve bytes also fit in one block under either padding.
    const std::vector<uint8_t> message = {'q', 'u', 'a', 'r', 'v', 'o', 0, 1, 2, 3, 254, 255};
    // The digest is the one for message signatures. Basic256 signs with SHA-1 here, although its
    // certificate signature algorithm in the static table is Sha256.
    for (const Case& c : {Case{SecurityPolicyId::Basic128Rsa15, RSA_PKCS1_PADDING, EVP_sha1()},
                          Case{SecurityPolicyId::Basic256, RSA_PKCS1_OAEP_PADDING, EVP_sha1()},
                          Case{SecurityPolicyId::Basic256Sha256, RSA_PKCS1_OAEP_PADDING, EVP_sha256()}}) {
        SecurityPolicy policy;
        // Own and server key are the same pair, so every primitive can be checked both ways.
        policy.initialize(c.id, keys.certificate, keys.privateKey, keys.certificate);
        const std::string name = policy.getPolicyUri();
        // This stops the test before the pointers are dereferenced in the lines that follow.
        ASSERT_TRUE(policy.getAsymmetricSigner() && policy.getAsymmetricVerifier() && policy.getAsymmetricEncryptor() &&
                    policy.getAsymmetricDecryptor())
            << name;

        // Both paddings used for encryption contain random bytes, so the cipher text differs each
        // time. It can be checked only by its length and by decrypting it, never against a
        // recorded value.
        const std::vector<uint8_t> cipher = policy.getAsymmetricEncryptor()->encrypt(message, rng);
        EXPECT_EQ(cipher.size(), 256U) << name;
        EXPECT_TRUE(openSslDecrypts(openSslKey.get(), c.padding, cipher, message)) << name;
        // Botan returns plain text in a vector with its own allocator, a different type from
        // message, so the bytes are copied before comparing.
        const Botan::secure_vector<uint8_t> decrypted = policy.getAsymmetricDecryptor()->decrypt(cipher);
        EXPECT_EQ(std::vector<uint8_t>(decrypted.begin(), decrypted.end()), message) << name;

        const std::vector<uint8_t> signature = policy.getAsymmetricSigner()->sign_message(message, rng);
        EXPECT_EQ(signature.size(), 256U) << name;
        EXPECT_TRUE(openSslVerifies(openSslKey.get(), c.digest, message, signature)) << name;
        EXPECT_TRUE(policy.getAsymmetricVerifier()->verify_message(message, signature)) << name;
    }
}

TEST(SecurityPolicyTest, NoneNeedsNoKeysAndBuildsNothing)
{
    SecurityPolicy policy;
    // None must accept null for all three inputs, where the other policies throw, as
    // MissingInputsAreReportedServerFirst shows.
    policy.initialize(SecurityPolicyId::None, nullptr, nullptr, nullptr);
    EXPECT_EQ(policy.getPolicyUri(), policyUriPrefix + "None");
    EXPECT_FALSE(policy.getAsymmetricSigner());
    EXPECT_FALSE(policy.getAsymmetricVerifier());
    EXPECT_FALSE(policy.getAsymmetricEncryptor());
    EXPECT_FALSE(policy.getAsymmetricDecryptor());
    EXPECT_EQ(policy.getMaximumInputSize(), 256U);
    int plain = 0, cipher = 0, signature = -1;
    std::string mac;
    policy.getAsymmetricSizesAndAlgorithm(plain, cipher, signature, mac);
    // Even without a certificate the policy reports block sizes, the ones that OAEP gives for a
    // 2048-bit key: 256 - 42 = 214.
    EXPECT_EQ(plain, 214);
    EXPECT_EQ(cipher, 256);
}

TEST(SecurityPolicyTest, MissingInputsAreReportedServerFirst)
{
    struct Case {
        bool myCertificate;
        bool myKey;
        bool hisCertificate;
        std::string error;
    };
    const KeyPair& keys = keyPair(2048);
    // The rows fix the order of the checks: server certificate, then client private key, then
    // client certificate. The third row lacks both client inputs, and the key is the one reported.
    const std::vector<Case> cases = {
        {false, false, false, "Failed to initialize Security Policy: server certificate is not available."},
        {true, true, false, "Failed to initialize Security Policy: server certificate is not available."},
        {false, false, true, "Failed to initialize Security Policy: client private key is not available."},
        {false, true, true, "Failed to initialize Security Policy: client certificate is not available."},
    };
    for (const auto id :
         {SecurityPolicyId::Basic128Rsa15, SecurityPolicyId::Basic256, SecurityPolicyId::Basic256Sha256}) {
        for (const Case& c : cases) {
            SecurityPolicy policy;
            // The exception is caught by hand so that its text can be compared. ADD_FAILURE does
            // not leave the test, so the remaining rows and policies still run.
            try {
                policy.initialize(id, c.myCertificate ? keys.certificate : nullptr, c.myKey ? keys.privateKey : nullptr,
                                  c.hisCertificate ? keys.certificate : nullptr);
                ADD_FAILURE() << "no error for: " << c.error;
            } catch (const CriticalErrorException& error) {
                EXPECT_EQ(std::string(error.what()), c.error) << SecurityPolicy::getUriForId(id);
            }
        }
    }
}

TEST(SecurityPolicyTest, InvalidPolicyWithAllInputsIsLoggedAndThrown)
{
    const KeyPair& keys = keyPair(2048);
    // 0 is the Invalid id itself and 5 has no policy; both must fail alike. All inputs are
    // present, so none of the missing-input errors can come first.
    for (const int id : {0, 5}) {
        // A new capture for each id keeps the count of one critical message below from including
        // the previous round.
        quarvo::test::LogCapture log;
        SecurityPolicy policy;
        try {
            policy.initialize(static_cast<SecurityPolicyId>(id), keys.certificate, keys.privateKey, keys.certificate);
            ADD_FAILURE() << "id " << id << " was accepted";
        } catch (const CriticalErrorException& error) {
            EXPECT_STREQ(error.what(), "Security policy is invalid.");
        }
        const auto critical = log.texts(spdlog::level::critical);
        ASSERT_EQ(critical.size(), 1U);
        // rfind with position 0 tests for a prefix. The text between this prefix and the error
        // part is left unchecked, so the message is compared in two pieces.
        EXPECT_EQ(critical[0].rfind("Failed to initialize Security Policy at ", 0), 0U) << critical[0];
        // The two full stops are expected: the first ends the exception's own text and the second
        // belongs to the log message around it.
        EXPECT_NE(critical[0].find(", error: Security policy is invalid.."), std::string::npos) << critical[0];
        EXPECT_FALSE(policy.getAsymmetricSigner());
    }
}

TEST(SecurityPolicyTest, ReinitializeReplacesKeysAndPrimitives)
{
    const KeyPair& small = keyPair(1024);
    const KeyPair& large = keyPair(4096);
    SecurityPolicy policy;
    policy.initialize(SecurityPolicyId::Basic256Sha256, small.certificate, small.privateKey, small.certificate);
    // Holding the first encryptor keeps it alive through the second initialize, so the new one
    // cannot land at the same address and the inequality below is meaningful.
    const auto firstEncryptor = policy.getAsymmetricEncryptor();
    policy.initialize(SecurityPolicyId::Basic256Sha256, large.certificate, large.privateKey, large.certificate);
    EXPECT_NE(policy.getAsymmetricEncryptor(), firstEncryptor);
    EXPECT_EQ(policy.getReceiverCertificateKeyLength(), 4096U);
    EXPECT_EQ(policy.getHisCertificate(), large.certificate);
    // The primitive handed out earlier still works on its own key.
    Botan::AutoSeeded_RNG rng;
    // 128 bytes is the block of a 1024-bit key; had the old encryptor switched to the new key, the
    // result would be 512 bytes.
    EXPECT_EQ(firstEncryptor->encrypt(std::vector<uint8_t>{1, 2, 3}, rng).size(), 128U);
}

TEST(SecurityModeTest, DefaultsAndComparison)
{
    const SecurityMode defaults;
    EXPECT_EQ(defaults.policyId, SecurityPolicyId::Basic256Sha256);
    EXPECT_EQ(defaults.messageSecurityMode, MessageSecurityMode::SignAndEncrypt);
    const SecurityMode none = SecurityMode::noneSecureMode();
    EXPECT_EQ(none.policyId, SecurityPolicyId::None);
    EXPECT_EQ(none.messageSecurityMode, MessageSecurityMode::None);
    EXPECT_TRUE(defaults != none);
    // This pair differs only in the message mode and the next only in the policy, so a comparison
    // that skipped either field would fail one of them.
    EXPECT_TRUE(defaults != SecurityMode(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::Sign));
    EXPECT_TRUE(defaults != SecurityMode(SecurityPolicyId::Basic256, MessageSecurityMode::SignAndEncrypt));
    EXPECT_FALSE(defaults != SecurityMode(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt));
    EXPECT_TRUE(defaults.requiresCertificate());
    EXPECT_FALSE(none.requiresCertificate());
    // OPC UA sends this mode as its number, so the value must not shift when the enum is edited.
    // The one-byte size below also makes 255 the highest id a policy can have.
    EXPECT_EQ(static_cast<uint32_t>(MessageSecurityMode::SignAndEncrypt), 3U);
    EXPECT_EQ(sizeof(SecurityPolicyId), 1U);
}
