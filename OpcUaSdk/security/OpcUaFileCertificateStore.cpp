/*
 * Keeps an OPC UA application's own certificates and keys, the certificates of its peers and the
 * revocation lists as files under one root folder. Own material is made on demand: asking for the
 * CA or instance certificate checks that certificate and key belong together, renames an unusable
 * pair and generates a new one. Peer certificates and CRLs lie in folders, stored under SHA-1
 * thumbprints. Init has to run first, as it sets the root folder for every path and hands on the
 * password and option callbacks. Methods holding storeLock call others that lock it again, so it
 * has to be a recursive mutex.
 */
#include <opcua/security/OpcUaFileCertificateStore.h>

#include <opcua/runtime/FileUtils.h>
#include <opcua/runtime/Log.h>
#include <opcua/types/Utils.h>
#include <opcua/security/CertificateSettings.h>

#include <boost/filesystem.hpp>
#include <botan/data_src.h>
#include <botan/exceptn.h>
#include <botan/pkcs8.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace TEV::OpcUa {

namespace {

// Every policy shares one instance certificate; its file names carry this name.
constexpr const char* sharedPolicyName = "Basic256Sha256";
// Relative to the root folder. The folder part counts too: the CA certificate and its CRL are
// placed in the same folder by cutting off the file name.
constexpr const char* instanceCertificateName = "own/certs/public_Basic256Sha256.der";
// Relative to the root folder; the CA key is placed in the same folder as this one.
constexpr const char* instanceKeyName = "own/private/private_Basic256Sha256.pem";
constexpr const char* crlFolderName = "crl";
// A SHA-1 digest has 20 bytes, written as two hexadecimal digits each.
constexpr size_t thumbprintLength = 40;
// A CA CRL is renewed once fewer than 7 days remain before its next update.
constexpr int64_t crlRenewalSeconds = 604800;

OperationResult withText(StatusCode code, const std::string& text) { return OperationResult(code, text); }

OperationResult fileStoreError(const std::string& text) { return withText(StatusCode::BadInternalError, text); }

// Replaces a failed step's text by `format` with that text in its placeholder,
// keeping the step's status code.
OperationResult wrapped(const OperationResult& failed, std::string_view format)
{
    // The format is chosen at run time, so fmt cannot check it while compiling. It may use one
    // placeholder at most, because a second one would make fmt throw for want of an argument.
    return withText(failed.code, fmt::format(fmt::runtime(format), failed.text.text));
}

// Cuts at the last slash: "own/certs/a.der" gives "own/certs". A name without a slash gives an
// empty string.
std::string folderOf(const std::string& path)
{
    const size_t separator = path.find_last_of('/');
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

// Identifiers come from outside (the REST interface) and end up in file paths,
// so only a thumbprint is accepted: 40 hexadecimal digits, with or without the
// ":" separators of the fingerprint form. The digits are upper-cased because
// that is how the files are named.
std::optional<std::string> toThumbprint(const std::string& id)
{
    // Collects the digits without the colons, which are dropped wherever they stand, so "ab:cd"
    // contributes "ABCD".
    std::string digits;
    digits.reserve(thumbprintLength);
    for (const char character : id) {
        if (character == ':') {
            continue;
        }
        // The length is tested before the digit is appended, so a 41st digit is refused here and
        // the string cannot outgrow its reserve. The cast is needed because isxdigit is undefined
        // for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(character)) || digits.size() == thumbprintLength) {
            return std::nullopt;
        }
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    // Catches what the loop lets through: an empty identifier, colons alone, or fewer than 40
    // digits.
    if (digits.size() != thumbprintLength) {
        return std::nullopt;
    }
    return digits;
}

OperationResult invalidIdentifier()
{
    return withText(StatusCode::BadInvalidArgument,
                    "Invalid identifier: a certificate is named by the 40 hexadecimal digits of its SHA-1 thumbprint.");
}

// Left behind by an interrupted atomic write of the file utilities (the target's
// name, ".tmp-", the process id, "-" and 16 hexadecimal digits); never a list
// entry of its own.
bool isTemporaryFile(const std::string& path)
{
    // For "X.der.tmp-123-0123456789abcdef" the marker is at 5 and the last dash at 13. The
    // marker's own dash is at 5 + 4 = 9, so 13 passes as a second one, and 16 characters follow
    // it. A name ending in ".tmp-" has no later dash and is refused. If the marker is found a dash
    // exists too, so that search needs no test of its own.
    constexpr size_t suffixDigits = 16;
    const size_t marker = path.rfind(".tmp-");
    const size_t dash = path.rfind('-');
    if (marker == std::string::npos || dash <= marker + 4 || path.size() - dash - 1 != suffixDigits) {
        return false;
    }
    // Tests the half-open range from `from` up to, but not including, `to`. An empty range fails,
    // so a name with no digits between the two dashes is not taken for a temporary file.
    const auto all = [&](size_t from, size_t to, int (*test)(int)) {
        for (size_t i = from; i < to; ++i) {
            if (!test(static_cast<unsigned char>(path[i]))) {
                return false;
            }
        }
        return from < to;
    };
    return all(marker + 5, dash, [](int c) { return std::isdigit(c); }) &&
           all(dash + 1, path.size(), [](int c) { return std::isxdigit(c); });
}

} // namespace

OpcUaFileCertificateStore::OpcUaFileCertificateStore() = default;

OpcUaFileCertificateStore::~OpcUaFileCertificateStore()
{
    // Waits for an operation of another thread that still holds the store.
    std::lock_guard lock(storeLock);
}

OperationResult OpcUaFileCertificateStore::Init(const std::string& rootFolder, PasswordProvider passwordProvider,
                                                CertificateOptionsCallback caOptionsCallback,
                                                CertificateOptionsCallback instanceOptionsCallback)
{
    std::lock_guard lock(storeLock);
    // The members below are set even when the base class reports a failure; the caller learns of
    // it from the returned result.
    OperationResult result = OpcUaCertificateStore::Init(passwordProvider, caOptionsCallback, instanceOptionsCallback);
    this->rootFolder = rootFolder;
    // The remembered checks were made for the former folder and password provider, so both pairs
    // have to be read and compared again.
    checkedCaPair.reset();
    checkedInstancePair.reset();
    return result;
}

// Botan writes the fingerprint as upper-case digit pairs with colons between them. Without the
// colons it has the form toThumbprint returns, so names made here and identifiers passed in by
// callers lead to the same file.
std::string OpcUaFileCertificateStore::getThumbprint(const Botan::X509_Certificate& certificate)
{
    std::string fingerprint = certificate.fingerprint("SHA-1");
    std::erase(fingerprint, ':');
    return fingerprint;
}

// ---- file names -----------------------------------------------------------

std::string OpcUaFileCertificateStore::getInstanceCertificateFileName(const std::string&) const
{
    // The policy name is left unused, so every policy gets the same path.
    return Utils::combinePath(rootFolder, instanceCertificateName);
}

std::string OpcUaFileCertificateStore::getInstancePrivateKeyfileName(const std::string&) const
{
    return Utils::combinePath(rootFolder, instanceKeyName);
}

// Derived from the instance certificate's path: the folder "own/certs" is kept and the file name
// replaced, which gives "own/certs/ca-cert.der" under the root folder.
std::string OpcUaFileCertificateStore::getCaCertificateFileName(const std::string& policyName) const
{
    return Utils::combinePath(folderOf(getInstanceCertificateFileName(policyName)), "ca-cert.der");
}

// Works like the CA certificate's name but starts from the instance key, which gives
// "own/private/ca-key.pem" under the root folder.
std::string OpcUaFileCertificateStore::getCaPrivateKeyFileName(const std::string& policyName) const
{
    return Utils::combinePath(folderOf(getInstancePrivateKeyfileName(policyName)), "ca-key.pem");
}

// The own CA's CRL is "ca-cert.crl" beside the CA certificate, not in the CRL folder. Listing that
// folder therefore does not find it, and getCrl asks for it separately.
std::string OpcUaFileCertificateStore::getCaCrlFileName(const std::string& policyName) const
{
    return Utils::changeFileExtension(getCaCertificateFileName(policyName), ".crl");
}

// Names the file after the issuer's certificate, not after the CRL, so there is one place per
// issuer certificate and a newer CRL of that issuer goes to the same path.
std::string OpcUaFileCertificateStore::getCrlFileName(const Botan::X509_Certificate& issuer) const
{
    return Utils::combinePath(getCrlFolderName(), getThumbprint(issuer) + ".crl");
}

std::string OpcUaFileCertificateStore::getTrustedCertificatesFolderName() const
{
    return Utils::combinePath(rootFolder, trustedFolderName);
}

std::string OpcUaFileCertificateStore::getIssuerCertificatesFolderName() const
{
    return Utils::combinePath(rootFolder, issuerFolderName);
}

std::string OpcUaFileCertificateStore::getRejectedCertificatesFolderName() const
{
    return Utils::combinePath(rootFolder, rejectedFolderName);
}

std::string OpcUaFileCertificateStore::getCrlFolderName() const
{
    return Utils::combinePath(rootFolder, crlFolderName);
}

// ---- own material: key files and pair checks --------------------------------

PrivateKeyPtr OpcUaFileCertificateStore::loadPrivateKey(const std::string& fileName)
{
    // The password is asked for at each load and not kept in a member. A file that cannot be
    // opened or decrypted surfaces as a Botan exception, which the callers in this class turn into
    // a text or a result.
    const std::string password = passwordProvider();
    Botan::DataSource_Stream source(fileName);
    return PrivateKeyPtr(Botan::PKCS8::load_key(source, password));
}

// Identifies the present state of a file by device, inode, size and modification time, so that
// replacing or rewriting it normally gives a different stamp. Anything that is missing or not a
// regular file, such as a folder, has no stamp. Symbolic links are followed, so the stamp is that
// of the file they lead to.
std::optional<OpcUaFileCertificateStore::FileStamp> OpcUaFileCertificateStore::stampOf(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                     static_cast<int64_t>(status.st_size), static_cast<int64_t>(status.st_mtim.tv_sec),
                     static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

// Returns an empty string when the certificate loads, the key loads with the current password and
// both hold the same public key. Otherwise it returns a phrase that the callers put into their log
// message after "as". `checked` remembers the stamps of the last pair that passed, so that
// repeated requests need not decrypt the key again.
std::string OpcUaFileCertificateStore::checkPair(const std::string& certificateFile, const std::string& keyFile,
                                                 std::optional<PairStamp>& checked)
{
    // Stamps are taken before reading, so a file replaced meanwhile is checked again next time.
    const std::optional<FileStamp> certificateStamp = stampOf(certificateFile);
    const std::optional<FileStamp> keyStamp = stampOf(keyFile);
    if (!certificateStamp) {
        return fmt::format("certificate file [{}] not found", certificateFile);
    }
    if (!keyStamp) {
        return fmt::format("private key file [{}] not found", keyFile);
    }
    const PairStamp current{*certificateStamp, *keyStamp};
    // Both files have to be unchanged: a new key beside an old certificate must be compared again.
    if (checked && *checked == current) {
        return {};
    }
    // Forgotten before anything is read, so that each failing return below leaves no passed check
    // behind.
    checked.reset();
    std::unique_ptr<Botan::X509_Certificate> certificate;
    try {
        certificate = std::make_unique<Botan::X509_Certificate>(certificateFile);
    } catch (const Botan::Exception& error) {
        return fmt::format("certificate file [{}] cannot be read: {}", certificateFile, error.what());
    }
    PrivateKeyPtr key;
    try {
        key = loadPrivateKey(keyFile);
    } catch (const Botan::Exception& error) {
        return fmt::format("private key file [{}] cannot be read: {}", keyFile, error.what());
    }
    // Compares the public key bits in the certificate with those derived from the private key. Two
    // files that each load but stem from different generations are found only here.
    if (certificate->subject_public_key_bitstring() != key->public_key_bits()) {
        return fmt::format("private key file [{}] does not belong to certificate file [{}]", keyFile, certificateFile);
    }
    // Stores the stamps taken before the reads, not fresh ones, which might already describe a
    // file that was not checked.
    checked = current;
    return {};
}

// A file of a pair that is about to be replaced is renamed rather than removed:
// a key that only failed to load under a changed password must not be lost.
void OpcUaFileCertificateStore::moveAside(const std::string& path)
{
    boost::system::error_code error;
    // Looks at the link itself and not at its target, so a dangling symbolic link is moved out of
    // the way as well. A path that does not exist is no error, as callers pass both files of a
    // pair even if just one is there.
    if (!fs::exists(fs::symlink_status(fs::path(path), error))) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Gives names such as "ca-key.pem.unusable-20240131T120000", in local time.
    const std::string base = fmt::format("{}.unusable-{:%Y%m%dT%H%M%S}", path, local);
    std::string target = base;
    // A second file moved within the same second would get the same name and rename would replace
    // the first one, so "-1", "-2" and so on are tried until a name is free.
    for (int counter = 1; fs::exists(fs::symlink_status(fs::path(target), error)); ++counter) {
        target = fmt::format("{}-{}", base, counter);
    }
    // The target is in the same folder, so this is a plain rename without copying. A failure is
    // logged and not returned, and the caller goes on to generate.
    fs::rename(fs::path(path), fs::path(target), error);
    if (error) {
        Utils::getLogger()->error("Failed to move unusable file [{}] to [{}], error: [{}].", path, target,
                                  error.message());
        return;
    }
    Utils::getLogger()->warn("Unusable file [{}] kept as [{}].", path, target);
}

// ---- own CA -----------------------------------------------------------------

OperationResult OpcUaFileCertificateStore::generateCaPair()
{
    CertificatePtr certificate;
    PrivateKeyPtr key;
    // Both halves are made in memory first, so a failed generation returns before any file is
    // removed or written here.
    OperationResult result = generateCaCertificate(certificate, key);
    if (!result.isGood()) {
        return wrapped(result, "Failed to generate new CA certificate, error: [{}].");
    }
    // The CRL beside the old CA certificate was signed by the replaced key and
    // would no longer be found for the new CA; the next request makes a new one.
    const std::string crlFile = getCaCrlFileName(sharedPolicyName);
    if (Utils::fileExists(crlFile)) {
        boost::system::error_code error;
        fs::remove(fs::path(crlFile), error);
    }
    // The files are about to change, so the passed check of the old pair is dropped and the next
    // request compares what was really written.
    checkedCaPair.reset();
    // The certificate is written before the key. If this first step fails, no new key has been
    // written.
    result = saveCaCertificate(*certificate);
    if (!result.isGood()) {
        return wrapped(result, "Failed to save new CA certificate file, error: [{}].");
    }
    result = saveCaPrivateKey(*key);
    if (!result.isGood()) {
        // A certificate without its key would be handed out but could not sign.
        boost::system::error_code error;
        fs::remove(fs::path(getCaCertificateFileName(sharedPolicyName)), error);
        return wrapped(result, "Failed to save new CA private key file, error: [{}].");
    }
    return result;
}

// Returns the CA certificate, creating the pair if the certificate is missing or the pair fails
// its check. This can replace the CA and remove its CRL as a side effect, so code that only wants
// to look at the CA must not call it; isOwnCaCertificate reads the file directly for that reason.
OperationResult OpcUaFileCertificateStore::getCaCertificate(CertificatePtr& certificate)
{
    std::lock_guard lock(storeLock);
    const std::string fileName = getCaCertificateFileName(sharedPolicyName);
    const std::string keyFileName = getCaPrivateKeyFileName(sharedPolicyName);

    // A missing certificate is enough to generate, without looking at the key. A key left over
    // from an earlier pair is then moved aside below.
    bool generate = !Utils::fileExists(fileName);
    if (!generate) {
        const std::string problem = checkPair(fileName, keyFileName, checkedCaPair);
        if (!problem.empty()) {
            Utils::getLogger()->warn("CA certificate and key are replaced together, as {}.", problem);
            generate = true;
        }
    }
    if (generate) {
        // Both files go, even if just one is unusable, because the new certificate and the new key
        // belong to each other and to neither old file.
        moveAside(fileName);
        moveAside(keyFileName);
        std::cout << "CA Certificate not found, generating ...";
        // The result is printed and not returned. Whether the request succeeds is decided by the
        // file itself below, so after a failed generation the caller gets the "File not found"
        // text and the cause stands in the console output.
        const OperationResult result = generateCaPair();
        std::cout << " CA Certificate generation result = " << result.toString() << std::endl;
    }

    if (!Utils::fileExists(fileName)) {
        return fileStoreError(
            fmt::format("Failed to read CA certificate from file [{}], error: [File not found].", fileName));
    }
    try {
        certificate = std::make_shared<Botan::X509_Certificate>(fileName);
    } catch (const Botan::Exception& error) {
        return fileStoreError(
            fmt::format("Failed to read CA certificate from file [{}], error: [{}].", fileName, error.what()));
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::saveCaCertificate(const Botan::X509_Certificate& certificate)
{
    const std::string fileName = getCaCertificateFileName(sharedPolicyName);
    // BER_encode yields the binary form, which suits the ".der" name. The file helper reports
    // failure as a text and success as an empty one, and the other save methods here rely on the
    // same convention.
    const std::string error = Utils::saveBytesToFile(certificate.BER_encode(), fileName);
    if (!error.empty()) {
        return fileStoreError(fmt::format("Failed to save CA certificate to file [{}], error: [{}]", fileName, error));
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::getCaPrivateKey(PrivateKeyPtr& key)
{
    // getCaCertificate takes the same lock again below. Holding it over both steps keeps other
    // threads that use the lock from replacing the pair between the check and the load of the key.
    std::lock_guard lock(storeLock);
    const std::string fileName = getCaPrivateKeyFileName(sharedPolicyName);
    {
        // Makes the CA when it is missing and replaces certificate and key
        // together when either of them cannot be used.
        CertificatePtr ignored;
        // The result is left aside, since the test for the key file and the load below report a
        // failure for this request anyway.
        getCaCertificate(ignored);
    }
    if (!Utils::fileExists(fileName)) {
        return fileStoreError(
            fmt::format("Failed to read CA private key from file [{}], error: [File not found].", fileName));
    }
    try {
        key = loadPrivateKey(fileName);
    } catch (const Botan::Exception& error) {
        return fileStoreError(
            fmt::format("Failed to read CA private key from file [{}], error: [{}].", fileName, error.what()));
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::saveCaPrivateKey(const Botan::Private_Key& key)
{
    const std::string fileName = getCaPrivateKeyFileName(sharedPolicyName);
    const std::string error = savePrivateKeyToFile(key, fileName);
    if (!error.empty()) {
        return fileStoreError(fmt::format("Failed to save CA private key to file [{}], error: [{}].", fileName, error));
    }
    return {};
}

// Returns the CRL from its file while at least 7 days remain before its next update, and otherwise
// signs a new one with the CA key. Generation goes through getCaCertificate and getCaPrivateKey,
// so a missing CA is created on the way.
OperationResult OpcUaFileCertificateStore::getCaCrl(const std::string& policyName, CrlPtr& crl)
{
    std::lock_guard lock(storeLock);
    const std::string fileName = getCaCrlFileName(policyName);
    if (Utils::fileExists(fileName)) {
        try {
            // `crl` is set before its age is known. If the renewal below fails, it can still hold
            // the old list, so callers have to go by the result and not by the pointer. A file
            // that is there but does not load ends in an error and is not regenerated.
            crl = std::make_shared<Botan::X509_CRL>(fileName);
        } catch (const Botan::Exception& error) {
            return fileStoreError(
                fmt::format("Failed to load CA CRL from file [{}], error: [{}]", fileName, error.what()));
        }
        const Botan::X509_Time& nextUpdate = crl->next_update();
        // Botan gives seconds and the clock below is read in milliseconds, hence the factor 1000.
        // A CRL without a next update counts as 0, which the condition below sends to renewal.
        const int64_t nextUpdateMilliseconds =
            nextUpdate.time_is_set() ? static_cast<int64_t>(nextUpdate.time_since_epoch()) * 1000 : 0;
        const int64_t nowMilliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // With 10 days left the difference is 864000000 ms, or 864000 s, which is not below
        // 604800, so the file is used. With 5 days left it is 432000 s and a new CRL is made.
        // Exactly 7 days still counts as enough.
        if (nextUpdateMilliseconds > 0 && nextUpdateMilliseconds > nowMilliseconds &&
            (nextUpdateMilliseconds - nowMilliseconds) / 1000 >= crlRenewalSeconds) {
            return {};
        }
    }

    CertificatePtr caCertificate;
    // Certificate first, then key: this call may replace the pair, and the key fetched afterwards
    // then belongs to the certificate held here.
    OperationResult result = getCaCertificate(caCertificate);
    if (!result.isGood()) {
        return withText(result.code,
                        fmt::format("CA CRL file [{}] not found. New CRL could not be generated, as could not get "
                                    "CA certificate, error: [{}]",
                                    fileName, result.text.text));
    }
    PrivateKeyPtr caKey;
    result = getCaPrivateKey(caKey);
    if (!result.isGood()) {
        return withText(result.code,
                        fmt::format("CA CRL file [{}] not found. New CRL could not be generated, as could not get "
                                    "CA certificate private key, error: [{}]",
                                    fileName, result.text.text));
    }
    CrlPtr fresh;
    result = generateCrl(*caCertificate, *caKey, fresh);
    if (result.isGood()) {
        crl = fresh;
        // A CRL that cannot be saved is still valid for this caller, so the failure is logged and
        // the good result stands. The next call finds no file, or the old one, and generates
        // again.
        const OperationResult saved = saveCaCrl(policyName, *fresh);
        if (!saved.isGood()) {
            Utils::getLogger()->error("{}", saved.text.text);
        }
    }
    return result;
}

OperationResult OpcUaFileCertificateStore::saveCaCrl(const std::string& policyName, const Botan::X509_CRL& crl)
{
    const std::string fileName = getCaCrlFileName(policyName);
    const std::string error = Utils::saveBytesToFile(crl.BER_encode(), fileName);
    if (!error.empty()) {
        return fileStoreError(fmt::format("Failed to save CA CRL to file [{}], error: [{}]", fileName, error));
    }
    return {};
}

// ---- own instance certificate ------------------------------------------------

OperationResult OpcUaFileCertificateStore::generateInstancePair(const std::string& policyName, bool selfSigned)
{
    OperationResult result;
    CertificatePtr caCertificate;
    PrivateKeyPtr caKey;
    // For a self-signed certificate the CA pointers stay null and are passed on like that, and no
    // CA is created. Otherwise the certificate is fetched before the key, as fetching it can
    // replace the pair.
    if (!selfSigned) {
        result = getCaCertificate(caCertificate);
        if (!result.isGood()) {
            return wrapped(result, "Failed to create new instance certificate, could not get CA certificate to "
                                   "sign it, error: [{}].");
        }
        result = getCaPrivateKey(caKey);
        if (!result.isGood()) {
            return wrapped(result, "Failed to create new instance certificate, could not get CA private key to "
                                   "sign it, error: [{}].");
        }
    }
    CertificatePtr certificate;
    PrivateKeyPtr key;
    result = generateInstanceCertificate(policyName, ApplicationType::CLIENTANDSERVER_2, caCertificate, caKey,
                                         certificate, key);
    if (!result.isGood()) {
        return wrapped(result, "Failed to create new instance certificate, error: [{}].");
    }
    // As with the CA, the old check is dropped before the first write.
    checkedInstancePair.reset();
    result = saveInstanceCertificate(policyName, *certificate);
    if (!result.isGood()) {
        return wrapped(result, "Failed to save newly generated instance certificate to file, error: [{}].");
    }
    // If the key cannot be saved, the certificate just written is removed. The next request then
    // finds no certificate and generates again, instead of meeting half a pair.
    result = saveInstancePrivateKey(policyName, *key);
    if (!result.isGood()) {
        // A certificate without its key must not be handed out.
        boost::system::error_code error;
        fs::remove(fs::path(getInstanceCertificateFileName(policyName)), error);
        return wrapped(result, "Failed to save newly generated instance certificate private key to file, error: [{}].");
    }
    return result;
}

// Returns the instance certificate, creating it together with its key when it is missing or fails
// the pair check. For a certificate issued by the own CA it also makes sure that the CA's CRL is
// up to date.
OperationResult OpcUaFileCertificateStore::getInstanceCertificate(const std::string& policyName,
                                                                  CertificatePtr& certificate)
{
    std::lock_guard lock(storeLock);
    const std::string fileName = getInstanceCertificateFileName(policyName);
    const std::string keyFileName = getInstancePrivateKeyfileName(policyName);

    // Both callbacks fill fresh options only to compare the common names. If both set "Gateway",
    // the certificate signs itself and the CA is not touched. With "Gateway CA" and "Gateway" the
    // own CA issues it. The choice is needed for generating and again for the CRL at the end, so
    // it is made on each call.
    Botan::X509_Cert_Options caOptions = newCertificateOptions();
    Botan::X509_Cert_Options instanceOptions = newCertificateOptions();
    caOptionsCallback(caOptions);
    instanceOptionsCallback(instanceOptions);
    const bool selfSigned = caOptions.common_name == instanceOptions.common_name;

    bool generate = !Utils::fileExists(fileName);
    if (!generate) {
        const std::string problem = checkPair(fileName, keyFileName, checkedInstancePair);
        if (!problem.empty()) {
            Utils::getLogger()->warn("Instance certificate and key are replaced together, as {}.", problem);
            generate = true;
        }
    }
    if (generate) {
        moveAside(fileName);
        moveAside(keyFileName);
        std::cout << "Application instance certificate not found at file " << fileName << ", generating." << std::endl;
        // As with the CA, the result is only printed, and the test for the file below decides what
        // the caller gets.
        const OperationResult result = generateInstancePair(policyName, selfSigned);
        std::cout << "Application instance certificate generation result: " << result.toString() << std::endl;
    }

    if (!Utils::fileExists(fileName)) {
        return fileStoreError(
            fmt::format("Failed to read instance certificate, error: [File {} not found].", fileName));
    }
    try {
        certificate = std::make_shared<Botan::X509_Certificate>(fileName);
    } catch (const Botan::Exception& error) {
        return fileStoreError(
            fmt::format("Failed to load instance certificate from file [{}], error: [{}]", fileName, error.what()));
    }
    if (!selfSigned) {
        // Whoever receives an issued certificate may ask for the CA's CRL next.
        try {
            CrlPtr ignored;
            // The result is dropped and Botan exceptions are caught, because the certificate has
            // already been loaded and a missing CRL must not turn this request into a failure.
            getCaCrl(policyName, ignored);
        } catch (const Botan::Exception& error) {
            Utils::getLogger()->error("Failed to get CA CRL, error: [{}].", error.what());
        }
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::saveInstanceCertificate(const std::string& policyName,
                                                                   const Botan::X509_Certificate& certificate)
{
    const std::string fileName = getInstanceCertificateFileName(policyName);
    const std::string error = Utils::saveBytesToFile(certificate.BER_encode(), fileName);
    if (!error.empty()) {
        return fileStoreError(
            fmt::format("Failed to save instance certificate to file [{}], error: [{}].", fileName, error));
    }
    return {};
}

// Unlike getCaPrivateKey, this creates nothing and does not compare the key with the certificate.
// A caller that needs a matching pair has to call getInstanceCertificate first, which checks or
// generates both files.
OperationResult OpcUaFileCertificateStore::getInstancePrivateKey(const std::string& policyName, PrivateKeyPtr& key)
{
    std::lock_guard lock(storeLock);
    const std::string fileName = getInstancePrivateKeyfileName(policyName);
    if (!Utils::fileExists(fileName)) {
        return fileStoreError(
            fmt::format("Failed to read instance certificate private key, error: [File {} not found]", fileName));
    }
    try {
        key = loadPrivateKey(fileName);
    } catch (const Botan::Exception& error) {
        return fileStoreError(fmt::format("Failed to read instance certificate private key from file [{}], error: [{}]",
                                          fileName, error.what()));
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::saveInstancePrivateKey(const std::string& policyName,
                                                                  const Botan::Private_Key& key)
{
    const std::string fileName = getInstancePrivateKeyfileName(policyName);
    const std::string error = savePrivateKeyToFile(key, fileName);
    if (!error.empty()) {
        return fileStoreError(
            fmt::format("Failed to save instance certificate private key to file [{}], error: [{}].", fileName, error));
    }
    return {};
}

// ---- trusted, issuer and rejected lists --------------------------------------

std::string OpcUaFileCertificateStore::listFolder(ListKind kind) const
{
    // There is no default branch, so compilers that check switches over enumerations can point out
    // a newly added kind. Rejected leaves the switch and reaches the return below it.
    switch (kind) {
    case ListKind::Trusted:
        return getTrustedCertificatesFolderName();
    case ListKind::Issuer:
        return getIssuerCertificatesFolderName();
    case ListKind::Rejected:
        break;
    }
    return getRejectedCertificatesFolderName();
}

// Appends to `certificates` without clearing it. If the listing fails midway, the entries read so
// far stay in the vector, and clearList relies on that.
OperationResult OpcUaFileCertificateStore::listCertificates(ListKind kind, std::vector<CertificatePtr>& certificates)
{
    static constexpr std::string_view listingMessages[] = {
        "Failed to get list of trusted certificate files, error: [{}].",
        "Failed to get list of issuer certificate files, error: [{}].",
        "Failed to get list of rejected certificate files, error: [{}].",
    };
    static constexpr std::string_view readingMessages[] = {
        "Failed to read trusted certificate from file [{}], error: [{}].",
        "Failed to read issuer certificate from file [{}], error: [{}].",
        "Failed to read rejected certificate from file [{}], error: [{}].",
    };
    // Picks the message by the numeric value of the kind, so both tables have to keep the order
    // Trusted, Issuer, Rejected with values from 0 to 2. A new kind needs an entry in each.
    const auto index = static_cast<size_t>(kind);
    std::vector<std::string> files;
    const std::string error = Utils::getFilesInFolder(listFolder(kind), files);
    if (!error.empty()) {
        return fileStoreError(fmt::format(fmt::runtime(listingMessages[index]), error));
    }
    // In the trusted and issuer lists one bad file must not hide the remaining certificates, so it
    // is skipped with a warning. In the rejected list it ends the listing with an error.
    const bool skipUnreadable = kind != ListKind::Rejected;
    for (const std::string& file : files) {
        if (isTemporaryFile(file)) {
            continue;
        }
        boost::system::error_code ignored;
        // Folders are passed over for every kind, but are reported only for the lists that skip
        // unreadable entries. The error code overload keeps the test from throwing.
        if (fs::is_directory(fs::path(file), ignored)) {
            if (skipUnreadable) {
                warnUnreadable(file, "it is a folder");
            }
            continue;
        }
        try {
            certificates.push_back(std::make_shared<Botan::X509_Certificate>(file));
        } catch (const std::exception& readError) {
            if (!skipUnreadable) {
                return fileStoreError(fmt::format(fmt::runtime(readingMessages[index]), file, readError.what()));
            }
            warnUnreadable(file, readError.what());
        }
    }
    return {};
}

// Warns once per state of a file, as the same folder may be listed again and again. The stamp
// taken at the last warning is kept by path, so the warning is repeated only after the file has
// changed.
void OpcUaFileCertificateStore::warnUnreadable(const std::string& path, const std::string& reason)
{
    const std::optional<FileStamp> stamp = stampOf(path);
    {
        // This map has a lock of its own because the list methods do not take storeLock. It is
        // released before the message is logged.
        std::lock_guard lock(unreadableLock);
        const auto reported = reportedUnreadable.find(path);
        // Compares optional stamps, and two empty ones are equal. A folder has no stamp, so it too
        // is reported once and then stays quiet.
        if (reported != reportedUnreadable.end() && reported->second == stamp) {
            return;
        }
        reportedUnreadable[path] = stamp;
    }
    spdlog::warn("Certificate store: skipping [{}], which cannot be read: {}", path, reason);
}

// Finds the certificate by its file name alone. A certificate stored under another name shows up
// in the listings but is not found here by its thumbprint.
OperationResult OpcUaFileCertificateStore::getListedCertificate(ListKind kind, const std::string& id,
                                                                CertificatePtr& certificate)
{
    // The path is built from the normalised digits and not from `id`, so no slash or dot from the
    // caller can reach the file name.
    const std::optional<std::string> thumbprint = toThumbprint(id);
    if (!thumbprint) {
        return invalidIdentifier();
    }
    const std::string path = Utils::combinePath(listFolder(kind), *thumbprint + ".der");
    CertificatePtr loaded;
    try {
        loaded = std::make_shared<Botan::X509_Certificate>(path);
    } catch (const Botan::Exception& error) {
        return fileStoreError(fmt::format("Failed to read certificate file {}, error: {}", path, error.what()));
    }
    // The name is only a claim: a file copied in under another name holds another certificate.
    const std::string actual = getThumbprint(*loaded);
    if (actual != *thumbprint) {
        return fileStoreError(fmt::format("Failed to read certificate file {}, error: {}", path,
                                          fmt::format("the file holds the certificate with thumbprint {}", actual)));
    }
    // The output is set only after the check, so on each failure the caller's pointer keeps its
    // former value.
    certificate = loaded;
    return {};
}

OperationResult OpcUaFileCertificateStore::addListedCertificate(ListKind kind,
                                                                const Botan::X509_Certificate& certificate)
{
    // The name follows from the content, so adding the same certificate twice leads to one file
    // and not to two entries.
    const std::string path = Utils::combinePath(listFolder(kind), getThumbprint(certificate) + ".der");
    const std::string error = Utils::saveBytesToFile(certificate.BER_encode(), path);
    if (error.empty()) {
        return {};
    }
    // Only the trusted and issuer lists add through this method; rejected certificates go through
    // saveAsRejected. So any kind other than Trusted gets the issuer text.
    const std::string_view message =
        kind == ListKind::Trusted
            ? "Failed to save certificate with subject name [{}] into trusted certificates folder (file name [{}]), "
              "error: [{}]."
            : "Failed to save certificate with subject name [{}] into issuer certificates folder (file name [{}]), "
              "error: [{}].";
    return fileStoreError(fmt::format(fmt::runtime(message), certificate.subject_dn().to_string(), path, error));
}

OperationResult OpcUaFileCertificateStore::deleteListedCertificate(ListKind kind, const std::string& id)
{
    const std::optional<std::string> thumbprint = toThumbprint(id);
    if (!thumbprint) {
        return invalidIdentifier();
    }
    const std::string path = Utils::combinePath(listFolder(kind), *thumbprint + ".der");
    if (!Utils::fileExists(path)) {
        // A missing file has a status code of its own, so callers can tell "not there" from a file
        // that could not be deleted.
        return OperationResult(StatusCode::BadNotFound);
    }
    // With the error code overload a failed removal ends up in the result instead of as an
    // exception.
    boost::system::error_code error;
    fs::remove(fs::path(path), error);
    if (error) {
        return fileStoreError(fmt::format("Failed to delete file [{}], error: [{}]", path, error.message()));
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::addTrustedCertificate(const Botan::X509_Certificate& certificate)
{
    return addListedCertificate(ListKind::Trusted, certificate);
}

OperationResult OpcUaFileCertificateStore::addIssuerCertificate(const Botan::X509_Certificate& certificate)
{
    return addListedCertificate(ListKind::Issuer, certificate);
}

OperationResult OpcUaFileCertificateStore::getTrustedCertificates(std::vector<CertificatePtr>& certificates)
{
    return listCertificates(ListKind::Trusted, certificates);
}

OperationResult OpcUaFileCertificateStore::getIssuerCertificates(std::vector<CertificatePtr>& certificates)
{
    return listCertificates(ListKind::Issuer, certificates);
}

OperationResult OpcUaFileCertificateStore::getRejectedCertificates(std::vector<CertificatePtr>& certificates)
{
    return listCertificates(ListKind::Rejected, certificates);
}

OperationResult OpcUaFileCertificateStore::getTrustedCertificate(const std::string& id, CertificatePtr& certificate)
{
    return getListedCertificate(ListKind::Trusted, id, certificate);
}

OperationResult OpcUaFileCertificateStore::getIssuerCertificate(const std::string& id, CertificatePtr& certificate)
{
    return getListedCertificate(ListKind::Issuer, id, certificate);
}

OperationResult OpcUaFileCertificateStore::getRejectedCertificate(const std::string& id, CertificatePtr& certificate)
{
    return getListedCertificate(ListKind::Rejected, id, certificate);
}

OperationResult OpcUaFileCertificateStore::deleteTrustedCertificate(const std::string& id)
{
    return deleteListedCertificate(ListKind::Trusted, id);
}

OperationResult OpcUaFileCertificateStore::deleteIssuerCertificate(const std::string& id)
{
    return deleteListedCertificate(ListKind::Issuer, id);
}

OperationResult OpcUaFileCertificateStore::deleteRejectedCertificate(const std::string& id)
{
    return deleteListedCertificate(ListKind::Rejected, id);
}

OperationResult OpcUaFileCertificateStore::saveAsRejected(std::shared_ptr<Botan::X509_Certificate> certificate)
{
    // The certificate comes as a pointer here and is dereferenced for its thumbprint below, so
    // null is refused first.
    if (!certificate) {
        return withText(StatusCode::BadInvalidArgument,
                        "Failed to save certificate as rejected, error: [no certificate].");
    }
    const std::string path =
        Utils::combinePath(getRejectedCertificatesFolderName(), getThumbprint(*certificate) + ".der");
    const std::string error = Utils::saveBytesToFile(certificate->BER_encode(), path);
    if (!error.empty()) {
        return fileStoreError(fmt::format("Failed to save certificate as rejected, error: [{}]", error));
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::clearList(ListKind kind)
{
    // Held over listing and deleting. The calls below do not take storeLock themselves, so this
    // orders the clearing against other operations that do, not against single additions or
    // deletions.
    std::lock_guard lock(storeLock);
    std::vector<CertificatePtr> certificates;
    OperationResult listing =
        kind == ListKind::Trusted ? getTrustedCertificates(certificates) : getIssuerCertificates(certificates);
    // What was read before a listing failed is still deleted, but the list is
    // not empty afterwards, so the listing's failure is the result.
    for (const CertificatePtr& certificate : certificates) {
        // The fingerprint still has its colons. The delete methods accept that, since toThumbprint
        // removes them.
        const std::string fingerprint = certificate->fingerprint("SHA-1");
        OperationResult deleted =
            kind == ListKind::Trusted ? deleteTrustedCertificate(fingerprint) : deleteIssuerCertificate(fingerprint);
        // Stops at the first failure, so certificates later in the vector remain in place.
        if (!deleted.isGood()) {
            return deleted;
        }
    }
    return listing;
}

OperationResult OpcUaFileCertificateStore::clearTrustedCerts() { return clearList(ListKind::Trusted); }

OperationResult OpcUaFileCertificateStore::clearIssuerCerts() { return clearList(ListKind::Issuer); }

// ---- revocation lists -----------------------------------------------------------

OperationResult OpcUaFileCertificateStore::getCrls(std::vector<CrlPtr>& crls) { return readCrlFolder(crls, false); }

// Appends each CRL in the folder to `crls`. getCrls wants a complete answer and fails at the first
// unreadable file, while the search in getCrl passes `true`, so that a broken file of one issuer
// does not block the lookup for another.
OperationResult OpcUaFileCertificateStore::readCrlFolder(std::vector<CrlPtr>& crls, bool skipUnreadable)
{
    const std::string folder = getCrlFolderName();
    std::vector<std::string> files;
    const std::string error = Utils::getFilesInFolder(folder, files);
    if (!error.empty()) {
        return fileStoreError(fmt::format("Failed to get list of files in folder [{}], error: [{}]", folder, error));
    }
    for (const std::string& file : files) {
        if (isTemporaryFile(file)) {
            continue;
        }
        try {
            crls.push_back(std::make_shared<Botan::X509_CRL>(file));
        } catch (const std::exception& readError) {
            if (!skipUnreadable) {
                return fileStoreError(fmt::format("Failed to read CRL file [{}], error: [{}]", file, readError.what()));
            }
            warnUnreadable(file, readError.what());
        }
    }
    return {};
}

// Stores a CRL only if the given issuer signed it. The file is then named after that issuer's
// certificate, which is how getCrl finds it first.
OperationResult OpcUaFileCertificateStore::addCrl(const Botan::X509_Certificate& issuer, const Botan::X509_CRL& crl)
{
    const std::string subjectKeyId = Utils::toHex(issuer.subject_key_id());
    const std::string authorityKeyId = Utils::toHex(crl.authority_key_id());
    // Key identifiers are optional extensions, so they are compared only if both are present. This
    // gives a clearer message for a wrong issuer; the signature check below decides in any case.
    if (!subjectKeyId.empty() && !authorityKeyId.empty() && subjectKeyId != authorityKeyId) {
        return withText(StatusCode::BadCertificateInvalid,
                        fmt::format("Certificate subject key id {} does not match with CRL authority key id {}.",
                                    subjectKeyId, authorityKeyId));
    }
    bool verified = false;
    try {
        const std::unique_ptr<Botan::Public_Key> publicKey = issuer.load_subject_public_key();
        // A key that cannot be loaded or a check that throws counts as not verified, so a CRL is
        // stored only after a check that returned true.
        verified = crl.check_signature(*publicKey);
    } catch (const Botan::Exception&) {
        verified = false;
    }
    if (!verified) {
        return withText(StatusCode::BadCertificateInvalid, "Failed to verify signature in the CRL.");
    }
    const std::string path = getCrlFileName(issuer);
    std::string error;
    try {
        error = Utils::saveBytesToFile(crl.BER_encode(), path);
    } catch (const Botan::Exception& encodeError) {
        error = encodeError.what();
    }
    if (!error.empty()) {
        return fileStoreError(fmt::format("Failed to save CRL into file [{}], error: [{}].", path, error));
    }
    return {};
}

// Searches in three places: the file named after the issuer, then the own CA's CRL if that file is
// missing, then every CRL in the folder. A list is accepted only if the issuer signed it.
// BadNotFound means that none was found, while BadCertificateRevocationUnknown means that one is
// there but could not be used.
OperationResult OpcUaFileCertificateStore::getCrl(const Botan::X509_Certificate& issuer, CrlPtr& crl)
{
    std::lock_guard lock(storeLock);
    const std::string fileName = getCrlFileName(issuer);
    if (Utils::fileExists(fileName)) {
        // A revocation list that is there but does not load leaves revocation unknown; taking it
        // for a missing one would skip the check where missing lists are allowed.
        CrlPtr named;
        try {
            named = std::make_shared<Botan::X509_CRL>(fileName);
        } catch (const std::exception& error) {
            return withText(StatusCode::BadCertificateRevocationUnknown,
                            fmt::format("Failed to read CRL file [{}], error: [{}]", fileName, error.what()));
        }
        // The name alone is not enough. A list in this file that another issuer signed is passed
        // over, and the search goes on in the folder.
        if (isSignedBy(*named, issuer)) {
            crl = named;
            return {};
        }
    } else {
        CrlPtr caCrl;
        // May generate or renew the CRL, and even the CA itself, if they are missing or due.
        const OperationResult result = getCaCrl(sharedPolicyName, caCrl);
        if (result.isGood()) {
            if (caCrl && isSignedBy(*caCrl, issuer)) {
                crl = caCrl;
                return {};
            }
        } else if (isOwnCaCertificate(issuer)) {
            return Utils::fileExists(getCaCrlFileName(sharedPolicyName))
                       ? withText(StatusCode::BadCertificateRevocationUnknown, result.text.text)
                       : result;
        }
        // Another issuer's CRL does not depend on the own CA's.
    }
    std::vector<CrlPtr> crls;
    // Finds lists that were copied in under other names. Unreadable files are skipped with a
    // warning, and whatever was read is searched.
    readCrlFolder(crls, true);
    for (const CrlPtr& candidate : crls) {
        if (isSignedBy(*candidate, issuer)) {
            crl = candidate;
            return {};
        }
    }
    return OperationResult(StatusCode::BadNotFound);
}

// Compares the encoded bytes with the CA file and reads that file directly, as getCaCertificate
// could generate a new CA. A missing or unreadable file gives false, which getCrl treats as
// another issuer.
bool OpcUaFileCertificateStore::isOwnCaCertificate(const Botan::X509_Certificate& certificate)
{
    const std::string fileName = getCaCertificateFileName(sharedPolicyName);
    if (!Utils::fileExists(fileName)) {
        return false;
    }
    try {
        return Botan::X509_Certificate(fileName).BER_encode() == certificate.BER_encode();
    } catch (const std::exception&) {
        return false;
    }
}

// Looks up by file name only. It neither checks a signature nor looks at the own CA's CRL, which
// lies in another folder.
OperationResult OpcUaFileCertificateStore::getCrl(const std::string& id, CrlPtr& crl)
{
    std::lock_guard lock(storeLock);
    const std::optional<std::string> thumbprint = toThumbprint(id);
    if (!thumbprint) {
        return invalidIdentifier();
    }
    const std::string path = Utils::combinePath(getCrlFolderName(), *thumbprint + ".crl");
    if (!Utils::fileExists(path)) {
        return fileStoreError(fmt::format("CRL with CA certificate id {} not found", *thumbprint));
    }
    try {
        crl = std::make_shared<Botan::X509_CRL>(path);
    } catch (const Botan::Exception& error) {
        return fileStoreError(fmt::format("Failed to read the CRL from file, error: {}", error.what()));
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::deleteCrlForCertificate(const Botan::X509_Certificate& issuer)
{
    return deleteCrlFile(getCrlFileName(issuer));
}

// Shared by deletion by issuer and by identifier. A missing file gives BadNotFound, so it can be
// told from a failed deletion.
OperationResult OpcUaFileCertificateStore::deleteCrlFile(const std::string& fileName)
{
    if (!Utils::fileExists(fileName)) {
        return OperationResult(StatusCode::BadNotFound);
    }
    std::string error;
    // A failure can arrive as a returned text or as a filesystem exception, and both are brought
    // into the same result.
    try {
        error = Utils::deleteFile(fileName);
    } catch (const fs::filesystem_error& removeError) {
        error = removeError.what();
    }
    if (!error.empty()) {
        return fileStoreError(error);
    }
    return {};
}

OperationResult OpcUaFileCertificateStore::deleteCrl(const std::string& id)
{
    const std::optional<std::string> thumbprint = toThumbprint(id);
    if (!thumbprint) {
        return invalidIdentifier();
    }
    // The file carries the issuer's thumbprint in its name, so it is found without the issuer:
    // a CRL whose issuer was deleted from the lists can still be deleted.
    return deleteCrlFile(Utils::combinePath(getCrlFolderName(), *thumbprint + ".crl"));
}

} // namespace TEV::OpcUa
