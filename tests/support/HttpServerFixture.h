/*
 * Runs the real HTTP listener inside the test process and talks to it over loopback TCP. SetUp
 * prepares the key file and environment, lets the base fixture build the database and provider,
 * redirects the global configuration into the temporary folder, and then starts the listener on
 * three threads. Tests make tokens with jwt, wrap them with bearer or jwtHeader, and send them
 * through get, post or request. TearDown stops the threads before it restores the shared state
 * they use.
 */
#pragma once

#include "support/IamProviderFixture.h"

#include "configuration/GlobalConfig.h"
#include "http/listener.h"
#include "support/TestJwt.h"

#include <opcua/runtime/FileUtils.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace quarvo::test {

// The HTTP server on a free loopback port over a temporary document root, with an identity
// provider in the mode JWT_BUILTIN (verification on, key file) over a SQLite configuration
// database, and a Beast client.
class HttpServerTest : public IamProviderTest {
protected:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // Used both for the KZL_JWT_ISSUER_URL setting and for the "iss" claim in jwt, so the tokens
    // name the issuer that is configured.
    static constexpr const char* issuer = "https://issuer.example/realms/plant";

    void SetUp() override
    {
        // Asked here as well as in the base class, because a skip there only returns from the base
        // SetUp and this one would carry on.
        if (onPostgreSql() && PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        ::setenv("KZL_AUTH_TYPE", "JWT_BUILTIN", 1);
        // The key file and its variable are in place before the base SetUp, which initialises the
        // provider.
        TEV::OpcUa::Utils::saveStringToFile(jwtKey().publicKeyPem(), folder.file("jwt-key.pem"));
        keyUrl = std::make_unique<ScopedEnvironment>("KZL_JWT_KEY_URL", folder.file("jwt-key.pem"));
        IamProviderTest::SetUp();

        root = folder.file("www");
        boost::filesystem::create_directories(root);
        saved = std::make_unique<GlobalConfig>();
        {
            // The lock covers both the copy and the changes. The new paths keep logs, PKI files
            // and the configuration file inside the temporary folder.
            auto lock = globalConfig.getLock();
            *saved = globalConfig;
            globalConfig.instanceSettings.app_log_file_name = folder.file("logs/app-log.txt");
            globalConfig.instanceSettings.sdk_log_file_name = folder.file("logs/sdk-log.txt");
            globalConfig.instanceSettings.sdk_pki_root_folder = folder.file("PKI");
            globalConfig.configFileName = folder.file("config.json");
        }
        // The provider is a member of the base fixture, but the server takes a shared_ptr. The
        // empty deleter keeps the last owner from deleting an object that was never allocated on
        // its own.
        providerOwner = std::shared_ptr<IamProvider>(&provider, [](IamProvider*) {});
        // Port 0 lets the system pick a free port, so test programs can run side by side;
        // endpoint() asks the server which one it got.
        server = std::make_shared<listener>(
            ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
            std::make_shared<const std::string>(root), [this] { ++configChanges; });
        server->setConfigManager(manager);
        server->setIamProvider(providerOwner);
        server->run();
        // The threads start after server->run(), since io_context::run returns at once when there
        // is no work.
        for (int index = 0; index < 3; ++index) {
            threads.emplace_back([this] { ioc.run(); });
        }
    }

    void TearDown() override
    {
        // Without a server, SetUp was skipped before it changed the environment or the
        // configuration, so nothing needs restoring.
        if (!server) {
            return;
        }
        // Stopping makes the run() calls return, and joining ensures that no handler is still
        // using the server or globalConfig when they are reset below.
        ioc.stop();
        for (auto& thread : threads) {
            thread.join();
        }
        server.reset();
        {
            auto lock = globalConfig.getLock();
            globalConfig = *saved;
            globalConfig.configFileName = saved->configFileName;
        }
        // The base class searches the log for remembered secrets here, after the server threads
        // have ended and can add no more lines.
        IamProviderTest::TearDown();
        keyUrl.reset();
        ::setenv("KZL_AUTH_TYPE", "BUILTIN", 1);
    }

    static TestRsaKey& jwtKey()
    {
        // Generated on first use and kept for the whole test program, as RSA key generation is
        // slow. The public half written in SetUp thus matches the tokens signed in jwt.
        static TestRsaKey key;
        return key;
    }

    // A token of the identity provider (signed with its key) or of a stranger.
    std::string jwt(const std::vector<std::string>& roles, bool trusted = true)
    {
        // Both kinds of token carry the same claims and expire 600 seconds from now, so only the
        // signature tells them apart. The token goes through secret(), which makes the test fail
        // if it turns up in the log.
        static TestRsaKey stranger;
        const nlohmann::json claims{{"name", "Jo"},
                                    {"email", "jo@example.com"},
                                    {"iss", issuer},
                                    {"exp", unixNow() + 600},
                                    {"realm_access", {{"roles", roles}}}};
        return secret(trusted ? jwtKey().sign(claims) : stranger.sign(claims));
    }

    // The path is relative to the temporary folder, not the document root: a page to be served
    // needs "www/" in front.
    void writeFile(const std::string& relative, const std::string& content)
    {
        TEV::OpcUa::Utils::saveStringToFile(content, folder.file(relative));
    }

    // Every file below the PKI folder with its bytes, to show that a request left the folder as it
    // was.
    std::map<std::string, std::string> pkiTree() const
    {
        std::map<std::string, std::string> files;
        const boost::filesystem::path pki = folder.file("PKI");
        if (!boost::filesystem::exists(pki)) {
            return files;
        }
        for (const auto& entry : boost::filesystem::recursive_directory_iterator(pki)) {
            std::string content;
            if (boost::filesystem::is_regular_file(entry.path())) {
                TEV::kzl::Helper::readFileToString(entry.path().string(), content);
            }
            // Directories are entered too, with empty content, so a newly created empty folder
            // also changes the result. A missing PKI folder gives an empty map.
            files[entry.path().string()] = content;
        }
        return files;
    }

    boost::asio::ip::tcp::endpoint endpoint() const
    {
        return {boost::asio::ip::make_address("127.0.0.1"), server->port()};
    }

    // One request on a new connection; the target is sent exactly as given.
    Response request(boost::beast::http::verb method, const std::string& target, const Fields& fields = {},
                     const std::string& body = std::string())
    {
        // The client has its own io_context and uses blocking calls, so it does not depend on the
        // server's threads.
        boost::asio::io_context client;
        boost::beast::tcp_stream stream(client);
        stream.expires_after(std::chrono::seconds(20));
        stream.connect(endpoint());
        boost::beast::http::request<boost::beast::http::string_body> message{method, target, 11};
        message.set(boost::beast::http::field::host, "127.0.0.1");
        for (const auto& [name, value] : fields) {
            // set replaces an earlier value, so a "Host" among the fields overrides the one above,
            // and a repeated name keeps its last value.
            message.set(name, value);
        }
        message.body() = body;
        // Derives Content-Length from the body, so it has to come after the body is assigned.
        message.prepare_payload();
        boost::beast::http::write(stream, message);
        boost::beast::flat_buffer buffer;
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        // HEAD replies announce a length but carry no body.
        parser.skip(method == boost::beast::http::verb::head);
        // Lists of many entries are longer than the parser's default limit of 8 MB.
        parser.body_limit(boost::none);
        boost::beast::http::read(stream, buffer, parser);
        return parser.release();
    }

    Response get(const std::string& target, const Fields& fields = {})
    {
        return request(boost::beast::http::verb::get, target, fields);
    }

    Response post(const std::string& target, const Fields& fields, const std::string& body)
    {
        return request(boost::beast::http::verb::post, target, fields, body);
    }

    // The message of an error body {"error": {"code": ..., "message": ...}}, empty for another body.
    static std::string errorMessage(const Response& reply)
    {
        // With exceptions off, text that is not JSON gives a discarded value, which is not an
        // object and so leads to the empty result. The contains checks must come first, because
        // indexing a const object with an absent key is undefined.
        const auto body = nlohmann::json::parse(reply.body(), nullptr, false);
        return body.is_object() && body.contains("error") && body["error"].contains("message") &&
                       body["error"]["message"].is_string()
                   ? body["error"]["message"].get<std::string>()
                   : std::string();
    }

    static Fields bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
    // This header carries the bare token, without the "Bearer " prefix.
    static Fields jwtHeader(const std::string& token) { return {{"X-Access-Token", token}}; }

    std::unique_ptr<ScopedEnvironment> keyUrl;
    ScopedEnvironment issuerUrl{"KZL_JWT_ISSUER_URL", std::string(issuer)};
    ScopedEnvironment verify{"KZL_JWT_VERIFY", std::nullopt};
    std::string root;
    std::unique_ptr<GlobalConfig> saved;
    std::shared_ptr<IamProvider> providerOwner;
    // Declared before the server and the threads, so it is destroyed after them.
    boost::asio::io_context ioc;
    std::shared_ptr<listener> server;
    std::vector<std::thread> threads;
    // Calls of the configuration-changed callback.
    std::atomic<int> configChanges{0};
};

} // namespace quarvo::test
