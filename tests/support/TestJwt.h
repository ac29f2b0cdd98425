#pragma once
// JSON Web Tokens made and signed in tests with keys made by Botan (not by the library that checks
// them).
#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/mac.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/x509_key.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace quarvo::test {

inline std::string base64Url(const uint8_t* data, size_t size)
{
    std::string text = Botan::base64_encode(data, size);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

inline std::string base64Url(const std::string& text)
{
    return base64Url(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class TestRsaKey {
public:
    TestRsaKey() : key(std::make_unique<Botan::RSA_PrivateKey>(rng, 2048)) {}

    // PEM "PUBLIC KEY" block.
    std::string publicKeyPem() const { return Botan::X509::PEM_encode(*key); }
    // The Base64 body of the public key without armour or line breaks, as a key document holds it.
    std::string publicKeyBase64() const
    {
        const auto der = Botan::X509::BER_encode(*key);
        return Botan::base64_encode(der.data(), der.size());
    }

    // header.payload.signature with an RS256 signature.
    std::string sign(const nlohmann::json& payload, const std::string& algorithm = "RS256")
    {
        const std::string signingInput =
            base64Url(nlohmann::json{{"alg", algorithm}, {"typ", "JWT"}}.dump()) + "." + base64Url(payload.dump());
        Botan::PK_Signer signer(*key, rng, "EMSA3(SHA-256)");
        const auto signature =
            signer.sign_message(reinterpret_cast<const uint8_t*>(signingInput.data()), signingInput.size(), rng);
        return signingInput + "." + base64Url(signature.data(), signature.size());
    }

private:
    Botan::AutoSeeded_RNG rng;
    std::unique_ptr<Botan::RSA_PrivateKey> key;
};

// header.payload.signature with an HS256 signature under `secret`.
inline std::string signHs256(const nlohmann::json& payload, const std::string& secret)
{
    const std::string signingInput =
        base64Url(nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." + base64Url(payload.dump());
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac->set_key(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
    mac->update(signingInput);
    const auto tag = mac->final();
    return signingInput + "." + base64Url(tag.data(), tag.size());
}

// A token with "alg" "none" and no signature.
inline std::string unsignedToken(const nlohmann::json& payload)
{
    return base64Url(nlohmann::json{{"alg", "none"}}.dump()) + "." + base64Url(payload.dump()) + ".";
}

} // namespace quarvo::test
