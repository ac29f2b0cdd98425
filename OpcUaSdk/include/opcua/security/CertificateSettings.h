#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Botan {
class X509_Cert_Options;
} // namespace Botan

namespace TEV::OpcUa {

// A year: how long the certificates and revocation lists the library makes are valid by default.
inline constexpr uint32_t defaultValiditySeconds = 31536000;

// Options for a certificate the library makes: no subject yet, valid for defaultValiditySeconds from
// now.
Botan::X509_Cert_Options newCertificateOptions();

// The subject and validity (ten years from an hour ago) of the CA that the library and the
// application make to issue the instance certificate.
Botan::X509_Cert_Options certificateAuthorityOptions();

// Switches that relax the checks of a peer certificate.
struct ValidationRules {
    bool suppressSecurityPolicyCheck = true;
    bool suppressValidityPeriodError = false;
    bool suppressHostNameMisMatch = false;
    bool suppressCertificateUsageError = false;
    bool suppressFindRevocationListError = false;
    bool checkOnlyHostNamePartInDns = true;
    bool allowHostNameOnlyInUri = true;
    bool acceptAnyCertificate = false;
};

// Where one client's PKI lives, which own files serve which security policy,
// how the own instance certificate is made and how strictly a server
// certificate is checked.
//
// Copy construction shares the options object with the source; assignment
// copies the option values into the target's own options object.
class CertificateSettings {
public:
    CertificateSettings();
    CertificateSettings(const CertificateSettings& other);
    CertificateSettings& operator=(const CertificateSettings& other);
    ~CertificateSettings() = default;

    std::string rootFolder;
    std::string trusted;
    std::string crl;
    std::string issuers;
    std::string issuersCrl;
    std::map<std::string, std::string> publicKeyFileName;
    std::map<std::string, std::string> privateKeyFileName;
    bool generate;
    bool selfSigned;
    std::shared_ptr<Botan::X509_Cert_Options> options;
    ValidationRules validationRules;
    uint8_t maxSentChainLength;
};

} // namespace TEV::OpcUa
