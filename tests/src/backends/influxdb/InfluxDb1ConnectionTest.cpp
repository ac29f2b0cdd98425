/*
 * Runs the InfluxDB 1.x connection path of the backend against a real influxd and checks what Init
 * leaves behind on both sides. Each test builds settings with settingsFor, calls Init, then reads
 * the backend's state, error text or retention time, and in several cases asks the server itself
 * through hasDatabase. The server is shared by the tests, so databases made by one remain visible
 * to the others; each test therefore uses a database name of its own.
 */
#include "support/InfluxDbTestBackend.h"

#include "peers/InfluxDbServer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using quarvo::test::InfluxDbServer;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::LogCapture;

namespace {

class InfluxDb1ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so the bodies may assume a
        // server is there.
        if (InfluxDbServer::skipHere()) {
            GTEST_SKIP() << "influxd is not installed";
        }
    }

    // The database name travels in settings.path, and the options are JSON text. A test that
    // passes its own options replaces the default completely and must repeat the version.
    static DbSettings settingsFor(const std::string& database, const std::string& options = R"({"version":"1.6"})")
    {
        auto& server = InfluxDbServer::shared();
        auto settings = influxSettings(server.host(), server.port(), options);
        settings.path = database;
        settings.userName = server.user();
        settings.password = server.password();
        return settings;
    }

    static bool hasDatabase(const std::string& name)
    {
        const std::string reply = InfluxDbServer::shared().query("SHOW DATABASES");
        rapidjson::Document document;
        document.Parse(reply.c_str());
        // Without any database the result has no "series".
        const auto& result = document["results"][0];
        // Checked before indexing, because rapidjson asserts when a missing member is accessed.
        if (!result.HasMember("series") || !result["series"][0].HasMember("values")) {
            return false;
        }
        for (const auto& row : result["series"][0]["values"].GetArray()) {
            // The right operand is a std::string, so this compares contents, and the whole name
            // must match.
            if (row[0].GetString() == name) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(InfluxDb1ConnectionTest, InitCreatesTheDatabaseAndConnects)
{
    InfluxDbTestBackend backend(settingsFor("quarvo_init"));
    ASSERT_TRUE(backend.Init(true, false)) << backend.getLastError();
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::Connected);
    EXPECT_TRUE(backend.isConnected());
    EXPECT_TRUE(hasDatabase("quarvo_init"));
    // autogen keeps everything.
    EXPECT_EQ(backend.getRetentionDuration(), 0u);
    EXPECT_EQ(backend.getLastError(), "");
}

TEST_F(InfluxDb1ConnectionTest, RetentionPeriodIsTheDefaultPolicysNotTheFirst)
{
    auto& server = InfluxDbServer::shared();
    server.query("CREATE DATABASE quarvo_retention");
    // The new policy becomes the default beside the autogen policy that CREATE DATABASE normally
    // adds. Reading the first policy would give 0, while the default one gives 1h, which is 3600
    // seconds.
    server.query("CREATE RETENTION POLICY short ON quarvo_retention DURATION 1h REPLICATION 1 DEFAULT");
    InfluxDbTestBackend backend(settingsFor("quarvo_retention"));
    ASSERT_TRUE(backend.Init(true, false)) << backend.getLastError();
    EXPECT_EQ(backend.getRetentionDuration(), 3600u);
}

TEST_F(InfluxDb1ConnectionTest, DatabaseNameWithQuoteAndBlankIsCreatedUnderExactlyThatName)
{
    const std::string name = "quarvo \"quoted\" name";
    InfluxDbTestBackend backend(settingsFor(name));
    ASSERT_TRUE(backend.Init(true, false)) << backend.getLastError();
    EXPECT_TRUE(hasDatabase(name));
    // This is the name that would result if the text were cut at its first quote.
    EXPECT_FALSE(hasDatabase("quarvo "));
}

TEST_F(InfluxDb1ConnectionTest, WrongPasswordFailsAndNoPasswordIsLoggedOrKept)
{
    // Declared ahead of the backend so that it already exists while the backend is constructed and
    // connects.
    LogCapture log;
    auto settings = settingsFor("quarvo_wrong");
    settings.password = "not-the-Secret-4711";
    InfluxDbTestBackend backend(settings);
    EXPECT_FALSE(backend.Init(true, false));
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
    // 401 is the HTTP status for failed authentication, so the failure must come from the login
    // and not from an unreachable server.
    EXPECT_NE(backend.getLastError().find("InfluxDbManager: Failed to update bucket information, error: [401:"),
              std::string::npos)
        << backend.getLastError();
    EXPECT_EQ(backend.getLastError().find("not-the-Secret-4711"), std::string::npos);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("not-the-Secret-4711"), std::string::npos) << line.text;
        // The server's real password must not show up either, although this backend was given a
        // different one.
        EXPECT_EQ(line.text.find(InfluxDbServer::shared().password()), std::string::npos) << line.text;
    }
}

TEST_F(InfluxDb1ConnectionTest, RefusedDatabaseNameFailsInit)
{
    // The server answers 200 and names the refusal inside the reply.
    InfluxDbTestBackend backend(settingsFor("back\\slash"));
    EXPECT_FALSE(backend.Init(true, false));
    // The C++ literal stands for a single backslash. The comparison is exact, including the line
    // break at the end.
    EXPECT_EQ(backend.getLastError(), "Failed to create/check InfluxDB database [back\\slash], error [invalid name]\n");
    EXPECT_FALSE(backend.isConnected());

    // Same refused name, but the option turns the refusal into a success. The error text must
    // still be available afterwards.
    InfluxDbTestBackend ignoring(settingsFor("back\\slash", R"({"version":"1.6","ignoreCreateDatabaseError":true})"));
    EXPECT_TRUE(ignoring.Init(true, false));
    EXPECT_NE(ignoring.getLastError().find("Ignoring this error according to the option [ignoreCreateDatabaseError]."),
              std::string::npos);
}

TEST_F(InfluxDb1ConnectionTest, CreateDatabaseOptionOff)
{
    InfluxDbTestBackend backend(settingsFor("quarvo_not_created", R"({"version":"1.6","createDatabase":false})"));
    // The result is left unchecked, since the test is about the database not being created.
    backend.Init(true, false);
    EXPECT_FALSE(hasDatabase("quarvo_not_created"));
}

} // namespace
