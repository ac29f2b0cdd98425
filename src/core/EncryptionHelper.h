#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Botan {
class RandomNumberGenerator;
}

namespace TEV::kzl {

// The built-in key base, the same in every build, so that secrets stored by one build read in
// another. Installations replace it through KZL_SECRET_KEY.
extern const std::string guid;

// The key base that new secrets are protected with: the value of KZL_SECRET_KEY when it was set
// and not empty when the environment was read, else the built-in one. The environment is read on
// first use; reloadSecretKeyBase() reads it again.
std::string getSecretKeyBase();
void reloadSecretKeyBase();

} // namespace TEV::kzl

namespace TEV {

// Passphrase-based protection of stored secrets (Botan's CryptoBox) and salted bcrypt password
// hashes. An object serves one call: it owns its own random generator.
class EncryptionHelper {
public:
    explicit EncryptionHelper(const std::string& key);
    ~EncryptionHelper();
    EncryptionHelper(const EncryptionHelper&) = delete;
    EncryptionHelper& operator=(const EncryptionHelper&) = delete;

    // The Base64 body of a CryptoBox message holding the marker and the secret; different on
    // every call.
    std::string encrypt(const std::string& s);
    // The secret, or `s` unchanged when it is no message of this key base carrying the marker.
    std::string decrypt(const std::string& s);
    bool isEncrypted(const std::string& s);
    // True and the secret in `secret` when `s` is a protected value of this key base.
    bool tryDecrypt(const std::string& s, std::string& secret);

    // bcrypt (work factor 8, version 'a') of secret and salt; longer than 72 bytes together they
    // are replaced by their SHA-384 digest in upper-case hex first.
    std::string getHash(const std::string& secret, const std::string& salt);
    static bool checkHash(const std::string& secret, const std::string& salt, const std::string& hash);
    // At least 8 random bytes in padded Base64.
    std::string generateSalt(uint64_t length);

    static std::vector<uint8_t> getPwdPrefix();
    static std::vector<uint8_t> getStrToEncrypt(const std::string& s);
    std::string getKey() const;

    static const std::string pemHeader;
    static const std::string pemFooter;

private:
    static std::string textToHash(const std::string& secret, const std::string& salt);

    std::shared_ptr<Botan::RandomNumberGenerator> rng;
    std::string guidString;
};

} // namespace TEV
