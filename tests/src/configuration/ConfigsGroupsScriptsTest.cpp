/*
 * Drives the configuration manager through its public calls for configurations, instances, back
 * ends, scripts and variable groups, in both dialects. Helpers build configurations with servers
 * and variables, and the tests then compare three views of the result: the return value, the log
 * lines and the rows seen by the command-line client. The deletion tests also snapshot the table
 * counts before a call, so that an unwanted change in another table shows up. A last test calls a
 * manager that was never initialised.
 */
#include "support/ManagerFixture.h"

#include <cmath>
#include <limits>

namespace {

using quarvo::test::ManagerInBothDialects;

class ConfigsGroupsScripts : public ManagerInBothDialects {
protected:
    // AddConfig writes the generated id back into the record, and the tests use that id for links
    // and lookups.
    uint32_t addConfig(const std::string& name)
    {
        Config config;
        config.name = name;
        config.json = R"({"keep": true})";
        EXPECT_TRUE(manager->AddConfig(config));
        EXPECT_NE(config.id, 0u);
        return config.id;
    }

    // A server linked to the configuration with `count` logged variables.
    uint32_t addServer(const std::string& name, uint32_t configId, int count)
    {
        Server server;
        server.name = name;
        // This one call stores the server and its link to the configuration. It must come before
        // the variables, because they need the generated server id.
        EXPECT_TRUE(manager->AddServer(server, configId));
        std::vector<LoggingVariable> variables(count);
        for (auto& variable : variables) {
            variable.serverId = server.id;
        }
        // With a count of 0 the list is empty, and the call is still expected to succeed.
        EXPECT_TRUE(manager->AddLoggingVariables(variables));
        return server.id;
    }

    // The result is the client's raw text with its line break, so one row reads as "1\n" and not
    // as a number.
    std::string rows(const std::string& table) const { return cli("SELECT count(*) FROM \"" + table + "\""); }

    // Counts the log lines that announce a completed deletion; each comparison adds 0 or 1. Tests
    // use it to show that an undone or failed deletion announces nothing.
    size_t deletionLines() const
    {
        size_t count = 0;
        for (const auto& line : log.lines()) {
            count += line.text.find("has been deleted. Had ") != std::string::npos;
        }
        return count;
    }
};

TEST_P(ConfigsGroupsScripts, DeleteConfigRemovesItsServersVariablesAndLinks)
{
    const uint32_t configId = addConfig("line 1");
    const uint32_t kept = addConfig("line 2");
    addServer("first", configId, 3);
    addServer("second", configId, 3);
    const uint32_t other = addServer("other", kept, 1);
    const std::string before = tableCounts();

    {
        // Inside a caller's transaction DeleteConfig reports success, but the caller still decides
        // the outcome. After the rollback the counts are back to the snapshot and no deletion has
        // been logged.
        auto lock = manager->getLock();
        auto transaction = manager->getTransaction();
        ASSERT_TRUE(transaction);
        EXPECT_TRUE(manager->DeleteConfig(configId));
        transaction->rollback();
    }
    EXPECT_EQ(tableCounts(), before);
    EXPECT_EQ(deletionLines(), 0u);

    ASSERT_TRUE(manager->DeleteConfig(configId));
    // Two servers with three variables each give the 2 and 6 in the message. The server of the
    // other configuration, with its one variable and its link, must not be counted or removed.
    EXPECT_EQ(log.count("ConfigDbManager: Collector configuration " + std::to_string(configId) +
                        " has been deleted. Had 2 servers, 6 variables."),
              1u);
    EXPECT_EQ(cli("SELECT id FROM \"servers\""), std::to_string(other) + "\n");
    EXPECT_EQ(rows("loggingNodes"), "1\n");
    EXPECT_EQ(cli("SELECT config_id FROM \"config_servers\""), std::to_string(kept) + "\n");
    EXPECT_EQ(cli("SELECT count(*) FROM \"configs\" WHERE id = " + std::to_string(configId)), "0\n");

    const std::string after = tableCounts();
    // An id without a row yields false and a logged exception, and the counts stay as they were.
    EXPECT_FALSE(manager->DeleteConfig(4711));
    EXPECT_EQ(log.count("ConfigDbManager::DeleteConfig for id = 4711, exception = object not persistent"), 1u);
    EXPECT_EQ(tableCounts(), after);
}

TEST_P(ConfigsGroupsScripts, DeleteConfigKeepsServersThatAnotherConfigurationUses)
{
    const uint32_t first = addConfig("line 1");
    const uint32_t second = addConfig("line 2");
    const uint32_t shared = addServer("shared", first, 2);
    // This adds a second link to an existing server, so the server now belongs to both
    // configurations.
    ASSERT_TRUE(manager->AddServerToConfig(second, shared));
    addServer("own", first, 1);
    // A link naming a server without a row goes with the configuration.
    ASSERT_TRUE(manager->AddServerToConfig(first, 999));

    ASSERT_TRUE(manager->DeleteConfig(first));
    // Only the server "own" and its single variable are counted. The shared server keeps its row
    // and two variables, and the link to 999 adds nothing to the totals.
    EXPECT_EQ(log.count("ConfigDbManager: Collector configuration " + std::to_string(first) +
                        " has been deleted. Had 1 servers, 1 variables."),
              1u);
    EXPECT_EQ(cli("SELECT id FROM \"servers\""), std::to_string(shared) + "\n");
    EXPECT_EQ(cli("SELECT count(*) FROM \"loggingNodes\" WHERE server_id = " + std::to_string(shared)), "2\n");
    // Of the four links, the three of the first configuration are gone. The client separates
    // columns with a bar, so the remaining one prints as the configuration id, a bar and the
    // server id.
    EXPECT_EQ(cli("SELECT config_id, server_id FROM \"config_servers\""),
              std::to_string(second) + "|" + std::to_string(shared) + "\n");
}

TEST_P(ConfigsGroupsScripts, AFailureInTheCascadeDeletesNothing)
{
    const uint32_t configId = addConfig("line 1");
    addServer("first", configId, 3);
    addServer("second", configId, 3);
    // The trigger refuses only the server named "second", so the cascade breaks at one server
    // while the other could be deleted. This shows that the work is undone as a whole.
    if (sqlite()) {
        cli("CREATE TRIGGER refuse BEFORE DELETE ON \"servers\" WHEN OLD.name = 'second' "
            "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    } else {
        // PostgreSQL needs a separate function for the trigger. Its RETURN OLD lets the other rows
        // go; a BEFORE trigger returning NULL would silently skip the deletion instead.
        cli("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF OLD.name = 'second' THEN "
            "RAISE EXCEPTION 'refused by trigger'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql; "
            "CREATE TRIGGER refuse BEFORE DELETE ON \"servers\" FOR EACH ROW EXECUTE FUNCTION refuse();");
    }
    const std::string before = tableCounts();
    EXPECT_FALSE(manager->DeleteConfig(configId));
    EXPECT_EQ(tableCounts(), before);
    EXPECT_EQ(deletionLines(), 0u);
    bool reported = false;
    for (const auto& line : log.lines()) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The rest of the message is left open.
        reported |= line.text.rfind("ConfigDbManager: failed to delete server ", 0) == 0;
    }
    EXPECT_TRUE(reported);
    takeStdout();
}

TEST_P(ConfigsGroupsScripts, ConfigReadsReturnWhatUpdatesWrite)
{
    const uint32_t configId = addConfig("line 1");
    addServer("first", configId, 0);
    Config config;
    ASSERT_TRUE(manager->GetConfigById(configId, config));
    EXPECT_EQ(config.json, R"({"keep": true})");
    // Reading by id also fills in the linked servers, unlike the list read further down, which
    // leaves them empty.
    EXPECT_EQ(config.servers.size(), 1u);
    config.name = "renamed";
    config.modifiedAt = boost::posix_time::ptime(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(3));
    config.modifiedBy = "admin";
    ASSERT_TRUE(manager->UpdateConfig(config));
    Config loaded;
    ASSERT_TRUE(manager->GetConfigById(configId, loaded));
    EXPECT_EQ(loaded.name, "renamed");
    EXPECT_EQ(loaded.json, config.json);
    EXPECT_EQ(loaded.modifiedAt, config.modifiedAt);
    EXPECT_EQ(loaded.modifiedBy, "admin");

    std::vector<Config> configs;
    ASSERT_TRUE(manager->GetConfigs(configs));
    bool found = false;
    for (const auto& c : configs) {
        // The row is looked up by id instead of by position or list size, so other configurations
        // in the table do not disturb the check.
        if (c.id == configId) {
            found = true;
            EXPECT_EQ(c.json, config.json);
            EXPECT_EQ(c.modifiedBy, "admin");
            EXPECT_TRUE(c.servers.empty());
        }
    }
    EXPECT_TRUE(found);

    // A missing row is no success and leaves the record as it was.
    Config untouched = loaded;
    EXPECT_FALSE(manager->GetConfigById(4711, untouched));
    EXPECT_EQ(untouched.id, configId);
    EXPECT_EQ(untouched.servers.size(), 1u);
    VariableGroup group;
    group.name = "caller's";
    EXPECT_FALSE(manager->GetVariableGroupById(4711, group));
    EXPECT_EQ(group.name, "caller's");
    Script script;
    script.name = "caller's";
    EXPECT_FALSE(manager->GetScriptById(4711, script));
    EXPECT_EQ(script.name, "caller's");
}

TEST_P(ConfigsGroupsScripts, InstancesKeepUnsetTimesAndLargePorts)
{
    Instance b;
    b.id = "B000000000000002";
    // 40000 is above 32767, the limit of a signed 16-bit integer. Narrowed to that type it would
    // come back as 40000 - 65536 = -25536.
    b.web_port = 40000;
    b.start_time = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 2), boost::posix_time::seconds(5));
    Instance a;
    a.id = "A000000000000001";
    // The instance with the larger id goes in first, so finding "a" at index 0 below shows that
    // the list does not follow insertion order.
    ASSERT_TRUE(manager->AddInstance(b));
    ASSERT_TRUE(manager->AddInstance(a));
    // Instance ids are chosen by the caller, and adding one that is already stored fails.
    EXPECT_FALSE(manager->AddInstance(a));
    // Unset times are stored as NULL. start_time is left out of the condition because one of the
    // two instances sets it.
    EXPECT_EQ(cli("SELECT count(*) FROM \"instances\" WHERE stop_time IS NULL AND last_update_time IS NULL AND "
                  "modified_at IS NULL"),
              "2\n");

    std::vector<Instance> instances;
    ASSERT_TRUE(manager->GetInstances(instances, ""));
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0].id, a.id);
    EXPECT_EQ(instances[1].id, b.id);
    EXPECT_EQ(instances[1].web_port, 40000);
    EXPECT_EQ(instances[1].start_time, b.start_time);
    EXPECT_TRUE(instances[0].start_time.is_not_a_date_time());
    // A non-empty second argument narrows the list. No match still counts as success, and the two
    // entries from the previous call are cleared.
    ASSERT_TRUE(manager->GetInstances(instances, "nobody"));
    EXPECT_TRUE(instances.empty());

    Instance loaded;
    // This field is not filled by the read, so the value set here must still be there afterwards.
    loaded.configFileName = "instance.json";
    ASSERT_TRUE(manager->GetInstanceById(b.id, loaded));
    EXPECT_EQ(loaded.web_port, 40000);
    EXPECT_EQ(loaded.configFileName, "instance.json");
    EXPECT_FALSE(manager->GetInstanceById("nobody", loaded));

    Instance ghost;
    ghost.id = "nobody";
    EXPECT_FALSE(manager->UpdateInstance(ghost));
    const std::string text = "ConfigDbManager::UpdateInstance: run-time error occurred: [object not persistent].";
    EXPECT_EQ(log.count(text), 1u);
    // The same message goes to the log and to standard error, where a line break follows it.
    EXPECT_EQ(takeStderr(), text + "\n");
    ASSERT_TRUE(manager->DeleteInstance(a.id));
    EXPECT_FALSE(manager->DeleteInstance(a.id));
}

TEST_P(ConfigsGroupsScripts, BackEndsAreReadWithAndWithoutTheirFilter)
{
    const std::string existing = rows("tsdbs");
    // Emptying the table makes the counts and the lookup by id 0 depend only on the rows added
    // below.
    cli("DELETE FROM \"tsdbs\"");
    DbSettings first;
    first.type = "InfluxDB";
    first.password = "stored as given";
    first.modifiedBy = "admin";
    ASSERT_TRUE(manager->AddTsdb(first));
    DbSettings one;
    // Id 0 stands for the sole back end while the table holds exactly one row. Once a second is
    // added the same call returns false and leaves the caller's record unchanged.
    ASSERT_TRUE(manager->GetTsdbById(0, one));
    EXPECT_EQ(one.id, first.id);
    EXPECT_EQ(one.password, "stored as given");
    // The stored record had "admin" here, but this read leaves the field empty.
    EXPECT_TRUE(one.modifiedBy.empty());

    DbSettings second;
    second.type = "Kafka";
    ASSERT_TRUE(manager->AddTsdb(second));
    DbSettings untouched;
    untouched.type = "caller's";
    EXPECT_FALSE(manager->GetTsdbById(0, untouched));
    EXPECT_EQ(untouched.type, "caller's");
    ASSERT_TRUE(manager->GetTsdbById(second.id, untouched));
    EXPECT_EQ(untouched.type, "Kafka");

    std::map<unsigned int, DbSettings> tsdbs;
    // The id counts only when the flag is true: with false both rows come back, with true just the
    // one named.
    ASSERT_TRUE(manager->GetTsdbs(tsdbs, false, first.id));
    EXPECT_EQ(tsdbs.size(), 2u);
    ASSERT_TRUE(manager->GetTsdbs(tsdbs, true, first.id));
    ASSERT_EQ(tsdbs.size(), 1u);
    EXPECT_EQ(tsdbs.begin()->second.type, "InfluxDB");
    second.port = 9092;
    ASSERT_TRUE(manager->UpdateTsdb(second));
    ASSERT_TRUE(manager->DeleteTsdb(first.id));
    EXPECT_FALSE(manager->DeleteTsdb(first.id));
    // With the filter on and id 0, the one remaining row is returned. Its port also confirms the
    // update made before the deletion.
    ASSERT_TRUE(manager->GetTsdbs(tsdbs, true, 0));
    ASSERT_EQ(tsdbs.size(), 1u);
    EXPECT_EQ(tsdbs.begin()->second.port, 9092u);
    (void)existing;
}

TEST_P(ConfigsGroupsScripts, ScriptsAreReadByKind)
{
    cli("DELETE FROM \"scripts\"");
    Script browse;
    browse.type = 1;
    browse.name = "browse";
    browse.json = R"({"a": 1})";
    Script filter;
    filter.type = 2;
    filter.name = "filter";
    ASSERT_TRUE(manager->AddScript(browse));
    ASSERT_TRUE(manager->AddScript(filter));

    std::vector<Script> scripts;
    // Kind 0 selects scripts of every kind, while another value selects only that kind. The map
    // overload follows the same rule and keys its entries by script id.
    ASSERT_TRUE(manager->GetScripts(scripts, 0));
    EXPECT_EQ(scripts.size(), 2u);
    ASSERT_TRUE(manager->GetScripts(scripts, 1));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].name, "browse");
    EXPECT_EQ(scripts[0].json, browse.json);
    std::map<unsigned int, Script> byId;
    ASSERT_TRUE(manager->GetScripts(byId, 0));
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId.at(filter.id).name, "filter");
    // The map still holds two entries from the call before; a size of 1 shows that it is emptied
    // before filling.
    ASSERT_TRUE(manager->GetScripts(byId, 1));
    ASSERT_EQ(byId.size(), 1u);
    EXPECT_EQ(byId.begin()->first, browse.id);

    Script loaded;
    ASSERT_TRUE(manager->GetScriptById(browse.id, loaded));
    EXPECT_EQ(loaded.json, browse.json);
    loaded.code = "print(1)";
    ASSERT_TRUE(manager->UpdateScript(loaded));
    ASSERT_TRUE(manager->DeleteScript(filter.id));
    EXPECT_FALSE(manager->DeleteScript(filter.id));

    if (sqlite()) {
        // The value is written past the manager to see how a kind outside the 8-bit range is read.
        // Only the low eight bits survive: 300 - 256 = 44. The other fields still load as usual.
        cli("UPDATE \"scripts\" SET type = 300");
        ASSERT_TRUE(manager->GetScriptById(browse.id, loaded));
        EXPECT_EQ(loaded.type, 44);
        EXPECT_EQ(loaded.code, "print(1)");
    }
}

TEST_P(ConfigsGroupsScripts, VariableGroupsRoundTrip)
{
    VariableGroup defaults;
    defaults.name = "defaults";
    ASSERT_TRUE(manager->AddVariableGroup(defaults));
    VariableGroup odd;
    odd.name = "odd";
    odd.queueSize = 40000;
    // NaN is tried on SQLite only; PostgreSQL gets an ordinary number. The check below needs isnan
    // because NaN compares unequal even to itself.
    odd.euRange = sqlite() ? std::numeric_limits<double>::quiet_NaN() : 0.5;
    // 0.25 and 0.5 have exact binary forms, so the values read back can be compared for equality
    // without a tolerance.
    odd.deadbandValue = 0.25F;
    odd.deadbandType = DeadBandType::Percent;
    odd.readType = ReadType::HistoryReadProcessed;
    ASSERT_TRUE(manager->AddVariableGroup(odd));

    VariableGroup loaded;
    // The group was saved with only its name set, so these comparisons show that the record's own
    // defaults are stored and read back.
    ASSERT_TRUE(manager->GetVariableGroupById(defaults.id, loaded));
    EXPECT_EQ(loaded.publishingInterval, defaults.publishingInterval);
    EXPECT_EQ(loaded.samplingInterval, defaults.samplingInterval);
    EXPECT_EQ(loaded.queueSize, defaults.queueSize);
    EXPECT_EQ(loaded.json, defaults.json);
    EXPECT_EQ(loaded.storeExpandedValues, defaults.storeExpandedValues);

    std::map<unsigned int, VariableGroup> groups;
    ASSERT_TRUE(manager->GetVariableGroups(groups));
    const VariableGroup& back = groups.at(odd.id);
    EXPECT_EQ(back.queueSize, 40000);
    if (sqlite()) {
        EXPECT_TRUE(std::isnan(back.euRange));
    } else {
        EXPECT_EQ(back.euRange, 0.5);
    }
    EXPECT_EQ(back.deadbandValue, 0.25F);
    EXPECT_EQ(back.deadbandType, DeadBandType::Percent);
    EXPECT_EQ(back.readType, ReadType::HistoryReadProcessed);
    std::vector<VariableGroup> list;
    ASSERT_TRUE(manager->GetVariableGroups(list));
    // The list is compared with the map instead of a fixed number, so groups already in the table
    // do no harm.
    EXPECT_EQ(list.size(), groups.size());

    odd.name = "renamed";
    ASSERT_TRUE(manager->UpdateVariableGroup(odd));
    ASSERT_TRUE(manager->DeleteVariableGroup(defaults.id));
    EXPECT_FALSE(manager->DeleteVariableGroup(defaults.id));
    // The record still carries the id of the deleted row, so the update finds nothing to change
    // and returns false.
    EXPECT_FALSE(manager->UpdateVariableGroup(defaults));
}

TEST_P(ConfigsGroupsScripts, AnUninitialisedManagerEmptiesListsAndReturnsFalse)
{
    ConfigDbManager idle;
    // Each container starts with one entry. Finding it empty after the failed call shows that
    // stale data is cleared even when nothing can be read.
    std::map<unsigned int, DbSettings> tsdbs{{1, DbSettings()}};
    EXPECT_FALSE(idle.GetTsdbs(tsdbs, false, 0));
    EXPECT_TRUE(tsdbs.empty());
    std::vector<Instance> instances(1);
    EXPECT_FALSE(idle.GetInstances(instances, ""));
    EXPECT_TRUE(instances.empty());
    std::vector<Script> scripts(1);
    EXPECT_FALSE(idle.GetScripts(scripts, 0));
    EXPECT_TRUE(scripts.empty());
    EXPECT_FALSE(idle.DeleteConfig(1));
    Config config;
    EXPECT_FALSE(idle.GetConfigById(1, config));
}

QUARVO_MANAGER_IN_BOTH_DIALECTS(ConfigsGroupsScripts);

} // namespace
