#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

// The key material of the HTTPS server: four PEM files in the folder above the OPC UA PKI root.
// "private.key" (RSA 2048, PKCS #8), "certificate.crt" (self-signed, made for that key) and
// "https-dh.pem" (Diffie-Hellman parameters, PKCS #3) are made when missing; "ca_bundle.crt"
// (certificates sent after the server's own) is only read. The files are read again for every
// connection, so a replaced file takes effect with the next connection.
class HttpsMaterial {
public:
    // The PEM texts a TLS context is built from.
    struct Texts {
        std::string certificateChain;
        std::string privateKey;
        std::string dhParameters;
    };

    // The files beside the PKI root folder `pkiRootFolder`.
    explicit HttpsMaterial(const std::string& pkiRootFolder);

    // Makes the missing files and reads all of them. Making and reading run under one process-wide
    // lock, so concurrent connections never make a file twice. Failures are logged; nullopt then.
    std::optional<Texts> load() const;

    // A TLS 1.2 server context over the texts; throws boost::system::system_error when the TLS
    // library refuses one of them (damaged PEM, key not matching the certificate).
    static std::shared_ptr<boost::asio::ssl::context> makeContext(const Texts& texts);

    // Diffie-Hellman groups below this size are refused by OpenSSL 3 and replaced on load.
    static constexpr std::size_t minimumDhBits = 2048;

    const std::string& folder() const { return folder_; }
    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& caBundleFile() const { return caBundleFile_; }
    const std::string& privateKeyFile() const { return privateKeyFile_; }
    const std::string& dhFile() const { return dhFile_; }
    // The signing request written beside a certificate the program makes.
    std::string signingRequestFile() const { return certificateFile_ + "csr.pem"; }

private:
    // Makes the key and the certificate when missing; reads the key into `keyText`.
    bool makeMissingKeyAndCertificate(std::string& keyText) const;
    bool makeMissingDhParameters() const;
    void setAsideWeakDhParameters() const;

    std::string folder_;
    std::string certificateFile_;
    std::string caBundleFile_;
    std::string privateKeyFile_;
    std::string dhFile_;
};
