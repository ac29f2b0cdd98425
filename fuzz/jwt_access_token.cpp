// Feeds arbitrary header values to the access-token check, with verification off and on (a fixed
// key, the issuer the check expects): none may crash, throw or accept an unsigned token when
// verification is on. The first byte chooses the mode and the roles path, the rest is the header.
#include "http/JwtValidator.h"

#include <botan/auto_rng.h>
#include <botan/rsa.h>
#include <botan/x509_key.h>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string publicKeyPem()
{
    Botan::AutoSeeded_RNG rng;
    const Botan::RSA_PrivateKey key(rng, 2048);
    return Botan::X509::PEM_encode(key);
}

JwtValidator& validator(bool verify, bool deepRoles)
{
    static const std::string key = publicKeyPem();
    static JwtValidator validators[2][2];
    static bool configured = false;
    if (!configured) {
        spdlog::set_level(spdlog::level::off);
        for (int mode = 0; mode < 2; ++mode) {
            for (int roles = 0; roles < 2; ++roles) {
                JwtSettings settings;
                settings.verifyJwt = mode == 1;
                settings.issuerUrl = "https://issuer.example/";
                settings.jwtKeyPath = "key.pem";
                if (roles == 1) {
                    settings.pathToRoles = {"a", "", "b", "c"};
                }
                validators[mode][roles].setSettings(settings);
                validators[mode][roles].setKey(key);
            }
        }
        configured = true;
    }
    return validators[verify ? 1 : 0][deepRoles ? 1 : 0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool verify = (data[0] & 1) != 0;
    const bool deepRoles = (data[0] & 2) != 0;
    const std::string header(reinterpret_cast<const char*>(data + 1), size - 1);
    IamContext context;
    const auto result = validator(verify, deepRoles).ParseJwt(header, context);
    if (result.isGood() != context.isVerified) {
        std::abort();
    }
    // Nobody holds the private key of the fixed public key: nothing can pass the signature check.
    if (verify && result.isGood()) {
        std::abort();
    }
    return 0;
}
