#pragma once

#include <opcua/messages/RequestResponseTypeId.h>
#include <opcua/types/ByteString.h>

#include <cstdint>
#include <memory>
#include <string>

namespace TEV::OpcUa {

class DataBuffer;
class SymmetricCryptoContext;

// Message-security engine of one secure channel, shared by the connection, its codec and its
// transport. This build protects messages only under the security policy None: the engine
// frames chunks and leaves their bytes as they are. The codec's built-in encoders and decoders
// never call it; the message encoders and decoders do.
class Cryptor {
public:
    Cryptor() = default;
    virtual ~Cryptor() = default;
    Cryptor(const Cryptor&) = delete;
    Cryptor& operator=(const Cryptor&) = delete;

    // Client nonces; the policy None uses none, so both are empty.
    virtual ByteString generateClientNonceForOpenSecureChannelRequest(const std::string& securityPolicyUri);
    virtual ByteString generateClientNonceForCreateSessionRequest(const std::string& securityPolicyUri);

    // Completes the chunk held by the buffer: counts it, turns it into an abort chunk when the
    // transport's chunk limit is reached while more chunks follow, and writes its message size.
    virtual void finalizeMessage(std::shared_ptr<DataBuffer>& chunk, unsigned int sequenceHeaderPosition,
                                 RequestResponseTypeId typeId, std::shared_ptr<SymmetricCryptoContext>& context);

    // Under the policy None a received chunk is neither encrypted nor signed: nothing to do.
    virtual void asymmetricDecryptAndVerify(std::shared_ptr<DataBuffer>& chunk);
    virtual void symmetricDecryptAndVerify(std::shared_ptr<DataBuffer>& chunk, SymmetricCryptoContext& context);

    // Thumbprints of the receiver certificate are not checked.
    bool validateCertificateThumbprint(const ByteString&) const { return true; }
};

}  // namespace TEV::OpcUa
