/*
 * Holds the messages of an OPC UA session's life: create, then activate with a user identity, then
 * close. The create response yields the authentication token that later request headers carry and
 * the server nonce that the activation signature covers. Activation returns a new nonce, which
 * replaces the earlier one for the next activation. The identity tokens share a base class, so the
 * activate request can hold any of them by one pointer.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/NodeId.h>

namespace TEV::OpcUa {

using SessionAuthenticatonToken = NodeId;

// Proves possession of a private key: the signature covers the other side's certificate followed
// by its last nonce.
struct SignatureData {
    std::string algorithm;
    ByteString signature;
};

// Base of the user identity tokens of ActivateSession. securityPolicyUri names the policy under
// which the token's secret is to be encrypted; it is the library's own and never encoded.
class UserIdentityToken : public ExtensionObject {
public:
    UserIdentityToken() = default;
    ~UserIdentityToken() override;

    UserIdentityTokenType type = UserIdentityTokenType::ANONYMOUS_0;
    // Has to repeat the id of a token policy that the server's endpoint offers, or the server
    // cannot tell how to read the token.
    std::string policyId;
    std::string securityPolicyUri;

protected:
    // Sets the encoded type id and the enum value together, so that a derived token cannot have
    // one without the other.
    UserIdentityToken(uint32_t dataTypeId, UserIdentityTokenType type);
};

class AnonymousIdentityToken : public UserIdentityToken {
public:
    // Id of the data type, not of its binary encoding, which is a different node; the same holds
    // for the other tokens.
    static constexpr uint32_t dataTypeId = 319;

    AnonymousIdentityToken();
    ~AnonymousIdentityToken() override;
};

class UserNameIdentityToken : public UserIdentityToken {
public:
    static constexpr uint32_t dataTypeId = 322;

    UserNameIdentityToken();
    ~UserNameIdentityToken() override;

    std::string userName;
    // The bytes exactly as they are sent: the connection encrypts the password into it when the
    // server's token policy asks for that.
    ByteString password;
    // Belongs to password: whoever encrypts the password must set both, since the server decrypts
    // by this name.
    std::string encryptionAlgorithm;
};

class X509IdentityToken : public UserIdentityToken {
public:
    static constexpr uint32_t dataTypeId = 325;

    X509IdentityToken();
    ~X509IdentityToken() override;

    // The certificate alone proves nothing; the matching signature travels in
    // ActivateSessionRequest::userTokenSignature.
    ByteString certificateData;
};

class IssuedIdentityToken : public UserIdentityToken {
public:
    static constexpr uint32_t dataTypeId = 938;

    IssuedIdentityToken();
    ~IssuedIdentityToken() override;

    ByteString tokenData;
    std::string encryptionAlgorithm;
};

class CreateSessionRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CreateSessionRequest; }

    RequestHeader header;
    ApplicationDescription clientDescription;
    std::string serverUri;
    std::string endpointUrl;
    std::string sessionName;
    // The server signs this nonce along with the client certificate, and signatureData of the
    // response is checked against both.
    SecureByteString clientNonce;
    ByteString clientCertificate;
    Duration requestedSessionTimeout = 1200000.0; // twenty minutes
    // In bytes: 4 * 1024 * 1024 = 4194304, that is 4 MiB.
    uint32_t maxResponseMessageSize = 4194304;
};

class CreateSessionResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CreateSessionResponse; }

    ResponseHeader header;
    NodeId sessionId;
    // Distinct from sessionId: this one authenticates requests and should be kept out of logs,
    // while sessionId merely names the session.
    SessionAuthenticatonToken authenticationToken;
    // In milliseconds and possibly shorter than requested; the server may close a session that
    // stays silent for this long.
    Duration revisedSessionTimeout = 0.0;
    SecureByteString serverNonce;
    ByteString serverCertificate;
    std::vector<EndpointDescription> serverEndpoints;
    // The certificate data of each SignedSoftwareCertificate; its signature is not kept.
    std::vector<ByteString> serverSoftwareCertificates;
    SignatureData signatureData;
    // Zero means that the server states no limit.
    uint32_t maxRequestMessageSize = 0;
};

class ActivateSessionRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ActivateSessionRequest; }

    ActivateSessionRequest();

    RequestHeader header;
    SignatureData clientSignature;
    std::vector<ByteString> clientSoftwareCertificates;
    std::vector<std::string> localeIds{"en"};
    ExtensionObject::Ptr userIdentityToken;
    SignatureData userTokenSignature;
};

class ActivateSessionResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ActivateSessionResponse; }

    // Judges the header alone; results refers to the software certificates sent and is not
    // consulted.
    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    SecureByteString serverNonce;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class CloseSessionRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CloseSessionRequest; }

    // No default, so each caller decides: true removes the session's subscriptions with it, false
    // leaves them on the server until their lifetime runs out.
    explicit CloseSessionRequest(bool deleteSubscriptions) : deleteSubscriptions(deleteSubscriptions) {}

    RequestHeader header;
    bool deleteSubscriptions;
};

class CloseSessionResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CloseSessionResponse; }

    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
};

} // namespace TEV::OpcUa
