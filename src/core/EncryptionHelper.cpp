/*
 * Protects stored secrets with a passphrase and hashes passwords with bcrypt. The key base comes
 * from the environment or the built-in value and is cached under a mutex; a helper object receives
 * its key in the constructor and derives the passphrase from it on each call. Encryption puts a
 * marker before the secret and strips the armour, and decryption puts the armour back and accepts
 * only text that starts with the marker. Hashing and checking share textToHash() and do not use
 * the key.
 */
#include "core/EncryptionHelper.h"

#include <mutex>
#include <stdexcept>

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/bcrypt.h>
#include <botan/cryptobox.h>
#include <botan/hash.h>
#include <botan/hex.h>

namespace TEV::kzl {

const std::string guid = "7C3E9A1F5B2D48E6A0F4C81D93B7E265";

namespace {

// Guards the two variables below it, which change together.
std::mutex keyBaseMutex;
bool keyBaseLoaded = false;
std::string keyBase;

// The caller must hold keyBaseMutex. A missing and an empty variable both select the built-in key
// base.
void loadKeyBaseLocked()
{
    const char* value = std::getenv("KZL_SECRET_KEY");
    keyBase = (value != nullptr && *value != '\0') ? std::string(value) : guid;
    keyBaseLoaded = true;
}

} // namespace

std::string getSecretKeyBase()
{
    std::lock_guard<std::mutex> lock(keyBaseMutex);
    if (!keyBaseLoaded) {
        loadKeyBaseLocked();
    }
    // Returns a copy made while the lock is held, so a later reload cannot change it under the
    // caller.
    return keyBase;
}

void reloadSecretKeyBase()
{
    std::lock_guard<std::mutex> lock(keyBaseMutex);
    loadKeyBaseLocked();
}

} // namespace TEV::kzl

namespace TEV {

namespace {

// Changing either mask changes the passphrase, and values already stored could no longer be
// decrypted.
constexpr uint8_t evenPositionMask = 0x3C;
constexpr uint8_t oddPositionMask = 0x5A;
constexpr uint16_t bcryptWorkFactor = 8;
constexpr char bcryptVersion = 'a';
constexpr size_t bcryptInputLimit = 72;
constexpr uint64_t minimumSaltLength = 8;

bool startsWith(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& prefix)
{
    // The size test comes first because std::equal would otherwise read past the end of a shorter
    // input.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

const std::string EncryptionHelper::pemHeader = "-----BEGIN BOTAN CRYPTOBOX MESSAGE-----\n";
const std::string EncryptionHelper::pemFooter = "\n-----END BOTAN CRYPTOBOX MESSAGE-----\n";

// An empty key is accepted here and reported by getKey(), so hashing and salts work without one.
EncryptionHelper::EncryptionHelper(const std::string& key)
    : rng(std::make_shared<Botan::AutoSeeded_RNG>(1024)), guidString(key)
{}

EncryptionHelper::~EncryptionHelper() = default;

std::vector<uint8_t> EncryptionHelper::getPwdPrefix()
{
    // Built one character at a time so that the marker is not one literal in the binary.
    std::vector<uint8_t> marker;
    marker.push_back('k');
    marker.push_back('Z');
    marker.push_back('l');
    marker.push_back('#');
    return marker;
}

std::vector<uint8_t> EncryptionHelper::getStrToEncrypt(const std::string& s)
{
    std::vector<uint8_t> bytes = getPwdPrefix();
    bytes.insert(bytes.end(), s.begin(), s.end());
    return bytes;
}

// XORs even positions with 0x3C and odd ones with 0x5A. The key "AB" (0x41, 0x42) becomes the
// bytes 0x7D, 0x18. The result may hold unprintable or zero bytes, so it must be handled by
// length.
std::string EncryptionHelper::getKey() const
{
    if (guidString.empty()) {
        throw std::runtime_error("Internal error: empty key.");
    }
    std::string passphrase(guidString.size(), '\0');
    for (size_t i = 0; i < guidString.size(); ++i) {
        const uint8_t mask = (i % 2 == 0) ? evenPositionMask : oddPositionMask;
        passphrase[i] = static_cast<char>(static_cast<uint8_t>(guidString[i]) ^ mask);
    }
    return passphrase;
}

std::string EncryptionHelper::encrypt(const std::string& s)
{
    const std::vector<uint8_t> plaintext = getStrToEncrypt(s);
    const std::string message = Botan::CryptoBox::encrypt(plaintext.data(), plaintext.size(), getKey(), *rng);
    // The length test also keeps the subtractions below from wrapping around on a short message.
    if (message.size() < pemHeader.size() + pemFooter.size() || message.compare(0, pemHeader.size(), pemHeader) != 0 ||
        message.compare(message.size() - pemFooter.size(), pemFooter.size(), pemFooter) != 0) {
        throw std::runtime_error("Internal error: unexpected form of an encrypted message.");
    }
    return message.substr(pemHeader.size(), message.size() - pemHeader.size() - pemFooter.size());
}

bool EncryptionHelper::tryDecrypt(const std::string& s, std::string& secret)
{
    // Outside the try block, so an empty key throws instead of looking like a value that is not
    // encrypted.
    const std::string passphrase = getKey();
    try {
        const auto plaintext = Botan::CryptoBox::decrypt_bin(pemHeader + s + pemFooter, passphrase);
        const std::vector<uint8_t> bytes(plaintext.begin(), plaintext.end());
        const std::vector<uint8_t> marker = getPwdPrefix();
        // `secret` is written only after this check and keeps its old content on failure.
        if (!startsWith(bytes, marker)) {
            return false;
        }
        secret.assign(bytes.begin() + static_cast<std::ptrdiff_t>(marker.size()), bytes.end());
        return true;
    } catch (const std::exception&) {
        // Not a message of this key base: no armour, bad Base64 or a failed check.
        return false;
    }
}

std::string EncryptionHelper::decrypt(const std::string& s)
{
    std::string secret;
    // Lets plain values pass through; a caller that must tell the two cases apart uses
    // tryDecrypt().
    return tryDecrypt(s, secret) ? secret : s;
}

bool EncryptionHelper::isEncrypted(const std::string& s)
{
    std::string secret;
    return tryDecrypt(s, secret);
}

std::string EncryptionHelper::textToHash(const std::string& secret, const std::string& salt)
{
    std::string text = secret + salt;
    // Secret and salt of 72 bytes together go in unchanged; at 73 bytes the 48-byte digest
    // replaces them as 96 hex digits.
    if (text.size() > bcryptInputLimit) {
        // bcrypt reads at most 72 bytes; a digest keeps the rest of a long secret and salt in play.
        auto sha384 = Botan::HashFunction::create_or_throw("SHA-384");
        sha384->update(text);
        text = Botan::hex_encode(sha384->final(), true);
    }
    return text;
}

std::string EncryptionHelper::getHash(const std::string& secret, const std::string& salt)
{
    // bcrypt adds a random salt of its own, so equal input gives different strings; compare with
    // checkHash(), not by equality.
    return Botan::generate_bcrypt(textToHash(secret, salt), *rng, bcryptWorkFactor, bcryptVersion);
}

bool EncryptionHelper::checkHash(const std::string& secret, const std::string& salt, const std::string& hash)
{
    try {
        return Botan::check_bcrypt(textToHash(secret, salt), hash);
    } catch (const std::exception&) {
        // A malformed stored hash matches nothing.
        return false;
    }
}

std::string EncryptionHelper::generateSalt(uint64_t length)
{
    // The length counts random bytes, not characters: 0 is raised to 8 bytes, which gives 12
    // Base64 characters.
    const uint64_t size = length < minimumSaltLength ? minimumSaltLength : length;
    std::vector<uint8_t> bytes(size);
    rng->randomize(bytes.data(), bytes.size());
    return Botan::base64_encode(bytes.data(), bytes.size());
}

} // namespace TEV
