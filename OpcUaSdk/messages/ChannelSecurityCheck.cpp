/*
 * Compares the security header of an OpenSecureChannel response with what the client expects and
 * throws at the first mismatch. The policy is compared first because it decides whether the
 * certificate fields count at all.
 */
#include <opcua/messages/ChannelSecurityCheck.h>

#include <botan/hash.h>

#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

namespace {
[[noreturn]] void refuse(const std::string& what)
{
    throw OperationResult(StatusCode::BadSecurityChecksFailed, "OpenSecureChannel response refused: " + what);
}
} // namespace

// Hashes the bytes exactly as given, always yielding 20 bytes; a certificate with its chain
// appended gives a different value than the leaf alone.
ByteString ChannelSecurityCheck::thumbprint(const ByteString& certificate)
{
    auto sha1 = Botan::HashFunction::create_or_throw("SHA-1");
    sha1->update(certificate.data(), certificate.size());
    const auto digest = sha1->final();
    ByteString result;
    result.assign(digest.data(), static_cast<uint32_t>(digest.size()));
    return result;
}

void ChannelSecurityCheck::check(const AssymmetricAlgortrithmSecurityHeader& header,
                                 const ExpectedChannelSecurity& expected)
{
    if (header.SecurityPolicyUri != expected.securityPolicyUri) {
        refuse("security policy [" + header.SecurityPolicyUri + "] is not the requested [" +
               expected.securityPolicyUri + "].");
    }
    // Under None nothing is signed, and servers differ in whether they leave the certificate
    // fields null; they prove nothing either way.
    if (expected.securityPolicyUri == OpenSecureChannelRequest::securityPolicyNoneUri) {
        return;
    }
    // Without the empty test, a missing own certificate would be hashed as zero bytes, giving an
    // ordinary-looking digest to compare against.
    if (expected.ownCertificate.empty() ||
        header.ReceiverCertificateThumbprint != thumbprint(expected.ownCertificate)) {
        refuse("receiver certificate thumbprint does not match the client certificate.");
    }
    // An empty expectation is refused first, since it could otherwise equal an absent sender
    // certificate.
    if (expected.serverCertificate.empty() || header.SenderCertificate != expected.serverCertificate) {
        refuse("sender certificate is not the server certificate of the chosen endpoint.");
    }
}

} // namespace TEV::OpcUa
