#include "core/EncryptionHelper.h"
#include "core/Helper.h"

namespace TEV::kzl {

// New secrets are protected with the configured key base; reading also tries the built-in one, so
// values stored before KZL_SECRET_KEY was set stay readable.

std::string Helper::encrypt(const std::string& secret) { return EncryptionHelper(getSecretKeyBase()).encrypt(secret); }

std::string Helper::decrypt(const std::string& stored)
{
    const std::string configured = getSecretKeyBase();
    std::string secret;
    if (EncryptionHelper(configured).tryDecrypt(stored, secret)) {
        return secret;
    }
    if (configured != guid && EncryptionHelper(guid).tryDecrypt(stored, secret)) {
        return secret;
    }
    return stored;
}

bool Helper::isEncrypted(const std::string& value)
{
    const std::string configured = getSecretKeyBase();
    if (EncryptionHelper(configured).isEncrypted(value)) {
        return true;
    }
    return configured != guid && EncryptionHelper(guid).isEncrypted(value);
}

std::string Helper::getHash(const std::string& secret, const std::string& salt)
{
    return EncryptionHelper(getSecretKeyBase()).getHash(secret, salt);
}

bool Helper::check_hash(const std::string& secret, const std::string& salt, const std::string& hash)
{
    return EncryptionHelper::checkHash(secret, salt, hash);
}

std::string Helper::generateSalt(uint64_t length) { return EncryptionHelper(getSecretKeyBase()).generateSalt(length); }

} // namespace TEV::kzl
