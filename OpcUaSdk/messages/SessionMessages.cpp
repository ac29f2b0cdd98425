/*
 * Builds the identity tokens a client can present when it activates a session. Each concrete token
 * passes its data type id and its token type to UserIdentityToken, which turns the id into the
 * type id of the underlying extension object in namespace 0.
 */
#include <opcua/messages/SessionMessages.h>

namespace TEV::OpcUa {

UserIdentityToken::UserIdentityToken(uint32_t dataTypeId, UserIdentityTokenType type)
    : ExtensionObject(ExpandedNodeId(NodeId(dataTypeId, 0))), type(type)
{}
UserIdentityToken::~UserIdentityToken() = default;

AnonymousIdentityToken::AnonymousIdentityToken() : UserIdentityToken(dataTypeId, UserIdentityTokenType::ANONYMOUS_0) {}
AnonymousIdentityToken::~AnonymousIdentityToken() = default;

UserNameIdentityToken::UserNameIdentityToken() : UserIdentityToken(dataTypeId, UserIdentityTokenType::USERNAME_1) {}
UserNameIdentityToken::~UserNameIdentityToken() = default;

X509IdentityToken::X509IdentityToken() : UserIdentityToken(dataTypeId, UserIdentityTokenType::CERTIFICATE_2) {}
X509IdentityToken::~X509IdentityToken() = default;

IssuedIdentityToken::IssuedIdentityToken() : UserIdentityToken(dataTypeId, UserIdentityTokenType::ISSUEDTOKEN_3) {}
IssuedIdentityToken::~IssuedIdentityToken() = default;

// A new request already holds an anonymous token of its own, so the pointer is not null if the
// caller sets no other identity.
ActivateSessionRequest::ActivateSessionRequest() : userIdentityToken(std::make_shared<AnonymousIdentityToken>()) {}

} // namespace TEV::OpcUa
