/*
 * Supplies the connection's certificates: its own chain to send to the server, the check of the
 * server's certificate, and access to the store that does both. The store is either set by the
 * application or created from the configuration at first use. Shared state is read under
 * stateMutex into local copies, and building a chain or validating then runs after that lock is
 * released. The server certificate members are only read here.
 */
#include <opcua/client/Connection.h>

#include <opcua/security/CertificateSettings.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/OpcUaFileCertificateStore.h>

#include <botan/x509cert.h>
#include <botan/x509self.h>

#include <chrono>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

namespace {

// True when a session is to be opened with a user name token whose password is not empty. A null
// token fails the cast and gives false.
bool passwordWillBeEncrypted(const ClientConfiguration& configuration)
{
    const auto* user = dynamic_cast<const UserNameIdentityToken*>(configuration.identityToken.get());
    return configuration.createSession && user && !user->password.empty();
}

} // namespace

// Replaces whatever store is in use, including one that getCertificateStore() has created; a null
// pointer makes the next call there create a new one.
void Connection::setCertificateStore(std::shared_ptr<OpcUaCertificateStore> store)
{
    std::lock_guard lock(stateMutex);
    certificateStore = std::move(store);
}

// Creates a file-based store on the first call and returns the same one afterwards. Later changes
// to the certificate settings do not reach a store that already exists.
std::shared_ptr<OpcUaCertificateStore> Connection::getCertificateStore()
{
    std::lock_guard lock(stateMutex);
    if (certificateStore) {
        return certificateStore;
    }
    auto store = std::make_shared<OpcUaFileCertificateStore>();
    const CertificateSettings settings = configuration.certificateSettings;
    // The callbacks capture these locals and not the connection, so they remain usable however
    // long the store keeps them.
    const std::shared_ptr<Botan::X509_Cert_Options> ownOptions = settings.options;
    const bool selfSigned = settings.selfSigned;
    store->Init(
        settings.rootFolder, [] { return std::string(); },
        [ownOptions, selfSigned](Botan::X509_Cert_Options& options) {
            // Self-signed with own options uses those options, self-signed without them leaves the
            // passed options untouched, and otherwise the certificate authority defaults apply.
            if (selfSigned && ownOptions) {
                options = *ownOptions;
            } else if (!selfSigned) {
                options = certificateAuthorityOptions();
            }
        },
        [ownOptions](Botan::X509_Cert_Options& options) {
            if (ownOptions) {
                options = *ownOptions;
            }
        });
    certificateStore = store;
    return certificateStore;
}

// Returns the certificates DER-encoded one after another in a single byte string, without
// separators. The result is empty if there is no cryptor or it has no certificate, and it holds
// just the own certificate if no chain can be built.
ByteString Connection::getMyCertificate(uint8_t maxChainLength)
{
    std::shared_ptr<Botan::X509_Certificate> own;
    {
        std::lock_guard lock(stateMutex);
        if (cryptor) {
            own = cryptor->getMyCertificate(false);
        }
    }
    if (!own) {
        spdlog::error("[{}]: failed to get the application instance certificate at {}.", GetName(),
                      sourceLocation(__LINE__));
        return {};
    }
    std::vector<std::shared_ptr<Botan::X509_Certificate>> chain;
    bool trusted = false;
    const OperationResult built = getCertificateStore()->buildCertificatesChain(*own, chain, trusted);
    ByteString bytes;
    const auto append = [&bytes](const Botan::X509_Certificate& certificate) {
        const std::vector<uint8_t> der = certificate.BER_encode();
        bytes.insert(bytes.end(), der.begin(), der.end());
    };
    if (built.isGood() && !chain.empty()) {
        // A length of 0 stands for the largest limit, 255. With a chain of three, a length of 1
        // sends the first certificate and 0 sends all three.
        const std::size_t limit = maxChainLength == 0 ? 255 : maxChainLength;
        for (std::size_t i = 0; i < chain.size() && i < limit; ++i) {
            append(*chain[i]);
        }
    } else {
        spdlog::error(
            "[{}]: failed to get certificates chain, error: [{}] at {}. Only the end certificate will be used.",
            GetName(), built.toString(), sourceLocation(__LINE__));
        append(*own);
    }
    return bytes;
}

// Checks the server's certificate against the expected server, the rules and the given URL. A good
// result can also mean that no check was needed: the channel is unsecured and there is no password
// to encrypt, or no certificate to encrypt it with.
OperationResult Connection::validateRemoteCertificate(std::string endpointUrl)
{
    std::shared_ptr<Botan::X509_Certificate> certificate;
    ApplicationDescription expected;
    ValidationRules rules;
    bool secured = false;
    bool forPassword = false;
    {
        std::lock_guard lock(stateMutex);
        certificate = serverCertificate;
        // Converts through ServerInfo's operator, so the comparison uses the configured server
        // data and not what the server sent.
        expected = configuration.serverInfo;
        rules = configuration.certificateSettings.validationRules;
        secured = securityMode.messageSecurityMode == MessageSecurityMode::Sign ||
                  securityMode.messageSecurityMode == MessageSecurityMode::SignAndEncrypt;
        forPassword = passwordWillBeEncrypted(configuration);
    }
    // A certificate that encrypts a password is checked on an unsecured channel too: the password
    // must only ever be readable by the server it was meant for.
    if (!secured && !(forPassword && certificate)) {
        return OperationResult();
    }
    // Reached only for a secured channel, as the condition above has already returned for an
    // unsecured one without a certificate.
    if (!certificate) {
        return OperationResult(
            StatusCode::BadInternalError,
            fmt::format("{}: Server certificate is empty, but it is required to establish connection.", GetName()));
    }
    const std::shared_ptr<OpcUaCertificateStore> store = getCertificateStore();
    OperationResult result =
        store->validateCertificate(*certificate, expected, rules, ApplicationType::SERVER_0, endpointUrl);
    if (!result.isGood()) {
        // The certificate is stored as rejected even if the rule below accepts it, so it can be
        // looked at later. A failure to store it is logged and does not change the result.
        const OperationResult saved = store->saveAsRejected(certificate);
        if (!saved.isGood()) {
            spdlog::error("{}: failed to save rejected certificate, error: {}", GetName(), saved.toString());
        }
        // This rule turns a failed validation into a good result and leaves the warning as the
        // trace of it.
        if (rules.acceptAnyCertificate) {
            spdlog::warn("{}: the server certificate is not valid ({}), accepted as every certificate is accepted",
                         GetName(), result.toString());
            result = OperationResult();
        }
    }
    return result;
}

std::shared_ptr<Botan::X509_Certificate> Connection::getServerCertificate()
{
    std::lock_guard lock(stateMutex);
    return serverCertificate;
}

std::vector<std::shared_ptr<Botan::X509_Certificate>> Connection::getServerCertificates()
{
    std::lock_guard lock(stateMutex);
    return serverCertificateChain;
}

ByteString Connection::getDerEncodedServerCertificate()
{
    std::lock_guard lock(stateMutex);
    return serverCertificateDer;
}

} // namespace TEV::OpcUa
