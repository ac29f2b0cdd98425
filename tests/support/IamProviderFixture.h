#pragma once

#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "http/IamProvider.h"
#include "peers/PostgreSqlServer.h"
#include "support/LogCapture.h"
#include "support/PostgresBackendSettings.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

// The default administrator's password in these tests, as the environment gives it.
inline const std::string defaultAdministratorPassword = "Start-Pw-4711";

// A settable clock: 100-nanosecond ticks as DateTime counts them.
class TestClock {
public:
    TestClock() : ticks(TEV::OpcUa::DateTime(true).value) {}
    TEV::OpcUa::DateTime now() const { return TEV::OpcUa::DateTime(ticks.load()); }
    void advance(std::chrono::milliseconds duration) { ticks += duration.count() * 10000; }
    void set(int64_t value) { ticks = value; }
    int64_t get() const { return ticks.load(); }

private:
    std::atomic<int64_t> ticks;
};

// A provider over a fresh SQLite configuration database in a temporary folder, holding only the
// default administrator, with a settable clock. Every password, salt, hash and token the test
// uses is remembered, and none may show up in a log line.
class IamProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (onPostgreSql() && PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        for (const char* name :
             {"init-config-db-sqlite.sql", "init-config-db-postgre.sql", "upgrade-config-db-sqlite.sql"}) {
            boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                         folder.path() / name);
        }
        previous = boost::filesystem::current_path();
        boost::filesystem::current_path(folder.path());
        DbSettings settings;
        if (onPostgreSql()) {
            static std::atomic<int> counter{0};
            settings = postgresConfigDbSettings(PostgreSqlServer::shared(),
                                                "iam_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        } else {
            settings.type = "SQLite";
            settings.path = folder.file("config.db");
        }
        manager = std::make_shared<ConfigDbManager>();
        ASSERT_TRUE(manager->Init(settings)) << manager->getInitErrorMessage();
        provider.Init(manager);
        provider.setClock([this] { return clock.now(); });
        secret(defaultAdministratorPassword);
        UserAccount administrator;
        ASSERT_TRUE(manager->GetUserAccountById("admin", administrator));
        secret(administrator.salt);
        secret(administrator.hash);
    }

    void TearDown() override
    {
        if (previous.empty()) {
            return;
        }
        boost::filesystem::current_path(previous);
        for (const auto& line : log.lines()) {
            for (const auto& value : secrets) {
                EXPECT_EQ(line.text.find(value), std::string::npos) << "a secret was logged: " << line.text;
            }
        }
    }

    // The configuration database is a fresh database on the test program's PostgreSQL server
    // instead of a SQLite file.
    virtual bool onPostgreSql() const { return false; }

    // Remembers a value that must never be logged.
    std::string secret(const std::string& value)
    {
        if (!value.empty()) {
            secrets.push_back(value);
        }
        return value;
    }

    static std::string basic(const std::string& id, const std::string& password)
    {
        return "Basic " + TEV::kzl::Helper::base64encode(id + ":" + password);
    }

    static IamContext builtIn(const std::string& token)
    {
        IamContext context;
        context.type = IamProviderType::BuiltIn;
        context.authorizationHeader = "Bearer " + token;
        return context;
    }

    // Adds an account through the provider.
    void addAccount(const std::string& id, const std::string& password, const std::string& role, bool active = true)
    {
        IamAccount account(IamCredentials(id, secret(password)));
        account.name = id + " name";
        account.role = role;
        account.active = active;
        ASSERT_EQ(provider.Register(account).code, TEV::OpcUa::StatusCode::Good);
        UserAccount stored;
        ASSERT_TRUE(manager->GetUserAccountById(id, stored));
        secret(stored.salt);
        secret(stored.hash);
    }

    // A new session's token; fails the test when the login does not succeed.
    std::string login(const std::string& id, const std::string& password)
    {
        IamAccount account;
        const auto result = provider.Login(basic(id, password), account);
        EXPECT_TRUE(result.isGood()) << id << ": " << result.toString();
        return secret(account.token);
    }

    TempFolder folder{"iam-provider"};
    boost::filesystem::path previous;
    LogCapture log;
    ScopedEnvironment password{"KZL_USER_PASSWORD", defaultAdministratorPassword};
    ScopedEnvironment userId{"KZL_USER_ID", std::nullopt};
    ScopedEnvironment authType{"KZL_AUTH_TYPE", std::string("BUILTIN")};
    std::shared_ptr<ConfigDbManager> manager;
    TestClock clock;
    IamProvider provider;
    std::vector<std::string> secrets;
};

} // namespace quarvo::test
