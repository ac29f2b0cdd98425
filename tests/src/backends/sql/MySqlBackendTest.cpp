#include "backends/sql/MySqlClientOptions.h"
#include "backends/sql/TimeSeriesDbManager.h"
#include "support/SqlTestBackend.h"

#include "peers/MariaDbServer.h"
#include "support/LogCapture.h"

#include <mysql.h>

#include <gtest/gtest.h>

#include <atomic>

using quarvo::test::MariaDbServer;

namespace {

using Backend = quarvo::test::SqlTestBackend;

class MySqlBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (MariaDbServer::skipHere()) {
            GTEST_SKIP() << "MariaDB is not installed";
        }
        server = &MariaDbServer::shared();
    }

    DbSettings settings(const std::string& database, const std::string& options = "{}")
    {
        DbSettings result;
        result.type = "MySQL";
        result.host = server->host();
        result.port = server->port();
        result.userName = server->user();
        result.password = server->password();
        result.path = database;
        result.connectionWaitTimeInSeconds = 5;
        result.json = options;
        return result;
    }

    static std::string freshName()
    {
        static std::atomic<int> counter{0};
        return "tsdb_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    MariaDbServer* server = nullptr;
};

TEST_F(MySqlBackendTest, CreatesTheDatabaseAndRunsBothScriptsTwice)
{
    for (const char* script : {"init-db-mysql.sql", "init-db-memsql.sql"}) {
        SCOPED_TRACE(script);
        const std::string name = freshName();
        const std::string options =
            std::string(R"({"initScriptName": ")") + QUARVO_SOURCE_DIR + "/runtime/" + script + "\"" +
            (std::string(script) == "init-db-memsql.sql" ? R"(, "MemSQL": true, "MYSQL_DEFAULT_AUTH": "")" : "") + "}";
        for (int run = 0; run < 2; ++run) {
            Backend backend(settings(name, options));
            ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
            EXPECT_TRUE(backend.getMySqlDb());
            EXPECT_EQ(
                backend.getAllFieldsInsertStatement(),
                "INSERT INTO `" + name +
                    "`.`values` (time,sourceid,status,data_type,value,double_value,int_value,string_value) VALUES ");
        }
        server->query(
            "INSERT INTO `values` (time, sourceid, status, data_type) VALUES ('2024-05-01 10:00:00.123456', 5, 0, 0)",
            name);
        EXPECT_EQ(server->query("SELECT time, value IS NULL FROM `values`", name), "2024-05-01 10:00:00.123456|1\n");
    }
}

TEST_F(MySqlBackendTest, WrongPasswordFailsWithoutThePassword)
{
    auto wrong = settings(freshName());
    wrong.password = "not-the-secret-77a";
    wrong.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
    Backend backend(wrong);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.Init(false, true));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(backend.getLastError().find("Failed to create database"), std::string::npos) << backend.getLastError();
    EXPECT_EQ(backend.getLastError().find("not-the-secret-77a"), std::string::npos);
    EXPECT_EQ(output.find("not-the-secret-77a"), std::string::npos);
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
}

TEST(MySqlClientOptionsTest, OptionsTheClientRefusesAreReported)
{
    struct Case {
        const char* options;
        size_t warnings;
    };
    const std::vector<Case> cases = {
        {"{}", 0},
        {R"({"MYSQL_OPT_SSL_MODE": 4, "MYSQL_OPT_SSL_CA": "/etc/ca.pem"})", 0},
        {R"({"MYSQL_OPT_SSL_MODE": "4"})", 0},
        {R"({"MYSQL_OPT_RETRY_COUNT": 3})", 1},
        {R"({"MYSQL_OPT_SSL_KEY": "", "MYSQL_OPT_RECONNECT": false})", 0},
        {"not json", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        DbSettings settings;
        settings.json = c.options;
        quarvo::test::LogCapture log;
        MYSQL* handle = mysql_init(nullptr);
        EXPECT_EQ(MySqlClientOptions::apply(handle, settings).size(), c.warnings);
        mysql_close(handle);
        if (std::string(c.options) == "not json") {
            EXPECT_EQ(log.texts(spdlog::level::err).size(), 1u);
        }
    }
}

} // namespace
