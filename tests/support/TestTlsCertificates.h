#pragma once
// A test certificate authority and server certificates it signs, as PEM texts for TLS servers
// and clients in tests.
#include <botan/auto_rng.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509_ca.h>
#include <botan/x509self.h>

#include <chrono>
#include <memory>
#include <string>

namespace quarvo::test {

struct TestServerCertificate
{
    std::string certificatePem;
    std::string privateKeyPem;
};

class TestCertificateAuthority
{
public:
    explicit TestCertificateAuthority(const std::string& name = "quarvo test CA")
        : key(std::make_unique<Botan::RSA_PrivateKey>(rng, 2048))
    {
        Botan::X509_Cert_Options options(name);
        options.CA_key();
        certificate = std::make_unique<Botan::X509_Certificate>(
            Botan::X509::create_self_signed_cert(options, *key, "SHA-256", rng));
    }

    std::string certificatePem() const { return certificate->PEM_encode(); }

    // A server certificate for the DNS name and, when given, the IP address, signed by this CA.
    TestServerCertificate issue(const std::string& dnsName, const std::string& ipAddress = std::string())
    {
        Botan::RSA_PrivateKey serverKey(rng, 2048);
        Botan::X509_Cert_Options options(dnsName);
        options.dns = dnsName;
        options.ip = ipAddress;
        options.add_ex_constraint("PKIX.ServerAuth");
        const Botan::PKCS10_Request request = Botan::X509::create_cert_req(options, serverKey, "SHA-256", rng);
        Botan::X509_CA ca(*certificate, *key, "SHA-256", rng);
        const auto now = std::chrono::system_clock::now();
        const Botan::X509_Certificate signed_ = ca.sign_request(
            request, rng, Botan::X509_Time(now - std::chrono::hours(1)), Botan::X509_Time(now + std::chrono::hours(24)));
        return {signed_.PEM_encode(), Botan::PKCS8::PEM_encode(serverKey)};
    }

    // A self-signed certificate for the names, trusted by nobody.
    static TestServerCertificate selfSigned(const std::string& dnsName, const std::string& ipAddress = std::string())
    {
        Botan::AutoSeeded_RNG rng;
        Botan::RSA_PrivateKey serverKey(rng, 2048);
        Botan::X509_Cert_Options options(dnsName);
        options.dns = dnsName;
        options.ip = ipAddress;
        const auto certificate = Botan::X509::create_self_signed_cert(options, serverKey, "SHA-256", rng);
        return {certificate.PEM_encode(), Botan::PKCS8::PEM_encode(serverKey)};
    }

private:
    Botan::AutoSeeded_RNG rng;
    std::unique_ptr<Botan::RSA_PrivateKey> key;
    std::unique_ptr<Botan::X509_Certificate> certificate;
};

} // namespace quarvo::test
