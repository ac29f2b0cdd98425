/*
 * Supplies the default certificate folders, file names and subject data, and defines how settings
 * are copied. The constructor builds its options from the local host name, so creating settings
 * throws std::system_error when that name cannot be read. The options live behind a shared
 * pointer, which makes copying and assigning differ: a copy shares the object, while an assignment
 * writes new contents into the one already held.
 */
#include <opcua/security/CertificateSettings.h>

#include <botan/x509self.h>

#include <chrono>
#include <system_error>
#include <unistd.h>

namespace TEV::OpcUa {

namespace {

constexpr int instanceValidityDays = 1826;

std::string localHostName()
{
    // One byte is held back from gethostname, so the name ends in a zero even if it was cut.
    char name[1024] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "Failed to read the local host name");
    }
    return name;
}

// The subject that the library's own certificates share, with their common name.
Botan::X509_Cert_Options tevraneSubject(const std::string& commonName)
{
    Botan::X509_Cert_Options options = newCertificateOptions();
    options.common_name = commonName;
    options.organization = "Tevrane";
    options.org_unit = "OPC UA";
    options.locality = "Brindlemoor";
    options.state = "AB";
    options.country = "CA";
    return options;
}

std::shared_ptr<Botan::X509_Cert_Options> defaultInstanceOptions()
{
    auto options = std::make_shared<Botan::X509_Cert_Options>(tevraneSubject("Tevrane OPC UA Test Client"));
    // The host name goes into both alternative names: host pc1 gives the URI
    // urn:pc1:Tevrane:TestClient and the DNS name pc1.
    const std::string hostName = localHostName();
    options->uri = "urn:" + hostName + ":Tevrane:TestClient";
    options->dns = hostName;
    const auto now = std::chrono::system_clock::now();
    options->start = Botan::X509_Time(now);
    options->end = Botan::X509_Time(now + std::chrono::hours(24 * instanceValidityDays));
    return options;
}

} // namespace

Botan::X509_Cert_Options newCertificateOptions() { return Botan::X509_Cert_Options("", defaultValiditySeconds); }

Botan::X509_Cert_Options certificateAuthorityOptions()
{
    Botan::X509_Cert_Options options = tevraneSubject("Tevrane OPC UA Certificate Authority");
    const auto now = std::chrono::system_clock::now();
    // Starting an hour back lets a peer whose clock runs a little behind accept the new
    // certificate at once.
    options.start = Botan::X509_Time(now - std::chrono::hours(1));
    options.end = Botan::X509_Time(now + std::chrono::hours(24 * 3650));
    // Marks the certificate as a CA and allows at most three further CAs below it in a path.
    options.CA_key(3);
    return options;
}

CertificateSettings::CertificateSettings()
    : rootFolder("./data/PKI"), trusted("trusted/certs"), crl("trusted/crl/crl.crl"), issuers("issuers/certs"),
      issuersCrl("issuers/crl/crl.crl"),
      // Basic256 uses the Basic256Sha256 files: both need the same 2048-bit key.
      publicKeyFileName{{"Basic128Rsa15", "own/certs/public_Basic128Rsa15.der"},
                        {"Basic256", "own/certs/public_Basic256Sha256.der"},
                        {"Basic256Sha256", "own/certs/public_Basic256Sha256.der"}},
      privateKeyFileName{{"Basic128Rsa15", "own/private/private_Basic128Rsa15.pem"},
                         {"Basic256", "own/private/private_Basic256Sha256.pem"},
                         {"Basic256Sha256", "own/private/private_Basic256Sha256.pem"}},
      generate(true), selfSigned(false), options(defaultInstanceOptions()), validationRules(), maxSentChainLength(0)
{}

// Copies the pointer to the options, so both settings then refer to one options object.
CertificateSettings::CertificateSettings(const CertificateSettings& other) = default;

CertificateSettings& CertificateSettings::operator=(const CertificateSettings& other)
{
    if (this == &other) {
        return *this;
    }
    rootFolder = other.rootFolder;
    trusted = other.trusted;
    crl = other.crl;
    issuers = other.issuers;
    issuersCrl = other.issuersCrl;
    publicKeyFileName = other.publicKeyFileName;
    privateKeyFileName = other.privateKeyFileName;
    generate = other.generate;
    selfSigned = other.selfSigned;
    // Whoever shares this value's options object sees the new values too.
    if (options && other.options) {
        *options = *other.options;
    } else if (other.options) {
        // With no options object here to write into, a separate one is made, so the two settings
        // stay independent.
        options = std::make_shared<Botan::X509_Cert_Options>(*other.options);
    } else {
        options.reset();
    }
    validationRules = other.validationRules;
    maxSentChainLength = other.maxSentChainLength;
    return *this;
}

} // namespace TEV::OpcUa
