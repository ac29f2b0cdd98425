/*
 * Checks that secrets survive encryption and decryption and that salted password hashes verify,
 * with Botan and Python's bcrypt as outside judges. Encryption depends on process-wide state, the
 * secret key base, so a test that goes through Helper::encrypt first builds a SecretKeyBase and
 * keeps it alive until its last check. The stored text then goes to isEncrypted and decrypt, or to
 * an EncryptionHelper built with an explicit passphrase. The hash tests need no key base.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <botan/auto_rng.h>
#include <botan/bcrypt.h>
#include <botan/cryptobox.h>
#include <botan/hash.h>
#include <botan/hex.h>

#include "core/EncryptionHelper.h"
#include "core/Helper.h"
#include "support/CommandOutput.h"
#include "support/ScopedEnvironment.h"

using TEV::EncryptionHelper;
using TEV::kzl::Helper;

namespace {

// Sets KZL_SECRET_KEY (or unsets it) and makes the helpers read it, as at start-up; the former
// state comes back afterwards.
class SecretKeyBase {
public:
    explicit SecretKeyBase(const std::optional<std::string>& value) : environment("KZL_SECRET_KEY", value)
    {
        // The member environment is initialised before this body runs, so the reload already reads
        // the new value.
        TEV::kzl::reloadSecretKeyBase();
    }

private:
    // Needs a destructor of its own: the body of a SecretKeyBase destructor would run before the
    // members are destroyed, while the variable still holds the test's value.
    struct Reload {
        ~Reload() { TEV::kzl::reloadSecretKeyBase(); }
    };
    Reload reload; // destroyed after `environment`, so it reads the restored variable
    quarvo::test::ScopedEnvironment environment;
};

// Cuts header and footer off by their lengths without looking at the text, so the message has to
// carry both.
std::string armourBody(const std::string& message)
{
    return message.substr(EncryptionHelper::pemHeader.size(),
                          message.size() - EncryptionHelper::pemHeader.size() - EncryptionHelper::pemFooter.size());
}

TEST(EncryptionHelper, RoundTripOfSecretsTheEmptyOneIncluded)
{
    SecretKeyBase builtIn(std::nullopt);
    // The length 10 is given because the last literal holds a NUL after the w; without it the
    // string would end there, after seven bytes.
    for (const std::string& secret : {std::string(), std::string("plomek"), std::string("p\xc3\xa4ss w\0rd", 10)}) {
        const std::string stored = Helper::encrypt(secret);
        EXPECT_NE(stored, secret);
        EXPECT_TRUE(Helper::isEncrypted(stored));
        EXPECT_EQ(Helper::decrypt(stored), secret);
    }
}

TEST(EncryptionHelper, TwoEncryptionsDifferAndBothDecrypt)
{
    SecretKeyBase builtIn(std::nullopt);
    const std::string first = Helper::encrypt("secret");
    const std::string second = Helper::encrypt("secret");
    EXPECT_NE(first, second);
    EXPECT_EQ(Helper::decrypt(first), "secret");
    EXPECT_EQ(Helper::decrypt(second), "secret");
    EXPECT_TRUE(Helper::isEncrypted(first));
    EXPECT_TRUE(Helper::isEncrypted(second));
    // The stored form is the Base64 body of the armoured message, line breaks included.
    EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9+/=\n]+")));
}

TEST(EncryptionHelper, ValuesThatAreNoProtectedSecretComeBackUnchanged)
{
    SecretKeyBase builtIn(std::nullopt);
    Botan::AutoSeeded_RNG rng;
    const std::string unmarked = "no marker in front";
    // Encrypted with the right passphrase but without the marker in front of the plain text, so a
    // successful decryption alone does not make a value count as protected.
    const std::string withoutMarker =
        armourBody(Botan::CryptoBox::encrypt(reinterpret_cast<const uint8_t*>(unmarked.data()), unmarked.size(),
                                             EncryptionHelper(TEV::kzl::guid).getKey(), rng));
    const std::string otherPassphrase = EncryptionHelper("0123456789ABCDEF0123456789ABCDEF").encrypt("secret");

    for (const std::string& value : {std::string("plain password"), std::string(""), std::string("Zm9vYmFy"),
                                     std::string("!!not base64!!"), otherPassphrase, withoutMarker}) {
        // A value that can't be read raises no error and comes back as it was; a caller that needs
        // to know the difference has to ask isEncrypted().
        EXPECT_EQ(Helper::decrypt(value), value);
        EXPECT_FALSE(Helper::isEncrypted(value));
    }
}

TEST(EncryptionHelper, ConfiguredKeyBaseEncryptsAndBuiltInValuesStillRead)
{
    // Declared outside the block because the text has to outlive the key base it was written
    // under.
    std::string storedUnderBuiltIn;
    {
        SecretKeyBase builtIn(std::nullopt);
        storedUnderBuiltIn = Helper::encrypt("old secret");
    }
    {
        SecretKeyBase emptyCountsAsUnset("");
        EXPECT_EQ(TEV::kzl::getSecretKeyBase(), TEV::kzl::guid);
    }
    SecretKeyBase configured("site specific key base 42");
    // Written under the built-in key base, so decrypt() has to try more than the configured one.
    // Existing records stay readable after a site sets its own.
    EXPECT_EQ(Helper::decrypt(storedUnderBuiltIn), "old secret");
    EXPECT_TRUE(Helper::isEncrypted(storedUnderBuiltIn));

    const std::string storedNow = Helper::encrypt("new secret");
    EXPECT_EQ(Helper::decrypt(storedNow), "new secret");
    // Protected with the configured key base, not the built-in one.
    EXPECT_FALSE(EncryptionHelper(TEV::kzl::guid).isEncrypted(storedNow));
    EXPECT_TRUE(EncryptionHelper("site specific key base 42").isEncrypted(storedNow));
}

TEST(EncryptionHelper, EmptyKeyBaseIsAnInternalError)
{
    // Built outside the try block, so the constructor has to accept the key base and the error has
    // to come from encrypt().
    EncryptionHelper helper("");
    try {
        helper.encrypt("x");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Internal error: empty key.");
    }
}

TEST(EncryptionHelper, PassphraseAndMarker)
{
    EncryptionHelper helper(TEV::kzl::guid);
    const std::string key = helper.getKey();
    ASSERT_EQ(key.size(), TEV::kzl::guid.size());
    EXPECT_NE(key, TEV::kzl::guid);
    EXPECT_EQ(EncryptionHelper::getPwdPrefix().size(), 4U);
    const auto bytes = EncryptionHelper::getStrToEncrypt("ab");
    // The four marker bytes come first: 4 + 2 gives 6, and the first letter lands at index 4.
    ASSERT_EQ(bytes.size(), 6U);
    EXPECT_EQ(bytes[4], 'a');
    EXPECT_TRUE(std::regex_match(TEV::kzl::guid, std::regex("[0-9A-F]{32}")));
}

// Gives upper-case hex, 96 characters for 48 digest bytes. The case matters, because bcrypt is fed
// this text and not the raw digest.
std::string sha384Hex(const std::string& text)
{
    auto hash = Botan::HashFunction::create_or_throw("SHA-384");
    hash->update(text);
    return Botan::hex_encode(hash->final(), true);
}

TEST(EncryptionHelper, HashesUseTheSecretAndSaltUpTo72BytesElseTheirDigest)
{
    // The lengths sit on both sides of the limit: 64 + 8 = 72 bytes go into bcrypt directly, 65 +
    // 8 = 73 are replaced by their digest.
    const std::string salt(8, 's');
    const std::string secret64(64, 'p');
    const std::string secret65(65, 'p');

    const std::string hash72 = Helper::getHash(secret64, salt);
    EXPECT_EQ(hash72.substr(0, 7), "$2a$08$");
    EXPECT_TRUE(Botan::check_bcrypt(secret64 + salt, hash72));

    const std::string hash73 = Helper::getHash(secret65, salt);
    EXPECT_TRUE(Botan::check_bcrypt(sha384Hex(secret65 + salt), hash73));
    EXPECT_FALSE(Botan::check_bcrypt(secret65 + salt, hash73));

    struct Case {
        std::string secret;
        std::string salt;
        std::string hash;
        bool matches;
    };
    // Bcrypt ignores what follows byte 72, so the row with the extra x would still match without
    // the digest. The last hash has the usual 60 characters (7 + 53), but its cost is no number.
    const Case cases[] = {
        {secret64, salt, hash72, true},
        {secret65, salt, hash73, true},
        {secret64, "other", hash72, false},
        {"other", salt, hash72, false},
        {secret65, salt + "x", hash73, false},
        {secret64, salt, "not a bcrypt hash", false},
        {secret64, salt, "$2a$xx$" + std::string(53, '.'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Helper::check_hash(c.secret, c.salt, c.hash), c.matches) << c.secret.size() << " " << c.hash;
    }
}

TEST(EncryptionHelper, HashVerifiesWithPythonBcrypt)
{
    const std::string salt = Helper::generateSalt(32);
    const std::string hash = Helper::getHash("correct horse", salt);
    const std::string script = "import bcrypt,sys; print(bcrypt.checkpw(sys.argv[1].encode(), sys.argv[2].encode()))";
    // Single quotes keep the shell from expanding the dollar signs in the hash, and neither the
    // script nor a Base64 salt contains a single quote. The password has 13 + 44 = 57 bytes, so it
    // is hashed without the digest and Python can check it as it stands.
    const std::string command = "/usr/bin/python3 -c '" + script + "' '" + "correct horse" + salt + "' '" + hash + "'";
    EXPECT_EQ(quarvo::test::commandOutput(command), "True\n");
    const std::string wrong = "/usr/bin/python3 -c '" + script + "' 'wrong" + salt + "' '" + hash + "'";
    EXPECT_EQ(quarvo::test::commandOutput(wrong), "False\n");
}

TEST(EncryptionHelper, SaltLengths)
{
    struct Case {
        uint64_t bytes;
        size_t characters;
    };
    // Base64 writes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups, hence
    // 44. Requests for 0 and 3 bytes give 12 characters like the one for 8, so short requests are
    // raised to a minimum.
    for (const Case c : {Case{0, 12}, Case{8, 12}, Case{32, 44}, Case{3, 12}}) {
        const std::string salt = Helper::generateSalt(c.bytes);
        EXPECT_EQ(salt.size(), c.characters) << c.bytes;
        EXPECT_NO_THROW(Helper::base64decode(salt));
    }
    EXPECT_NE(Helper::generateSalt(32), Helper::generateSalt(32));
}

} // namespace
