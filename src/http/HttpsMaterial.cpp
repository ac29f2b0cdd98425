/*
 * Supplies the PEM texts for the HTTPS server and turns them into a TLS context. load() works in a
 * fixed order under one mutex: private key, certificate, optional CA bundle, then Diffie-Hellman
 * parameters, because a missing certificate is made from the key. Missing files are first written
 * to disk and then read back, so the texts reflect what the files hold. makeContext() is a
 * separate static step that touches no files and takes no lock; it reports refusal by throwing,
 * whereas load() returns nullopt for the failures it detects.
 */
#include "http/HttpsMaterial.h"

#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <opcua/runtime/FileUtils.h>
#include <opcua/runtime/HostNameResolution.h>

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/dl_group.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509self.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <iostream>
#include <mutex>

namespace {

using TEV::kzl::Helper;
namespace Utils = TEV::OpcUa::Utils;

// Making and reading the files of all connections goes through this one lock.
std::mutex materialMutex;

// The TLS 1.2 suites the server takes: forward-secret key exchange with an AEAD cipher.
constexpr const char* tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                     "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
                                     "DHE-RSA-CHACHA20-POLY1305";

constexpr const char* certificateCommonName = "quarvo Tallyscope for OPC Configuration endpoint";

// A critical line on both the application log and the console.
template <typename... Args>
void critical(fmt::format_string<Args...> format, Args&&... args)
{
    const std::string line = fmt::format(format, std::forward<Args>(args)...);
    TEV::kzl::namedLogger("app")->critical(line);
    TEV::kzl::namedLogger("console")->critical(line);
}

// Shared by the signing request and the self-signed certificate, so both carry the same subject,
// host name and key usages.
Botan::X509_Cert_Options certificateOptions()
{
    Botan::X509_Cert_Options options;
    options.common_name = certificateCommonName;
    options.country = "CA";
    // Becomes the DNS alternative name, which clients compare with the host they asked for.
    options.dns = Utils::getHostName();
    options.is_CA = false;
    const auto now = std::chrono::system_clock::now();
    // Starting an hour back keeps a new certificate acceptable to clients whose clocks run
    // slightly behind.
    options.start = Botan::X509_Time(now - std::chrono::hours(1));
    // 438000 hours are 18250 days, or 50 years of 365 days.
    options.end = Botan::X509_Time(now + std::chrono::hours(438000));
    options.constraints = static_cast<Botan::Key_Constraints>(Botan::DIGITAL_SIGNATURE | Botan::NON_REPUDIATION |
                                                              Botan::KEY_ENCIPHERMENT | Botan::DATA_ENCIPHERMENT);
    options.add_ex_constraint("PKIX.ServerAuth");
    return options;
}

} // namespace

// Members are initialised in the order the class declares them, so folder_ must stay declared
// before the four paths built from it.
HttpsMaterial::HttpsMaterial(const std::string& pkiRootFolder)
    : folder_(Helper::getParentFolder(pkiRootFolder)),
      certificateFile_(Helper::combinePath(folder_, "certificate.crt")),
      caBundleFile_(Helper::combinePath(folder_, "ca_bundle.crt")),
      privateKeyFile_(Helper::combinePath(folder_, "private.key")),
      dhFile_(Helper::combinePath(folder_, "https-dh.pem"))
{}

std::optional<HttpsMaterial::Texts> HttpsMaterial::load() const
{
    // Held for the whole load: when two connections arrive while files are missing, the second
    // waits and then finds the files the first one made.
    std::lock_guard<std::mutex> lock(materialMutex);
    auto app = TEV::kzl::namedLogger("app");
    Texts texts;
    if (!makeMissingKeyAndCertificate(texts.privateKey)) {
        return std::nullopt;
    }
    if (Utils::readFileToString(certificateFile_, texts.certificateChain, true) < 0) {
        app->error("Failed to read certificate public key file {}", certificateFile_);
        return std::nullopt;
    }
    if (Helper::fileExists(caBundleFile_)) {
        std::string bundle;
        if (Utils::readFileToString(caBundleFile_, bundle, true) < 0) {
            app->error("Failed to read CA bundle file {}", caBundleFile_);
            return std::nullopt;
        }
        // The server's own certificate has to come first, since the TLS library takes the first
        // one as the server's and the rest as its chain. The newline keeps the END and BEGIN lines
        // apart when the certificate file has no final line break.
        texts.certificateChain += "\n" + bundle;
    }
    if (!makeMissingDhParameters()) {
        return std::nullopt;
    }
    if (Utils::readFileToString(dhFile_, texts.dhParameters, true) < 0) {
        app->error("Failed to read DH-file {}", dhFile_);
        return std::nullopt;
    }
    return texts;
}

// There are three ways through: with both files present it only reads the key; with just the
// certificate missing it loads the existing key to sign a new one; with both missing it generates
// the key and signs with it.
bool HttpsMaterial::makeMissingKeyAndCertificate(std::string& keyText) const
{
    std::unique_ptr<Botan::RandomNumberGenerator> rng;
    std::unique_ptr<Botan::Private_Key> key;
    if (!Helper::fileExists(privateKeyFile_)) {
        std::cout << "Certificate private key file " << privateKeyFile_ << " does not exist - will create now."
                  << std::endl;
        rng = std::make_unique<Botan::AutoSeeded_RNG>();
        key = std::make_unique<Botan::RSA_PrivateKey>(*rng, 2048);
        // A failed save shows in the read below.
        Utils::saveStringToFile(Botan::PKCS8::PEM_encode(*key), privateKeyFile_, Utils::FileAccess::OwnerOnly);
    }
    if (Utils::readFileToString(privateKeyFile_, keyText, true) < 0) {
        TEV::kzl::namedLogger("app")->error("Failed to read certificate private key file {}", privateKeyFile_);
        return false;
    }
    // An existing certificate is taken as it is; whether it belongs to the key is only found out
    // in makeContext().
    if (Helper::fileExists(certificateFile_)) {
        return true;
    }
    std::cout << "Certificate file " << certificateFile_
              << " does not exist - will create self - signed certificate now." << std::endl;
    // Still null when the key file already existed, but signing needs a generator too.
    if (!rng) {
        rng = std::make_unique<Botan::AutoSeeded_RNG>();
    }
    if (!key) {
        try {
            Botan::DataSource_Memory source(keyText);
            key = Botan::PKCS8::load_key(source);
        } catch (const std::exception& e) {
            critical("Failed to create HTTPS certificate, error: [{}] .",
                     fmt::format("cannot load the private key {}: {}", privateKeyFile_, e.what()));
            return false;
        }
        // Reached only when a certificate has to be made; a key of another type with a certificate
        // beside it has already returned above.
        if (key->algo_name() != "RSA") {
            critical("Failed to create HTTPS certificate, error: [{}] .",
                     fmt::format("the private key {} is a {} key, not an RSA key", privateKeyFile_, key->algo_name()));
            return false;
        }
    }
    const auto options = certificateOptions();
    try {
        const auto request = Botan::X509::create_cert_req(options, *key, "SHA-256", *rng);
        // The suffix is appended to the full file name, giving "certificate.crtcsr.pem".
        const std::string requestFile = signingRequestFile();
        const std::string error = Utils::saveStringToFile(request.PEM_encode(), requestFile);
        // The server does not need the request to run, so a failed save is logged and the work
        // goes on. A failed save of the certificate below ends it, because load() reads that file
        // next.
        if (error.empty()) {
            critical("Created certificate sign request and saved it at {}", requestFile);
        } else {
            critical("Failed to save certificate sign request at {}, error: [{}]", requestFile, error);
        }
    } catch (const std::exception& e) {
        critical("Failed to create instance certificate, error: [{}] .", e.what());
        return false;
    }
    try {
        const auto certificate = Botan::X509::create_self_signed_cert(options, *key, "SHA-256", *rng);
        const std::string error = Utils::saveStringToFile(certificate.PEM_encode(), certificateFile_);
        if (!error.empty()) {
            critical("Failed to save HTTPS certificate at {}, error: [{}]", certificateFile_, error);
            return false;
        }
        critical("Created HTTPS certificate and saved it at {}", certificateFile_);
    } catch (const std::exception& e) {
        critical("Failed to create HTTPS certificate, error: [{}] .", e.what());
        return false;
    } catch (...) {
        critical("Failed to create HTTPS certificate, error: [{}] .", "unknown failure");
        return false;
    }
    return true;
}

// Moves a too small group out of the way so that the caller generates a new one. It returns
// nothing; the caller learns the outcome by checking again whether the file exists.
void HttpsMaterial::setAsideWeakDhParameters() const
{
    std::string text;
    if (Utils::readFileToString(dhFile_, text, false) < 0) {
        // The file stays where it is, and load() reports the problem when its own read fails.
        return;
    }
    size_t bits = 0;
    try {
        bits = Botan::DL_Group::DL_Group_from_PEM(text).p_bits();
    } catch (const std::exception&) {
        // Not readable as parameters: left for the TLS library to refuse, as any damaged file.
        return;
    }
    // p_bits() is the length of the prime: a 1024-bit group is moved to "https-dh.pem.weak", while
    // one of exactly 2048 bits stays.
    if (bits >= minimumDhBits) {
        return;
    }
    const std::string asideFile = dhFile_ + ".weak";
    boost::system::error_code ec;
    boost::filesystem::rename(dhFile_, asideFile, ec);
    if (ec) {
        TEV::kzl::namedLogger("app")->warn("DH parameters in {} have only {} bits and could not be set aside: {}",
                                           dhFile_, bits, ec.message());
        // The file is still in place, so the caller goes on with it unchanged.
        return;
    }
    TEV::kzl::namedLogger("app")->warn(
        "DH parameters in {} have only {} bits, which TLS clients and libraries refuse; moved to {} and replaced by a "
        "{}-bit group.",
        dhFile_, bits, asideFile, minimumDhBits);
}

bool HttpsMaterial::makeMissingDhParameters() const
{
    if (Helper::fileExists(dhFile_)) {
        setAsideWeakDhParameters();
        // Gone now means it was set aside, and control falls through to writing a new group.
        if (Helper::fileExists(dhFile_)) {
            return true;
        }
    }
    std::cout << "Generating DH Parameters (required for https) ... " << std::flush;
    // The 2048-bit group of RFC 7919: a published safe prime, nothing to search for.
    const std::string pem = Botan::DL_Group("ffdhe/ietf/2048").PEM_encode(Botan::DL_Group::PKCS_3);
    const std::string error = Utils::saveStringToFile(pem, dhFile_);
    if (!error.empty()) {
        TEV::kzl::namedLogger("app")->error("HttpServer: failed to write DH file {}, error: {}", dhFile_, error);
        std::cout << "Failed to generate or save DH Parameters for https, error: " << error << std::endl;
        return false;
    }
    std::cout << "Done generating DH Parameters." << std::flush;
    return true;
}

std::shared_ptr<boost::asio::ssl::context> HttpsMaterial::makeContext(const Texts& texts)
{
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    // TLS 1.3, and TLS 1.2 with ephemeral key exchange and authenticated encryption only: no static
    // RSA key exchange (no forward secrecy) and no CBC suites. TLS 1.3's own suites all qualify.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_3_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // With server preference the order of tls12Ciphers decides, so AES-128-GCM is chosen before
    // AES-256-GCM when a client offers both with the same key exchange.
    SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // Affects TLS 1.2 and below; OpenSSL configures the TLS 1.3 suites separately.
    if (SSL_CTX_set_cipher_list(context->native_handle(), tls12Ciphers) != 1) {
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
            "cipher list");
    }
    context->use_certificate_chain(boost::asio::buffer(texts.certificateChain));
    // Must follow the certificate chain: OpenSSL compares the key with the certificate already
    // loaded, so a mismatch throws here.
    context->use_private_key(boost::asio::buffer(texts.privateKey), ssl::context::pem);
    // Needed by the DHE suites in the list; the ECDHE ones do without it.
    context->use_tmp_dh(boost::asio::buffer(texts.dhParameters));
    return context;
}
