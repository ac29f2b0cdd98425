#pragma once
// A self-signed application instance certificate with the key usages and extended key
// usages an OPC UA server expects of a client, for tests that open secure channels.
#include <botan/auto_rng.h>
#include <botan/rsa.h>
#include <botan/x509self.h>

#include <memory>
#include <string>

namespace quarvo::test {

struct TestInstanceCertificate {
    std::shared_ptr<Botan::RSA_PrivateKey> key;
    std::shared_ptr<Botan::X509_Certificate> certificate;
};

inline TestInstanceCertificate makeTestInstanceCertificate(const std::string& commonName, const std::string& uri)
{
    Botan::AutoSeeded_RNG rng;
    auto key = std::make_shared<Botan::RSA_PrivateKey>(rng, 2048);
    Botan::X509_Cert_Options options(commonName);
    options.uri = uri;
    options.dns = "localhost";
    options.constraints = Botan::Key_Constraints(Botan::DIGITAL_SIGNATURE | Botan::NON_REPUDIATION |
                                                 Botan::KEY_ENCIPHERMENT | Botan::DATA_ENCIPHERMENT);
    options.add_ex_constraint("PKIX.ServerAuth");
    options.add_ex_constraint("PKIX.ClientAuth");
    auto certificate =
        std::make_shared<Botan::X509_Certificate>(Botan::X509::create_self_signed_cert(options, *key, "SHA-256", rng));
    return {key, certificate};
}

} // namespace quarvo::test
