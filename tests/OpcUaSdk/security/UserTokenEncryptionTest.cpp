// The password of a user-name token leaves the client in clear only under the policy None; the
// encrypted secret is checked by decrypting it with the server key (made by OpenSSL) through Botan.
#include <opcua/messages/UserTokenEncryption.h>

#include <opcua/security/SecurityPolicy.h>
#include <opcua/types/OperationResult.h>

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace TEV::OpcUa;

namespace {

// These URIs are compared as plain strings with the securityPolicyUri of the finished token.
const std::string none = "http://opcfoundation.org/UA/SecurityPolicy#None";
const std::string basic128Rsa15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
const std::string basic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
const std::string basic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

std::string fixture(const std::string& name)
{
    return std::string(QUARVO_TESTS_DIR) + "/fixtures/security-policy/" + name;
}

// Reads the DER file byte for byte in binary mode. A file that cannot be opened gives an empty
// ByteString and no error here; it then shows up as BadCertificateInvalid from makeUserNameToken.
ByteString serverCertificate()
{
    std::ifstream file(fixture("rsa2048-cert.der"), std::ios::binary);
    ByteString bytes;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return bytes;
}

// Undoes the encryption one RSA block at a time and joins the plain parts in order. With a
// 2048-bit key each cipher block is 256 bytes, so 512 bytes are decrypted at offsets 0 and 256.
// The padding is the Botan name and must match the one used for encrypting.
std::vector<uint8_t> decrypt(const ByteString& cipher, const std::string& padding)
{
    Botan::AutoSeeded_RNG rng;
    Botan::DataSource_Stream source(fixture("rsa2048-key.pem"));
    const std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(source);
    Botan::PK_Decryptor_EME decryptor(*key, rng, padding);
    const size_t block = 256; // 2048-bit key
    std::vector<uint8_t> plain;
    for (size_t offset = 0; offset < cipher.size(); offset += block) {
        // The minimum keeps the last piece inside the buffer should the cipher length not be a
        // multiple of the block size.
        const auto part = decryptor.decrypt(cipher.data() + offset, std::min(block, cipher.size() - offset));
        plain.insert(plain.end(), part.begin(), part.end());
    }
    return plain;
}

// Builds the expected plain text: a four-byte length, the password, then the server nonce. The
// length counts password and nonce but not itself: "s3cret" with the 8-byte nonce gives 14, and 18
// bytes in all.
std::vector<uint8_t> secret(const std::string& password, const ByteString& nonce)
{
    const uint32_t length = static_cast<uint32_t>(password.size() + nonce.size());
    // The length is copied as it lies in memory, so 14 becomes 0e 00 00 00 on a little-endian
    // machine.
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&length),
                               reinterpret_cast<const uint8_t*>(&length) + 4);
    bytes.insert(bytes.end(), password.begin(), password.end());
    bytes.insert(bytes.end(), nonce.begin(), nonce.end());
    return bytes;
}

} // namespace

TEST(UserTokenEncryption, PasswordIsProtectedUnderTheEffectivePolicy)
{
    struct Case {
        std::string name;
        std::string tokenPolicy;
        std::string endpointPolicy;
        std::string expectedPolicy;
        std::string algorithm; // empty: password in clear
        std::string padding;
    };
    // The policy of the token wins whenever it is not empty, even if it is None on a secured
    // endpoint; only an empty one falls back to the policy of the endpoint. The padding column is
    // used for decrypting alone and stays empty where the password is in clear.
    const std::vector<Case> cases = {
        {"token policy on an unsecured endpoint", basic256Sha256, none, basic256Sha256, UserTokenEncryption::rsaOaepUri,
         "EME1(SHA-1)"},
        {"empty token policy means the endpoint's", "", basic256Sha256, basic256Sha256, UserTokenEncryption::rsaOaepUri,
         "EME1(SHA-1)"},
        {"Basic256", basic256, basic256Sha256, basic256, UserTokenEncryption::rsaOaepUri, "EME1(SHA-1)"},
        {"Basic128Rsa15 uses RSA 1.5", "", basic128Rsa15, basic128Rsa15, UserTokenEncryption::rsa15Uri,
         "EME-PKCS1-v1_5"},
        {"None named by the token policy", none, basic256Sha256, none, "", ""},
        {"None everywhere", "", none, none, "", ""},
    };
    const ByteString nonce{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    Botan::AutoSeeded_RNG rng;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = UserTokenEncryption::makeUserNameToken("user", "operator", "s3cret", c.tokenPolicy,
                                                                  c.endpointPolicy, serverCertificate(), nonce, rng);
        EXPECT_EQ(token->policyId, "user");
        EXPECT_EQ(token->userName, "operator");
        EXPECT_EQ(token->securityPolicyUri, c.expectedPolicy);
        EXPECT_EQ(token->encryptionAlgorithm, c.algorithm);
        // Both paddings are random, so the cipher text differs on every run and only its size and
        // its decrypted content can be compared. The 18-byte secret fits into one block, hence 256
        // bytes.
        if (c.algorithm.empty()) {
            EXPECT_EQ(token->password, ByteString("s3cret"));
        } else {
            EXPECT_EQ(token->password.size(), 256u);
            EXPECT_EQ(decrypt(token->password, c.padding), secret("s3cret", nonce));
        }
    }
}

TEST(UserTokenEncryption, LongSecretsAreEncryptedBlockByBlock)
{
    Botan::AutoSeeded_RNG rng;
    // The secret is 4 + 300 + 2 = 306 bytes. OAEP with SHA-1 takes 256 - 42 = 214 bytes per block,
    // which leaves 92 for a second one, so the cipher text is 2 * 256 = 512 bytes.
    const std::string password(300, 'p');
    const auto token = UserTokenEncryption::makeUserNameToken("user", "operator", password, basic256Sha256, none,
                                                              serverCertificate(), ByteString{1, 2}, rng);
    EXPECT_EQ(token->password.size(), 512u);
    EXPECT_EQ(decrypt(token->password, "EME1(SHA-1)"), secret(password, ByteString{1, 2}));
}

// The endpoint policy is None in each case, so falling back to it would send the password in
// clear. An error has to come out as a thrown OperationResult instead of a token.
TEST(UserTokenEncryption, NeverFallsBackToClearText)
{
    Botan::AutoSeeded_RNG rng;
    struct Case {
        std::string name;
        std::string tokenPolicy;
        ByteString certificate;
        StatusCode expected;
    };
    // An absent certificate and one that cannot be parsed lead to the same code; the unknown
    // policy comes with a good certificate, so that only the policy can be the reason.
    const std::vector<Case> cases = {
        {"unknown policy", "http://example.com/UA/SecurityPolicy#Unknown", serverCertificate(),
         StatusCode::BadSecurityPolicyRejected},
        {"no server certificate", basic256Sha256, ByteString(), StatusCode::BadCertificateInvalid},
        {"broken server certificate", basic256Sha256, ByteString{0x30, 0x03, 0x01}, StatusCode::BadCertificateInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            UserTokenEncryption::makeUserNameToken("user", "operator", "s3cret", c.tokenPolicy, none, c.certificate,
                                                   ByteString{1}, rng);
            // Reached only when the call returns; without this line a token handed back in place
            // of an error would let the case pass.
            ADD_FAILURE() << "no error";
        } catch (const OperationResult& error) {
            EXPECT_EQ(error.code, c.expected);
        }
    }
}
