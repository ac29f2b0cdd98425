/*
 * Tests how Cryptor protects outgoing OPC UA chunks and opens received ones, using RSA key
 * fixtures and no network. A typical test makes a plain chunk, keeps a copy of its bytes, lets
 * finalizeMessage of one end of a CryptorPair protect it, sets the buffer position to the sequence
 * header and hands it to the other end's decrypt method. The result is compared with the copy
 * after its size field is patched to the protected length. Further tests build or damage chunks by
 * hand with Botan, or open them with OpenSSL, so Cryptor is also checked against independent code.
 */
#include <opcua/security/Cryptor.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/transport/Transport.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>

#include "MemoryCertificateStore.h"

#include <support/CryptorPair.h>
#include <support/HexBytes.h>
#include <support/LogCapture.h>

#include <botan/auto_rng.h>
#include <botan/cipher_mode.h>
#include <botan/exceptn.h>
#include <botan/mac.h>
#include <botan/pubkey.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::CryptorPair;
using quarvo::test::RsaKeyPair;

namespace {

// Loads a key pair on its first use and returns the cached one afterwards. The reference stays
// valid while later names are added, because std::map does not move its elements on insertion;
// tests rely on this when they hold two of these references at once. There is no locking around
// the cache.
const RsaKeyPair& keys(const std::string& name)
{
    // Never destroyed: Botan frees its locked-memory pool at exit before our statics would go.
    static auto& cache = *new std::map<std::string, RsaKeyPair>();
    auto found = cache.find(name);
    if (found == cache.end()) {
        // Client keys are the security-policy fixtures, server keys this folder's "peer-" ones.
        const bool peer = name.rfind("peer-", 0) == 0;
        // For example, "peer-rsa2048" gives the files peer-rsa2048-cert.der and
        // peer-rsa2048-key.pem under fixtures/cryptor, while "rsa2048" is looked up under
        // fixtures/security-policy.
        const std::string folder =
            std::string(QUARVO_TESTS_DIR) + (peer ? "/fixtures/cryptor/" : "/fixtures/security-policy/");
        found =
            cache.emplace(name, quarvo::test::loadRsaKeyPair(folder + name + "-cert.der", folder + name + "-key.pem"))
                .first;
    }
    return found->second;
}

// The text goes into failure traces, so a policy without its own case, such as None in the nonce
// test, is shown as "other" and still works.
const char* policyName(SecurityPolicyId policy)
{
    switch (policy) {
    case SecurityPolicyId::Basic128Rsa15:
        return "Basic128Rsa15";
    case SecurityPolicyId::Basic256:
        return "Basic256";
    case SecurityPolicyId::Basic256Sha256:
        return "Basic256Sha256";
    default:
        return "other";
    }
}

// Copies the buffer from its first byte to its size, whatever its current position is. Being a
// copy, it still shows the old bytes after a Cryptor call has worked on the buffer.
std::vector<uint8_t> bytesOf(const DataBuffer& buffer)
{
    return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

// Gives the bytes a chunk should have once its message size is written: bytes 4 to 7 hold the
// size, lowest byte first, so 26 becomes 1A 00 00 00. The vector must have at least 8 bytes. It is
// taken by value, so the caller's copy keeps its old size field.
std::vector<uint8_t> withSize(std::vector<uint8_t> bytes, uint32_t size)
{
    for (int i = 0; i < 4; ++i) {
        bytes[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    return bytes;
}

// Runs the check and gives the OperationResult it threw; fails the test when it threw none.
OperationResult thrownBy(const std::function<void()>& check)
{
    // Only an OperationResult is caught here. An exception of another type leaves this helper and
    // fails the test through GoogleTest, so it cannot be mistaken for the expected refusal.
    try {
        check();
    } catch (const OperationResult& result) {
        return result;
    }
    // This failure is not fatal: the caller goes on with a default result, and its own checks of
    // code and text then run against that.
    ADD_FAILURE() << "no OperationResult thrown";
    return OperationResult();
}

// One combination of policy, mode and key sizes to run a test with. The two key names are resolved
// through keys(), so the "peer-" prefix decides which fixture folder the server key comes from.
struct Channel {
    SecurityPolicyId policy;
    MessageSecurityMode mode;
    const char* clientKey;
    const char* serverKey;
};

std::string describe(const Channel& channel)
{
    return std::string(policyName(channel.policy)) +
           (channel.mode == MessageSecurityMode::Sign ? " Sign " : " SignAndEncrypt ") + channel.clientKey + "/" +
           channel.serverKey;
}

// Builds 3 policies times 2 modes with 2048-bit keys, then adds the combinations in which key
// sizes differ. The round trip and flipped byte tests loop over this list, so a channel added here
// is covered by all four of them.
std::vector<Channel> allChannels()
{
    std::vector<Channel> channels;
    for (SecurityPolicyId policy :
         {SecurityPolicyId::Basic128Rsa15, SecurityPolicyId::Basic256, SecurityPolicyId::Basic256Sha256}) {
        for (MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
            channels.push_back({policy, mode, "rsa2048", "peer-rsa2048"});
        }
    }
    // Keys above 2048 bits on either end: the extra padding byte, blocks and signatures of 512 bytes.
    channels.push_back(
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, "rsa2048", "peer-rsa4096"});
    // Here the client's signature has 512 bytes but is encrypted for a 2048-bit key in plaintext
    // blocks of 256 - 42 = 214 bytes. It therefore spreads over at least three blocks, and the
    // receiver has to join the decrypted blocks before it can look for the signature.
    channels.push_back(
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, "rsa4096", "peer-rsa2048"});
    // An own key of 1024 bits, as the older policies allow: 128-byte blocks towards us.
    channels.push_back(
        {SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::SignAndEncrypt, "rsa1024", "peer-rsa2048"});
    return channels;
}

// Counts what the buffer hands to the transport and limits the chunks of a message.
class CountingTransport : public Transport {
public:
    explicit CountingTransport(uint32_t maxChunks) : maxChunks(maxChunks) {}
    // The shared pointer is left as it is and true is returned, so a sender that did call this
    // would carry on with the same buffer. The count lets a test prove that bytes appended during
    // protection did not trigger a send.
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>&) override
    {
        ++offered;
        return true;
    }
    void checkTotalMessageSize(uint32_t) override { ++sizeChecks; }
    // The limit a chunk's number is held against: with 2 the first intermediate chunk passes and
    // the second becomes an abort chunk, with 1 the first one already does.
    uint32_t getMaxSendChunkCount() override { return maxChunks; }

    uint32_t maxChunks;
    int offered = 0;
    int sizeChecks = 0;
};

} // namespace

// Shows that OpenSecureChannel messages take the RSA path in both directions. Running both matters
// when key sizes differ, since the sender's key sets the signature length and the receiver's key
// sets the block length.
TEST(CryptorTest, AsymmetricRoundTripsInBothDirections)
{
    for (const Channel& channel : allChannels()) {
        SCOPED_TRACE(describe(channel));
        CryptorPair pair(channel.policy, channel.mode, keys(channel.clientKey), keys(channel.serverKey));
        // OpenSecureChannel is what sets up the symmetric keys, so no context exists yet;
        // finalizeMessage has to manage with an empty pointer for these two message types.
        std::shared_ptr<SymmetricCryptoContext> none;

        // Holds references into the pair, so it must not outlive the loop pass that created the
        // pair.
        struct Direction {
            Cryptor& sender;
            Cryptor& receiver;
            RequestResponseTypeId typeId;
        };
        for (const Direction& direction :
             {Direction{*pair.client, *pair.server, RequestResponseTypeId::OpenSecureChannelRequest},
              Direction{*pair.server, *pair.client, RequestResponseTypeId::OpenSecureChannelResponse}}) {
            // The chunk's clear header carries the sender's own certificate, so the position of
            // the sequence header depends on the certificate's length. That is why the position is
            // read from the helper's result instead of being a constant.
            auto plain = quarvo::test::makeAsymmetricChunk(channel.policy, *direction.sender.getMyCertificate(), 600);
            const std::vector<uint8_t> original = bytesOf(*plain.buffer);
            direction.sender.finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, direction.typeId, none);

            const std::vector<uint8_t> sent = bytesOf(*plain.buffer);
            const auto sentSize = static_cast<uint32_t>(sent.size());
            EXPECT_EQ(quarvo::test::readUInt32(sent.data() + 4), sentSize);
            EXPECT_FALSE(plain.buffer->getSendInProgress());
            // The comparison starts at 8 because bytes 4 to 7 now hold the protected size. From
            // there up to the sequence header the headers have to go out unchanged, since the
            // receiver reads them before it can decrypt.
            EXPECT_TRUE(
                std::equal(original.begin() + 8, original.begin() + plain.sequenceHeaderPosition, sent.begin() + 8));
            // Sign mode encrypts an OpenSecureChannel chunk too: the body never shows in clear.
            EXPECT_FALSE(std::equal(original.begin() + plain.sequenceHeaderPosition, original.end(),
                                    sent.begin() + plain.sequenceHeaderPosition));

            // The decrypt methods take the current position as the start of the encrypted part.
            // Without this line the receiver would start somewhere other than the first RSA block.
            plain.buffer->setPosition(plain.sequenceHeaderPosition);
            direction.receiver.asymmetricDecryptAndVerify(plain.buffer);
            const DataBuffer& received = *plain.buffer;
            EXPECT_EQ(received.getPosition(), plain.sequenceHeaderPosition);
            // This has to be fatal: the next check reads original.size() bytes from the buffer and
            // would run past its end if the result were shorter.
            ASSERT_GE(received.size(), original.size());
            // Only the leading bytes are compared, so this test does not pin what follows the
            // body. The size field keeps the length the chunk had on the wire and is not set back
            // to the length of the plain chunk.
            EXPECT_EQ(std::vector<uint8_t>(received.data(), received.data() + original.size()),
                      withSize(original, sentSize));
        }
    }
}

// Ordinary messages use the symmetric keys of a context. Each end has its own context, and the
// chunk is protected with the sender's and opened with the receiver's, so the test also shows that
// the two sets of derived keys match.
TEST(CryptorTest, SymmetricRoundTripsInBothDirections)
{
    for (const Channel& channel : allChannels()) {
        SCOPED_TRACE(describe(channel));
        CryptorPair pair(channel.policy, channel.mode, keys(channel.clientKey), keys(channel.serverKey));
        // finalizeMessage is given the shared pointer, the receiving side the context object
        // itself, hence the two different member types.
        struct Direction {
            Cryptor& sender;
            std::shared_ptr<SymmetricCryptoContext>& senderContext;
            Cryptor& receiver;
            SymmetricCryptoContext& receiverContext;
        };
        for (const Direction& direction :
             {Direction{*pair.client, pair.clientContext, *pair.server, *pair.serverContext},
              Direction{*pair.server, pair.serverContext, *pair.client, *pair.clientContext}}) {
            // The 8-byte sequence header is encrypted with the body, so these lengths need
            // different padding. With a 32-byte signature and the PaddingSize byte, 0 gives 8 + 32
            // + 1 = 41, padded by 7 to 48, and 1000 gives 1041, padded by 15 to 1056.
            for (uint32_t bodyLength : {0u, 1u, 15u, 16u, 1000u}) {
                SCOPED_TRACE(bodyLength);
                auto plain = quarvo::test::makeSymmetricChunk(bodyLength);
                const std::vector<uint8_t> original = bytesOf(*plain.buffer);
                direction.sender.finalizeMessage(plain.buffer, plain.sequenceHeaderPosition,
                                                 RequestResponseTypeId::ReadRequest, direction.senderContext);
                // A second pointer to the protected chunk is needed because decryption puts a new
                // buffer into plain.buffer. Through this one the test can still check the received
                // bytes afterwards.
                const std::shared_ptr<DataBuffer> sent = plain.buffer;
                EXPECT_EQ(quarvo::test::readUInt32(sent->data() + 4), sent->size());

                sent->setPosition(plain.sequenceHeaderPosition);
                const std::vector<uint8_t> sentBytes = bytesOf(*sent);
                direction.receiver.symmetricDecryptAndVerify(plain.buffer, direction.receiverContext);
                EXPECT_NE(plain.buffer, sent);
                EXPECT_EQ(bytesOf(*sent), sentBytes) << "the received buffer was changed";
                EXPECT_EQ(plain.buffer->getPosition(), plain.sequenceHeaderPosition);
                // Unlike in the asymmetric test the whole buffer is compared, so padding,
                // PaddingSize byte and signature must all be gone. Only the size field still tells
                // the protected length.
                EXPECT_EQ(bytesOf(*plain.buffer), withSize(original, sent->size()));
            }
        }
    }
}

// The signature covers every byte before it, clear headers included, so flipping any one
// byte of a protected chunk must make the receiver refuse it.
TEST(CryptorTest, OneFlippedByteAnywhereFailsSymmetricVerification)
{
    // The same pair serves for every flipped byte of a channel, so a refused chunk must also leave
    // the keys and initialization vector of the server context usable for the next attempt.
    for (const Channel& channel : allChannels()) {
        SCOPED_TRACE(describe(channel));
        CryptorPair pair(channel.policy, channel.mode, keys(channel.clientKey), keys(channel.serverKey));
        auto plain = quarvo::test::makeSymmetricChunk(100);
        pair.client->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, RequestResponseTypeId::ReadRequest,
                                     pair.clientContext);
        const std::vector<uint8_t> sent = bytesOf(*plain.buffer);
        // A fresh buffer is filled for each index, so exactly one bit differs from the sent chunk
        // and damage does not add up from one pass to the next.
        for (std::size_t index = 0; index < sent.size(); ++index) {
            auto tampered = std::make_shared<DataBuffer>();
            tampered->sputn(sent.data(), static_cast<uint32_t>(sent.size()));
            (*tampered)[static_cast<uint32_t>(index)] ^= 0x01;
            tampered->setPosition(plain.sequenceHeaderPosition);
            const OperationResult result =
                thrownBy([&] { pair.server->symmetricDecryptAndVerify(tampered, *pair.serverContext); });
            EXPECT_EQ(result.code, StatusCode::BadDecodingError) << "byte " << index;
            // The text matters as much as the code. In CBC mode a flipped ciphertext bit garbles
            // its own block and changes one bit of the next, so the padding may be damaged as
            // well; the signature error must still be the one reported, which means the signature
            // is checked before the padding.
            EXPECT_EQ(result.text.text, "Received data has invalid signature.") << "byte " << index;
        }
    }
}

TEST(CryptorTest, OneFlippedByteFailsAsymmetricVerification)
{
    for (const Channel& channel : allChannels()) {
        SCOPED_TRACE(describe(channel));
        CryptorPair pair(channel.policy, channel.mode, keys(channel.clientKey), keys(channel.serverKey));
        std::shared_ptr<SymmetricCryptoContext> none;
        // The server sends here, so the RSA blocks have the length of the client's key, which is
        // 1024, 2048 or 4096 bits among the channels.
        auto plain = quarvo::test::makeAsymmetricChunk(channel.policy, *pair.server->getMyCertificate(), 300);
        pair.server->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition,
                                     RequestResponseTypeId::OpenSecureChannelResponse, none);
        const std::vector<uint8_t> sent = bytesOf(*plain.buffer);

        // Header bytes spread over every field, and in the ciphertext the first, last and a middle
        // byte of each block.
        std::vector<std::size_t> positions;
        for (std::size_t index = 0; index < plain.sequenceHeaderPosition; index += 29) {
            positions.push_back(index);
        }
        // Steps of 29 give 0, 29, 58 and so on and miss the size field, so its first byte is added
        // by hand.
        positions.push_back(4); // the message size
        // Length of one ciphertext block: the client's key length in bytes, for example 2048 / 8 =
        // 256. The loop below depends on the encrypted part being whole blocks of it, otherwise
        // start + block - 1 could lie behind the last byte.
        const std::size_t block = pair.client->getMyCertificate()->load_subject_public_key()->key_length() / 8;
        for (std::size_t start = plain.sequenceHeaderPosition; start < sent.size(); start += block) {
            positions.insert(positions.end(), {start, start + block / 2, start + block - 1});
        }
        for (std::size_t index : positions) {
            auto tampered = std::make_shared<DataBuffer>();
            tampered->sputn(sent.data(), static_cast<uint32_t>(sent.size()));
            (*tampered)[static_cast<uint32_t>(index)] ^= 0x80;
            tampered->setPosition(plain.sequenceHeaderPosition);
            // Taken after the flip, so the check at the end of the pass compares with what the
            // receiver was really given.
            const std::vector<uint8_t> before = bytesOf(*tampered);
            // thrownBy would not do here, because a damaged RSA block can fail in two ways: in
            // Botan's decryption itself or, if that yields some plaintext, in the later signature
            // check.
            try {
                pair.client->asymmetricDecryptAndVerify(tampered);
                ADD_FAILURE() << "byte " << index << " flipped and accepted";
            } catch (const OperationResult& result) {
                EXPECT_EQ(result.code, StatusCode::BadDecodingError) << "byte " << index;
                EXPECT_EQ(result.text.text, "Received data has invalid signature.") << "byte " << index;
            } catch (const Botan::Decoding_Error&) {
                // A ciphertext block the own key no longer decrypts: the RSA padding check refuses it.
                EXPECT_GE(index, plain.sequenceHeaderPosition);
            }
            EXPECT_EQ(bytesOf(*tampered), before) << "a refused chunk was changed";
        }
    }
}

// Sizes of protected chunks: padding makes the encrypted part whole plaintext blocks, each
// RSA block becomes one ciphertext block of the receiver's key length.
TEST(CryptorTest, AsymmetricChunkLayout)
{
    // The expected figures for one server key. The client sends, so the server's key decides the
    // block sizes while the client's 2048-bit key fixes the signature at 256 bytes.
    struct Case {
        const char* serverKey;
        uint32_t paddingSize;
        // One more than paddingSize, because the PaddingSize byte itself holds the same value as
        // the padding bytes: 71 bytes of padding and the size byte make 72 bytes of value 71.
        uint32_t paddingBytesOfThatValue;
        // Present for keys above 2048 bits, whose blocks can need more padding than one byte can
        // count. It holds the high byte of the padding size, 0 here as 112 is below 256.
        bool extraPaddingByte;
        uint32_t cipherBlocks;
        uint32_t cipherBlockSize;
    };
    // Basic256Sha256 with a 2048-bit own key (signature 256) and 100 bytes from the sequence header on.
    const std::vector<Case> cases = {
        // n = 100 + 256 + 1 = 357, plaintext block 214: 71 bytes of padding, 2 blocks.
        {"peer-rsa2048", 71, 72, false, 2, 256},
        // n = 100 + 256 + 2 = 358, plaintext block 470: 112 bytes of padding, then ExtraPaddingSize 0, 1 block.
        {"peer-rsa4096", 112, 113, true, 1, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverKey);
        CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, keys("rsa2048"),
                         keys(c.serverKey));
        std::shared_ptr<SymmetricCryptoContext> none;
        // A body of 92 bytes and the 8-byte sequence header make the 100 bytes the figures above
        // start from; the assertion below guards that sum.
        auto plain =
            quarvo::test::makeAsymmetricChunk(SecurityPolicyId::Basic256Sha256, *pair.client->getMyCertificate(), 92);
        const uint32_t headers = plain.sequenceHeaderPosition;
        ASSERT_EQ(plain.buffer->size() - headers, 100u);
        pair.client->finalizeMessage(plain.buffer, headers, RequestResponseTypeId::OpenSecureChannelRequest, none);
        // The clear headers are added unchanged, and the rest grows to 2 * 256 = 512 or 1 * 512 =
        // 512 bytes, the same total for both keys.
        EXPECT_EQ(plain.buffer->size(), c.cipherBlocks * c.cipherBlockSize + headers);
        EXPECT_EQ(quarvo::test::readUInt32(plain.buffer->data() + 4), plain.buffer->size());

        // The server's private key opens the blocks; the padding sits between body and signature.
        const auto decryptor = pair.server->getSecurityPolicy()->getAsymmetricDecryptor();
        // Collects the plaintext from the sequence header on, without the clear headers. Offset
        // 100 in it is therefore the first byte behind the body.
        std::vector<uint8_t> clear;
        for (uint32_t offset = headers; offset < plain.buffer->size(); offset += c.cipherBlockSize) {
            const auto block = decryptor->decrypt(plain.buffer->data() + offset, c.cipherBlockSize);
            clear.insert(clear.end(), block.begin(), block.end());
        }
        // Bytes between body and signature: 72 for the 2048-bit key, 113 + 1 = 114 for the
        // 4096-bit key. With body and signature this gives 100 + 72 + 256 = 428 = 2 * 214 and 100
        // + 114 + 256 = 470, whole plaintext blocks in both cases.
        const std::size_t trailer = c.paddingBytesOfThatValue + (c.extraPaddingByte ? 1 : 0);
        ASSERT_EQ(clear.size(), 100 + trailer + 256);
        const std::vector<uint8_t> padding(clear.begin() + 100,
                                           clear.begin() + 100 + static_cast<long>(c.paddingBytesOfThatValue));
        EXPECT_EQ(padding, std::vector<uint8_t>(c.paddingBytesOfThatValue, static_cast<uint8_t>(c.paddingSize)));
        if (c.extraPaddingByte) {
            EXPECT_EQ(clear[100 + c.paddingBytesOfThatValue], 0);
        }
    }
}

TEST(CryptorTest, SymmetricChunkLayout)
{
    struct Case {
        SecurityPolicyId policy;
        MessageSecurityMode mode;
        uint32_t fromSequenceHeader; // bytes from the sequence header to the end of the body
        uint32_t protectedLength;    // bytes from the sequence header on after protection
        uint32_t paddingSize;        // -1 when the chunk is not padded
    };
    // The figures not worked out beside their rows: 59 + 20 + 1 = 80 needs no padding under
    // Basic128Rsa15, and in Sign mode the length just grows by the MAC, 47 + 32 = 79, 47 + 20 = 67
    // and 8 + 20 = 28.
    const std::vector<Case> cases = {
        // 47 + 32 + 1 = 80: whole blocks already, one padding byte 0.
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, 47, 80, 0},
        // 40 + 32 + 1 = 73: 7 bytes of padding.
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, 40, 80, 7},
        // 47 + 20 + 1 = 68: 12 bytes of padding.
        {SecurityPolicyId::Basic256, MessageSecurityMode::SignAndEncrypt, 47, 80, 12},
        {SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::SignAndEncrypt, 59, 80, 0},
        // Sign: the MAC is appended, nothing padded or encrypted.
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::Sign, 47, 79, UINT32_MAX},
        {SecurityPolicyId::Basic256, MessageSecurityMode::Sign, 47, 67, UINT32_MAX},
        {SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::Sign, 8, 28, UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(policyName(c.policy)) + " " + std::to_string(c.fromSequenceHeader));
        CryptorPair pair(c.policy, c.mode, keys("rsa2048"), keys("peer-rsa2048"));
        // fromSequenceHeader counts the 8-byte sequence header, the helper wants the body alone. A
        // value below 8 would wrap around, as both are unsigned.
        auto plain = quarvo::test::makeSymmetricChunk(c.fromSequenceHeader - 8);
        const std::vector<uint8_t> original = bytesOf(*plain.buffer);
        const uint32_t headers = plain.sequenceHeaderPosition;
        pair.client->finalizeMessage(plain.buffer, headers, RequestResponseTypeId::BrowseRequest, pair.clientContext);
        ASSERT_EQ(plain.buffer->size(), headers + c.protectedLength);
        EXPECT_EQ(quarvo::test::readUInt32(plain.buffer->data() + 4), headers + c.protectedLength);

        std::vector<uint8_t> clear = bytesOf(*plain.buffer);
        // paddingSize is read only inside this branch, so the UINT32_MAX of the Sign rows never
        // enters a calculation.
        if (c.mode == MessageSecurityMode::SignAndEncrypt) {
            EXPECT_FALSE(std::equal(original.begin() + headers, original.end(), clear.begin() + headers));
            auto decrypted = plain.buffer;
            const std::string cipherName =
                c.policy == SecurityPolicyId::Basic128Rsa15 ? "AES-128/CBC/NoPadding" : "AES-256/CBC/NoPadding";
            auto cipher = Botan::Cipher_Mode::create_or_throw(cipherName, Botan::DECRYPTION);
            // The key sets of a context are named after the end that receives the chunk: what the
            // client sends is opened with the server keys, here from the server's own context.
            // Taking the client keys would yield garbage.
            cipher->set_key(pair.serverContext->serverEncryptingKey.data(),
                            pair.serverContext->serverEncryptingKey.size());
            cipher->start(pair.serverContext->serverInitializationVector.data(),
                          pair.serverContext->serverInitializationVector.size());
            // Decrypts in place from the sequence header on and leaves the clear headers alone.
            // The encrypted rows all have 80 bytes, five whole AES blocks, so a cipher without
            // padding can process them in one call.
            cipher->process(clear.data() + headers, c.protectedLength);
            const uint32_t signature = static_cast<uint32_t>(pair.clientContext->signatureSize);
            // Cuts out the padding together with the PaddingSize byte, counted back from the
            // signature. For the row with 40 bytes this starts at 80 - 32 - 7 - 1 = 40, right
            // behind the body, and gives 8 bytes of value 7.
            const std::vector<uint8_t> padding(clear.end() - signature - c.paddingSize - 1, clear.end() - signature);
            EXPECT_EQ(padding, std::vector<uint8_t>(c.paddingSize + 1, static_cast<uint8_t>(c.paddingSize)));
        }
        // Works for both modes: clear holds the decrypted bytes after the branch above, or the
        // chunk as sent when it was only signed.
        EXPECT_EQ(std::vector<uint8_t>(clear.begin(), clear.begin() + static_cast<long>(original.size())),
                  withSize(original, headers + c.protectedLength));
    }
}

// Three things turn protection off on their own: policy None, mode None under a real policy, and
// the message types Connect and Disconnect. What remains is the size field, written with the
// unchanged length.
TEST(CryptorTest, NoProtectionOnlyWritesTheSize)
{
    struct Case {
        SecurityPolicyId policy;
        MessageSecurityMode mode;
        RequestResponseTypeId typeId;
    };
    const std::vector<Case> cases = {
        {SecurityPolicyId::None, MessageSecurityMode::None, RequestResponseTypeId::ReadRequest},
        {SecurityPolicyId::None, MessageSecurityMode::None, RequestResponseTypeId::OpenSecureChannelRequest},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::None, RequestResponseTypeId::ReadRequest},
        // The connection's own pseudo messages are never protected.
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, RequestResponseTypeId::Connect},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, RequestResponseTypeId::Disconnect},
    };
    for (const Case& c : cases) {
        Cryptor cryptor;
        if (c.policy == SecurityPolicyId::None) {
            // Policy None needs neither certificates nor a private key, so null is passed for all
            // three.
            cryptor.initialize(c.policy, c.mode, nullptr, nullptr, nullptr);
        } else {
            cryptor.initialize(c.policy, c.mode, keys("rsa2048").certificate, keys("rsa2048").privateKey,
                               keys("peer-rsa2048").certificate);
        }
        // An empty context would raise BadInternalError if symmetric protection were attempted, so
        // passing it here also proves that this path is not entered.
        std::shared_ptr<SymmetricCryptoContext> none;
        auto plain = quarvo::test::makeSymmetricChunk(33);
        const std::vector<uint8_t> original = bytesOf(*plain.buffer);
        cryptor.finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, c.typeId, none);
        EXPECT_EQ(bytesOf(*plain.buffer), withSize(original, static_cast<uint32_t>(original.size())));
    }
}

// The chunk that uses up the peer's chunk limit while more would follow leaves as an abort
// chunk: headers, sequence header and the BadEncodingLimitsExceeded body, protected as usual.
TEST(CryptorTest, LastAllowedIntermediateChunkBecomesAProtectedAbortChunk)
{
    CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, keys("rsa2048"),
                     keys("peer-rsa2048"));
    auto transport = std::make_shared<CountingTransport>(2);
    // 'C' marks an intermediate chunk, one that more chunks of the same message follow. The limit
    // matters to this kind, as a chunk that is the last one needs no successor.
    auto plain = quarvo::test::makeSymmetricChunk(200, 'C');
    const std::vector<uint8_t> original = bytesOf(*plain.buffer);
    plain.buffer->setTransport(transport);

    pair.client->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, RequestResponseTypeId::WriteRequest,
                                 pair.clientContext);
    EXPECT_EQ(plain.buffer->getFlag(), 'C') << "the first of two allowed chunks stays intermediate";
    // Protection appends bytes to a buffer that has a transport attached, and a normal append may
    // offer a full chunk for sending. These bytes belong to the current chunk, so the transport
    // must not see an offer or a size check from them.
    EXPECT_EQ(transport->offered, 0) << "padding and signature were handed to the transport";
    EXPECT_EQ(transport->sizeChecks, 0);
    EXPECT_FALSE(plain.buffer->getSendInProgress());

    auto second = quarvo::test::makeSymmetricChunk(200, 'C');
    second.buffer->setTransport(transport);
    second.buffer->incrementChunkNumber(); // the first chunk of the message was counted on this buffer
    pair.client->finalizeMessage(second.buffer, second.sequenceHeaderPosition, RequestResponseTypeId::WriteRequest,
                                 pair.clientContext);
    EXPECT_EQ(second.buffer->getFlag(), 'A');
    // The flag kept beside the data and the chunk type byte at offset 3 have to agree, since the
    // peer sees only the latter.
    EXPECT_EQ((*second.buffer)[3], 'A');
    EXPECT_EQ(transport->offered, 0);

    second.buffer->setPosition(second.sequenceHeaderPosition);
    pair.server->symmetricDecryptAndVerify(second.buffer, *pair.serverContext);
    // The first chunk's copy can stand in for the second because both were made by the same helper
    // call. The headers and the 8-byte sequence header are taken from it, and the 200 body bytes
    // are dropped.
    std::vector<uint8_t> expected(original.begin(), original.begin() + second.sequenceHeaderPosition + 8);
    expected[3] = 'A';
    // The abort body in wire order: the status code 0x80080000 with its lowest byte first, then a
    // string length of -1, which is how OPC UA encodes a null string.
    expected.insert(expected.end(), {0x00, 0x00, 0x08, 0x80, 0xFF, 0xFF, 0xFF, 0xFF});
    // 16 bytes from the sequence header on + 32 signature + 1 = 49, padded to 64.
    EXPECT_EQ(bytesOf(*second.buffer), withSize(expected, second.sequenceHeaderPosition + 64));
}

// Separates two rules: the OpenSecureChannel nonce follows policy and mode and is empty when
// nothing is protected, while the CreateSession nonce has 32 bytes in every one of these
// configurations.
TEST(CryptorTest, ClientNonces)
{
    struct Case {
        SecurityPolicyId policy;
        MessageSecurityMode mode;
        std::size_t openSecureChannelNonce;
    };
    const std::vector<Case> cases = {
        {SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::Sign, 16},
        {SecurityPolicyId::Basic256, MessageSecurityMode::SignAndEncrypt, 32},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::Sign, 32},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::None, 0},
        {SecurityPolicyId::None, MessageSecurityMode::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(policyName(c.policy)) + " mode " + std::to_string(static_cast<int>(c.mode)));
        Cryptor cryptor;
        cryptor.initialize(c.policy, c.mode, keys("rsa2048").certificate, keys("rsa2048").privateKey,
                           keys("peer-rsa2048").certificate);
        const ByteString first = cryptor.generateClientNonceForOpenSecureChannelRequest("ignored");
        EXPECT_EQ(first.size(), c.openSecureChannelNonce);
        // Two empty nonces are equal, so the check that repeated draws differ makes sense only for
        // a nonce with content.
        if (!first.empty()) {
            EXPECT_NE(cryptor.generateClientNonceForOpenSecureChannelRequest("ignored"), first);
        }
        const ByteString session = cryptor.generateClientNonceForCreateSessionRequest("");
        EXPECT_EQ(session.size(), 32u);
        EXPECT_NE(cryptor.generateClientNonceForCreateSessionRequest(""), session);
    }
}

// A chunk whose signature is right but whose padding is not comes from a key holder that pads
// wrongly; trusting its PaddingSize would cut the chunk anywhere, or before its start.
TEST(CryptorTest, ReceivedSymmetricChunkWithBadPaddingFailsVerification)
{
    CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, keys("rsa2048"),
                     keys("peer-rsa2048"));
    // The chunk is to look as if the server had sent it. The server signs and encrypts towards the
    // client with the client keys of its context, and those are the ones used below.
    const SymmetricCryptoContext& sender = *pair.serverContext;

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>& padding)> spoil;
    };
    // 0xF0 claims 240 bytes of padding, but only 33 + 14 = 47 bytes lie between the start of the
    // sequence header and the PaddingSize byte. The second case leaves that byte at 14 and turns
    // one padding byte into 15, so a length check alone would not notice it.
    const std::vector<Case> cases = {
        {"size beyond the chunk", [](std::vector<uint8_t>& padding) { padding.back() = 0xF0; }},
        {"one padding byte differs", [](std::vector<uint8_t>& padding) { padding[2] ^= 0x01; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand: headers, sequence header and 25 body bytes, 14 bytes of padding and the
        // PaddingSize byte, MAC: 33 + 15 + 32 = 80 bytes from the sequence header on.
        auto plain = quarvo::test::makeSymmetricChunk(25);
        std::vector<uint8_t> bytes = bytesOf(*plain.buffer);
        // 14 padding bytes and the PaddingSize byte, all of value 14: a correct trailer until
        // spoil changes it.
        std::vector<uint8_t> padding(15, 14);
        c.spoil(padding);
        bytes.insert(bytes.end(), padding.begin(), padding.end());
        // The 32 bytes of the MAC are counted in before they exist. The size field is covered by
        // the MAC, so the final length must be written first, then the MAC computed, then the
        // whole encrypted; in another order the signature check would fail before the padding is
        // looked at.
        const uint32_t total = static_cast<uint32_t>(bytes.size()) + 32;
        ASSERT_EQ((total - plain.sequenceHeaderPosition) % 16, 0u);
        bytes = withSize(bytes, total);
        auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
        mac->set_key(sender.clientSigningKey.data(), sender.clientSigningKey.size());
        mac->update(bytes.data(), bytes.size());
        const auto signature = mac->final();
        bytes.insert(bytes.end(), signature.begin(), signature.end());
        auto cipher = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/NoPadding", Botan::ENCRYPTION);
        cipher->set_key(sender.clientEncryptingKey.data(), sender.clientEncryptingKey.size());
        cipher->start(sender.clientInitializationVector.data(), sender.clientInitializationVector.size());
        // Encrypts body, padding and MAC in place and leaves the headers in clear, as the receiver
        // expects. The assertion on the block size above is what allows a cipher without padding
        // here.
        cipher->process(bytes.data() + plain.sequenceHeaderPosition, total - plain.sequenceHeaderPosition);

        auto received = std::make_shared<DataBuffer>();
        received->sputn(bytes.data(), static_cast<uint32_t>(bytes.size()));
        received->setPosition(plain.sequenceHeaderPosition);
        const OperationResult result =
            thrownBy([&] { pair.client->symmetricDecryptAndVerify(received, *pair.clientContext); });
        EXPECT_EQ(result.code, StatusCode::BadDecodingError);
        EXPECT_EQ(result.text.text, "Received data has invalid padding.");
        // The refused chunk must still be there as received: neither has its content been
        // decrypted in place nor has the pointer been swapped for another buffer.
        EXPECT_EQ(bytesOf(*received), bytes);
    }
}

TEST(CryptorTest, ReceivedAsymmetricChunkWithBadPaddingFailsVerification)
{
    CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, keys("rsa2048"),
                     keys("peer-rsa2048"));
    auto plain =
        quarvo::test::makeAsymmetricChunk(SecurityPolicyId::Basic256Sha256, *pair.server->getMyCertificate(), 92);
    // 100 bytes + 71 padding + 1 + 256 signature = 428 = 2 blocks of 214, as the server would pad,
    // but with one padding byte wrong; signed and encrypted correctly.
    std::vector<uint8_t> bytes = bytesOf(*plain.buffer);
    // 71 padding bytes and the PaddingSize byte of the same value. The change goes to index 10 and
    // not to the last one, so the stated length stays right and only a check of each padding byte
    // can find the error.
    std::vector<uint8_t> padding(72, 71);
    padding[10] = 70;
    bytes.insert(bytes.end(), padding.begin(), padding.end());
    // The size is that of the encrypted chunk, 2 blocks of 256 = 512 bytes behind the headers, not
    // that of the 428 plaintext bytes. It is set before signing because the signature covers it.
    bytes = withSize(bytes, plain.sequenceHeaderPosition + 512);
    Botan::AutoSeeded_RNG rng;
    // The server's private key signs and, further down, the client's public key encrypts, the
    // roles a real response has. Swapping them would make the chunk fail before its padding is
    // reached.
    Botan::PK_Signer signer(*keys("peer-rsa2048").privateKey, rng, "EMSA3(SHA-256)");
    const std::vector<uint8_t> signature = signer.sign_message(bytes, rng);
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    const auto clientKey = keys("rsa2048").certificate->load_subject_public_key();
    Botan::PK_Encryptor_EME encryptor(*clientKey, rng, "EME1(SHA-1)");
    // Starts with the headers in clear; the encrypted blocks are appended behind them. A separate
    // vector is needed because each block grows from 214 to 256 bytes and cannot be encrypted in
    // place.
    std::vector<uint8_t> chunk(bytes.begin(), bytes.begin() + plain.sequenceHeaderPosition);
    // OAEP with SHA-1 leaves 256 - 42 = 214 bytes per block under a 2048-bit key. The 428 bytes
    // from the sequence header on are exactly two of them, so the fixed length of 214 does not
    // read past the end.
    for (std::size_t offset = plain.sequenceHeaderPosition; offset < bytes.size(); offset += 214) {
        const auto block = encryptor.encrypt(bytes.data() + offset, 214, rng);
        chunk.insert(chunk.end(), block.begin(), block.end());
    }

    auto received = std::make_shared<DataBuffer>();
    received->sputn(chunk.data(), static_cast<uint32_t>(chunk.size()));
    received->setPosition(plain.sequenceHeaderPosition);
    const OperationResult result = thrownBy([&] { pair.client->asymmetricDecryptAndVerify(received); });
    EXPECT_EQ(result.code, StatusCode::BadDecodingError);
    EXPECT_EQ(result.text.text, "Received data has invalid padding.");
    EXPECT_EQ(bytesOf(*received), chunk);
}

TEST(CryptorTest, ReceivedChunksOfTheWrongShapeAreRefusedBeforeDecryption)
{
    CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, keys("rsa2048"),
                     keys("peer-rsa2048"));
    // Makes a chunk of one repeated byte with a given length and start of the encrypted part. The
    // content does not matter, because the shape has to be refused before a key is used.
    const auto chunkOf = [](std::size_t length, uint32_t position) {
        auto buffer = std::make_shared<DataBuffer>(static_cast<uint32_t>(length), static_cast<uint8_t>(0x11));
        buffer->setPosition(position);
        return buffer;
    };
    struct Case {
        std::size_t length;
        uint32_t position;
        const char* text;
    };
    // In the first two rows the encrypted part has 16 and 8 bytes, one whole block and half a one,
    // yet both report the length: that check comes first. In the third, 70 = 4 * 16 + 6 leaves an
    // incomplete block. The first message names the size of the buffer, the other that of the
    // encrypted part.
    const std::vector<Case> symmetricCases = {
        // Not longer than the 32-byte signature: refused on its length, whole blocks or not.
        {32, 16, "Received data has unexpected structure: decrypted buffer size is too short: [32 bytes]."},
        {24, 16, "Received data has unexpected structure: decrypted buffer size is too short: [24 bytes]."},
        {16 + 70, 16,
         "Received data has unexpected structure: encrypted part of [70 bytes] is not a whole number of [16]-byte "
         "blocks."},
    };
    for (const Case& c : symmetricCases) {
        auto buffer = chunkOf(c.length, c.position);
        const OperationResult result =
            thrownBy([&] { pair.client->symmetricDecryptAndVerify(buffer, *pair.clientContext); });
        EXPECT_EQ(result.code, StatusCode::BadDecodingError);
        EXPECT_EQ(result.text.text, c.text);
    }

    // 300 = 256 + 44 bytes behind a start at 100, so the second RSA block would be incomplete.
    auto asymmetric = chunkOf(100 + 300, 100);
    const OperationResult result = thrownBy([&] { pair.client->asymmetricDecryptAndVerify(asymmetric); });
    EXPECT_EQ(result.code, StatusCode::BadDecodingError);
    EXPECT_EQ(result.text.text, "Received data has unexpected structure: encrypted part of [300 bytes] is not a whole "
                                "number of [256]-byte blocks.");
}

// In Sign mode there is neither padding nor encryption, so the receiver must not interpret the
// last body bytes as padding; it takes off the 20 signature bytes and nothing else.
TEST(CryptorTest, SignModeChecksAndStripsOnlyTheSignature)
{
    CryptorPair pair(SecurityPolicyId::Basic256, MessageSecurityMode::Sign, keys("rsa2048"), keys("peer-rsa2048"));
    auto plain = quarvo::test::makeSymmetricChunk(30);
    const std::vector<uint8_t> original = bytesOf(*plain.buffer);
    pair.server->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, RequestResponseTypeId::ReadResponse,
                                 pair.serverContext);
    // In clear on the wire, followed by the 20-byte HMAC-SHA-1.
    ASSERT_EQ(plain.buffer->size(), original.size() + 20);
    EXPECT_TRUE(std::equal(original.begin() + 8, original.end(), plain.buffer->data() + 8));
    plain.buffer->setPosition(plain.sequenceHeaderPosition);
    pair.client->symmetricDecryptAndVerify(plain.buffer, *pair.clientContext);
    // The size field keeps the 20 signature bytes counted in, although they are no longer in the
    // buffer.
    EXPECT_EQ(bytesOf(*plain.buffer), withSize(original, static_cast<uint32_t>(original.size() + 20)));
}

TEST(CryptorTest, SymmetricProtectionWithoutUsableKeysIsAnInternalError)
{
    CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, keys("rsa2048"),
                     keys("peer-rsa2048"));
    {
        std::shared_ptr<SymmetricCryptoContext> none;
        auto plain = quarvo::test::makeSymmetricChunk(10);
        const OperationResult result = thrownBy([&] {
            pair.client->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, RequestResponseTypeId::ReadRequest,
                                         none);
        });
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        // A failed call must reset the flag too, otherwise the buffer would go on looking as if a
        // send were under way.
        EXPECT_FALSE(plain.buffer->getSendInProgress());
    }
    {
        // The capture has to exist before the call that logs, and its own scope keeps the first
        // case out of it.
        quarvo::test::LogCapture log;
        // Padding to a multiple of 0 is impossible, so this must be caught before the padding is
        // calculated. The change stays in the pair's context, which is why this case comes last.
        pair.clientContext->blockSize = 0;
        auto plain = quarvo::test::makeSymmetricChunk(10);
        const OperationResult result = thrownBy([&] {
            pair.client->finalizeMessage(plain.buffer, plain.sequenceHeaderPosition, RequestResponseTypeId::ReadRequest,
                                         pair.clientContext);
        });
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        // rfind with start 0 succeeds only at the beginning and so tests for a prefix. What
        // follows "Cryptor.cpp/" is left open and does not tie the test to one place in the
        // source.
        EXPECT_EQ(result.text.text.rfind("Unexpected state detected: plainTextBlockSize is invalid at Cryptor.cpp/", 0),
                  0u)
            << result.text.text;
        // Logged exactly once at critical level, and with the same text the caller gets in the
        // exception.
        EXPECT_EQ(log.texts(spdlog::level::critical), std::vector<std::string>{result.text.text});
    }
}

// A Cryptor is usable in a limited way right after construction: the getters return defaults, a
// policy object is present, and encrypt gives an empty result instead of failing for want of a
// peer key.
TEST(CryptorTest, BeforeInitializeThereIsNothingToEncryptWithOrFingerprint)
{
    Cryptor cryptor;
    EXPECT_EQ(cryptor.getSecurityPolicy()->getPolicyId(), SecurityPolicyId::Basic256);
    EXPECT_EQ(cryptor.getMessageSecurityMode(), MessageSecurityMode::Invalid);
    EXPECT_EQ(cryptor.getHisCertificateFingerprint(), "");
    unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_TRUE(cryptor.encrypt(data, sizeof data).empty());
    // Nonces drawn before initialize still come from a cryptographic generator.
    EXPECT_EQ(cryptor.generateClientNonceForCreateSessionRequest("").size(), 32u);
    EXPECT_TRUE(cryptor.validateCertificateThumbprint(ByteString{1, 2, 3}));
}

// encrypt works on free data, not on chunks, and uses the server's public key even though the
// channel mode is Sign. The input is cut into as many RSA blocks as it needs, and the last may be
// short.
TEST(CryptorTest, EncryptCutsAnyLengthIntoRsaBlocksForTheServer)
{
    CryptorPair pair(SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::Sign, keys("rsa2048"), keys("peer-rsa2048"));
    std::vector<unsigned char> secret(500);
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<unsigned char>(i);
    }
    // PKCS#1 v1.5 under a 2048-bit key takes 245 bytes a block: 245 + 245 + 10.
    const std::vector<unsigned char> cipherText =
        pair.client->encrypt(secret.data(), static_cast<unsigned int>(secret.size()));
    // The short last block of 10 bytes also becomes a full 256 bytes, as RSA output has the length
    // of the key: 3 * 256 = 768.
    ASSERT_EQ(cipherText.size(), 3u * 256);
    std::vector<unsigned char> decrypted;
    const auto decryptor = pair.server->getSecurityPolicy()->getAsymmetricDecryptor();
    for (std::size_t offset = 0; offset < cipherText.size(); offset += 256) {
        const auto block = decryptor->decrypt(cipherText.data() + offset, 256);
        decrypted.insert(decrypted.end(), block.begin(), block.end());
    }
    EXPECT_EQ(decrypted, secret);
    // No input means no block at all, not one block with empty content.
    EXPECT_TRUE(pair.client->encrypt(secret.data(), 0).empty());

    EXPECT_EQ(pair.client->getHisCertificateFingerprint(), keys("peer-rsa2048").certificate->fingerprint("SHA-1"));
    // SHA-1 has 20 bytes, printed as 40 hex digits with 19 colons between the pairs: 59
    // characters.
    EXPECT_EQ(pair.client->getHisCertificateFingerprint().size(), 59u);
}

// OpenSSL as the peer: it decrypts our symmetric chunk with AES-CBC of the policy's key length
// and recomputes the MAC with the policy's hash, from the keys the server side derived.
TEST(CryptorTest, OpenSslOpensOurSymmetricChunks)
{
    struct Case {
        SecurityPolicyId policy;
        // OpenSSL offers its algorithms through functions, so the table stores the functions and
        // calls them per case.
        const EVP_CIPHER* (*cipher)();
        const EVP_MD* (*digest)();
    };
    const std::vector<Case> cases = {
        {SecurityPolicyId::Basic128Rsa15, EVP_aes_128_cbc, EVP_sha1},
        {SecurityPolicyId::Basic256, EVP_aes_256_cbc, EVP_sha1},
        {SecurityPolicyId::Basic256Sha256, EVP_aes_256_cbc, EVP_sha256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(policyName(c.policy));
        CryptorPair pair(c.policy, MessageSecurityMode::SignAndEncrypt, keys("rsa2048"), keys("peer-rsa2048"));
        auto plain = quarvo::test::makeSymmetricChunk(333);
        const std::vector<uint8_t> original = bytesOf(*plain.buffer);
        const uint32_t headers = plain.sequenceHeaderPosition;
        pair.client->finalizeMessage(plain.buffer, headers, RequestResponseTypeId::CallRequest, pair.clientContext);
        const std::vector<uint8_t> sent = bytesOf(*plain.buffer);

        const SymmetricCryptoContext& server = *pair.serverContext;
        // The headers are copied and the plaintext is written behind them at the same offsets.
        // That leaves one connected range with the bytes the MAC was computed over: clear headers,
        // sequence header, body and padding.
        std::vector<uint8_t> clear(sent.begin(), sent.begin() + headers);
        clear.resize(sent.size());
        // The deleter frees the cipher context even when one of the fatal assertions below leaves
        // the test early.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                EVP_CIPHER_CTX_free);
        int written = 0;
        ASSERT_EQ(EVP_DecryptInit_ex(context.get(), c.cipher(), nullptr, server.serverEncryptingKey.data(),
                                     server.serverInitializationVector.data()),
                  1);
        // The last block ends in the signature, not in padding that OpenSSL knows. With its
        // padding left on, OpenSSL would hold the last 16 bytes back, and the check of written
        // below would fail.
        EVP_CIPHER_CTX_set_padding(context.get(), 0);
        ASSERT_EQ(EVP_DecryptUpdate(context.get(), clear.data() + headers, &written, sent.data() + headers,
                                    static_cast<int>(sent.size() - headers)),
                  1);
        ASSERT_EQ(static_cast<std::size_t>(written), sent.size() - headers);

        const std::size_t macLength = static_cast<std::size_t>(EVP_MD_get_size(c.digest()));
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macWritten = 0;
        // The MAC covers everything before itself, so its own 20 or 32 bytes at the end are left
        // out of the input.
        HMAC(c.digest(), server.serverSigningKey.data(), static_cast<int>(server.serverSigningKey.size()), clear.data(),
             clear.size() - macLength, mac, &macWritten);
        ASSERT_EQ(macWritten, macLength);
        EXPECT_TRUE(std::equal(mac, mac + macLength, clear.end() - static_cast<long>(macLength)));
        EXPECT_EQ(std::vector<uint8_t>(clear.begin(), clear.begin() + static_cast<long>(original.size())),
                  withSize(original, static_cast<uint32_t>(sent.size())));
    }
}

namespace {

// Message header, secure channel id, token id, then the sequence header (at 16) and a body.
const std::string plainChunkHex = "4D 53 47 43 00 00 00 00 01 00 00 00 02 00 00 00 05 00 00 00 07 00 00 00 AA BB";

} // namespace

// Without a policy in force finalizeMessage still completes the header: byte 3 changes from 43 to
// 46 for the flag 'F', and the size becomes 1A for the 26 bytes. The rest of the chunk stays as it
// was.
TEST(CryptorTest, BeforeInitializeAChunkOnlyGetsItsSizeAndDecodingIsLeftAlone)
{
    auto cryptor = std::make_shared<Cryptor>();
    auto buffer = quarvo::test::bufferFromHex(plainChunkHex);
    buffer->setFlag('F');
    std::shared_ptr<SymmetricCryptoContext> noContext;
    cryptor->finalizeMessage(buffer, 16, RequestResponseTypeId::ReadRequest, noContext);
    EXPECT_EQ(quarvo::test::toHex(*buffer),
              quarvo::test::hex("4D 53 47 46 1A 00 00 00 01 00 00 00 02 00 00 00 05 00 00 00 07 00 00 00 AA BB"));
    EXPECT_EQ(buffer->getNumberOfChunks(), 1u);
    EXPECT_FALSE(buffer->getSendInProgress());

    // Nothing to verify for a token whose mode is None, nor for OpenSecureChannel before initialize.
    const std::vector<uint8_t> before = bytesOf(*buffer);
    // A copy of the pointer, not of the buffer: it shows later that nothing was replaced, in
    // contrast to a protected chunk, for which decryption supplies a new buffer.
    const auto original = buffer;
    buffer->setPosition(16);
    // The mode that counts for a symmetric chunk is the one in the token's context. The Cryptor
    // itself has the mode Invalid at this point, and still the chunk passes untouched.
    SymmetricCryptoContext plainToken(ChannelSecurityToken(), SecurityMode::noneSecureMode());
    cryptor->symmetricDecryptAndVerify(buffer, plainToken);
    cryptor->asymmetricDecryptAndVerify(buffer);
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(bytesOf(*buffer), before);
}

// The chunk limit applies without any protection as well. With a limit of 1 the first intermediate
// chunk is already one too many: its 2 body bytes give way to 8 bytes of abort body, so the size
// is 16 + 8 + 8 = 32, written as 20.
TEST(CryptorTest, UnprotectedChunkBeyondTheChunkLimitBecomesAnAbortChunk)
{
    auto cryptor = std::make_shared<Cryptor>();
    auto transport = std::make_shared<CountingTransport>(1);
    auto buffer = quarvo::test::bufferFromHex(plainChunkHex);
    buffer->setTransport(transport);
    buffer->setFlag('C');
    std::shared_ptr<SymmetricCryptoContext> noContext;
    cryptor->finalizeMessage(buffer, 16, RequestResponseTypeId::ReadRequest, noContext);
    // Headers and sequence header stay; then the status BadEncodingLimitsExceeded and an empty reason.
    EXPECT_EQ(quarvo::test::toHex(*buffer),
              quarvo::test::hex(
                  "4D 53 47 41 20 00 00 00 01 00 00 00 02 00 00 00 05 00 00 00 07 00 00 00 00 00 08 80 FF FF FF FF"));
    EXPECT_EQ(buffer->getFlag(), 'A');
    EXPECT_EQ(transport->offered, 0) << "the appended bytes belong to this chunk";
}

namespace {

// Hands out the test keys as the instance certificate of every policy name, and records the names asked for.
class InstanceKeyStore : public TEV::OpcUa::Testing::MemoryCertificateStore {
public:
    OperationResult getInstanceCertificate(const std::string& policyName, CertificatePtr& certificate) override
    {
        // Recorded before withKeys is looked at, so refused requests are listed too. Certificate
        // and key requests share one list, and a normal initialize leaves two entries in it.
        askedFor.push_back(policyName);
        if (!withKeys) {
            return OperationResult(StatusCode::BadNotFound, "no instance certificate");
        }
        certificate = keys("rsa2048").certificate;
        return {};
    }
    OperationResult getInstancePrivateKey(const std::string& policyName, PrivateKeyPtr& key) override
    {
        askedFor.push_back(policyName);
        if (!withKeys) {
            return OperationResult(StatusCode::BadNotFound, "no instance key");
        }
        key = keys("rsa2048").privateKey;
        return {};
    }

    // Set to false, both lookups answer BadNotFound and leave the output argument untouched.
    bool withKeys = true;
    std::vector<std::string> askedFor;
};

} // namespace

TEST(CryptorTest, InitializeTakesTheInstanceCertificateOfTheCertificatePolicyFromTheStore)
{
    auto keyStore = std::make_shared<InstanceKeyStore>();
    std::shared_ptr<OpcUaCertificateStore> store = keyStore;
    auto serverCertificate = keys("peer-rsa2048").certificate;
    Cryptor cryptor;
    // Two different policies are passed on purpose: the first selects the certificate and key in
    // the store, the second governs the channel. The checks below would not notice the two being
    // mixed up if they were equal.
    cryptor.initialize(store, SecurityPolicyId::Basic256Sha256, SecurityPolicyId::Basic128Rsa15,
                       MessageSecurityMode::Sign, serverCertificate);
    EXPECT_EQ(keyStore->askedFor, (std::vector<std::string>{"Basic256Sha256", "Basic256Sha256"}));
    EXPECT_EQ(cryptor.getSecurityPolicy()->getPolicyId(), SecurityPolicyId::Basic128Rsa15);
    EXPECT_EQ(cryptor.getPolicyId(), SecurityPolicyId::Basic128Rsa15);
    EXPECT_EQ(cryptor.getMessageSecurityMode(), MessageSecurityMode::Sign);
    EXPECT_EQ(cryptor.getMyCertificate(), keys("rsa2048").certificate);
    EXPECT_EQ(cryptor.getHisCertificateFingerprint(), serverCertificate->fingerprint("SHA-1"));
    EXPECT_TRUE(cryptor.getRng());
    // 16 bytes belong to Basic128Rsa15; Basic256Sha256 would give 32. So the nonce follows the
    // channel's policy and not that of the certificate.
    EXPECT_EQ(cryptor.generateClientNonceForOpenSecureChannelRequest("").size(), 16u);
}

// A missing instance certificate does not end the initialization at once: the key is asked for as
// well, both failures are logged, and the exception comes when a policy that needs the key is set
// up. Policy None does without one and succeeds with the same store.
TEST(CryptorTest, InitializeWithoutInstanceKeysLogsAndFailsUnlessThePolicyIsNone)
{
    auto keyStore = std::make_shared<InstanceKeyStore>();
    keyStore->withKeys = false;
    std::shared_ptr<OpcUaCertificateStore> store = keyStore;
    auto serverCertificate = keys("peer-rsa2048").certificate;
    {
        quarvo::test::LogCapture log;
        Cryptor cryptor;
        try {
            cryptor.initialize(store, SecurityPolicyId::Basic256Sha256, SecurityPolicyId::Basic256Sha256,
                               MessageSecurityMode::SignAndEncrypt, serverCertificate);
            ADD_FAILURE() << "initialized without an own key";
        } catch (const CriticalErrorException& error) {
            EXPECT_STREQ(error.what(), "Failed to initialize Security Policy: client private key is not available.");
        }
        const auto lines = log.texts(spdlog::level::critical);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("Failed to get instance certificate at Cryptor.cpp/", 0), 0u) << lines[0];
        // The store's own reason has to appear in the log line, because the exception text does
        // not carry it.
        EXPECT_NE(lines[0].find("no instance certificate"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1].rfind("Failed to get instance certificate private key at Cryptor.cpp/", 0), 0u) << lines[1];
    }
    quarvo::test::LogCapture log;
    Cryptor cryptor;
    // A null server certificate is acceptable under policy None, where there is no peer key to
    // encrypt or verify with.
    std::shared_ptr<Botan::X509_Certificate> noServerCertificate;
    EXPECT_NO_THROW(cryptor.initialize(store, SecurityPolicyId::Basic256Sha256, SecurityPolicyId::None,
                                       MessageSecurityMode::None, noServerCertificate));
    EXPECT_TRUE(cryptor.generateClientNonceForOpenSecureChannelRequest("").empty());
}

TEST(CryptorTest, SaveCreatesMissingFoldersAndReplacesTheFile)
{
    // The random part of the name keeps test runs at the same time from writing into each other's
    // folder.
    const boost::filesystem::path root =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("cryptor-save-%%%%%%%%");
    const boost::filesystem::path binary = root / "a" / "b" / "chunk.bin";
    Cryptor::save(std::vector<unsigned char>{0x00, 0xFF, 0x0A, 0x0D}, binary);
    // The second content is shorter than the first on purpose: if the file were overwritten
    // without being truncated, 0A and 0D would remain at its end, and if it were appended to, it
    // would have 6 bytes.
    Cryptor::save(std::vector<unsigned char>{0x01, 0x02}, binary);
    boost::filesystem::ifstream binaryFile(binary, std::ios::binary);
    const std::string binaryContent((std::istreambuf_iterator<char>(binaryFile)), std::istreambuf_iterator<char>());
    // The length is given explicitly so that the comparison is of exactly two bytes and does not
    // depend on a terminating zero.
    EXPECT_EQ(binaryContent, std::string("\x01\x02", 2));

    const std::string text = (root / "c" / "note.txt").string();
    // This overload takes text and a path string. Folder "c" does not exist yet, so it has to
    // create missing folders just as the binary one does.
    Cryptor::save(std::string("first line\n"), text);
    boost::filesystem::ifstream textFile(text);
    const std::string textContent((std::istreambuf_iterator<char>(textFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(textContent, "first line\n");
    boost::filesystem::remove_all(root);
}
