#pragma once

#include <cstdint>
#include <string>

#include <opcua/security/SecurityTexts.h>

namespace TEV::OpcUa {
struct EndpointDescription;
enum class NodeClass : uint8_t;
enum class UserIdentityTokenType : uint32_t;
enum class SecurityTokenRequestType : uint32_t;
} // namespace TEV::OpcUa

// Texts of the enumerations and structures of the service messages, for logs and the
// application's views.
namespace TEV::OpcUa::Utils {

/// "Anonymous", "UserName", "Certificate", "IssuedToken", else "Invalid".
std::string toString(UserIdentityTokenType type);

/// "Issue", "Renew", else "Invalid".
std::string toString(SecurityTokenRequestType type);

/// "Object", "Variable", ... "View", else (unspecified included) "Unknown".
std::string toString(NodeClass nodeClass);

/// Short policy name, "-", security mode text, "(", short transport name, ")",
/// for example "Basic256Sha256-Sign & Encrypt(uatcp-uasc-uabinary)". URIs
/// outside the standard's prefixes are shown whole.
std::string toString(const EndpointDescription& endpoint);

} // namespace TEV::OpcUa::Utils
