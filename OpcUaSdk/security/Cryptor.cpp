/*
 * Protects outgoing OPC UA chunks and opens received ones, with the keys of a SecurityPolicy for
 * messages that open a channel and those of a SymmetricCryptoContext for the rest. An initialize
 * method has to run first, since it creates the policy's keys and the random generator. On the way
 * out, finalizeMessage completes the header and picks the asymmetric or symmetric method, which
 * pads, writes the final size, signs and then encrypts. On the way in the order is reversed:
 * decrypt, check the signature, then check the padding. A failed check throws before the caller's
 * chunk is changed.
 */
#include <opcua/security/Cryptor.h>

#include <opcua/runtime/TextUtils.h>
#include <opcua/security/SecurityTexts.h>
#include <opcua/security/OpcUaCertificateStore.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <botan/auto_rng.h>
#include <botan/cipher_mode.h>
#include <botan/exceptn.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>
#include <botan/x509cert.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace TEV::OpcUa {

namespace {

constexpr const char* sourceFile = "Cryptor.cpp";
// The size field follows the three-letter message type and the chunk flag in byte 3.
constexpr uint32_t messageSizeOffset = 4;
// Two 32-bit numbers, the sequence number and the request id. They lie at the start of the
// encrypted part and must not be counted as padding.
constexpr uint32_t sequenceHeaderLength = 8;
constexpr std::size_t rngReseedInterval = 1024;

const char* const invalidSignatureText = "Received data has invalid signature.";
const char* const invalidPaddingText = "Received data has invalid padding.";

void writeUInt32(uint8_t* target, uint32_t value)
{
    // OPC UA sends the low byte first: 0x00000210 becomes 10 02 00 00. Shifting gives this order
    // whatever the byte order of the host.
    target[0] = static_cast<uint8_t>(value);
    target[1] = static_cast<uint8_t>(value >> 8);
    target[2] = static_cast<uint8_t>(value >> 16);
    target[3] = static_cast<uint8_t>(value >> 24);
}

// For broken preconditions on our own side, hence the log entry and BadInternalError. The two
// helpers below report malformed received data as BadDecodingError, so a caller can tell the cases
// apart.
[[noreturn]] void throwUnexpectedState(const std::string& what, int line)
{
    const std::string text = fmt::format("Unexpected state detected: {} at {}/{}", what, sourceFile, line);
    spdlog::critical(text);
    throw OperationResult(StatusCode::BadInternalError, text);
}

[[noreturn]] void throwTooShort(std::size_t length)
{
    throw OperationResult(
        StatusCode::BadDecodingError,
        fmt::format("Received data has unexpected structure: decrypted buffer size is too short: [{} bytes].", length));
}

[[noreturn]] void throwNotWholeBlocks(std::size_t length, std::size_t blockLength)
{
    throw OperationResult(StatusCode::BadDecodingError,
                          fmt::format("Received data has unexpected structure: encrypted part of [{} bytes] is not a "
                                      "whole number of [{}]-byte blocks.",
                                      length, blockLength));
}

// SHA-1 gives 20-byte signatures and SHA-256 gives 32-byte ones. Both symmetric methods compare
// that length with the context's signatureSize, because the same number decides where the signed
// part ends.
const char* macName(SecurityPolicyId policy)
{
    return policy == SecurityPolicyId::Basic128Rsa15 || policy == SecurityPolicyId::Basic256 ? "HMAC(SHA-1)"
                                                                                             : "HMAC(SHA-256)";
}

// AES-128 for Basic128Rsa15's 16-byte keys, AES-256 for the 32-byte keys of the others.
std::unique_ptr<Botan::Cipher_Mode> makeCipher(const ByteString& key, const ByteString& initializationVector,
                                               Botan::Cipher_Dir direction, int line)
{
    const char* name = nullptr;
    if (key.size() == 16) {
        name = "AES-128/CBC/NoPadding";
    } else if (key.size() == 32) {
        name = "AES-256/CBC/NoPadding";
    } else {
        throwUnexpectedState(fmt::format("symmetric encryption key of {} bytes", key.size()), line);
    }
    // NoPadding is chosen because chunk padding is laid out by the code here, in the OPC UA
    // format. Whoever uses the cipher must therefore hand it whole 16-byte blocks.
    auto cipher = Botan::Cipher_Mode::create_or_throw(name, direction);
    cipher->set_key(key.data(), key.size());
    cipher->start(initializationVector.data(), initializationVector.size());
    return cipher;
}

// The padding written before a signature: paddingSize bytes of its low byte, the low byte
// again, and with an extra byte the high byte. Checked only after the signature held, so a
// mismatch can only come from a key holder and tells an attacker nothing.
bool paddingIsValid(const uint8_t* bytes, std::size_t end, std::size_t firstAllowed, bool extraPaddingByte)
{
    std::size_t paddingSize = 0;
    std::size_t trailer = 1;
    if (extraPaddingByte) {
        if (end < 2) {
            return false;
        }
        // The low byte comes first: 300 bytes of padding are announced as 2C 01, read back as 1 *
        // 256 + 44. The padding bytes themselves then hold 0x2C.
        paddingSize = static_cast<std::size_t>(bytes[end - 1]) * 256 + bytes[end - 2];
        trailer = 2;
    } else {
        if (end < 1) {
            return false;
        }
        paddingSize = bytes[end - 1];
    }
    // Here end is where the signature begins and firstAllowed is the first byte after the sequence
    // header. Comparing the two first keeps the unsigned subtraction from wrapping; the second
    // test stops a large announced size from reaching back into the headers.
    if (end < firstAllowed || end - firstAllowed < paddingSize + trailer) {
        return false;
    }
    const uint8_t fill = static_cast<uint8_t>(paddingSize);
    const std::size_t start = end - trailer - paddingSize;
    // The trailing size bytes are left out of the comparison. With three bytes of padding and no
    // extra byte, the signed part ends in 03 03 03 03, and the first three are checked here.
    return std::all_of(bytes + start, bytes + end - trailer, [fill](uint8_t value) { return value == fill; });
}

} // namespace

Cryptor::Cryptor() : securityPolicy(std::make_shared<SecurityPolicy>()) {}

// Fetches our certificate and private key from the store and hands them to a new policy object, so
// nothing from an earlier call remains in it. Failures to fetch are only logged, because a channel
// with policy None needs neither. The certificate policy selects the stored files and may differ
// from the policy the channel uses.
void Cryptor::initialize(std::shared_ptr<OpcUaCertificateStore>& store, SecurityPolicyId certificatePolicy,
                         SecurityPolicyId policyId, MessageSecurityMode mode,
                         std::shared_ptr<Botan::X509_Certificate>& serverCertificate)
{
    securityPolicy = std::make_shared<SecurityPolicy>();
    rng = std::make_shared<Botan::AutoSeeded_RNG>(rngReseedInterval);
    messageSecurityMode = mode;
    certificateStore = store;

    // One instance certificate may serve several policies; the store names it by policy.
    const std::string name = Utils::toString(certificatePolicy, true);
    CertificatePtr certificate;
    PrivateKeyPtr privateKey;
    if (store) {
        const OperationResult certificateResult = store->getInstanceCertificate(name, certificate);
        if (!certificateResult.isGood()) {
            spdlog::critical("Failed to get instance certificate at {}/{}, error: [{}].", sourceFile, __LINE__,
                             certificateResult.toString());
            // Drops whatever the failed call may have left behind, so the policy sees a missing
            // certificate and not a doubtful one.
            certificate.reset();
        }
        const OperationResult keyResult = store->getInstancePrivateKey(name, privateKey);
        if (!keyResult.isGood()) {
            spdlog::critical("Failed to get instance certificate private key at {}/{}, error: [{}].", sourceFile,
                             __LINE__, keyResult.toString());
            privateKey.reset();
        }
    } else {
        spdlog::critical("Failed to get instance certificate at {}/{}, error: [{}].", sourceFile, __LINE__,
                         "no certificate store");
    }
    // A missing certificate or key is reported by the policy for every policy but None.
    securityPolicy->initialize(policyId, certificate, privateKey, serverCertificate);
}

// The same setup for a caller that already holds certificate and key. The certificateStore member
// is left as it was.
void Cryptor::initialize(SecurityPolicyId policyId, MessageSecurityMode mode,
                         std::shared_ptr<Botan::X509_Certificate> myCertificate,
                         std::shared_ptr<Botan::Private_Key> myPrivateKey,
                         std::shared_ptr<Botan::X509_Certificate> serverCertificate)
{
    securityPolicy = std::make_shared<SecurityPolicy>();
    rng = std::make_shared<Botan::AutoSeeded_RNG>(rngReseedInterval);
    messageSecurityMode = mode;
    securityPolicy->initialize(policyId, std::move(myCertificate), std::move(myPrivateKey),
                               std::move(serverCertificate));
}

Botan::RandomNumberGenerator& Cryptor::randomGenerator() const
{
    // Before initialize there is no generator of our own; a nonce still has to be unpredictable.
    return rng ? *rng : Botan::system_rng();
}

// The nonce is as long as the policy's symmetric encryption key, since the channel keys are
// derived from it. Without message security it stays empty. The string argument has no effect.
ByteString Cryptor::generateClientNonceForOpenSecureChannelRequest(const std::string&)
{
    ByteString nonce;
    const int length = securityPolicy ? securityPolicy->getKeysizeForSymmetricEncryption() : 0;
    if (messageSecurityMode != MessageSecurityMode::None && length > 0) {
        nonce.resize(static_cast<std::size_t>(length));
        randomGenerator().randomize(nonce.data(), nonce.size());
    }
    return nonce;
}

// Unlike the nonce for opening a channel, this one does not depend on the message security mode;
// the policy's size alone decides, and a size of zero gives an empty nonce.
ByteString Cryptor::generateClientNonceForCreateSessionRequest(const std::string&)
{
    ByteString nonce;
    const int length = securityPolicy ? securityPolicy->getCreateSessionClientNonceSize() : 0;
    if (length > 0) {
        nonce.resize(static_cast<std::size_t>(length));
        randomGenerator().randomize(nonce.data(), nonce.size());
    }
    return nonce;
}

// Turns a filled chunk into the bytes to send. The position marks the start of the sequence
// header, which is also where encryption begins; what lies before it stays readable. The context
// is needed only when the message is protected symmetrically, so it may be null for opening a
// channel or for an unprotected message.
void Cryptor::finalizeMessage(std::shared_ptr<DataBuffer>& chunk, unsigned int sequenceHeaderPosition,
                              RequestResponseTypeId typeId, std::shared_ptr<SymmetricCryptoContext>& context)
{
    if (!chunk || chunk->size() < messageSizeOffset + 4) {
        throwUnexpectedState("chunk without a message header", __LINE__);
    }
    DataBuffer& buffer = *chunk;

    // Padding and signature are appended below; the transport must neither cut nor size-check them.
    buffer.setSendInProgress(true);
    try {
        // Set before incrementChunkNumber is asked; if that refuses, the byte is overwritten with
        // 'A' below.
        buffer[3] = static_cast<uint8_t>(buffer.getFlag());

        if (!buffer.incrementChunkNumber()) {
            // The peer takes no further chunk: this one ends the message as an abort chunk. Unlike a
            // plain setFlag('A'), the security and sequence headers stay, so it is protected as usual.
            const uint32_t keep = std::min(buffer.size(), sequenceHeaderPosition + sequenceHeaderLength);
            // The headers are copied out because swap replaces the whole content. With a sequence
            // header at 24, the first 32 bytes are kept and the eight-byte abort body brings the
            // chunk to 40.
            std::vector<uint8_t> headers(buffer.data(), buffer.data() + keep);
            buffer.setFlag('A');
            buffer.swap(headers);
            buffer[3] = 'A';
            const uint8_t abortBody[8] = {0x00, 0x00, 0x08, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
            buffer.sputn(abortBody, sizeof abortBody);
        }

        const SecurityPolicyId policy = securityPolicy ? securityPolicy->getPolicyId() : SecurityPolicyId::Invalid;
        const bool unprotected = policy == SecurityPolicyId::None || policy == SecurityPolicyId::Invalid ||
                                 typeId == RequestResponseTypeId::Connect ||
                                 typeId == RequestResponseTypeId::Disconnect ||
                                 (messageSecurityMode != MessageSecurityMode::Sign &&
                                  messageSecurityMode != MessageSecurityMode::SignAndEncrypt);
        if (unprotected) {
            // Nothing is appended to an unprotected chunk, so its present size is already the
            // final one.
            writeUInt32(buffer.data() + messageSizeOffset, buffer.size());
        } else {
            // Checked here for both methods below: they subtract the position from an unsigned
            // size, which would wrap if the position lay behind the end.
            if (sequenceHeaderPosition < messageSizeOffset + 4 || sequenceHeaderPosition > buffer.size()) {
                throwUnexpectedState(fmt::format("sequence header position {} outside the chunk of {} bytes",
                                                 sequenceHeaderPosition, buffer.size()),
                                     __LINE__);
            }
            // Until the channel is open there are no symmetric keys, so these two message types
            // rely on the certificates' keys.
            if (typeId == RequestResponseTypeId::OpenSecureChannelRequest ||
                typeId == RequestResponseTypeId::OpenSecureChannelResponse) {
                finalizeAsymmetric(buffer, sequenceHeaderPosition);
            } else {
                finalizeSymmetric(buffer, sequenceHeaderPosition, context.get());
            }
        }
    } catch (...) {
        // Cleared on failure as well, otherwise the buffer would go on behaving as if a send were
        // under way.
        buffer.setSendInProgress(false);
        throw;
    }
    buffer.setSendInProgress(false);
}

// Signs with our private key and encrypts for the receiver's certificate, in the Sign mode too,
// because the nonce inside must stay secret. The chunk's content is replaced at the very end, when
// the ciphertext has the announced length.
void Cryptor::finalizeAsymmetric(DataBuffer& chunk, unsigned int sequenceHeaderPosition)
{
    int plainTextBlockSize = 0;
    int cipherTextBlockSize = 0;
    int signatureSize = 0;
    std::string symmetricSignatureAlgorithm;
    securityPolicy->getAsymmetricSizesAndAlgorithm(plainTextBlockSize, cipherTextBlockSize, signatureSize,
                                                   symmetricSignatureAlgorithm);
    const auto signer = securityPolicy->getAsymmetricSigner();
    if (!signer || !rng || plainTextBlockSize <= 0 || signatureSize <= 0) {
        throwUnexpectedState("asymmetric protection without keys", __LINE__);
    }

    // Keys above 2048 bits allow more than 255 bytes of padding, hence the extra size byte.
    const bool extraPaddingByte = securityPolicy->getReceiverCertificateKeyLength() > 2048;
    const auto blockSize = static_cast<uint32_t>(plainTextBlockSize);
    uint32_t length =
        chunk.size() - sequenceHeaderPosition + static_cast<uint32_t>(signatureSize) + 1 + (extraPaddingByte ? 1 : 0);
    // Fills up the last plain text block. With 214-byte blocks, 140 bytes from the sequence header
    // on and a 256-byte signature, length is 140 + 256 + 1 = 397; 397 % 214 is 183, so 31 bytes of
    // padding bring it to 428, two blocks. The outer remainder turns a full block of padding into
    // none.
    const uint32_t paddingSize = (blockSize - length % blockSize) % blockSize;
    // One fill serves the size byte and the padding, as both hold the low byte of paddingSize: in
    // the example above, 32 bytes of value 31.
    chunk.resize(chunk.size() + paddingSize + 1, static_cast<uint8_t>(paddingSize));
    if (extraPaddingByte) {
        const auto high = static_cast<uint8_t>(paddingSize >> 8);
        chunk.sputn(&high, 1);
    }
    length += paddingSize;

    // The header must announce the encrypted size, and must do so before signing because the
    // signature covers it. Two blocks that encrypt to 256 bytes each give 512 plus the position.
    const uint32_t messageSize =
        length / blockSize * static_cast<uint32_t>(cipherTextBlockSize) + sequenceHeaderPosition;
    writeUInt32(chunk.data() + messageSizeOffset, messageSize);

    const std::vector<uint8_t> signature = signer->sign_message(chunk.data(), chunk.size(), *rng);
    if (signature.size() != static_cast<std::size_t>(signatureSize)) {
        throwUnexpectedState(
            fmt::format("signature of {} bytes where {} were expected", signature.size(), signatureSize), __LINE__);
    }
    chunk.sputn(signature.data(), static_cast<uint32_t>(signature.size()));

    const std::vector<unsigned char> cipherText = encrypt(chunk.data() + sequenceHeaderPosition, length);
    // This also catches the empty result that encrypt returns when it lacks a key or a generator.
    if (cipherText.size() + sequenceHeaderPosition != messageSize) {
        throwUnexpectedState(fmt::format("ciphertext of {} bytes where {} were expected", cipherText.size(),
                                         messageSize - sequenceHeaderPosition),
                             __LINE__);
    }
    std::vector<uint8_t> protectedChunk;
    protectedChunk.reserve(messageSize);
    protectedChunk.insert(protectedChunk.end(), chunk.data(), chunk.data() + sequenceHeaderPosition);
    protectedChunk.insert(protectedChunk.end(), cipherText.begin(), cipherText.end());
    chunk.swap(protectedChunk);
}

// Always signs, and encrypts only in SignAndEncrypt mode. Padding exists just for the cipher, so a
// chunk that is only signed gets neither padding nor a size byte.
void Cryptor::finalizeSymmetric(DataBuffer& chunk, unsigned int sequenceHeaderPosition, SymmetricCryptoContext* context)
{
    if (context == nullptr || context->clientSigningKey.empty() || context->signatureSize <= 0) {
        throwUnexpectedState("symmetric protection without the keys of a security token", __LINE__);
    }
    const bool encrypted = messageSecurityMode == MessageSecurityMode::SignAndEncrypt;
    auto mac = Botan::MessageAuthenticationCode::create_or_throw(macName(context->securityMode.policyId));
    if (mac->output_length() != static_cast<std::size_t>(context->signatureSize)) {
        throwUnexpectedState(
            fmt::format("signature size {} for a MAC of {} bytes", context->signatureSize, mac->output_length()),
            __LINE__);
    }
    mac->set_key(context->clientSigningKey.data(), context->clientSigningKey.size());

    const auto signatureSize = static_cast<uint32_t>(context->signatureSize);
    uint32_t total = chunk.size() - sequenceHeaderPosition + signatureSize;
    if (encrypted) {
        if (context->blockSize <= 0) {
            throwUnexpectedState("plainTextBlockSize is invalid", __LINE__);
        }
        const auto blockSize = static_cast<uint32_t>(context->blockSize);
        total += 1;
        // With 16-byte blocks, 100 bytes from the sequence header on and a 32-byte signature,
        // total is 133; 133 % 16 is 5, so 11 bytes of padding give 144, nine blocks. The chunk
        // grows by 12 bytes of value 11, the last being the size byte.
        const uint32_t paddingSize = (blockSize - total % blockSize) % blockSize;
        chunk.resize(chunk.size() + paddingSize + 1, static_cast<uint8_t>(paddingSize));
        total += paddingSize;
    }

    const uint32_t messageSize = total + sequenceHeaderPosition;
    writeUInt32(chunk.data() + messageSizeOffset, messageSize);

    // Taken before room for the signature is added, so the MAC covers the headers, body and
    // padding but not itself. The data pointer is fetched again after resize, which may move the
    // bytes.
    const uint32_t signedLength = chunk.size();
    mac->update(chunk.data(), signedLength);
    chunk.resize(signedLength + signatureSize, 0);
    mac->final(chunk.data() + signedLength);

    if (encrypted) {
        // Each chunk starts a fresh CBC chain from the token's vector; the chunk is whole blocks.
        auto cipher =
            makeCipher(context->clientEncryptingKey, context->clientInitializationVector, Botan::ENCRYPTION, __LINE__);
        cipher->process(chunk.data() + sequenceHeaderPosition, total);
    }
}

// Opens a chunk of the channel-opening exchange, starting at its current position, and does
// nothing when security is off. The result is built in a separate vector, so a chunk that fails a
// check keeps its received bytes.
void Cryptor::asymmetricDecryptAndVerify(std::shared_ptr<DataBuffer>& chunk)
{
    const SecurityPolicyId policy = securityPolicy ? securityPolicy->getPolicyId() : SecurityPolicyId::None;
    if (policy == SecurityPolicyId::None || (messageSecurityMode != MessageSecurityMode::Sign &&
                                             messageSecurityMode != MessageSecurityMode::SignAndEncrypt)) {
        return;
    }
    if (!chunk) {
        throwUnexpectedState("no chunk to decrypt", __LINE__);
    }
    const auto decryptor = securityPolicy->getAsymmetricDecryptor();
    const auto verifier = securityPolicy->getAsymmetricVerifier();
    int plainTextBlockSize = 0;
    int cipherTextBlockSize = 0;
    int ownKeyBytes = 0;
    std::string symmetricSignatureAlgorithm;
    securityPolicy->getAsymmetricSizesAndAlgorithm(plainTextBlockSize, cipherTextBlockSize, ownKeyBytes,
                                                   symmetricSignatureAlgorithm);
    // Two keys are at work: the signature is as long as the server's key, 256 bytes for 2048 bits,
    // while the encrypted blocks are as long as our own.
    const std::size_t serverSignatureSize = securityPolicy->getReceiverCertificateKeyLength() / 8;
    if (!decryptor || !verifier || ownKeyBytes <= 0 || serverSignatureSize == 0) {
        throwUnexpectedState("asymmetric decryption without keys", __LINE__);
    }

    const DataBuffer& buffer = *chunk;
    const uint32_t position = buffer.getPosition();
    // Has to come before the subtraction below, which is unsigned.
    if (position > buffer.size()) {
        throwTooShort(buffer.size());
    }
    const std::size_t encryptedLength = buffer.size() - position;
    const auto blockLength = static_cast<std::size_t>(ownKeyBytes);
    if (encryptedLength == 0 || encryptedLength % blockLength != 0) {
        throwNotWholeBlocks(encryptedLength, blockLength);
    }

    std::vector<uint8_t> result;
    result.reserve(position + encryptedLength);
    result.insert(result.end(), buffer.data(), buffer.data() + position);
    for (std::size_t offset = position; offset < buffer.size(); offset += blockLength) {
        try {
            const Botan::secure_vector<uint8_t> plain = decryptor->decrypt(buffer.data() + offset, blockLength);
            result.insert(result.end(), plain.begin(), plain.end());
        } catch (const Botan::Decoding_Error&) {
            // Handled ahead of the next clause so that a decoding error leaves unchanged, even
            // where it also counts as an Invalid_Argument.
            throw;
        } catch (const Botan::Invalid_Argument& error) {
            // A block at or above the modulus: as undecryptable as one with broken padding.
            throw Botan::Decoding_Error(error.what());
        }
    }

    // The decrypted bytes must at least hold the clear headers, the sequence header and a
    // signature; signedLength below would wrap on anything shorter than the signature.
    if (result.size() < position + sequenceHeaderLength + serverSignatureSize) {
        throwTooShort(result.size());
    }
    const std::size_t signedLength = result.size() - serverSignatureSize;
    // The signature was made over the clear headers together with the plain text, which is why
    // result begins with a copy of those headers.
    if (!verifier->verify_message(result.data(), signedLength, result.data() + signedLength, serverSignatureSize)) {
        throw OperationResult(StatusCode::BadDecodingError, invalidSignatureText);
    }
    // The sender pads for our key, so the extra size byte is there when our key is above 2048 bits.
    if (!paddingIsValid(result.data(), signedLength, position + sequenceHeaderLength, ownKeyBytes > 256)) {
        throw OperationResult(StatusCode::BadDecodingError, invalidPaddingText);
    }
    // The plain text still ends in padding and signature here; only the symmetric counterpart cuts
    // them off. The position is set again so that reading goes on at the sequence header.
    chunk->swap(result);
    chunk->setPosition(position);
}

// Takes the mode from the token's context and not from this object, so a chunk is judged by the
// token it belongs to. On success the caller's pointer is moved to a new buffer; anyone else who
// holds the old one still sees the received bytes.
void Cryptor::symmetricDecryptAndVerify(std::shared_ptr<DataBuffer>& chunk, SymmetricCryptoContext& context)
{
    if (!chunk) {
        throwUnexpectedState("no chunk to decrypt", __LINE__);
    }
    const MessageSecurityMode mode = context.securityMode.messageSecurityMode;
    if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt) {
        return; // the token's chunks are neither signed nor encrypted
    }
    const DataBuffer& original = *chunk;
    const uint32_t position = original.getPosition();
    const uint32_t size = original.size();
    const bool encrypted = mode == MessageSecurityMode::SignAndEncrypt;
    const auto signatureSize = static_cast<uint32_t>(std::max(context.signatureSize, 0));
    if (signatureSize == 0 || context.serverSigningKey.empty()) {
        throwUnexpectedState("symmetric verification without the keys of a security token", __LINE__);
    }
    if (size <= signatureSize) {
        throwTooShort(size);
    }
    if (position > size) {
        throwTooShort(size);
    }
    // The block size is tested first, because it may be zero and is used as a divisor. Only the
    // part from the position on was encrypted, so only that part has to be whole blocks.
    if (encrypted && (context.blockSize <= 0 || (size - position) % static_cast<uint32_t>(context.blockSize) != 0)) {
        throwNotWholeBlocks(size - position, static_cast<std::size_t>(std::max(context.blockSize, 0)));
    }

    auto result = std::make_shared<DataBuffer>();
    // Decryption works in place, so it is done on a copy and the received chunk survives a failed
    // check.
    std::vector<uint8_t> bytes(original.data(), original.data() + size);
    if (encrypted) {
        auto cipher =
            makeCipher(context.serverEncryptingKey, context.serverInitializationVector, Botan::DECRYPTION, __LINE__);
        cipher->process(bytes.data() + position, size - position);
    }

    auto mac = Botan::MessageAuthenticationCode::create_or_throw(macName(context.securityMode.policyId));
    if (mac->output_length() != signatureSize) {
        throwUnexpectedState(
            fmt::format("signature size {} for a MAC of {} bytes", signatureSize, mac->output_length()), __LINE__);
    }
    mac->set_key(context.serverSigningKey.data(), context.serverSigningKey.size());
    const uint32_t signedLength = size - signatureSize;
    mac->update(bytes.data(), signedLength);
    const Botan::secure_vector<uint8_t> expected = mac->final();
    // The comparison takes equally long wherever the first difference lies, so its duration does
    // not reveal how much of a signature was right.
    if (!Botan::constant_time_compare(expected.data(), bytes.data() + signedLength, signatureSize)) {
        throw OperationResult(StatusCode::BadDecodingError, invalidSignatureText);
    }

    uint32_t newLength = signedLength;
    if (encrypted) {
        if (!paddingIsValid(bytes.data(), signedLength, position + sequenceHeaderLength, false)) {
            throw OperationResult(StatusCode::BadDecodingError, invalidPaddingText);
        }
        // Drops the padding and its size byte: with signedLength 112 and a last byte of 11, 100
        // bytes remain. The check above guarantees that this cannot cut into the sequence header.
        newLength = signedLength - bytes[signedLength - 1] - 1;
    }
    bytes.resize(newLength);
    result->swap(bytes);
    result->setPosition(position);
    chunk = std::move(result);
}

SecurityPolicyId Cryptor::getPolicyId() const
{
    return securityPolicy ? securityPolicy->getPolicyId() : SecurityPolicyId::None;
}

// RSA takes only a limited number of bytes at once, so the data is encrypted piece by piece and
// the blocks are joined in order. Missing key, generator or data is logged and answered with an
// empty vector, which the caller has to recognise.
std::vector<unsigned char> Cryptor::encrypt(unsigned char* data, unsigned int length)
{
    const auto encryptor = securityPolicy ? securityPolicy->getAsymmetricEncryptor() : nullptr;
    if (!encryptor || !rng || length == 0 || data == nullptr) {
        if (auto appLogger = spdlog::get("app")) {
            appLogger->critical("Cryptor: detected unexpected state at {}.",
                                fmt::format("{}:{}", sourceFile, __LINE__));
        }
        return {};
    }
    const std::size_t pieceLength = securityPolicy->getMaximumInputSize();
    std::vector<unsigned char> cipherText;
    // Rounds the number of pieces up: 428 bytes in pieces of 214 make two, 429 make three, the
    // last with a single byte.
    cipherText.reserve((length + pieceLength - 1) / pieceLength * encryptor->ciphertext_length(pieceLength));
    for (std::size_t offset = 0; offset < length; offset += pieceLength) {
        const std::size_t piece = std::min<std::size_t>(pieceLength, length - offset);
        const std::vector<uint8_t> block = encryptor->encrypt(data + offset, piece, *rng);
        cipherText.insert(cipherText.end(), block.begin(), block.end());
    }
    return cipherText;
}

std::shared_ptr<Botan::X509_Certificate> Cryptor::getMyCertificate(bool) const
{
    return securityPolicy ? securityPolicy->getMyCertificate() : nullptr;
}

std::shared_ptr<Botan::X509_Certificate> Cryptor::getHisCertificate() const
{
    return securityPolicy ? securityPolicy->getHisCertificate() : nullptr;
}

// An empty string means there is no peer certificate.
std::string Cryptor::getHisCertificateFingerprint() const
{
    const auto certificate = getHisCertificate();
    return certificate ? certificate->fingerprint("SHA-1") : std::string();
}

namespace {

void createParentFolder(const boost::filesystem::path& path)
{
    const boost::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (!parent.empty() && !boost::filesystem::exists(parent)) {
        boost::filesystem::create_directories(parent);
    }
}

} // namespace

void Cryptor::save(const std::vector<unsigned char>& bytes, const boost::filesystem::path& path)
{
    createParentFolder(path);
    // Binary mode keeps the bytes as they are on platforms that translate line ends, and trunc
    // replaces the content of an existing file.
    boost::filesystem::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Cryptor::save(const std::string& text, const boost::filesystem::path& path)
{
    createParentFolder(path);
    boost::filesystem::ofstream file(path, std::ios::trunc);
    file << text;
}

void Cryptor::save(const std::string& text, const std::string& fileName)
{
    save(text, boost::filesystem::path(fileName));
}

} // namespace TEV::OpcUa
