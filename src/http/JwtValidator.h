#pragma once

#include "http/IamContext.h"

#include <opcua/types/OperationResult.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The JSON Web Token settings of the identity provider, as read from the environment at each
// start of a pass.
struct JwtSettings {
    std::string jwtHeaderName = "X-Access-Token";
    // The claim names leading to the token's roles, the first one naming a payload claim.
    std::vector<std::string> pathToRoles{"realm_access", "roles"};
    std::string roleMapRead = "kzl-read";
    std::string roleMapWrite = "kzl-write";
    std::string roleMapAdmin = "kzl-admin";
    // Signatures, issuer and time claims are checked unless this is switched off explicitly.
    bool verifyJwt = true;
    // The issuer that tokens must name; empty accepts any issuer.
    std::string issuerUrl;
    // "iss" (the configured issuer's address), an "http" address of the key document, or the path
    // of a PEM key file.
    std::string jwtKeyPath = "iss";
    // The key download's TLS: extra trusted authorities (PEM file) beside the system's, and
    // whether the server's certificate and host name are checked.
    std::string caFile;
    bool tlsVerify = true;
};

// Decodes the access tokens of an external identity provider into a request's identity and, when
// verification is on, checks the issuer, the RS256 signature and the time claims with the
// provider's RSA public key.
//
// Runs on every HTTP thread at once. The settings change only while no request runs (at the start
// of a pass); the key is read and written under its own lock, and its first download is made by
// one thread while the others wait for its outcome.
class JwtValidator {
public:
    using Result = TEV::OpcUa::OperationResult;
    // Fetches the key document at an address and returns its "public_key" text, empty on failure.
    using KeyDownloader = std::function<std::string(const std::string& url)>;

    void setSettings(const JwtSettings& newSettings) { settings = newSettings; }
    const JwtSettings& getSettings() const { return settings; }
    void setKeyDownloader(KeyDownloader downloader) { keyDownloader = std::move(downloader); }

    // The PEM text of the public key; replaced by a key file at the start of a pass, set by the
    // first successful download otherwise.
    void setKey(const std::string& pem);
    std::string getKey();

    // Where the key is downloaded from: the configured issuer for "iss", the address itself for an
    // "http" address; empty for a key file or when no issuer is configured.
    std::string keyAddress() const;
    bool usesKeyFile() const;

    // Fills the context from the token; Good (and the context verified) when it is accepted.
    Result ParseJwt(const std::string& accessToken, IamContext& context);

    // The first 8 hexadecimal digits of the token's SHA-256: identifies a token in the log without
    // making it usable.
    static std::string tokenFingerprint(const std::string& accessToken);
    // Wraps the Base64 body of a public key into a PEM block.
    static std::string toPublicKeyPem(const std::string& base64Body);

private:
    // The key, downloading it first when it is not known yet and there is an address.
    std::string obtainKey();
    void verifySignature(const std::string& accessToken, const std::string& key) const;

    JwtSettings settings;
    KeyDownloader keyDownloader;
    std::mutex keyMutex;
    // Serialises the downloads, so that one request fetches the key while the others wait.
    std::mutex downloadMutex;
    std::string jwtKey;
};
