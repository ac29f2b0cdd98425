// GET and POST "appConfigs" over HTTP: the collector configurations with id and name, added or
// renamed, and never written into another configuration's row.

#include "EntitySetFixture.h"

#include <nlohmann/json.hpp>

using namespace quarvo::test;

namespace {

// Sends list, single-entry and write requests for collector configurations over HTTP and checks
// the outcome both in the reply and through the configuration manager. Set-up stores two
// configurations and keeps their ids, so a test can address one of them and prove that the other
// kept its name. Requests carry the headers of either a read-write or a read-only session. The
// suite is instantiated for false and true, so each test runs twice.
class AppConfigsEntitySetTest : public EntitySetTest {
protected:
    void SetUp() override
    {
        EntitySetTest::SetUp();
        // A skip or a fatal failure in the base set-up ends only that function, so without this
        // check the lines below would run on a fixture that is not ready.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        writer = session("writer", "readWrite");
        reader = session("reader", "readOnly");
        for (const char* name : {"Line 1", "Line 2"}) {
            Config config;
            config.name = name;
            ASSERT_TRUE(manager->AddConfig(config));
            ids.push_back(config.id);
        }
        auto lock = globalConfig.getLock();
        // These two values reappear in the add test: the instance id as modifiedBy of a new row,
        // the name as the default for a row posted without one.
        globalConfig.instanceSettings.id = "A000000000000001";
        globalConfig.generalSettings.name = "In use";
    }

    std::string name(uint32_t id)
    {
        Config config;
        EXPECT_TRUE(manager->GetConfigById(id, config));
        return config.name;
    }

    Fields writer;
    Fields reader;
    std::vector<uint32_t> ids;
};

TEST_P(AppConfigsEntitySetTest, ListAndSingleForms)
{
    const auto id = std::to_string(ids[1]);
    struct Case {
        std::string target;
        std::vector<std::string> names;
    };
    std::vector<Config> all;
    ASSERT_TRUE(manager->GetConfigs(all));
    std::vector<std::string> allNames;
    // The expected names come from the manager, so rows beyond the two added here do not break the
    // test. Skipping all.size() - 1 rows must then leave just the last name.
    for (const auto& config : all) {
        allNames.push_back(config.name);
    }
    const std::vector<Case> cases = {
        {"/odata/appConfigs", allNames},
        {"/odata/appConfigs(" + id + ")", {"Line 2"}},
        {"/odata/appConfigs('" + id + "')", {"Line 2"}},
        {"/odata/appConfigs?$filter=id%20eq%20" + id, {"Line 2"}},
        {"/odata/appConfigs?$skip=" + std::to_string(all.size() - 1), {allNames.back()}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        const auto reply = get(testCase.target, reader);
        ASSERT_EQ(reply.result_int(), 200u);
        const auto list = nlohmann::json::parse(reply.body())["d"];
        std::vector<std::string> names;
        for (const auto& item : list["results"]) {
            EXPECT_EQ(item.size(), 2u) << item.dump();
            names.push_back(item["name"]);
        }
        EXPECT_EQ(names, testCase.names);
        // The count follows the rows returned, not the rows stored: the $skip case expects 1.
        EXPECT_EQ(list["__count"], testCase.names.size());
    }
    const auto missing = get("/odata/appConfigs(99999)", reader);
    EXPECT_EQ(missing.result_int(), 500u);
    EXPECT_TRUE(missing.body().empty());
}

TEST_P(AppConfigsEntitySetTest, AddRenameAndRefuse)
{
    auto reply = post("/odata/appConfigs", writer, R"({"name": "Line 3"})");
    ASSERT_EQ(reply.result_int(), 201u) << reply.body();
    const uint32_t added = nlohmann::json::parse(reply.body())["value"]["id"];
    EXPECT_EQ(name(added), "Line 3");
    Config stored;
    ASSERT_TRUE(manager->GetConfigById(added, stored));
    EXPECT_EQ(stored.modifiedBy, "A000000000000001");
    // Without a name the new configuration takes the name of the one in use.
    reply = post("/odata/appConfigs", writer, "{}");
    ASSERT_EQ(reply.result_int(), 201u);
    EXPECT_EQ(name(nlohmann::json::parse(reply.body())["value"]["id"]), "In use");

    const std::string target = "/odata/appConfigs(" + std::to_string(ids[0]) + ")";
    reply = post(target, writer, R"({"name": "Renamed"})");
    ASSERT_EQ(reply.result_int(), 201u);
    EXPECT_EQ(nlohmann::json::parse(reply.body()), (nlohmann::json{{"value", {{"id", ids[0]}}}}));
    EXPECT_EQ(name(ids[0]), "Renamed");

    struct Case {
        std::string target;
        std::string body;
        unsigned status;
    };
    const std::vector<Case> refused = {
        // Another configuration's id would rename that one.
        {target, R"({"id": )" + std::to_string(ids[1]) + R"(, "name": "Taken"})", 400},
        {"/odata/appConfigs", R"({"id": )" + std::to_string(ids[1]) + R"(, "name": "Taken"})", 400},
        {target, R"({"name": 5})", 400},
        {"/odata/appConfigs(99999)", R"({"name": "Ghost"})", 500},
    };
    for (const auto& testCase : refused) {
        SCOPED_TRACE(testCase.target + " " + testCase.body);
        EXPECT_EQ(post(testCase.target, writer, testCase.body).result_int(), testCase.status);
    }
    EXPECT_EQ(post(target, reader, R"({"name": "Mine"})").result_int(), 403u);
    // Reads both rows again after all refusals: a write that slipped through would show up here as
    // "Taken" or "Mine".
    EXPECT_EQ(name(ids[0]), "Renamed");
    EXPECT_EQ(name(ids[1]), "Line 2");
}

INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, AppConfigsEntitySetTest, ::testing::Values(false, true), databaseName);

} // namespace
