// Decoders of the UA TCP headers, the Acknowledge and Error messages and the secure-conversation
// security headers of received chunks.
#include <opcua/messages/BinaryCodec.h>

#include <exception>

#include <opcua/messages/ChannelSecurityCheck.h>
#include <opcua/runtime/Log.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

namespace {
// Creates the object for an empty pointer and reuses an existing one, so the two symmetric header
// decoders can fill different fields of the same header.
template <typename T>
T& objectIn(std::shared_ptr<T>& target)
{
    if (!target) {
        target = std::make_shared<T>();
    }
    return *target;
}
} // namespace

void BinaryCodec::setExpectedChannelSecurity(std::shared_ptr<const ExpectedChannelSecurity> expected)
{
    // The expectation is held as shared and read-only. A null pointer is allowed and turns off the
    // comparison in the OpenSecureChannel decoder.
    expectedChannelSecurity = std::move(expected);
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<MessageHeader>& target)
{
    MessageHeader& header = objectIn(target);
    // The message type is three bare characters such as MSG, with no length in front of them, so
    // it is not read as a string. Chunk type and size follow at once.
    buffer->sgetn(header.MessageType.data(), 3);
    decode(buffer, header.ChunkType);
    decode(buffer, header.MessageSize);
}

// The client sends this message and does not receive it, so there is nothing to read; buffer and
// target are left untouched.
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<HelloMessage>&) {}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<AchnowledgeMessage>& target)
{
    AchnowledgeMessage& message = objectIn(target);
    decode(buffer, message.ProtocolVersion);
    decode(buffer, message.ReceiveBufferSize);
    decode(buffer, message.SendBufferSize);
    decode(buffer, message.MaxMessageSize);
    decode(buffer, message.MaxChunkCount);
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<ErrorMessage>& target)
{
    ErrorMessage& message = objectIn(target);
    decode(buffer, message.Error);
    decode(buffer, message.Reason);
}

void BinaryCodec::decode(std::shared_ptr<TcpReadContext>& context,
                         std::shared_ptr<AssymmetricAlgortrithmSecurityHeader>& target)
{
    AssymmetricAlgortrithmSecurityHeader& header = objectIn(target);
    DataBufferPtr& buffer = context->buffer;
    // These four fields travel unencrypted and are needed to judge the rest. They must be consumed
    // before decryption, which works on what follows them in the buffer.
    decode(buffer, header.SecureChannelId);
    decode(buffer, header.SecurityPolicyUri);
    decode(buffer, header.SenderCertificate);
    decode(buffer, header.ReceiverCertificateThumbprint);

    if (expectedChannelSecurity) {
        // The comparison comes before any decryption, so the header is judged by its plain fields
        // first.
        ChannelSecurityCheck::check(header, *expectedChannelSecurity);
    }

    if (cryptor && cryptor->getPolicyId() > SecurityPolicyId::None) {
        // A chunk that cannot be decrypted or whose signature does not verify is not the
        // server's answer: the channel must not be opened on it.
        try {
            // Works on the buffer itself: the fields after this block are read from the decrypted
            // content. With no cryptor, or with policy None, the block is skipped and they are
            // read as they came.
            cryptor->asymmetricDecryptAndVerify(buffer);
        } catch (const OperationResult& failure) {
            Utils::getLogger()->error("Failed to verify the message for security: {}", failure.toString());
            throw OperationResult(StatusCode::BadSecurityChecksFailed, failure.text);
        } catch (const std::exception& failure) {
            Utils::getLogger()->error("Failed to verify the message for security: {}", failure.what());
            throw OperationResult(StatusCode::BadSecurityChecksFailed,
                                  std::string("OpenSecureChannel response failed decryption or verification: ") +
                                      failure.what());
        }
    }

    // The type id is read here along with the sequence fields, so the buffer then stands at the
    // response header. The symmetric decoder leaves the type id to its caller.
    decode(buffer, header.SequenceNumber);
    decode(buffer, header.RequestId);
    decode(buffer, header.TypeId);
}

void BinaryCodec::decode(std::shared_ptr<TcpReadContext>& context,
                         std::shared_ptr<SymmetricAlgorithmSecurityHeader>& target)
{
    SymmetricAlgorithmSecurityHeader& header = objectIn(target);
    // Reads the part in front of the encrypted data. The token id has to be known first, as it
    // names the keys for the overload below.
    decode(context->buffer, header.SecureChannelId);
    decode(context->buffer, header.TokenId);
}

void BinaryCodec::decode(std::shared_ptr<TcpReadContext>& context, std::shared_ptr<SymmetricCryptoContext>& crypto,
                         std::shared_ptr<SymmetricAlgorithmSecurityHeader>& target)
{
    SymmetricAlgorithmSecurityHeader& header = objectIn(target);
    DataBufferPtr& buffer = context->buffer;
    // A mode that signs without encrypting also enters here, since its signature has to be
    // verified too. Without crypto data, or with mode None, the chunk is read as plain.
    if (crypto && crypto->getSecurityMode().messageSecurityMode != MessageSecurityMode::None) {
        if (!cryptor) {
            throw OperationResult(StatusCode::BadSecurityChecksFailed,
                                  "Received a protected chunk on a channel without message security.");
        }
        cryptor->symmetricDecryptAndVerify(buffer, *crypto);
    }
    decode(buffer, header.SequenceNumber);
    decode(buffer, header.RequestId);

    // An abort chunk carries an error code and a reason in place of a piece of the message. This
    // is checked after decryption, because that content is protected like any other.
    if (context->messageHeader && context->messageHeader->ChunkType == 'A') {
        uint32_t code = 0;
        decode(buffer, code);
        // The top bit marks a bad status: 0x80010000 has it, 0x40000000 does not. Only with a bad
        // code is the reason read and the code passed on; both branches end in an exception.
        if ((code & 0x80000000u) != 0) {
            std::string reason;
            decode(buffer, reason);
            throw OperationResult(static_cast<StatusCode>(code),
                                  "Abort message received with reason [" + reason + "].");
        }
        throw OperationResult(StatusCode::BadUnexpectedError,
                              "Abort message received with no reason text and Good status code.");
    }
}

} // namespace TEV::OpcUa
