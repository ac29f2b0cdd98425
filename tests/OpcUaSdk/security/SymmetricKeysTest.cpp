/*
 * Checks how a secure channel's symmetric keys are derived from the two nonces and cut into
 * signing key, encryption key and initialization vector. The derivation function is compared with
 * fixed vectors first, then whole key sets are compared with what OpenSSL derives from the same
 * nonces. A context must have its security mode, key lengths and nonces in place before
 * initialize, which fills the key fields and the signature size. The remaining tests cover equal
 * nonces, a mode without security, construction from a policy and a derivation that fails.
 */
#include <opcua/security/SecurityPolicy.h>
#include <opcua/security/SymmetricCryptoContext.h>

#include <botan/exceptn.h>
#include <botan/hex.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;

namespace {

// Botan throws on characters that are not hex digits, so a typing error in a vector stops the test
// instead of changing the data.
ByteString fromHex(const std::string& hex)
{
    const std::vector<uint8_t> bytes = Botan::hex_decode(hex);
    ByteString result;
    result.assign(bytes.begin(), bytes.end());
    return result;
}

ByteString concat(const ByteString& first, const ByteString& second)
{
    ByteString result = first;
    result.insert(result.end(), second.begin(), second.end());
    return result;
}

// OpenSSL's TLS1-PRF with a single digest is the plain P_hash, an implementation independent of ours.
ByteString openSslPHash(const char* digest, const ByteString& secret, const ByteString& seed, std::size_t length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be released at once.
    EVP_KDF_free(kdf);
    // The casts only satisfy OpenSSL's non-const signatures; the derivation reads these buffers.
    // The parameters point at the caller's data without copying it, so secret and seed must
    // outlive the derive call. A length of 0 for the digest name means that it ends at its null
    // character.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    ByteString out;
    out.resize(length);
    const int ok = EVP_KDF_derive(context, out.data(), out.size(), params);
    EVP_KDF_CTX_free(context);
    // A non-fatal check, because the fatal kind needs a function returning void. After a failure
    // the caller still gets a buffer of the requested length.
    EXPECT_EQ(ok, 1) << "OpenSSL could not derive with " << digest;
    return out;
}

SymmetricCryptoContext contextFor(SecurityPolicyId policyId, MessageSecurityMode mode)
{
    ChannelSecurityToken token;
    token.SecureChannelId = 7;
    token.TokenId = 3;
    token.RevisedLifetime = 600000;
    // Without a policy object there is nothing to take key lengths from, so they are written into
    // the context below, before a test calls initialize.
    SymmetricCryptoContext context(token, nullptr, SecurityMode(policyId, mode));
    // A policy with keys needs certificates before it reports its id's lengths; set them as it would.
    struct Lengths {
        int signing, encrypting, block;
    };
    // Lengths in bytes, in the order signing key, encryption key, block. The last branch takes any
    // id other than the first two, in these tests Basic256Sha256.
    const Lengths lengths = policyId == SecurityPolicyId::Basic128Rsa15 ? Lengths{16, 16, 16}
                            : policyId == SecurityPolicyId::Basic256    ? Lengths{24, 32, 16}
                                                                        : Lengths{32, 32, 16};
    context.signatureKeyLength = lengths.signing;
    context.encryptionKeyLength = lengths.encrypting;
    context.blockSize = lengths.block;
    return context;
}

} // namespace

// The TLS 1.2 PRF test vector for SHA-256 published with the TLS working group's vectors:
// PRF(secret, "test label", seed) = P_SHA256(secret, "test label" + seed), 100 bytes.
TEST(SymmetricKeysTest, PSha256MatchesThePublishedTlsVector)
{
    SymmetricCryptoContext context;
    // The policy id selects the hash for PRF. No nonces or initialize call are needed, since
    // secret and seed are passed in.
    context.securityMode = SecurityMode(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
    const ByteString secret = fromHex("9b63232436de25e783fae7d5b7c17e88");
    // P_hash has no label of its own, so the 10 label bytes go in front of the 16 seed bytes.
    const ByteString seed = concat(ByteString("test label"), fromHex("a0ba9f936cda311827a6f796ffd5198c"));
    const ByteString expected =
        fromHex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022"
                "f7077def17"
                "abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");

    // 100 bytes are three SHA-256 blocks of 32 and 4 bytes of a fourth, so the cut of the last
    // block is tested too.
    EXPECT_EQ(context.PRF(secret, seed, 100), expected);
}

// P_SHA1 recorded with `openssl kdf -keylen 72 -kdfopt digest:SHA1 -kdfopt hexsecret:9bbe...db35
// -kdfopt hexseed:a0ba...198c TLS1-PRF`. 72 bytes is not a multiple of SHA-1's 20: the fourth
// block is cut to 12 bytes.
TEST(SymmetricKeysTest, PSha1MatchesTheRecordedVector)
{
    // Both policies derive with SHA-1, so one recorded result must hold for both.
    for (SecurityPolicyId policy : {SecurityPolicyId::Basic128Rsa15, SecurityPolicyId::Basic256}) {
        SymmetricCryptoContext context;
        context.securityMode = SecurityMode(policy, MessageSecurityMode::Sign);
        const ByteString expected = fromHex("8975100bfa8016e99f4e39c26e48ab61593df7a2786db31074880a5d25ff87d74bfc409a86"
                                            "556fc114d3c3cafa0e5ca7f04488ef20fc2c"
                                            "712e0600bdb5298f215d10508dc93f90ca");
        const ByteString derived =
            context.PRF(fromHex("9b63232436de25e783fae7d5b7c17e88"), fromHex("a0ba9f936cda311827a6f796ffd5198c"), 72);
        EXPECT_EQ(derived, expected) << "policy " << static_cast<int>(policy);
        // A shorter request is a prefix of the longer one; 0 gives nothing.
        ByteString prefix;
        // 13 bytes end inside the first 20-byte block, so here even the first block has to be cut.
        prefix.assign(expected.begin(), expected.begin() + 13);
        EXPECT_EQ(
            context.PRF(fromHex("9b63232436de25e783fae7d5b7c17e88"), fromHex("a0ba9f936cda311827a6f796ffd5198c"), 13),
            prefix);
        EXPECT_TRUE(context.PRF(fromHex("00"), fromHex("01"), 0).empty());
    }
}

// Each policy's key material per direction and its split, checked against OpenSSL's P_hash
// with the nonces in both roles: the client keys are keyed with the server nonce.
TEST(SymmetricKeysTest, KeysSplitPerPolicy)
{
    struct Case {
        SecurityPolicyId policy;
        const char* digest;
        // The material is the sum of signing key, encryption key and a 16-byte initialization
        // vector: 16 + 16 + 16 = 48, 24 + 32 + 16 = 72 and 32 + 32 + 16 = 80. The signature size
        // is the hash's output, 20 bytes for SHA-1 and 32 for SHA-256.
        std::size_t signingKey, encryptingKey, materialLength;
        int signatureSize;
    };
    const std::vector<Case> cases = {
        {SecurityPolicyId::Basic128Rsa15, "SHA1", 16, 16, 48, 20},
        {SecurityPolicyId::Basic256, "SHA1", 24, 32, 72, 20},
        {SecurityPolicyId::Basic256Sha256, "SHA256", 32, 32, 80, 32},
    };
    // The nonces differ, so swapping secret and seed or client and server would give other keys
    // and fail the comparison.
    const ByteString clientNonce = fromHex("00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e0f10");
    const ByteString serverNonce = fromHex("f0e0d0c0b0a090807060504030201000ffeeddccbbaa99887766554433221100");

    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        SymmetricCryptoContext context = contextFor(c.policy, MessageSecurityMode::SignAndEncrypt);
        context.clientNonce = clientNonce;
        context.serverNonce = serverNonce;
        context.initialize();

        EXPECT_EQ(context.signatureSize, c.signatureSize);
        // The first nonce is the secret and the second the seed; the server's material below uses
        // them the other way round.
        const ByteString clientMaterial = openSslPHash(c.digest, serverNonce, clientNonce, c.materialLength);
        const ByteString serverMaterial = openSslPHash(c.digest, clientNonce, serverNonce, c.materialLength);
        // Joining the parts again proves their order in the material. For Basic256 the signing key
        // is bytes 0 to 23, the encryption key 24 to 55 and the vector 56 to 71.
        EXPECT_EQ(
            concat(concat(context.clientSigningKey, context.clientEncryptingKey), context.clientInitializationVector),
            clientMaterial);
        EXPECT_EQ(
            concat(concat(context.serverSigningKey, context.serverEncryptingKey), context.serverInitializationVector),
            serverMaterial);
        // The joined comparison would also pass with a boundary in the wrong place, so each part's
        // length is checked as well.
        EXPECT_EQ(context.clientSigningKey.size(), c.signingKey);
        EXPECT_EQ(context.clientEncryptingKey.size(), c.encryptingKey);
        EXPECT_EQ(context.clientInitializationVector.size(), 16u);
        EXPECT_EQ(context.serverSigningKey.size(), c.signingKey);
        EXPECT_EQ(context.serverEncryptingKey.size(), c.encryptingKey);
        EXPECT_EQ(context.serverInitializationVector.size(), 16u);
        EXPECT_NE(context.clientSigningKey, context.serverSigningKey);
    }
}

TEST(SymmetricKeysTest, EqualNoncesGiveEqualKeySets)
{
    SymmetricCryptoContext context = contextFor(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::Sign);
    context.clientNonce = fromHex("5555555555555555555555555555555555555555555555555555555555555555");
    // With equal nonces, swapping secret and seed changes nothing, so both directions must get the
    // same material. The difference between client and server keys comes from the nonces alone.
    context.serverNonce = context.clientNonce;
    context.initialize();
    EXPECT_EQ(context.clientSigningKey, context.serverSigningKey);
    EXPECT_EQ(context.clientEncryptingKey, context.serverEncryptingKey);
    EXPECT_EQ(context.clientInitializationVector, context.serverInitializationVector);
    // Guards against a hollow pass, since two empty keys would be equal too.
    EXPECT_EQ(context.clientSigningKey.size(), 32u);
}

TEST(SymmetricKeysTest, ModeNoneDerivesNothing)
{
    SymmetricCryptoContext context = contextFor(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::None);
    // Nonces and key lengths are both present, so it is the mode that keeps initialize from
    // deriving keys, even with a policy id that has algorithms.
    context.clientNonce = fromHex("0102");
    context.serverNonce = fromHex("0304");
    context.initialize();
    EXPECT_EQ(context.signatureSize, 0);
    EXPECT_TRUE(context.clientSigningKey.empty());
    EXPECT_TRUE(context.serverEncryptingKey.empty());
    EXPECT_TRUE(context.serverInitializationVector.empty());
}

TEST(SymmetricKeysTest, ConstructionTakesTokenAndLengthsFromThePolicy)
{
    const SymmetricCryptoContext empty;
    EXPECT_EQ(empty.token.SecureChannelId, 0u);
    EXPECT_EQ(empty.token.TokenId, 0u);
    EXPECT_EQ(empty.token.RevisedLifetime, 5000);
    EXPECT_EQ(empty.securityMode.policyId, SecurityPolicyId::None);
    EXPECT_EQ(empty.securityMode.messageSecurityMode, MessageSecurityMode::None);
    EXPECT_EQ(empty.blockSize, 0);

    // The policy reports its lengths by id; a policy with keys needs certificates to be
    // initialized, so the default one (Basic256) stands in.
    auto policy = std::make_shared<SecurityPolicy>();
    ChannelSecurityToken token;
    token.SecureChannelId = 11;
    token.TokenId = 12;
    token.RevisedLifetime = 3600000;
    // The lengths expected below, 24, 32 and 16, come from the policy object, which reports
    // Basic256 without having been initialized.
    const SymmetricCryptoContext context(token, policy,
                                         SecurityMode(SecurityPolicyId::Basic256, MessageSecurityMode::Sign));
    EXPECT_EQ(context.token.SecureChannelId, 11u);
    EXPECT_EQ(context.token.TokenId, 12u);
    EXPECT_EQ(context.token.RevisedLifetime, 3600000);
    EXPECT_EQ(context.signatureKeyLength, 24);
    EXPECT_EQ(context.encryptionKeyLength, 32);
    EXPECT_EQ(context.blockSize, 16);
    // Construction leaves the signature size at 0; it is initialize that sets it, as
    // KeysSplitPerPolicy shows.
    EXPECT_EQ(context.signatureSize, 0);
}

TEST(SymmetricKeysTest, NonceTooLongForTheMacFailsAndLeavesNoKeys)
{
    SymmetricCryptoContext context = contextFor(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
    // The client nonce is the secret for the server's keys, so that derivation is the one with an
    // oversized secret. The client's keys use the short server nonce as secret, yet they must stay
    // empty too: a failure may not leave half a key set behind.
    context.clientNonce.assign(5000, 0x42);
    context.serverNonce = fromHex("0102030405060708090a0b0c0d0e0f10");
    try {
        context.initialize();
        FAIL() << "a 5000-byte secret was accepted";
    } catch (const Botan::Internal_Error& error) {
        // The text is searched for and not compared whole, because Botan puts its own words in
        // front of an internal error's message.
        EXPECT_NE(std::string(error.what()).find("5000 bytes is too long for the PRF"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(context.clientSigningKey.empty());
    EXPECT_TRUE(context.serverSigningKey.empty());
}
