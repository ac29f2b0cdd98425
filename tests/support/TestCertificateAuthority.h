#pragma once
// A throw-away certificate authority and one server certificate it signed, all in PEM, for tests
// of HTTPS clients that verify the server's chain and host name.
#include <botan/auto_rng.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509_ca.h>
#include <botan/x509self.h>

#include <chrono>
#include <string>

namespace quarvo::test {

struct TestCertificateAuthority {
    std::string caCertificatePem;
    std::string serverCertificatePem;
    std::string serverKeyPem;
};

// The server certificate names only `serverDnsName` (no IP address).
inline TestCertificateAuthority makeTestCertificateAuthority(const std::string& serverDnsName = "localhost")
{
    Botan::AutoSeeded_RNG rng;
    const auto now = std::chrono::system_clock::now();

    Botan::RSA_PrivateKey caKey(rng, 2048);
    Botan::X509_Cert_Options caOptions("quarvo test CA/DE/quarvo/tests");
    caOptions.CA_key();
    const auto caCertificate = Botan::X509::create_self_signed_cert(caOptions, caKey, "SHA-256", rng);

    Botan::RSA_PrivateKey serverKey(rng, 2048);
    Botan::X509_Cert_Options serverOptions(serverDnsName + "/DE/quarvo/tests");
    serverOptions.dns = serverDnsName;
    serverOptions.add_ex_constraint("PKIX.ServerAuth");
    const auto request = Botan::X509::create_cert_req(serverOptions, serverKey, "SHA-256", rng);
    Botan::X509_CA authority(caCertificate, caKey, "SHA-256", rng);
    const auto serverCertificate = authority.sign_request(request, rng, Botan::X509_Time(now - std::chrono::hours(1)),
                                                          Botan::X509_Time(now + std::chrono::hours(24)));

    return {caCertificate.PEM_encode(), serverCertificate.PEM_encode(), Botan::PKCS8::PEM_encode(serverKey)};
}

} // namespace quarvo::test
