/*
 * Checks the client's side of session security by calling checkServerProof, signForServer and
 * makeIdentityToken directly on a TestConnection that is never connected. securedConnection fills
 * in the state those calls work from: cryptor, security mode and server certificate. A CryptorPair
 * supplies both ends, so a test can sign as the server or verify what the client signed. In both
 * directions the signed data is the receiver's certificate followed by the receiver's nonce.
 */
#include "TestConnection.h"

#include <opcua/security/SecurityPolicy.h>

#include <support/CryptorPair.h>
#include <support/LogCapture.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using quarvo::test::TestConnection;

namespace {

// Basic128Rsa15 and Basic256 sign under the first name, Basic256Sha256 under the second. The proof
// check compares the name as well as the signature.
constexpr const char* rsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char* rsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

ByteString der(const Botan::X509_Certificate& certificate)
{
    const std::vector<uint8_t> bytes = certificate.BER_encode();
    ByteString result;
    result.assign(bytes.begin(), bytes.end());
    return result;
}

// Fixed contents keep the nonces repeatable, and the free length lets a test make one that is too
// short.
ByteString bytes(std::size_t count, uint8_t value)
{
    ByteString result;
    result.assign(count, value);
    return result;
}

// The order counts: a signature over certificate then nonce does not verify over nonce then
// certificate.
ByteString concatenated(const ByteString& first, const ByteString& second)
{
    ByteString data = first;
    data.insert(data.end(), second.begin(), second.end());
    return data;
}

// The cryptor decides both the key and the algorithm: pair.server signs with the server's key
// under the pair's policy. Passing another pair's server end is how a test gets a well-formed
// signature from the wrong key.
ByteString sign(const Cryptor& cryptor, const ByteString& data)
{
    Botan::AutoSeeded_RNG rng;
    const std::vector<uint8_t> signature =
        cryptor.getSecurityPolicy()->getAsymmetricSigner()->sign_message(data.data(), data.size(), rng);
    ByteString result;
    result.assign(signature.begin(), signature.end());
    return result;
}

// Generated at the first call and shared by the tests, because making RSA keys is slow. A length
// of 2048 bits suits all three policies used here: it is the lower limit of Basic256Sha256 and the
// upper limit of the two older ones.
const quarvo::test::RsaKeyPair& clientKeys()
{
    static const quarvo::test::RsaKeyPair keys = quarvo::test::generateRsaKeyPair(2048, "client");
    return keys;
}

const quarvo::test::RsaKeyPair& serverKeys()
{
    static const quarvo::test::RsaKeyPair keys = quarvo::test::generateRsaKeyPair(2048, "server");
    return keys;
}

// A third identity that the connection never expects, used for a wrong certificate or a wrong
// signing key.
const quarvo::test::RsaKeyPair& otherKeys()
{
    static const quarvo::test::RsaKeyPair keys = quarvo::test::generateRsaKeyPair(2048, "impostor");
    return keys;
}

// A connection set up as after GetEndpoints on a secured endpoint of the given policy: its
// cryptor verifies with the server's key, the endpoint named the server's certificate.
std::shared_ptr<TestConnection> securedConnection(SecurityPolicyId policy, const quarvo::test::CryptorPair& pair)
{
    auto connection = TestConnection::make(ClientConfiguration("opc.tcp://127.0.0.1:4840", true));
    connection->cryptor = pair.client;
    connection->securityMode = SecurityMode(policy, MessageSecurityMode::SignAndEncrypt);
    connection->serverCertificate = serverKeys().certificate;
    // The parsed and the encoded form must come from the same certificate, as the connection keeps
    // both.
    connection->serverCertificateDer = der(*serverKeys().certificate);
    return connection;
}

// The server's proof in a CreateSession answer: each way of getting it wrong is refused with its
// own result, the right one for each policy is taken.
TEST(SessionSecurityTest, ServerProofOfTheCreateSessionAnswer)
{
    // Each row carries at most one fault, so its result can be traced to that fault alone.
    enum class Fault { None, AlteredSignature, OtherCertificate, ShortNonce, WrongAlgorithm, SignedByOtherKey };
    struct Case {
        SecurityPolicyId policy;
        Fault fault;
        StatusCode expected;
    };
    // A bad signature or algorithm name gives BadApplicationSignatureInvalid; a foreign
    // certificate or a short nonce gives BadSecurityChecksFailed. The wrong name is tried in both
    // directions, SHA-1 for a SHA-256 policy and the reverse.
    const std::vector<Case> cases = {
        {SecurityPolicyId::Basic256Sha256, Fault::None, StatusCode::Good},
        {SecurityPolicyId::Basic256, Fault::None, StatusCode::Good},
        {SecurityPolicyId::Basic128Rsa15, Fault::None, StatusCode::Good},
        {SecurityPolicyId::Basic256Sha256, Fault::AlteredSignature, StatusCode::BadApplicationSignatureInvalid},
        {SecurityPolicyId::Basic256Sha256, Fault::SignedByOtherKey, StatusCode::BadApplicationSignatureInvalid},
        {SecurityPolicyId::Basic256Sha256, Fault::OtherCertificate, StatusCode::BadSecurityChecksFailed},
        {SecurityPolicyId::Basic256Sha256, Fault::ShortNonce, StatusCode::BadSecurityChecksFailed},
        {SecurityPolicyId::Basic256Sha256, Fault::WrongAlgorithm, StatusCode::BadApplicationSignatureInvalid},
        {SecurityPolicyId::Basic256, Fault::WrongAlgorithm, StatusCode::BadApplicationSignatureInvalid},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testing::Message() << SecurityPolicy::getUriForId(testCase.policy) << " fault "
                                        << static_cast<int>(testCase.fault));
        const quarvo::test::CryptorPair pair(testCase.policy, MessageSecurityMode::SignAndEncrypt, clientKeys(),
                                             serverKeys());
        // Same policy and client keys as the real pair, with only the server's key replaced, so
        // its signature differs in nothing but the signer.
        const quarvo::test::CryptorPair impostor(testCase.policy, MessageSecurityMode::SignAndEncrypt, clientKeys(),
                                                 otherKeys());
        auto connection = securedConnection(testCase.policy, pair);

        CreateSessionRequest request;
        request.clientCertificate = der(*clientKeys().certificate);
        const ByteString clientNonce = bytes(32, 0x5a);
        request.clientNonce.assign(clientNonce.begin(), clientNonce.end());

        CreateSessionResponse response;
        // 31 bytes is one short of the 32 that the passing rows use, so the rows test the limit
        // from both sides.
        const ByteString serverNonce = bytes(testCase.fault == Fault::ShortNonce ? 31 : 32, 0xa5);
        response.serverNonce.assign(serverNonce.begin(), serverNonce.end());
        // Under OtherCertificate the signature still comes from the real server key, leaving the
        // certificate as the only mismatch.
        response.serverCertificate =
            der(testCase.fault == Fault::OtherCertificate ? *otherKeys().certificate : *serverKeys().certificate);
        const bool sha1 = testCase.policy != SecurityPolicyId::Basic256Sha256;
        // The comparison flips the right choice when the fault is WrongAlgorithm. For
        // Basic256Sha256, sha1 is false and false != true picks rsaSha1; for Basic256, true !=
        // true picks rsaSha256. The signature itself stays correct in both rows, so only the name
        // is wrong.
        response.signatureData.algorithm = (sha1 != (testCase.fault == Fault::WrongAlgorithm)) ? rsaSha1 : rsaSha256;
        // The server proves itself over what the client sent in its request, so an answer made for
        // another nonce would not verify.
        const ByteString signed_ = concatenated(request.clientCertificate, clientNonce);
        response.signatureData.signature =
            sign(testCase.fault == Fault::SignedByOtherKey ? *impostor.server : *pair.server, signed_);
        if (testCase.fault == Fault::AlteredSignature) {
            // One flipped bit keeps the length, so the refusal comes from the verification and not
            // from a size check.
            response.signatureData.signature[10] ^= 0x01;
        }

        const OperationResult result = connection->checkServerProof(request, response);
        EXPECT_EQ(result.code, testCase.expected) << result.toString();
    }
}

// Our own signature for the server names the algorithm of the channel's policy and verifies with
// our key over the server's certificate and nonce.
TEST(SessionSecurityTest, ClientSignatureNamesThePolicysAlgorithm)
{
    const std::vector<std::pair<SecurityPolicyId, const char*>> cases = {
        {SecurityPolicyId::Basic128Rsa15, rsaSha1},
        {SecurityPolicyId::Basic256, rsaSha1},
        {SecurityPolicyId::Basic256Sha256, rsaSha256},
    };
    for (const auto& [policy, algorithm] : cases) {
        SCOPED_TRACE(SecurityPolicy::getUriForId(policy));
        const quarvo::test::CryptorPair pair(policy, MessageSecurityMode::SignAndEncrypt, clientKeys(), serverKeys());
        auto connection = securedConnection(policy, pair);
        const ByteString serverNonce = bytes(32, 0x33);
        const SignatureData signature = connection->signForServer(serverNonce);
        EXPECT_EQ(signature.algorithm, algorithm);
        // The mirror image of the server's proof: here the server's certificate comes first and
        // its nonce follows.
        const ByteString data = concatenated(der(*serverKeys().certificate), serverNonce);
        // The server end of the pair verifies, since its verifier works with the client's public
        // key.
        EXPECT_TRUE(pair.server->getSecurityPolicy()->getAsymmetricVerifier()->verify_message(
            data.data(), data.size(), signature.signature.data(), signature.signature.size()));
    }
}

// A password goes as it is only under an effective token policy of None, and then with a warning
// naming the server; no line ever holds it.
TEST(SessionSecurityTest, PasswordInTheClearOnlyUnderPolicyNoneAndWarned)
{
    const std::string noneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
    const std::string basic256Uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
    struct Case {
        // When empty, the token names no policy of its own and the endpoint's policy applies.
        std::string tokenPolicyUri;
        SecurityPolicyId endpointPolicy;
        bool inTheClear;
    };
    // The first and third rows show the token's policy winning over the endpoint's: None on a
    // secured endpoint sends the password as it is, Basic256 on an open endpoint encrypts it. The
    // other two rows fall back to the endpoint.
    const std::vector<Case> cases = {
        {noneUri, SecurityPolicyId::Basic256Sha256, true},
        {"", SecurityPolicyId::None, true},
        {basic256Uri, SecurityPolicyId::None, false},
        {"", SecurityPolicyId::Basic256Sha256, false},
    };
    const std::string password = "s3cret-Pa55word";
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testing::Message() << "token policy [" << testCase.tokenPolicyUri << "] endpoint "
                                        << SecurityPolicy::getUriForId(testCase.endpointPolicy));
        // The keys stay the same in all rows, so encryption is possible even where the endpoint's
        // policy is None.
        const quarvo::test::CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt,
                                             clientKeys(), serverKeys());
        auto connection = securedConnection(SecurityPolicyId::Basic256Sha256, pair);
        // Replaces the mode that securedConnection set, keeping policy and message mode
        // consistent: None goes with None.
        connection->securityMode =
            SecurityMode(testCase.endpointPolicy, testCase.endpointPolicy == SecurityPolicyId::None
                                                      ? MessageSecurityMode::None
                                                      : MessageSecurityMode::SignAndEncrypt);
        // The name the warning has to contain, so that a reader of the log knows which server is
        // meant.
        connection->configuration.serverInfo.applicationName = "Line 4 press";
        auto token = std::make_shared<UserNameIdentityToken>();
        token->policyId = "username";
        token->userName = "alice";
        token->password = ByteString(password.c_str());
        token->securityPolicyUri = testCase.tokenPolicyUri;
        connection->configuration.identityToken = token;

        // Must exist before the token is made, or the lines logged on the way would be missed.
        quarvo::test::LogCapture capture;
        const ExtensionObject::Ptr made = connection->makeIdentityToken(bytes(32, 0x77));
        auto sent = std::dynamic_pointer_cast<UserNameIdentityToken>(made);
        // Stops the test before a null pointer is used, should the result be another kind of
        // token.
        ASSERT_TRUE(sent);
        const std::string sentPassword(sent->password.begin(), sent->password.end());
        EXPECT_EQ(sentPassword == password, testCase.inTheClear);
        // The algorithm field tells the server whether to decrypt, so it must be empty exactly
        // when the password is unencrypted.
        EXPECT_EQ(sent->encryptionAlgorithm.empty(), testCase.inTheClear);

        const std::vector<std::string> warnings = capture.texts(spdlog::level::warn);
        // Both words must stand in the same line; two separate warnings would not count.
        const bool warned = std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
            return line.find("unencrypted") != std::string::npos && line.find("Line 4 press") != std::string::npos;
        });
        EXPECT_EQ(warned, testCase.inTheClear);
        // Goes through the captured lines of any level, not just the warnings, and in the
        // encrypted rows too.
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
        }
    }
}

} // namespace
