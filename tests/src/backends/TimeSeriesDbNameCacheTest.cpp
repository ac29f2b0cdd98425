/*
 * Tests how a back end names variables from configuration records and caches the outcome. A
 * fixture stores one server, two groups and three variables in a SQLite database; makeBackend
 * connects a Kafka back end to it through the manager. The first name lookup reads the records,
 * later ones use the cache, and after onConfigChanged the next lookup drops what was cached.
 * Partitions come from what naming has stored, so a topic lookup has to go first. Further tests
 * cover missing records, the retry after a failed naming, and lookups from several threads.
 */
#include "support/TestBackend.h"

#include "support/LogCapture.h"
#include "support/SqliteConfigDbManager.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using quarvo::test::backendSettings;
using quarvo::test::LogCapture;
using quarvo::test::TestBackend;
using Mode = DbSettings::NameGenerationMode;

namespace {

class CacheBackend : public TestBackend {
public:
    using TestBackend::TestBackend;
    using TimeSeriesDb::clearCache;
    using TimeSeriesDb::mapServers;
    using TimeSeriesDb::mapVariableGroups;
    using TimeSeriesDb::mapVariables;
    using TimeSeriesDb::namingRetryMilliseconds;
};

// A SQLite configuration database with one server, two groups and variables in both, and a
// Kafka back end that names them from it: topic "[ServerName]/[GroupName]/[VariableDisplayName]",
// key the variable id.
class TimeSeriesDbNameCacheTest : public ::testing::Test {
protected:
    // The order matters: the add calls fill in the ids that later records refer to, so the server
    // and the groups must be stored before the variables.
    void SetUp() override
    {
        ASSERT_TRUE(database.initialized) << database.manager->getInitErrorMessage();
        server.name = "Plant";
        server.endpointUrl = "opc.tcp://localhost:4840";
        ASSERT_TRUE(manager->AddServer(server, 1));
        for (auto* group : {&lineOne, &lineTwo}) {
            group->name = group == &lineOne ? "LineOne" : "LineTwo";
            ASSERT_TRUE(manager->AddVariableGroup(*group));
        }
        variables.resize(3);
        // v0 and v1 belong to LineOne and v2 to LineTwo; the partitions are 10, 11 and 12, so none
        // equals the 0 used for an unknown partition.
        for (size_t i = 0; i < variables.size(); ++i) {
            variables[i].serverId = server.id;
            variables[i].groupId = i == 2 ? lineTwo.id : lineOne.id;
            variables[i].displayName = "v" + std::to_string(i);
            variables[i].partition = static_cast<int32_t>(10 + i);
        }
        ASSERT_TRUE(manager->AddLoggingVariables(variables));
    }

    // Lets go of the back end while the database and its manager are still alive.
    void TearDown() override { backend.reset(); }

    std::shared_ptr<CacheBackend> makeBackend(const std::string& options = "{}", Mode keyMode = Mode::UseVariableId)
    {
        // The options are spliced in behind the topic template by cutting their opening brace:
        // {"default_key_value": "abc"} becomes the second member. An empty object is handled apart
        // because a comma before the closing brace would be invalid JSON.
        std::string json = R"({"topicTemplate": "[ServerName]/[GroupName]/[VariableDisplayName]")";
        json += options == "{}" ? std::string("}") : ", " + options.substr(1);
        DbSettings settings = backendSettings("Kafka", json);
        settings.topicNameGenerationMode = Mode::UseTemplateOption;
        settings.keyNameGenerationMode = keyMode;
        auto made = std::make_shared<CacheBackend>(settings);
        EXPECT_TRUE(made->Init(false, false)) << made->getLastError();
        made->setConfigManager(manager);
        return made;
    }

    // Index 2 gives Plant/LineTwo/v2. The text follows the names stored in SetUp and does not see
    // later renames.
    std::string expectedTopic(size_t index) const
    {
        return "Plant/" + std::string(index == 2 ? "LineTwo" : "LineOne") + "/v" + std::to_string(index);
    }

    // Must stay ahead of manager, which is initialised from it; members are constructed in the
    // order of declaration.
    quarvo::test::SqliteConfigDbManager database{"name-cache"};
    std::shared_ptr<ConfigDbManager> manager = database.manager;
    Server server;
    VariableGroup lineOne;
    VariableGroup lineTwo;
    std::vector<LoggingVariable> variables;
    std::shared_ptr<CacheBackend> backend;
};

TEST_F(TimeSeriesDbNameCacheTest, FirstLookupReadsTheRecordsLaterOnesServeTheCache)
{
    backend = makeBackend();
    const uint32_t first = variables[0].id;
    EXPECT_EQ(backend->getTopicName(first), expectedTopic(0));
    EXPECT_EQ(backend->getKeyName(first), std::to_string(first));
    EXPECT_EQ(backend->getMeasurement(first), expectedTopic(0));
    EXPECT_EQ(backend->getPartition(first), 10);
    ASSERT_EQ(backend->mapVariables.count(first), 1u);
    ASSERT_EQ(backend->mapServers.count(server.id), 1u);
    EXPECT_EQ(backend->mapVariableGroups.size(), 3u) << "all groups (the two and \"Default Group\") are read at once";

    // The database is not read again for a named variable: its deletion goes unnoticed.
    ASSERT_TRUE(manager->DeleteLoggingVariables({first}));
    EXPECT_EQ(backend->getTopicName(first), expectedTopic(0));
    EXPECT_EQ(backend->getKeyName(first), std::to_string(first));

    // Proves that the callback ran; a true result with the callback skipped would otherwise pass
    // unnoticed. The records come from the cache, as the variable is already deleted.
    bool called = false;
    EXPECT_TRUE(
        backend->withNamingRecords(first, [&](const LoggingVariable& v, const VariableGroup& g, const Server& s) {
            called = true;
            EXPECT_EQ(v.displayName, "v0");
            EXPECT_EQ(g.name, "LineOne");
            EXPECT_EQ(s.name, "Plant");
        }));
    EXPECT_TRUE(called);
}

TEST_F(TimeSeriesDbNameCacheTest, ConfigurationChangeEmptiesTheCachesButKeepsServerRecords)
{
    backend = makeBackend();
    const uint32_t gone = variables[0].id;
    const uint32_t other = variables[1].id;
    const uint32_t third = variables[2].id;
    // Puts two variables in the cache; the third stays unnamed and is looked up later to trigger
    // the refresh.
    ASSERT_EQ(backend->getTopicName(gone), expectedTopic(0));
    ASSERT_EQ(backend->getTopicName(other), expectedTopic(1));

    ASSERT_TRUE(manager->DeleteLoggingVariables({gone}));
    lineOne.name = "Renamed";
    ASSERT_TRUE(manager->UpdateVariableGroup(lineOne));
    Server renamed = server;
    renamed.name = "NewPlant";
    ASSERT_TRUE(manager->UpdateServer(renamed));
    EXPECT_EQ(backend->getTopicName(other), expectedTopic(1)) << "nothing changes before the notice";

    LogCapture log;
    backend->onConfigChanged();
    struct Lookup {
        const char* name;
        std::function<void()> call;
    };
    // Each of the lookups empties the caches when it is the first after the notice.
    const std::vector<Lookup> lookups = {
        {"topic", [&] { backend->getTopicName(third); }},
        {"key", [&] { backend->getKeyName(third); }},
        {"partition", [&] { backend->getPartition(third); }},
    };
    for (const auto& lookup : lookups) {
        backend->onConfigChanged();
        lookup.call();
        EXPECT_EQ(backend->mapVariables.count(other), 0u) << lookup.name;
        EXPECT_EQ(backend->mapVariables.count(third), 1u) << lookup.name;
    }
    EXPECT_EQ(backend->getTopicName(gone), TimeSeriesDb::unknownTopicName);
    EXPECT_EQ(backend->getPartition(gone), 0);
    // A variable the database no longer has is no naming failure.
    EXPECT_EQ(log.count("Failed to get topic name for item " + std::to_string(gone)), 0u);
    EXPECT_TRUE(backend->isDeletedVariable(gone));
    EXPECT_EQ(backend->getTopicName(other), "NewPlant/Renamed/v1") << "names come from the fresh records";
    // The name above used the new server record, yet the map still holds the old one, so
    // mapServers does not tell the current name after a rename.
    EXPECT_EQ(backend->mapServers.at(server.id).name, "Plant") << "the first server record stays";
    EXPECT_EQ(backend->getPartition(other), 11);
}

TEST_F(TimeSeriesDbNameCacheTest, PartitionBeforeAnyNamingIsZeroWithAnError)
{
    backend = makeBackend();
    LogCapture log;
    // getPartition reads what earlier naming stored and does not name the variable itself. Nothing
    // has been named yet, so it answers 0 and logs one error.
    EXPECT_EQ(backend->getPartition(variables[2].id), 0);
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "TSDB: no partition is known for any variable; partition 0 is used.");
    // Called for its side effect: naming stores the partition, here 10 + 2 = 12.
    backend->getTopicName(variables[2].id);
    EXPECT_EQ(backend->getPartition(variables[2].id), 12);
}

TEST_F(TimeSeriesDbNameCacheTest, VariablesThatCannotBeNamed)
{
    // prepare runs after the back end is built and returns the id to look up. keyMessage tells
    // whether falling back to the default key is logged, which does not happen for an undefined
    // key mode.
    struct Case {
        const char* name;
        std::string options;
        Mode keyMode;
        std::function<uint32_t()> prepare;
        std::string key;
        bool keyMessage;
        bool variableCached;
    };
    const std::vector<Case> cases = {
        {"unknown id, default key", R"({"default_key_value": "abc"})", Mode::UseVariableId, [] { return 9999u; }, "abc",
         true, false},
        {"unknown id, no default", "{}", Mode::UseVariableDisplayName, [] { return 9999u; }, "", true, false},
        {"unknown id, undefined key mode", R"({"default_key_value": "abc"})", Mode::Undefined, [] { return 9999u; },
         "abc", false, false},
        {"group missing", R"({"default_key_value": "abc"})", Mode::UseVariableId,
         [this] {
             // The database accepts a variable whose group 777 does not exist, so the record can
             // be read and cached but gives no name.
             std::vector<LoggingVariable> orphan(1);
             orphan[0].serverId = server.id;
             orphan[0].groupId = 777;
             orphan[0].displayName = "orphan";
             EXPECT_TRUE(manager->AddLoggingVariables(orphan));
             return orphan[0].id;
         },
         "abc", true, true},
        {"server missing", "{}", Mode::UseVariableId,
         [this] {
             std::vector<LoggingVariable> orphan(1);
             orphan[0].serverId = 555;
             orphan[0].groupId = lineOne.id;
             EXPECT_TRUE(manager->AddLoggingVariables(orphan));
             return orphan[0].id;
         },
         "", true, true},
    };
    for (const auto& c : cases) {
        backend = makeBackend(c.options, c.keyMode);
        // Comes before the LogCapture so that messages from adding the orphan are not counted.
        const uint32_t id = c.prepare();
        LogCapture log;
        EXPECT_EQ(backend->getTopicName(id), "Unknown") << c.name;
        EXPECT_EQ(backend->getKeyName(id), c.key) << c.name;
        EXPECT_EQ(backend->getPartition(id), 0) << c.name;
        const std::string keyMessage =
            "Failed to get key name for item with id = " + std::to_string(id) + ", using default value [" + c.key + "]";
        EXPECT_EQ(log.count(keyMessage), c.keyMessage ? 1u : 0u) << c.name;
        // Logged once (then cached), unless the database has no such variable.
        EXPECT_EQ(log.count("Failed to get topic name for item " + std::to_string(id)), c.variableCached ? 1u : 0u)
            << c.name;
        EXPECT_EQ(backend->mapVariables.count(id), c.variableCached ? 1u : 0u) << c.name;
        // All three records are needed: if the variable, group or server is missing, the result is
        // false and the callback must not run.
        EXPECT_FALSE(backend->withNamingRecords(id, [](auto&, auto&, auto&) { FAIL(); })) << c.name;
    }
}

TEST_F(TimeSeriesDbNameCacheTest, OnlyAVariableTheDatabaseLacksCountsAsDeleted)
{
    backend = makeBackend();
    std::vector<LoggingVariable> orphan(1);
    orphan[0].serverId = server.id;
    orphan[0].groupId = 777;
    orphan[0].displayName = "orphan";
    ASSERT_TRUE(manager->AddLoggingVariables(orphan));
    EXPECT_TRUE(backend->isDeletedVariable(9999));
    EXPECT_FALSE(backend->isDeletedVariable(orphan[0].id)) << "a missing group is no deletion";
    EXPECT_FALSE(backend->isDeletedVariable(variables[0].id));
    ASSERT_TRUE(manager->DeleteLoggingVariables({variables[1].id}));
    backend->onConfigChanged();
    EXPECT_TRUE(backend->isDeletedVariable(variables[1].id));

    // No configuration manager is set here, so absence cannot be established and the answer is
    // false.
    auto alone = std::make_shared<CacheBackend>(backendSettings("Kafka", "{}"));
    alone->Init(false, false);
    EXPECT_FALSE(alone->isDeletedVariable(variables[0].id)) << "without a database nothing is known to be gone";
}

TEST_F(TimeSeriesDbNameCacheTest, ANameThatFailedIsMadeAgainOnceWhatWasMissingIsThere)
{
    backend = makeBackend();
    // Three seconds is long enough for the second lookup of the late variable to fall inside the
    // pause, and well below the ten seconds waited afterwards.
    backend->namingRetryMilliseconds = 3000;
    std::vector<LoggingVariable> late(1);
    late[0].serverId = server.id;
    // Predicts the id the next group will get; the assertion after AddVariableGroup confirms it.
    // Until then the variable points to no group.
    late[0].groupId = lineTwo.id + 1;
    late[0].displayName = "late";
    ASSERT_TRUE(manager->AddLoggingVariables(late));
    LogCapture log;
    EXPECT_EQ(backend->getTopicName(late[0].id), TimeSeriesDb::unknownTopicName);
    EXPECT_EQ(backend->getTopicName(variables[0].id), expectedTopic(0));
    VariableGroup lineThree;
    lineThree.name = "LineThree";
    ASSERT_TRUE(manager->AddVariableGroup(lineThree));
    ASSERT_EQ(lineThree.id, late[0].groupId);
    EXPECT_EQ(backend->getTopicName(late[0].id), TimeSeriesDb::unknownTopicName) << "not before the pause";
    // The name appears without onConfigChanged being called; the lookup itself is repeated until
    // the pause has passed.
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return backend->getTopicName(late[0].id) == "Plant/LineThree/late"; },
                                        std::chrono::seconds(10)));
    EXPECT_EQ(log.count("Failed to get topic name for item " + std::to_string(late[0].id)), 1u);
    EXPECT_EQ(backend->mapVariables.count(variables[0].id), 1u) << "named variables stay cached";
}

TEST_F(TimeSeriesDbNameCacheTest, WithoutConfigurationDatabaseEverythingIsUnknown)
{
    // The default key still applies, since it comes from the options and not from records.
    auto alone = std::make_shared<CacheBackend>(backendSettings("Kafka", R"({"default_key_value": "dflt"})"));
    alone->Init(false, false);
    EXPECT_EQ(alone->getTopicName(variables[0].id), "Unknown");
    EXPECT_EQ(alone->getKeyName(variables[0].id), "dflt");
}

// Workers name values while the configuration changes under them; run under ThreadSanitizer too.
TEST_F(TimeSeriesDbNameCacheTest, ConcurrentLookupsDuringConfigurationChanges)
{
    backend = makeBackend();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<uint64_t> lookups{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Runs at least 50 rounds even if stop is already set; the break below bounds the loop
            // at about 100000 rounds.
            for (int round = 0; !stop || round < 50; ++round) {
                // Threads start at different variables and move through all three: thread 4 in
                // round 1 takes 5 % 3 = 2.
                const size_t index = static_cast<size_t>(t + round) % variables.size();
                const uint32_t id = variables[index].id;
                const std::string topic = backend->getTopicName(id);
                const std::string key = backend->getKeyName(id);
                // The partition is read as stored, without naming: when another thread has
                // emptied the caches since the topic was asked for, it is 0.
                const int partition = backend->getPartition(id);
                // The notices change no stored record, so the names must match; a partition may
                // also be 0, as explained above.
                if (topic != expectedTopic(index) || key != std::to_string(id) ||
                    (partition != static_cast<int>(10 + index) && partition != 0) ||
                    backend->getMeasurement(id) != topic) {
                    ++wrong;
                }
                ++lookups;
                if (round > 100000) {
                    break;
                }
            }
        });
    }
    for (int change = 0; change < 20; ++change) {
        backend->onConfigChanged();
        const uint64_t seen = lookups;
        // Nine more lookups by eight threads mean that some thread finished two, so at least one
        // lookup started after the notice.
        quarvo::test::waitUntil([&] { return lookups > seen + 8; });
    }
    stop = true;
    // The threads use local variables by reference, so they must end before the function returns.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
