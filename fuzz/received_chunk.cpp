// libFuzzer target: a received symmetric chunk whose signature is right, whatever its bytes,
// padding and read position, is either turned into a shorter chunk that starts at the read
// position or refused with BadDecodingError; never a crash or a huge allocation. The input is
// the clear chunk before the signature: the target signs and encrypts it with the server's keys
// as a server would, so the checks behind the signature get to see every byte the fuzzer picks.
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>

#include <botan/cipher_mode.h>
#include <botan/mac.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace TEV::OpcUa;

std::shared_ptr<SymmetricCryptoContext> makeContext(MessageSecurityMode mode)
{
    ChannelSecurityToken token;
    auto context =
        std::make_shared<SymmetricCryptoContext>(token, SecurityMode(SecurityPolicyId::Basic256Sha256, mode));
    context->signatureKeyLength = 32;
    context->encryptionKeyLength = 32;
    context->blockSize = 16;
    context->clientNonce.assign(32, 0x11);
    context->serverNonce.assign(32, 0x22);
    context->initialize();
    return context;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 70000) {
        return 0;
    }
    static Cryptor cryptor;
    static const auto signOnly = makeContext(MessageSecurityMode::Sign);
    static const auto encrypted = makeContext(MessageSecurityMode::SignAndEncrypt);
    const bool encrypt = (data[0] & 1) != 0;
    SymmetricCryptoContext& context = encrypt ? *encrypted : *signOnly;

    std::vector<uint8_t> chunk(data + 2, data + size);
    const uint32_t position = std::min<uint32_t>(data[1], static_cast<uint32_t>(chunk.size()));
    if (encrypt) {
        // Cut the clear part so that it and the signature fill whole cipher blocks.
        std::size_t encryptedLength = chunk.size() - position + 32;
        chunk.resize(chunk.size() - encryptedLength % 16);
        if (chunk.size() < position) {
            return 0;
        }
    }
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac->set_key(context.serverSigningKey.data(), context.serverSigningKey.size());
    mac->update(chunk.data(), chunk.size());
    const auto signature = mac->final();
    chunk.insert(chunk.end(), signature.begin(), signature.end());
    if (encrypt) {
        auto cipher = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/NoPadding", Botan::ENCRYPTION);
        cipher->set_key(context.serverEncryptingKey.data(), context.serverEncryptingKey.size());
        cipher->start(context.serverInitializationVector.data(), context.serverInitializationVector.size());
        cipher->process(chunk.data() + position, chunk.size() - position);
    }

    auto buffer = std::make_shared<DataBuffer>();
    buffer->sputn(chunk.data(), static_cast<uint32_t>(chunk.size()));
    buffer->setPosition(position);
    try {
        cryptor.symmetricDecryptAndVerify(buffer, context);
    } catch (const OperationResult& result) {
        if (result.code != StatusCode::BadDecodingError) {
            __builtin_trap();
        }
        return 0;
    }
    if (buffer->getPosition() != position || buffer->size() < position || buffer->size() >= chunk.size()) {
        __builtin_trap();
    }
    return 0;
}
