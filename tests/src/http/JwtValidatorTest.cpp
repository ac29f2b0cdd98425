/*
 * Exercises the path of a JWT from its raw text to the user name and mapped roles in an
 * IamContext, including how the verification key is obtained. The first tests drive a JwtValidator
 * directly with a key set by hand. The download tests instead configure an IamProvider through
 * environment variables and let it fetch the key from a local TLS server, whose request count
 * shows whether and how often it was asked. Tokens are signed with one shared RSA key, and
 * LogCapture objects must exist before the action whose messages they check.
 */
#include "http/IamProvider.h"
#include "http/JwtValidator.h"

#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TestCertificateAuthority.h"
#include "support/TestJwt.h"

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <set>
#include <vector>

using namespace quarvo::test;
using nlohmann::json;
using TEV::OpcUa::StatusCode;

namespace {

const std::string issuer = "https://issuer.example/realms/plant";

TestRsaKey& signingKey()
{
    // Made once, on first use, and then shared, so a token signed in one call matches the public
    // key handed out in another.
    static TestRsaKey key;
    return key;
}

// Builds a payload that passes verification, then applies the changes in extra: a null value
// removes a claim, any other value replaces or adds it. For example, {"name", nullptr} yields a
// token without a name. Because null means removal, a claim that is itself null cannot be produced
// here.
json claims(json extra = json::object())
{
    // Issued ten seconds ago and valid for ten more minutes, so neither time check can fail unless
    // a case overrides it.
    json payload{{"name", "Ada"},         {"email", "ada@example.com"}, {"iss", issuer},
                 {"iat", unixNow() - 10}, {"exp", unixNow() + 600},     {"realm_access", {{"roles", {"kzl-read"}}}}};
    for (auto& [name, value] : extra.items()) {
        if (value.is_null()) {
            payload.erase(name);
        } else {
            payload[name] = value;
        }
    }
    return payload;
}

JwtSettings verifyingSettings()
{
    JwtSettings settings;
    settings.verifyJwt = true;
    settings.issuerUrl = issuer;
    // Points at no real file, so a validator with these settings depends on setKey() for its key.
    settings.jwtKeyPath = "/nonexistent/key.pem";
    return settings;
}

// No captured line may hold the token or any of its three parts.
void expectTokenNotLogged(const LogCapture& log, const std::string& token)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // Cuts at each dot and leaves the rest for after the loop: "aa.bb.cc" gives "aa" and "bb" here
    // and "cc" below.
    for (size_t dot = token.find('.'); dot != std::string::npos; dot = token.find('.', start)) {
        pieces.push_back(token.substr(start, dot - start));
        start = dot + 1;
    }
    pieces.push_back(token.substr(start));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(token), std::string::npos) << line.text;
        for (const auto& piece : pieces) {
            // Skips short pieces, which could turn up in a log line by chance. An unsigned token
            // may also end in an empty piece, and find() reports an empty string as present in
            // every line.
            if (piece.size() > 8) {
                EXPECT_EQ(line.text.find(piece), std::string::npos) << line.text;
            }
        }
    }
}

bool logged(const LogCapture& log, const std::string& start)
{
    for (const auto& line : log.lines()) {
        // With position 0, rfind() looks only at the start of the line, which makes this a prefix
        // test.
        if (line.text.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

// One payload variation and its expected result. An empty roleMapWrite keeps the default mapping,
// and a null expectedLogStart means the log is not checked for a message. The roles are compared
// only when accepted is true.
struct DecodingCase {
    const char* name;
    json extraClaims;
    std::optional<std::string> roleMapWrite;
    bool accepted;
    std::set<std::string> roles;
    const char* expectedLogStart;
};

// The parameter is the verifyJwt setting. Decoding must give the same results with it on or off.
class JwtDecoding : public ::testing::TestWithParam<bool> {};

TEST_P(JwtDecoding, DecodesNameEmailAndRolesWithVerificationOnAndOff)
{
    const bool verify = GetParam();
    // A missing name or a text in the middle of the roles path refuses the token, while a missing
    // email or a missing path member does not. Role values may be one text or an array, whose
    // non-text entries are skipped, and they are matched by exact letter case. When "kzl-read" is
    // mapped to both read and write, the read mapping wins and only "readOnly" results.
    const std::vector<DecodingCase> cases = {
        {"no name", {{"name", nullptr}}, {}, false, {}, "IAM Provider: failed to parse token, error:"},
        {"no email",
         {{"email", nullptr}},
         {},
         true,
         {"readOnly"},
         "IamProvider::ParseJwt: failed to parse email field. Probably email is not defiend for the user Ada. "
         "Location code: 707."},
        {"roles path through a missing member", {{"realm_access", nullptr}}, {}, true, {}, nullptr},
        {"roles path through a text",
         {{"realm_access", "kzl-read"}},
         {},
         false,
         {},
         "IAM Provider: failed to parse token, error:"},
        {"roles as one text", {{"realm_access", {{"roles", "kzl-write"}}}}, {}, true, {"readWrite"}, nullptr},
        {"roles array with a number",
         {{"realm_access", {{"roles", {"kzl-admin", 5, "kzl-write"}}}}},
         {},
         true,
         {"admin", "readWrite"},
         nullptr},
        {"roles in other letter cases",
         {{"realm_access", {{"roles", {"KZL-READ", "Kzl-Admin"}}}}},
         {},
         true,
         {},
         nullptr},
        {"one role name mapped twice",
         {{"realm_access", {{"roles", {"kzl-read"}}}}},
         std::string("kzl-read"),
         true,
         {"readOnly"},
         nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        JwtSettings settings = verifyingSettings();
        settings.verifyJwt = verify;
        if (testCase.roleMapWrite) {
            settings.roleMapWrite = *testCase.roleMapWrite;
        }
        JwtValidator validator;
        validator.setSettings(settings);
        validator.setKey(signingKey().publicKeyPem());
        // Created afresh for each case, after the validator is set up, so a message from an
        // earlier case cannot satisfy this one's check.
        LogCapture log;
        const std::string token = signingKey().sign(claims(testCase.extraClaims));
        IamContext context;
        const auto result = validator.ParseJwt(token, context);
        EXPECT_EQ(result.isGood(), testCase.accepted) << result.toString();
        // isVerified follows acceptance even in the run with verification off, so it does not by
        // itself prove that a signature was checked.
        EXPECT_EQ(context.isVerified, testCase.accepted);
        if (testCase.accepted) {
            EXPECT_EQ(context.userName, "Ada");
            ASSERT_TRUE(context.mappedRoles);
            EXPECT_EQ(*context.mappedRoles, testCase.roles);
            ASSERT_TRUE(context.jwt);
            EXPECT_EQ((*context.jwt)["payload"]["name"], "Ada");
        } else {
            EXPECT_EQ(result.code, StatusCode::BadUnexpectedError);
        }
        if (testCase.expectedLogStart != nullptr) {
            EXPECT_TRUE(logged(log, testCase.expectedLogStart));
        }
        expectTokenNotLogged(log, token);
    }
}

INSTANTIATE_TEST_SUITE_P(Verification, JwtDecoding, ::testing::Values(false, true));

TEST(JwtDecodingTest, EmptyTokenIsRefused)
{
    JwtValidator validator;
    LogCapture log;
    IamContext context;
    EXPECT_EQ(validator.ParseJwt("", context).code, StatusCode::BadUnexpectedError);
    // The message is expected twice because each such line reaches the capture two times; the
    // other counts of 2 below rest on the same fact.
    EXPECT_EQ(log.count("IamProvider::ParseJwt: accessToken is empty"), 2u);
}

TEST(JwtDecodingTest, TokenWithBytesBeyondAsciiIsRefused)
{
    // Such a byte once made the base64 decoder read outside its table.
    std::string token = signingKey().sign(claims());
    // Hits the fifth character of the payload part, so the token keeps its three-part shape and
    // the damage lies inside the base64 text. The value is above 0x7F and becomes negative where
    // char is signed.
    token[token.find('.') + 5] = static_cast<char>(0xAF);
    for (const bool verify : {false, true}) {
        JwtSettings settings = verifyingSettings();
        settings.verifyJwt = verify;
        JwtValidator validator;
        validator.setSettings(settings);
        IamContext context;
        EXPECT_FALSE(validator.ParseJwt(token, context).isGood());
        EXPECT_FALSE(context.isVerified);
    }
}

// One validator with one key judges every row, so a row's result depends on its token alone.
// Refused tokens must leave isVerified false and be traceable in the log by fingerprint, without
// their text appearing there.
TEST(JwtVerificationTest, GoodTokenPassesAndForgedOrUntimelyOnesFailWithoutLoggingThem)
{
    TestRsaKey otherKey;
    const std::string good = signingKey().sign(claims());
    std::string edited = good;
    {
        // Same header and signature, payload naming another role.
        const size_t first = edited.find('.');
        const size_t second = edited.find('.', first + 1);
        // Replaces only what lies between the two dots. In "aa.bb.cc" the dots are at 2 and 5, so
        // two characters from position 3 are exchanged and both dots stay.
        edited.replace(first + 1, second - first - 1,
                       base64Url(claims({{"realm_access", {{"roles", {"kzl-admin"}}}}}).dump()));
    }
    struct Case {
        const char* name;
        std::string token;
        bool accepted;
    };
    // The HS256 row uses the public key as the shared secret, so its signature would match if the
    // validator let the token's header choose the algorithm. The expired row is only five seconds
    // late, which leaves no room for a grace period of that length.
    const std::vector<Case> cases = {
        {"good RS256", good, true},
        {"another key", otherKey.sign(claims()), false},
        {"HS256 keyed with the public key", signHs256(claims(), signingKey().publicKeyPem()), false},
        {"alg none", unsignedToken(claims()), false},
        {"expired", signingKey().sign(claims({{"exp", unixNow() - 5}})), false},
        {"not yet valid", signingKey().sign(claims({{"nbf", unixNow() + 60}})), false},
        {"issued in the future", signingKey().sign(claims({{"iat", unixNow() + 60}})), false},
        {"edited payload", edited, false},
    };
    JwtValidator validator;
    validator.setSettings(verifyingSettings());
    validator.setKey(signingKey().publicKeyPem());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        LogCapture log;
        IamContext context;
        const auto result = validator.ParseJwt(testCase.token, context);
        EXPECT_EQ(result.isGood(), testCase.accepted);
        EXPECT_EQ(context.isVerified, testCase.accepted);
        if (testCase.accepted) {
            EXPECT_EQ(log.count("IAM Provider: detected verified access token."), 2u);
        } else {
            EXPECT_EQ(result.code, StatusCode::BadUnexpectedError);
            EXPECT_TRUE(logged(log, "IAM Provider: failed to verify token, error: "));
            // The app line names the token by the start of its SHA-256 only.
            EXPECT_TRUE(logged(log, "IAM Provider: failed to verify token, error: ")) << testCase.name;
            bool fingerprinted = false;
            for (const auto& line : log.lines()) {
                // Looks in every captured line, since the fingerprint is needed in at least one of
                // them and not necessarily in the first.
                fingerprinted |= line.text.find("token = [" + JwtValidator::tokenFingerprint(testCase.token) + "]") !=
                                 std::string::npos;
            }
            EXPECT_TRUE(fingerprinted);
        }
        expectTokenNotLogged(log, testCase.token);
    }
}

// With verification off no key is needed, and none is set here. Neither a foreign signature, nor a
// missing one, nor an expiry five seconds ago stops the token.
TEST(JwtVerificationTest, VerificationOffAcceptsAnySignature)
{
    JwtSettings settings = verifyingSettings();
    settings.verifyJwt = false;
    JwtValidator validator;
    validator.setSettings(settings);
    TestRsaKey otherKey;
    for (const std::string& token : {otherKey.sign(claims()), unsignedToken(claims({{"exp", unixNow() - 5}}))}) {
        IamContext context;
        EXPECT_TRUE(validator.ParseJwt(token, context).isGood());
        EXPECT_TRUE(context.isVerified);
    }
}

// Key servers with certificates of test authorities; the provider trusts an authority through
// KZL_JWT_CA_FILE.
class JwtKeyDownloadTest : public ::testing::Test {
protected:
    // An identity provider with the settings of the environment.
    void initProvider(const std::string& keyUrl, const std::string& issuerUrl, const TestCertificateAuthority& trusted,
                      const std::optional<std::string>& tlsVerify = std::nullopt)
    {
        // Written before Init, since KZL_JWT_CA_FILE names this file. A second call in the same
        // test overwrites it with the authority passed then.
        TEV::OpcUa::Utils::saveStringToFile(trusted.caCertificatePem, folder.file("ca.pem"));
        // The objects are named so that they live until the function returns; unnamed temporaries
        // would be gone before Init runs. Downloads triggered later by ParseJwt happen after these
        // objects have ended.
        ScopedEnvironment mode("KZL_AUTH_TYPE", std::string("JWT"));
        ScopedEnvironment verify("KZL_JWT_VERIFY", std::nullopt);
        ScopedEnvironment key("KZL_JWT_KEY_URL", keyUrl);
        ScopedEnvironment issuerVariable("KZL_JWT_ISSUER_URL", issuerUrl);
        ScopedEnvironment ca("KZL_JWT_CA_FILE", folder.file("ca.pem"));
        ScopedEnvironment tls("KZL_JWT_TLS_VERIFY", tlsVerify);
        // Replaces the provider of an earlier call, so no key carries over from one call to the
        // next.
        provider = std::make_unique<IamProvider>();
        provider->Init(std::weak_ptr<ConfigDbManager>());
    }

    static ScriptedHttpPeer::Handler keyDocument()
    {
        // The body is built once and kept inside the handler. It holds the key as bare base64
        // under "public_key", the form the provider must turn into PEM before use.
        return [body = json{{"public_key", signingKey().publicKeyBase64()}}.dump()](const ScriptedHttpPeer::Request&) {
            ScriptedHttpPeer::Reply reply;
            reply.body = body;
            return reply;
        };
    }

    static std::unique_ptr<ScriptedHttpPeer> keyServer(const TestCertificateAuthority& authority)
    {
        // Presents the authority's own server certificate, so acceptance depends on both the
        // trusted CA file and the host name in that certificate.
        return std::make_unique<ScriptedHttpPeer>(
            keyDocument(), ScriptedHttpPeer::Tls{authority.serverCertificatePem, authority.serverKeyPem});
    }

    static std::string url(const ScriptedHttpPeer& server, const std::string& path)
    {
        // Uses the name "localhost" and not an IP address, because the certificate is issued for
        // that name and the host check compares the two.
        return "https://localhost:" + std::to_string(server.port()) + path;
    }

    TempFolder folder;
    TestCertificateAuthority localhost = makeTestCertificateAuthority("localhost");
    // Declared last and therefore destroyed first, while the folder with its CA and key files
    // still exists.
    std::unique_ptr<IamProvider> provider;
};

TEST_F(JwtKeyDownloadTest, KeyFromTheConfiguredIssuerIsDownloadedOnceAndKept)
{
    auto server = keyServer(localhost);
    const std::string address = url(*server, "/realms/plant");
    // The key address "iss" stands for the issuer's own URL, which is why the request below is
    // expected at "/realms/plant".
    initProvider("iss", address, localhost);
    for (int round = 0; round < 3; ++round) {
        IamContext context;
        EXPECT_TRUE(provider->ParseJwt(signingKey().sign(claims({{"iss", address}})), context).isGood());
        EXPECT_TRUE(context.isVerified);
    }
    // Fatal on mismatch, because front() on the next line must not be called on an empty list.
    // Three tokens but one request prove that the key was kept.
    ASSERT_EQ(server->numberOfRequests(), 1u);
    EXPECT_EQ(server->requests().front().target, "/realms/plant");
    EXPECT_EQ(provider->getJwtValidator().getKey(), JwtValidator::toPublicKeyPem(signingKey().publicKeyBase64()));
}

// Four threads present a token while no key is known yet. Each must be accepted, so a thread that
// finds a download under way has to wait for its key and neither fail nor start another.
TEST_F(JwtKeyDownloadTest, ConcurrentFirstTokensShareOneDownload)
{
    auto server = keyServer(localhost);
    const std::string address = url(*server, "/key");
    initProvider(address, issuer, localhost);
    const std::string token = signingKey().sign(claims());
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int index = 0; index < 4; ++index) {
        threads.emplace_back([&] {
            IamContext context;
            accepted += provider->ParseJwt(token, context).isGood() ? 1 : 0;
        });
    }
    // All threads must have ended before the counts are read and before the locals they hold by
    // reference go away.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), 4);
    EXPECT_EQ(server->numberOfRequests(), 1u);
}

TEST_F(JwtKeyDownloadTest, IssuerProblemsFailBeforeAnyDownload)
{
    auto server = keyServer(localhost);
    const std::string address = url(*server, "/realms/plant");
    initProvider("iss", address, localhost);
    struct Case {
        std::string iss;
        std::string text;
    };
    // A token with an empty issuer and one with a foreign issuer get different messages but the
    // same status. The foreign one is refused even though the key address would come from the
    // configured issuer.
    const std::vector<Case> cases = {
        {"", "IAM Provider: failed to get issuer URL field from authorization token."},
        {"https://evil.example/",
         "IAM Provider: configured issuer URL " + address + " does not match with actual https://evil.example/."},
    };
    for (const auto& testCase : cases) {
        LogCapture log;
        IamContext context;
        const auto result = provider->ParseJwt(signingKey().sign(claims({{"iss", testCase.iss}})), context);
        EXPECT_EQ(result.code, StatusCode::BadUserAccessDenied);
        EXPECT_EQ(result.text.text, testCase.text);
        EXPECT_EQ(log.count(testCase.text), 2u);
    }
    // Checked after both rows, so it covers them together.
    EXPECT_EQ(server->numberOfRequests(), 0u);
}

TEST_F(JwtKeyDownloadTest, FailedDownloadsRefuseTheTokenAndTheNextTokenTriesAgain)
{
    auto server = keyServer(localhost);
    const std::string address = url(*server, "/key");
    // The key address is given outright and the issuer left empty. The last token below is
    // accepted, so without a configured issuer the token's own issuer is not compared.
    initProvider(address, "", localhost);
    // Covers an error status, a body that is not JSON, and valid JSON without the "public_key"
    // member.
    const std::vector<std::pair<unsigned, std::string>> badReplies = {
        {404, "{}"}, {200, "not json"}, {200, R"({"key": "abc"})"}};
    size_t expectedRequests = 0;
    for (const auto& [status, body] : badReplies) {
        // Copies status and body into the handler, which outlives this loop pass. The explicit
        // form is needed because a plain capture of structured bindings is not allowed before
        // C++20.
        server->setHandler([status = status, body = body](const ScriptedHttpPeer::Request&) {
            ScriptedHttpPeer::Reply reply;
            reply.status = status;
            reply.body = body;
            return reply;
        });
        IamContext context;
        const auto result = provider->ParseJwt(signingKey().sign(claims()), context);
        EXPECT_EQ(result.code, StatusCode::BadUserAccessDenied);
        EXPECT_EQ(result.text.text, "IAM Provider: failed to get public key required to verify authorization token.");
        // Grows by one per token, 1, 2 and 3 here and 4 after the good reply, so a failure is
        // neither remembered nor retried within the same token.
        EXPECT_EQ(server->numberOfRequests(), ++expectedRequests);
    }
    server->setHandler(keyDocument());
    IamContext context;
    EXPECT_TRUE(provider->ParseJwt(signingKey().sign(claims()), context).isGood());
    EXPECT_EQ(server->numberOfRequests(), ++expectedRequests);
}

TEST_F(JwtKeyDownloadTest, KeyServerForAnotherHostIsRefusedUnlessTlsVerificationIsOff)
{
    // The authority is trusted in both blocks, so the host name is the only thing wrong: the
    // certificate is for "other.example" while the address says "localhost".
    const TestCertificateAuthority otherHost = makeTestCertificateAuthority("other.example");
    auto server = keyServer(otherHost);
    const std::string address = url(*server, "/key");
    {
        initProvider(address, issuer, otherHost);
        IamContext context;
        const auto result = provider->ParseJwt(signingKey().sign(claims()), context);
        EXPECT_EQ(result.text.text, "IAM Provider: failed to get public key required to verify authorization token.");
        // The connection is given up during the TLS handshake, before a request is sent, so the
        // server counts nothing. The count of 1 in the next block therefore belongs to that block
        // alone.
        EXPECT_EQ(server->numberOfRequests(), 0u);
    }
    {
        // Must exist before initProvider, because the warning is written during Init.
        LogCapture log;
        initProvider(address, issuer, otherHost, std::string("0"));
        EXPECT_EQ(log.count("IamProvider: KZL_JWT_TLS_VERIFY is \"0\": the JWT key server's certificate and host "
                            "name are not checked."),
                  2u);
        IamContext context;
        EXPECT_TRUE(provider->ParseJwt(signingKey().sign(claims()), context).isGood());
        EXPECT_EQ(server->numberOfRequests(), 1u);
    }
}

TEST_F(JwtKeyDownloadTest, NoKeyAddressWithoutAConfiguredIssuer)
{
    auto server = keyServer(localhost);
    LogCapture log;
    // With "iss" as key address and no configured issuer, nothing is left to vouch for an address,
    // so Init warns and later tokens are refused for want of a key.
    initProvider("iss", "", localhost);
    EXPECT_TRUE(logged(log, "IamProvider: KZL_JWT_KEY_URL is \"iss\" but KZL_JWT_ISSUER_URL is not set"));
    // The token names a reachable key server; it must not be asked.
    IamContext context;
    const auto result = provider->ParseJwt(signingKey().sign(claims({{"iss", url(*server, "/")}})), context);
    EXPECT_EQ(result.text.text, "IAM Provider: failed to get public key required to verify authorization token.");
    EXPECT_EQ(server->numberOfRequests(), 0u);
}

TEST_F(JwtKeyDownloadTest, KeyFileIsReadAtInitAndAMissingOneIsReported)
{
    TEV::OpcUa::Utils::saveStringToFile(signingKey().publicKeyPem(), folder.file("key.pem"));
    // A file path in the key setting is used in place of a download address, and the first token
    // passes without a key server.
    initProvider(folder.file("key.pem"), issuer, localhost);
    IamContext context;
    EXPECT_TRUE(provider->ParseJwt(signingKey().sign(claims()), context).isGood());

    LogCapture log;
    // The missing file is reported by Init itself, before a token arrives. The key of the first
    // provider went with that provider, so the token below is refused.
    initProvider(folder.file("missing.pem"), issuer, localhost);
    EXPECT_EQ(log.count("IamProvider: JWT key file [" + folder.file("missing.pem") + "] does not exist."), 2u);
    IamContext refused;
    EXPECT_EQ(provider->ParseJwt(signingKey().sign(claims()), refused).text.text,
              "IAM Provider: failed to get public key required to verify authorization token.");
}

TEST(JwtSettingsTest, EnvironmentSettingsAndTheVerificationSwitch)
{
    ScopedEnvironment mode("KZL_AUTH_TYPE", std::string("JWT_BUILTIN"));
    ScopedEnvironment header("KZL_JWT_HEADER", std::string("X-Token"));
    ScopedEnvironment path("KZL_JWT_ROLES_PATH", std::string("resource/'a/b'/roles"));
    ScopedEnvironment read("KZL_JWT_ROLE_MAP_READ", std::string("viewer"));
    ScopedEnvironment write("KZL_JWT_ROLE_MAP_WRITE", std::string("operator"));
    ScopedEnvironment admin("KZL_JWT_ROLE_MAP_ADMIN", std::string("engineer"));
    ScopedEnvironment key("KZL_JWT_KEY_URL", std::string("http://keys.example/key"));
    struct Case {
        std::optional<std::string> value;
        bool verify;
    };
    // Only the exact value "0" turns verification off. Unset, empty and "no" all leave it on, so a
    // mistyped value errs towards checking.
    for (const Case& testCase : {Case{std::nullopt, true}, Case{std::string(""), true}, Case{std::string("no"), true},
                                 Case{std::string("0"), false}}) {
        ScopedEnvironment verify("KZL_JWT_VERIFY", testCase.value);
        LogCapture log;
        IamProvider provider;
        provider.Init(std::weak_ptr<ConfigDbManager>());
        const JwtSettings& settings = provider.getJwtValidator().getSettings();
        EXPECT_EQ(settings.verifyJwt, testCase.verify);
        EXPECT_EQ(logged(log, "IamProvider: KZL_JWT_VERIFY is \"0\""), !testCase.verify);
        EXPECT_EQ(provider.GetJwtHeaderName(), "X-Token");
        // Slashes inside single quotes do not split the path, and the quotes stay in the part:
        // "resource/'a/b'/roles" gives three parts, not four.
        EXPECT_EQ(settings.pathToRoles, (std::vector<std::string>{"resource", "'a/b'", "roles"}));
        EXPECT_EQ(provider.getJwtValidator().keyAddress(), "http://keys.example/key");

        // Changes a copy and hands it back, keeping the role names read from the environment. With
        // verification off the token needs no key, so the address above is never asked.
        JwtSettings unverified = settings;
        unverified.verifyJwt = false;
        unverified.pathToRoles = {"resource", "roles"};
        provider.getJwtValidator().setSettings(unverified);
        IamContext context;
        ASSERT_TRUE(provider
                        .ParseJwt(signingKey().sign(claims(
                                      {{"resource", {{"roles", {"viewer", "operator", "engineer", "kzl-read"}}}}})),
                                  context)
                        .isGood());
        // "viewer", "operator" and "engineer" map to read, write and admin. The fourth role,
        // "kzl-read", adds nothing, since the configured name replaces the default instead of
        // joining it.
        EXPECT_EQ(*context.mappedRoles, (std::set<std::string>{"admin", "readOnly", "readWrite"}));
    }
}

} // namespace
