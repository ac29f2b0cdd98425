#pragma once
// Certificates, chains and revocation lists of other parties, made with Botan as their
// administrators would make them.

#include <opcua/security/OpcUaCertificateStore.h>

#include <botan/auto_rng.h>
#include <botan/pkcs10.h>
#include <botan/rsa.h>
#include <botan/x509_ca.h>
#include <botan/x509self.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace TEV::OpcUa::Testing {

// Makes the certificates and CRLs of other parties, as their administrators would.
class CertificateMaker {
public:
    struct Made {
        CertificatePtr certificate;
        PrivateKeyPtr key;
    };

    // 1024-bit keys are enough where nothing is validated and keep the tests quick.
    Made authority(const std::string& commonName, size_t keyBits = 1024)
    {
        Botan::X509_Cert_Options options = baseOptions(commonName);
        options.CA_key(2);
        Made made{nullptr, std::make_shared<Botan::RSA_PrivateKey>(rng, keyBits)};
        made.certificate = std::make_shared<Botan::X509_Certificate>(
            Botan::X509::create_self_signed_cert(options, *made.key, "SHA-256", rng));
        return made;
    }

    // A CA certificate that `issuer` signed, for chains of more than one CA.
    Made intermediate(const Made& issuer, const std::string& commonName, size_t keyBits = 1024)
    {
        Botan::X509_Cert_Options options = baseOptions(commonName);
        options.CA_key(1);
        return signedBy(issuer, options, keyBits);
    }

    // A server certificate for "localhost" with the given application URI.
    Made server(const Made& issuer, const std::string& commonName, const std::string& uri, size_t keyBits = 1024)
    {
        Botan::X509_Cert_Options options = baseOptions(commonName);
        options.dns = "localhost";
        options.uri = uri;
        options.add_constraints(Botan::Key_Constraints(Botan::DIGITAL_SIGNATURE | Botan::KEY_ENCIPHERMENT));
        options.add_ex_constraint("PKIX.ServerAuth");
        return signedBy(issuer, options, keyBits);
    }

    CrlPtr crl(const Made& issuer, const std::vector<CertificatePtr>& revoked = {})
    {
        const Botan::X509_CA ca(*issuer.certificate, *issuer.key, "SHA-256", rng);
        const auto now = std::chrono::system_clock::now();
        Botan::X509_CRL empty = ca.new_crl(rng, now - std::chrono::hours(1), std::chrono::hours(24 * 30));
        std::vector<Botan::CRL_Entry> entries;
        for (const CertificatePtr& certificate : revoked) {
            entries.emplace_back(*certificate, Botan::KEY_COMPROMISE);
        }
        return std::make_shared<Botan::X509_CRL>(
            entries.empty() ? empty : ca.update_crl(empty, entries, rng, now, std::chrono::hours(24 * 30)));
    }

    Botan::AutoSeeded_RNG rng;

private:
    Made signedBy(const Made& issuer, const Botan::X509_Cert_Options& options, size_t keyBits)
    {
        Made made{nullptr, std::make_shared<Botan::RSA_PrivateKey>(rng, keyBits)};
        const Botan::X509_CA ca(*issuer.certificate, *issuer.key, "SHA-256", rng);
        const Botan::PKCS10_Request request = Botan::X509::create_cert_req(options, *made.key, "SHA-256", rng);
        made.certificate =
            std::make_shared<Botan::X509_Certificate>(ca.sign_request(request, rng, options.start, options.end));
        return made;
    }

    static Botan::X509_Cert_Options baseOptions(const std::string& commonName)
    {
        Botan::X509_Cert_Options options("", 365 * 24 * 3600);
        options.common_name = commonName;
        options.organization = "Plant";
        options.country = "CA";
        return options;
    }
};

} // namespace TEV::OpcUa::Testing
