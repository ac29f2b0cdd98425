// Security headers, sequence headers and abort chunks of received messages, and the checks that
// refuse an OpenSecureChannel response not meant for this client.
#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/ChannelSecurityCheck.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/messages/TcpReadContext.h>
#include <opcua/types/OperationResult.h>

#include <support/HexBytes.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace TEV::OpcUa;
using quarvo::test::fromHex;

const std::string nonePolicy = "http://opcfoundation.org/UA/SecurityPolicy#None";
const std::string basic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// Scans the fixture file for a line of the form "name hex" and returns the bytes of the first
// match. The hex must be one word, since reading stops at the first blank. A file that can't be
// opened yields no lines, so it ends in the same exception as an unknown name.
std::vector<uint8_t> fixtureBytes(const std::string& name)
{
    std::ifstream file(std::string(QUARVO_TESTS_DIR) + "/fixtures/messages/response-encodings.txt");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string caseName;
        std::string hex;
        fields >> caseName >> hex;
        if (caseName == name) {
            return fromHex(hex);
        }
    }
    throw std::runtime_error("no fixture " + name);
}

// Reads a certificate file byte for byte. A missing file gives no bytes, which is reported as a
// failure without stopping, because the fatal ASSERT macros can't be used in a function that
// returns a value.
ByteString certificate(const std::string& name)
{
    std::ifstream file(std::string(QUARVO_TESTS_DIR) + "/fixtures/security-policy/" + name, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(bytes.empty()) << name;
    ByteString result;
    result = bytes;
    return result;
}

// Builds the state a decoder sees once the message header has been read: the buffer starts right
// after it, and the chunk type is set by hand. 'F' is a final chunk; the abort test passes 'A' and
// 'C'.
TcpReadContextPtr contextWith(const std::vector<uint8_t>& body, char chunkType = 'F')
{
    auto context = std::make_shared<TcpReadContext>();
    *context->buffer = body;
    context->messageHeader->ChunkType = static_cast<uint8_t>(chunkType);
    return context;
}

// A message-security engine of a signing policy whose verification can be made to fail.
class RecordingCryptor : public Cryptor {
public:
    enum class Failure { none, runtimeError, operationResult };

    SecurityPolicyId getPolicyId() const override { return policyId; }

    // Leaves the buffer untouched, so the plain bytes of a fixture pass for decrypted ones. The
    // call is counted before fail() can throw, so a failed attempt counts too.
    void asymmetricDecryptAndVerify(std::shared_ptr<DataBuffer>&) override
    {
        ++asymmetricCalls;
        fail();
    }
    void symmetricDecryptAndVerify(std::shared_ptr<DataBuffer>&, SymmetricCryptoContext&) override
    {
        ++symmetricCalls;
        fail();
    }

    SecurityPolicyId policyId = SecurityPolicyId::Basic256Sha256;
    Failure failure = Failure::none;
    int asymmetricCalls = 0;
    int symmetricCalls = 0;

private:
    // The OperationResult carries BadDecodingError, not the BadSecurityChecksFailed the test
    // expects, so an exception passed on unchanged would be noticed.
    void fail() const
    {
        if (failure == Failure::runtimeError) {
            throw std::runtime_error("signature does not verify");
        }
        if (failure == Failure::operationResult) {
            throw OperationResult(StatusCode::BadDecodingError, "Received data has invalid signature.");
        }
    }
};

// Under None the chunk is plain, so the codec must read the sequence header without calling the
// cryptor, which would have counted the call.
TEST(SecurityHeaderDecodingTest, AsymmetricHeaderUnderNone)
{
    auto cryptor = std::make_shared<RecordingCryptor>();
    cryptor->policyId = SecurityPolicyId::None;
    std::shared_ptr<Cryptor> engine = cryptor;
    BinaryCodec codec(engine);
    auto context = contextWith(fixtureBytes("AsymmetricSecurityHeaderNone"));
    std::shared_ptr<AssymmetricAlgortrithmSecurityHeader> header;
    codec.decode(context, header);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->SecureChannelId, 11u);
    EXPECT_EQ(header->SecurityPolicyUri, nonePolicy);
    EXPECT_TRUE(header->SenderCertificate.empty());
    EXPECT_TRUE(header->ReceiverCertificateThumbprint.empty());
    EXPECT_EQ(header->SequenceNumber, 51u);
    EXPECT_EQ(header->RequestId, 1u);
    EXPECT_EQ(header->TypeId, ExpandedNodeId(RequestResponseTypeId::OpenSecureChannelResponse));
    EXPECT_EQ(cryptor->asymmetricCalls, 0);
}

// One response checked against one request. The two certificate members are file names, and an
// empty one leaves that field of the expectation unset.
struct ExpectationCase {
    std::string name;
    std::string fixture;
    std::string requestedPolicy;
    std::string ownCertificate;
    std::string serverCertificate;
    bool accepted;
};

// Compares the policy, the receiver thumbprint and the sender certificate of a response with what
// the client asked for. Having rsa2048-cert.der on both sides passes; putting rsa1024-cert.der on
// either side is refused, and so is having no own certificate, because then there is nothing to
// compare the thumbprint with.
TEST(SecurityHeaderDecodingTest, OpenSecureChannelResponseMustMatchWhatWasAsked)
{
    const std::vector<ExpectationCase> cases = {
        {"none as requested", "AsymmetricSecurityHeaderNone", nonePolicy, "", "", true},
        {"none although Basic256Sha256 was requested", "AsymmetricSecurityHeaderNone", basic256Sha256,
         "rsa2048-cert.der", "rsa2048-cert.der", false},
        {"matching certificates", "AsymmetricSecurityHeaderBasic256Sha256", basic256Sha256, "rsa2048-cert.der",
         "rsa2048-cert.der", true},
        {"thumbprint of another certificate", "AsymmetricSecurityHeaderBasic256Sha256", basic256Sha256,
         "rsa1024-cert.der", "rsa2048-cert.der", false},
        {"sender is not the chosen endpoint's server", "AsymmetricSecurityHeaderBasic256Sha256", basic256Sha256,
         "rsa2048-cert.der", "rsa1024-cert.der", false},
        {"no own certificate to compare with", "AsymmetricSecurityHeaderBasic256Sha256", basic256Sha256, "",
         "rsa2048-cert.der", false},
        {"Basic256Sha256 although None was requested", "AsymmetricSecurityHeaderBasic256Sha256", nonePolicy, "", "",
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto expected = std::make_shared<ExpectedChannelSecurity>();
        expected->securityPolicyUri = row.requestedPolicy;
        if (!row.ownCertificate.empty()) {
            expected->ownCertificate = certificate(row.ownCertificate);
        }
        if (!row.serverCertificate.empty()) {
            expected->serverCertificate = certificate(row.serverCertificate);
        }
        BinaryCodec codec;
        codec.setExpectedChannelSecurity(expected);
        auto context = contextWith(fixtureBytes(row.fixture));
        std::shared_ptr<AssymmetricAlgortrithmSecurityHeader> header;
        if (row.accepted) {
            EXPECT_NO_THROW(codec.decode(context, header));
            EXPECT_EQ(header->TypeId, ExpandedNodeId(RequestResponseTypeId::OpenSecureChannelResponse));
        } else {
            try {
                codec.decode(context, header);
                // Records the failure without throwing, so the catch below doesn't take it for a
                // refusal.
                ADD_FAILURE() << "the response was accepted";
            } catch (const OperationResult& failure) {
                EXPECT_EQ(failure.code, StatusCode::BadSecurityChecksFailed);
            }
        }
    }
}

// Both exception kinds must turn into BadSecurityChecksFailed, and decoding must stop before the
// sequence header. The header object exists even after the throw, which is why its SequenceNumber
// can be read as 0.
TEST(SecurityHeaderDecodingTest, FailedDecryptionOrSignatureRefusesTheChannel)
{
    for (const auto failure : {RecordingCryptor::Failure::runtimeError, RecordingCryptor::Failure::operationResult}) {
        auto cryptor = std::make_shared<RecordingCryptor>();
        cryptor->failure = failure;
        std::shared_ptr<Cryptor> engine = cryptor;
        BinaryCodec codec(engine);
        auto context = contextWith(fixtureBytes("AsymmetricSecurityHeaderBasic256Sha256"));
        std::shared_ptr<AssymmetricAlgortrithmSecurityHeader> header;
        try {
            codec.decode(context, header);
            ADD_FAILURE() << "a chunk that failed verification was decoded on";
        } catch (const OperationResult& refused) {
            EXPECT_EQ(refused.code, StatusCode::BadSecurityChecksFailed);
        }
        EXPECT_EQ(cryptor->asymmetricCalls, 1);
        // Nothing after the security header was read as if it were plain.
        EXPECT_EQ(header->SequenceNumber, 0u);
    }

    // The same fixture with a cryptor that doesn't fail gives sequence number 52 and request id 2,
    // so the 0 above comes from the refusal and not from the data.
    auto cryptor = std::make_shared<RecordingCryptor>();
    std::shared_ptr<Cryptor> engine = cryptor;
    BinaryCodec codec(engine);
    auto context = contextWith(fixtureBytes("AsymmetricSecurityHeaderBasic256Sha256"));
    std::shared_ptr<AssymmetricAlgortrithmSecurityHeader> header;
    codec.decode(context, header);
    EXPECT_EQ(cryptor->asymmetricCalls, 1);
    EXPECT_EQ(header->SequenceNumber, 52u);
    EXPECT_EQ(header->RequestId, 2u);
}

// The expected value is the well-known SHA-1 digest of the text "abc", so the function is checked
// against an independent result of 20 bytes.
TEST(SecurityHeaderDecodingTest, ThumbprintIsTheSha1OfTheCertificate)
{
    EXPECT_EQ(quarvo::test::toHex(ChannelSecurityCheck::thumbprint(ByteString("abc"))),
              quarvo::test::hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST(SecurityHeaderDecodingTest, MessageHeaderAndSymmetricHeader)
{
    BinaryCodec codec;
    // The bytes are "MSG", the chunk type 0x46, which is 'F', and the size 0x20 in little-endian
    // order, so 32.
    auto buffer = quarvo::test::bufferFromHex("4d5347 46 20000000");
    std::shared_ptr<MessageHeader> header;
    codec.decode(buffer, header);
    ASSERT_TRUE(header);
    EXPECT_EQ(std::string(header->MessageType.data(), 3), "MSG");
    EXPECT_EQ(header->ChunkType, 'F');
    EXPECT_EQ(header->MessageSize, 32u);

    // A default header describes a hello whose size is just its own 8 bytes: 3 for the type, 1 for
    // the chunk type and 4 for the size.
    const MessageHeader hello;
    EXPECT_EQ(std::string(hello.MessageType.data(), 3), "HEL");
    EXPECT_EQ(hello.MessageSize, 8u);
    EXPECT_EQ(std::string(MessageHeader(TcpMessageType::CLO).MessageType.data(), 3), "CLO");

    auto context = contextWith(fromHex("0b000000 03000000"));
    std::shared_ptr<SymmetricAlgorithmSecurityHeader> symmetric;
    codec.decode(context, symmetric);
    EXPECT_EQ(symmetric->SecureChannelId, 11u);
    EXPECT_EQ(symmetric->TokenId, 3u);
}

// The mode in the crypto context decides, since the cryptor reports Basic256Sha256 in each row.
// The first 8 bytes give sequence number 7 and request id 9; the position stops there, leaving the
// 2 body bytes to the caller.
TEST(SecurityHeaderDecodingTest, SymmetricChunkDecryptsOnlyWhenTheTokenProtectsIt)
{
    struct Row {
        MessageSecurityMode mode;
        int decryptions;
    };
    for (const Row row : {Row{MessageSecurityMode::None, 0}, Row{MessageSecurityMode::Sign, 1},
                          Row{MessageSecurityMode::SignAndEncrypt, 1}}) {
        auto cryptor = std::make_shared<RecordingCryptor>();
        std::shared_ptr<Cryptor> engine = cryptor;
        BinaryCodec codec(engine);
        auto crypto = std::make_shared<SymmetricCryptoContext>(
            ChannelSecurityToken(), SecurityMode(SecurityPolicyId::Basic256Sha256, row.mode));
        auto context = contextWith(fromHex("07000000 09000000 abcd"));
        std::shared_ptr<SymmetricAlgorithmSecurityHeader> header;
        codec.decode(context, crypto, header);
        EXPECT_EQ(cryptor->symmetricCalls, row.decryptions);
        EXPECT_EQ(header->SequenceNumber, 7u);
        EXPECT_EQ(header->RequestId, 9u);
        EXPECT_EQ(context->buffer->getPosition(), 8u);
    }
}

// The first body holds sequence number 1, request id 2, status 0x80860000, text length 4 and the
// text. The decoder turns the abort into a thrown OperationResult with the received code and
// reason.
TEST(SecurityHeaderDecodingTest, AbortChunks)
{
    BinaryCodec codec;
    std::shared_ptr<SymmetricCryptoContext> crypto;
    // BadSecureChannelClosed with the reason "gone".
    auto context = contextWith(fromHex("01000000 02000000 00008680 04000000 676f6e65"), 'A');
    std::shared_ptr<SymmetricAlgorithmSecurityHeader> header;
    try {
        codec.decode(context, crypto, header);
        ADD_FAILURE() << "an abort chunk was accepted";
    } catch (const OperationResult& failure) {
        EXPECT_EQ(failure.code, StatusCode::BadSecureChannelClosed);
        EXPECT_EQ(failure.text.text, "Abort message received with reason [gone].");
    }
    // The request id is set before the throw, so a caller can still find out which request was
    // aborted.
    EXPECT_EQ(header->RequestId, 2u);

    // A Good code has no reason after it.
    context = contextWith(fromHex("01000000 02000000 00000000"), 'A');
    try {
        codec.decode(context, crypto, header);
        ADD_FAILURE() << "an abort chunk was accepted";
    } catch (const OperationResult& failure) {
        // Good can't be reported as an error, so the decoder puts BadUnexpectedError in its place.
        // All 12 bytes are consumed by then.
        EXPECT_EQ(failure.code, StatusCode::BadUnexpectedError);
        EXPECT_EQ(failure.text.text, "Abort message received with no reason text and Good status code.");
    }
    EXPECT_EQ(context->buffer->getPosition(), context->buffer->size());

    // An intermediate chunk leaves its body to the caller.
    context = contextWith(fromHex("01000000 02000000 00008680"), 'C');
    // The status bytes that raised an error under 'A' raise nothing under 'C', and the position
    // stays at 8, after sequence number and request id.
    EXPECT_NO_THROW(codec.decode(context, crypto, header));
    EXPECT_EQ(context->buffer->getPosition(), 8u);
}

} // namespace
