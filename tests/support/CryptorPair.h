/*
 * Builds both ends of a secure channel in memory, plus hand-made message chunks to run through
 * them. A test gets one RsaKeyPair per end by loading or generating it and hands both to
 * CryptorPair, which leaves two Cryptors and two initialised contexts ready for use.
 * makeSymmetricChunk and makeAsymmetricChunk build their security header and leave the rest of the
 * layout to makeChunk. The channel id 0x01020304 and token id 0x0A0B0C0D appear both in
 * CryptorPair's token and in the chunk builders, so they must change together.
 */
#pragma once

#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/types/DataBuffer.h>

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509self.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

struct RsaKeyPair {
    std::shared_ptr<Botan::X509_Certificate> certificate;
    std::shared_ptr<Botan::Private_Key> privateKey;
};

// The key file must hold an unencrypted PKCS#8 key, since no passphrase is passed; Botan throws
// when either file cannot be read or parsed. The two files are not checked against each other.
inline RsaKeyPair loadRsaKeyPair(const std::string& certificatePath, const std::string& keyPath)
{
    Botan::DataSource_Stream keySource(keyPath);
    return {std::make_shared<Botan::X509_Certificate>(certificatePath),
            std::shared_ptr<Botan::Private_Key>(Botan::PKCS8::load_key(keySource))};
}

// Makes a self-signed certificate, so no issuer is needed. Botan splits the options text at
// slashes into common name, country, organisation and unit, so a commonName with a slash would
// spill into the other fields.
inline RsaKeyPair generateRsaKeyPair(std::size_t bits, const std::string& commonName)
{
    Botan::AutoSeeded_RNG rng;
    auto key = std::make_shared<Botan::RSA_PrivateKey>(rng, bits);
    Botan::X509_Cert_Options options(commonName);
    auto certificate =
        std::make_shared<Botan::X509_Certificate>(Botan::X509::create_self_signed_cert(options, *key, "SHA-256", rng));
    return {certificate, key};
}

// Both ends of one secure channel: the client's Cryptor, and one with the keys' roles swapped
// that plays the server. Each end's context protects with its "client" keys, so the server's
// context is derived with the two nonces exchanged: its client keys are the client's server keys.
struct CryptorPair {
    CryptorPair(TEV::OpcUa::SecurityPolicyId policy, TEV::OpcUa::MessageSecurityMode mode, const RsaKeyPair& clientKeys,
                const RsaKeyPair& serverKeys)
        : client(std::make_shared<TEV::OpcUa::Cryptor>()), server(std::make_shared<TEV::OpcUa::Cryptor>())
    {
        // Each end gets its own certificate and private key, but only the certificate of its peer.
        client->initialize(policy, mode, clientKeys.certificate, clientKeys.privateKey, serverKeys.certificate);
        server->initialize(policy, mode, serverKeys.certificate, serverKeys.privateKey, clientKeys.certificate);

        TEV::OpcUa::ChannelSecurityToken token;
        token.SecureChannelId = 0x01020304;
        token.TokenId = 0x0A0B0C0D;
        const TEV::OpcUa::SecurityMode securityMode(policy, mode);
        clientContext =
            std::make_shared<TEV::OpcUa::SymmetricCryptoContext>(token, client->getSecurityPolicy(), securityMode);
        serverContext =
            std::make_shared<TEV::OpcUa::SymmetricCryptoContext>(token, server->getSecurityPolicy(), securityMode);
        // Both nonces must exist before they are crossed over, and both contexts must hold their
        // pair before initialize() runs on them. The server also uses the client's generator,
        // because in its own context it takes the client role.
        clientContext->clientNonce = client->generateClientNonceForOpenSecureChannelRequest("");
        clientContext->serverNonce = server->generateClientNonceForOpenSecureChannelRequest("");
        serverContext->clientNonce = clientContext->serverNonce;
        serverContext->serverNonce = clientContext->clientNonce;
        clientContext->initialize();
        serverContext->initialize();
    }

    std::shared_ptr<TEV::OpcUa::Cryptor> client;
    std::shared_ptr<TEV::OpcUa::Cryptor> server;
    std::shared_ptr<TEV::OpcUa::SymmetricCryptoContext> clientContext;
    std::shared_ptr<TEV::OpcUa::SymmetricCryptoContext> serverContext;
};

// Appends the value with its lowest byte first, as OPC UA binary encoding wants: 0x01020304
// becomes 04 03 02 01.
inline void appendUInt32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

inline uint32_t readUInt32(const uint8_t* bytes)
{
    // The casts come before the shifts because a uint8_t would be promoted to a signed int, where
    // a top byte of 0x80 or more shifted by 24 does not fit. The caller must provide four readable
    // bytes.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

struct PlainChunk {
    std::shared_ptr<TEV::OpcUa::DataBuffer> buffer;
    // Offset of the sequence number from the start of the chunk, which is also the end of the
    // security header.
    uint32_t sequenceHeaderPosition = 0;
};

// A chunk as the codec leaves it for protection: message header with a placeholder size, secure
// channel id, security header, sequence header and a body of bodyLength patterned bytes.
inline PlainChunk makeChunk(const char* messageType, const std::vector<uint8_t>& securityHeader, uint32_t bodyLength,
                            char chunkType = 'F')
{
    // Exactly three characters are copied, so messageType must have at least that many.
    std::vector<uint8_t> bytes(messageType, messageType + 3);
    bytes.push_back(static_cast<uint8_t>(chunkType));
    appendUInt32(bytes, 8);
    appendUInt32(bytes, 0x01020304);
    bytes.insert(bytes.end(), securityHeader.begin(), securityHeader.end());
    // Taken before the sequence header is appended. The fixed part is 3 + 1 + 4 + 4 = 12 bytes, so
    // a symmetric chunk with its 4-byte token id gives 16, and its body starts at 24.
    const auto sequenceHeaderPosition = static_cast<uint32_t>(bytes.size());
    appendUInt32(bytes, 51);   // sequence number
    appendUInt32(bytes, 1234); // request id
    for (uint32_t i = 0; i < bodyLength; ++i) {
        // The pattern runs 3, 10, 17 and so on, wraps at 256 (i = 37 gives 262, stored as 6) and
        // repeats after 256 bytes, so shifted or lost bytes show up in a comparison.
        bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
    buffer->sputn(bytes.data(), static_cast<uint32_t>(bytes.size()));
    buffer->setFlag(chunkType);
    return {buffer, sequenceHeaderPosition};
}

inline PlainChunk makeSymmetricChunk(uint32_t bodyLength, char chunkType = 'F')
{
    std::vector<uint8_t> tokenId;
    appendUInt32(tokenId, 0x0A0B0C0D);
    return makeChunk("MSG", tokenId, bodyLength, chunkType);
}

inline PlainChunk makeAsymmetricChunk(TEV::OpcUa::SecurityPolicyId policy, const Botan::X509_Certificate& sender,
                                      uint32_t bodyLength)
{
    // Three fields, each with its length in front: policy URI, the sender's DER certificate and 20
    // bytes of 0xAB. The sequence header therefore starts at 12 + 4 + URI + 4 + DER + 4 + 20,
    // which is 44 plus the two variable lengths.
    std::vector<uint8_t> header;
    const std::string uri = TEV::OpcUa::SecurityPolicy::getUriForId(policy);
    appendUInt32(header, static_cast<uint32_t>(uri.size()));
    header.insert(header.end(), uri.begin(), uri.end());
    const std::vector<uint8_t> der = sender.BER_encode();
    appendUInt32(header, static_cast<uint32_t>(der.size()));
    header.insert(header.end(), der.begin(), der.end());
    appendUInt32(header, 20);
    header.insert(header.end(), 20, 0xAB);
    return makeChunk("OPN", header, bodyLength);
}

} // namespace quarvo::test
