#pragma once

#include <string>

#include <opcua/runtime/TextUtils.h>
#include <opcua/security/SecurityMode.h>

// Texts of the security settings, for logs and the application's views.
namespace TEV::OpcUa::Utils {

/// "None", "Sign", "Sign & Encrypt", else "Invalid". The locale does not
/// change the text.
std::string toString(MessageSecurityMode mode, const std::string& locale);
std::string toString(const SecurityMode& mode, const std::string& locale);

/// The policy's short name ("Basic256Sha256"), or with `shortName` false its
/// standard URI; "Invalid" for an unknown id either way.
std::string toString(SecurityPolicyId policy, bool shortName);

/// The name people read for an attribute of a distinguished name, given as Botan formats its
/// type ("X520.CommonName") or as a dotted object id: Botan's name without its "X520." prefix, with
/// blanks in the two names users read most ("Common Name", "Organizational Unit"), and "DC" for the
/// domain component.
std::string distinguishedNameAttribute(const std::string& attribute);

} // namespace TEV::OpcUa::Utils
