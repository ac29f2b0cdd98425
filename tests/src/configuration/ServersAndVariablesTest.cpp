/*
 * Tests how the configuration manager stores, reads, changes and deletes servers, their links to
 * configurations and their logging variables, in both SQL dialects. Most tests fill the database
 * through addServer and addVariables, call the manager, and then check the outcome by reading it
 * back or with SQL typed into the dialect's client. Refused calls are checked as closely as
 * successful ones: they must return false and leave the stored rows alone. The last two tests need
 * no database and look at how a filter is translated, first into plain text and then into a
 * condition with bound values.
 */
#include "support/ManagerFixture.h"

#include "configuration/LoggingVariableFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using quarvo::test::ManagerInBothDialects;

// Adds ways to fill the database to the base fixture, from which the tests also take the manager,
// the client, the log and the captured output. The helpers use EXPECT because they return values,
// so a failed insert is recorded and the test continues.
class ServersAndVariables : public ManagerInBothDialects {
protected:
    // AddServer stores the row, links it to the given configuration and writes the new id into the
    // record. Callers need the returned copy for that id.
    Server addServer(const std::string& name, uint32_t configId)
    {
        Server server;
        server.name = name;
        server.endpointUrl = "opc.tcp://localhost:4840/" + name;
        EXPECT_TRUE(manager->AddServer(server, configId));
        return server;
    }

    // All records go to the manager in a single call, and the returned ones carry the ids they
    // were given. The server id is part of the display name, so names differ between servers,
    // while opcNodeId repeats from server to server.
    std::vector<LoggingVariable> addVariables(uint32_t serverId, int count, uint32_t groupId = 1)
    {
        std::vector<LoggingVariable> variables(count);
        for (int i = 0; i < count; ++i) {
            variables[i].serverId = serverId;
            variables[i].displayName = "v" + std::to_string(serverId) + "_" + std::to_string(i);
            variables[i].opcNodeId = "ns=2;i=" + std::to_string(i);
            variables[i].groupId = groupId;
        }
        EXPECT_TRUE(manager->AddLoggingVariables(variables));
        return variables;
    }

    // Keeps the order of the records, so comparing two results also compares the order in which
    // the rows were read.
    std::vector<uint32_t> ids(const std::vector<LoggingVariable>& variables)
    {
        std::vector<uint32_t> result;
        result.reserve(variables.size());
        for (const auto& variable : variables) {
            result.push_back(variable.id);
        }
        return result;
    }

    // Makes the next insert of a variable named "refused" fail inside the database.
    void refuseVariableNamedRefused()
    {
        // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so rows
        // inserted earlier in it vanish only if the manager rolls back.
        if (sqlite()) {
            cli("CREATE TRIGGER refuse BEFORE INSERT ON \"loggingNodes\" WHEN NEW.display_name = 'refused' "
                "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
        } else {
            // PostgreSQL triggers call a function, so one has to be created first. RETURN NEW lets
            // rows with other names through unchanged; returning NULL would silently skip them.
            cli("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.display_name = 'refused' THEN "
                "RAISE EXCEPTION 'refused by trigger'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
                "CREATE TRIGGER refuse BEFORE INSERT ON \"loggingNodes\" FOR EACH ROW EXECUTE FUNCTION refuse();");
        }
    }
};

// Follows the links of a configuration in the ordinary case and then with a dangling and a doubled
// link, comparing the calls that resolve links to servers with those that return the bare ids.
TEST_P(ServersAndVariables, ConfigurationGivesLinkedServersWithTheirVariables)
{
    const Server first = addServer("first", 1);
    const Server second = addServer("second", 1);
    // This server belongs to configuration 2 and must not show up in any answer for configuration
    // 1.
    const Server elsewhere = addServer("elsewhere", 2);
    addVariables(first.id, 3);
    addVariables(elsewhere.id, 2);

    std::map<uint32_t, Server> servers;
    std::map<uint32_t, std::vector<LoggingVariable>> variables;
    ASSERT_TRUE(manager->GetConfiguration(servers, variables, 1));
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers.at(first.id).name, "first");
    EXPECT_EQ(servers.at(second.id).endpointUrl, "opc.tcp://localhost:4840/second");
    EXPECT_EQ(variables.at(first.id).size(), 3u);
    // A server without variables still has an entry in the map, holding an empty list. The count
    // is asserted first because at() would throw on a missing key.
    ASSERT_EQ(variables.count(second.id), 1u);
    EXPECT_TRUE(variables.at(second.id).empty());

    // A link naming a server without a row is reported and left out; a server linked twice is
    // listed twice.
    ASSERT_TRUE(manager->AddServerToConfig(1, 999));
    ASSERT_TRUE(manager->AddServerToConfig(1, first.id));
    std::vector<Server> linked;
    ASSERT_TRUE(manager->GetServersByConfigId(1, linked, false, 0));
    // The links now name first, second, 999 and first again. Leaving out 999 gives three servers,
    // in the order in which the links were added.
    ASSERT_EQ(linked.size(), 3u);
    EXPECT_EQ(linked[0].id, first.id);
    EXPECT_EQ(linked[1].id, second.id);
    EXPECT_EQ(linked[2].id, first.id);
    const std::string prefix = "Detected database inconsistency: could not find server with id = 999 at ";
    size_t reported = 0;
    for (const auto& line : log.lines()) {
        // rfind with position 0 tests whether the line starts with the prefix, and the resulting
        // bool adds 0 or 1 to the count. The level is part of the condition, so the same text
        // logged at a lower level would not count.
        reported += line.text.rfind(prefix, 0) == 0 && line.level == spdlog::level::critical;
    }
    EXPECT_EQ(reported, 1u);
    ASSERT_TRUE(manager->GetConfiguration(servers, variables, 1));
    // The map is keyed by server id, so the doubled link folds into one entry and the size stays
    // at two.
    EXPECT_EQ(servers.size(), 2u);

    std::vector<uint32_t> serverIds;
    ASSERT_TRUE(manager->GetServerIdsByConfigId(1, serverIds));
    // The ids come straight from the links, so 999 and the repeated server are both included here.
    EXPECT_EQ(serverIds, (std::vector<uint32_t>{first.id, second.id, 999, first.id}));
    ASSERT_TRUE(manager->GetServerIdsForAllConfigs(serverIds));
    // Four links of configuration 1 and one of configuration 2 make five. Had the call appended to
    // the four ids already in the vector, there would be nine.
    EXPECT_EQ(serverIds.size(), 5u);
    // With the flag set, the answer is narrowed to the one server given; in the earlier call the
    // flag was false and its 0 had no effect.
    ASSERT_TRUE(manager->GetServersByConfigId(1, linked, true, second.id));
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].name, "second");

    // A configuration without links is not an error: the call succeeds and empties the maps filled
    // by the call before.
    ASSERT_TRUE(manager->GetConfiguration(servers, variables, 7));
    EXPECT_TRUE(servers.empty());
    EXPECT_TRUE(variables.empty());
}

// Takes one server through its whole life while a second one stands beside it, to show that
// updates and deletions touch nothing but the row they name.
TEST_P(ServersAndVariables, ServersAreReadUpdatedAndDeletedWithTheirLinksAndVariables)
{
    Server server = addServer("plant", 1);
    Server other = addServer("other", 1);
    addVariables(server.id, 2);
    const auto kept = addVariables(other.id, 1);
    std::vector<Server> servers;
    // An id of 0 selects every server even though the flag is true, whereas an unknown id such as
    // 4711 gives success with an empty list.
    ASSERT_TRUE(manager->GetServers(servers, true, 0));
    EXPECT_EQ(servers.size(), 2u);
    ASSERT_TRUE(manager->GetServers(servers, true, 4711));
    EXPECT_TRUE(servers.empty());

    // A long text and a time with microseconds, to show that neither is cut: 123456789
    // microseconds after midnight is 00:02:03.456789.
    server.nsm = std::string(5000, 'n');
    server.modifiedAt =
        boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1), boost::posix_time::microseconds(123456789));
    server.security_mode = 3;
    server.active = false;
    ASSERT_TRUE(manager->UpdateServer(server));
    ASSERT_TRUE(manager->GetServers(servers, true, server.id));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].nsm, server.nsm);
    EXPECT_EQ(servers[0].modifiedAt, server.modifiedAt);
    EXPECT_EQ(servers[0].security_mode, 3u);
    EXPECT_FALSE(servers[0].active);
    EXPECT_TRUE(other.modifiedAt.is_not_a_date_time());
    ASSERT_TRUE(manager->GetServers(servers, true, other.id));
    // A time that was never set has to come back as not_a_date_time, and updating the first server
    // must not have given the second one a time.
    EXPECT_TRUE(servers[0].modifiedAt.is_not_a_date_time());

    Server ghost;
    ghost.id = 4711;
    const std::string before = tableCounts();
    // Changing or deleting a row that does not exist counts as a failure, unlike reading it. The
    // row counts taken before show that the failed calls changed nothing.
    EXPECT_FALSE(manager->UpdateServer(ghost));
    EXPECT_FALSE(manager->DeleteServer(4711));
    EXPECT_EQ(tableCounts(), before);
    EXPECT_NE(takeStdout().find("ConfigDbManager::DeleteServer: exception = "), std::string::npos);

    // The second link lies in another configuration, so the deletion has to clear the links of all
    // configurations and not just those of configuration 1.
    ASSERT_TRUE(manager->AddServerToConfig(2, server.id));
    ASSERT_TRUE(manager->DeleteServer(server.id));
    EXPECT_EQ(cli("SELECT count(*) FROM \"servers\" WHERE id = " + std::to_string(server.id)), "0\n");
    EXPECT_EQ(cli("SELECT count(*) FROM \"config_servers\" WHERE server_id = " + std::to_string(server.id)), "0\n");
    EXPECT_EQ(cli("SELECT count(*) FROM \"loggingNodes\" WHERE server_id = " + std::to_string(server.id)), "0\n");
    EXPECT_EQ(cli("SELECT id FROM \"loggingNodes\""), std::to_string(kept[0].id) + "\n");
    // The one link left is that of the other server, whose variable was also kept.
    EXPECT_EQ(cli("SELECT count(*) FROM \"config_servers\""), "1\n");
}

// A read, change and write of a record never overwrites what another program wrote to the row in
// between: either that program's write is refused (SQLite's locks) or this one is (PostgreSQL's
// repeatable read), never both reported as done with one of them lost.
TEST_P(ServersAndVariables, ModifyNeverOverwritesAnEditMadeInBetween)
{
    Server server = addServer("plant", 1);
    std::string external;
    // The callback runs after the record was read and before it is written, so the update sent
    // from inside it through the client falls exactly between the two.
    const bool modified = manager->ModifyServer(server.id, [&](Server& record) {
        external =
            cli("UPDATE \"servers\" SET \"name\" = 'edited elsewhere' WHERE \"id\" = " + std::to_string(server.id));
        record.nsm = "<types/>";
        return true;
    });
    std::vector<Server> servers;
    ASSERT_TRUE(manager->GetServers(servers, true, server.id));
    ASSERT_EQ(servers.size(), 1u);
    // In SQLite the outside update is turned away with a "locked" message, so the manager's change
    // goes in and the name stays as it was.
    if (sqlite()) {
        EXPECT_TRUE(modified);
        EXPECT_NE(external.find("locked"), std::string::npos) << external;
        EXPECT_EQ(servers[0].name, "plant");
        EXPECT_EQ(servers[0].nsm, "<types/>");
    } else {
        // In PostgreSQL the outside update is committed first. The manager's write then meets a
        // row changed since its snapshot and fails, so the new name stays and nsm remains empty.
        EXPECT_FALSE(modified);
        EXPECT_EQ(servers[0].name, "edited elsewhere");
        EXPECT_EQ(servers[0].nsm, "");
    }

    // Without an edit in between the change is written; a change that declines writes nothing.
    EXPECT_TRUE(manager->ModifyServer(server.id, [](Server& record) {
        record.nsm = "<types2/>";
        return true;
    }));
    // Returning false from the callback makes ModifyServer return false, although nothing went
    // wrong in the database. A caller cannot tell the two apart by the result.
    EXPECT_FALSE(manager->ModifyServer(server.id, [](Server& record) {
        record.nsm = "dropped";
        return false;
    }));
    // A missing row gives false even though the callback would agree to the change.
    EXPECT_FALSE(manager->ModifyServer(999999, [](Server&) { return true; }));
    ASSERT_TRUE(manager->GetServers(servers, true, server.id));
    EXPECT_EQ(servers[0].nsm, "<types2/>");
}

TEST_P(ServersAndVariables, DeletingALinkRemovesEveryLinkOfThePair)
{
    // Together with the link that addServer makes, configuration 1 ends up with two links to the
    // server and configuration 2 with one.
    const Server server = addServer("plant", 1);
    ASSERT_TRUE(manager->AddServerToConfig(1, server.id));
    ASSERT_TRUE(manager->AddServerToConfig(2, server.id));
    // The record's own id is not filled in: the links are found by configuration and server, which
    // is why one call removes both.
    ConfigServer link;
    link.configId = 1;
    link.serverId = server.id;
    ASSERT_TRUE(manager->DeleteServerFromConfig(link));
    EXPECT_EQ(cli("SELECT config_id FROM \"config_servers\""), "2\n");
    // Deleting a link that is already gone succeeds, in contrast to DeleteServer, which fails for
    // an unknown id.
    ASSERT_TRUE(manager->DeleteServerFromConfig(link));
    EXPECT_EQ(cli("SELECT config_id FROM \"config_servers\""), "2\n");
}

// Lets the third of four inserts fail inside the database and expects that none of the four is
// kept.
TEST_P(ServersAndVariables, AFailedInsertAddsNoVariable)
{
    const Server server = addServer("plant", 1);
    refuseVariableNamedRefused();
    std::vector<LoggingVariable> variables(4);
    for (auto& variable : variables) {
        variable.serverId = server.id;
        variable.displayName = "fine";
    }
    variables[2].displayName = "refused";
    EXPECT_FALSE(manager->AddLoggingVariables(variables));
    // The first two records had received ids before the failure and keep them, while the fourth
    // was never reached. After a failed call, an id other than 0 therefore does not mean that a
    // row exists.
    EXPECT_NE(variables[0].id, 0u);
    EXPECT_NE(variables[1].id, 0u);
    EXPECT_EQ(variables[3].id, 0u);
    EXPECT_EQ(cli("SELECT count(*) FROM \"loggingNodes\""), "0\n");
    EXPECT_NE(takeStdout().find("ConfigDbManager::AddLoggingVariables: exception = "), std::string::npos);

    // Without the refused name the same records go in whole.
    variables[2].displayName = "fine";
    // The ids left over from the failed attempt do not get in the way: the records are inserted
    // again and all four rows are stored.
    ASSERT_TRUE(manager->AddLoggingVariables(variables));
    EXPECT_EQ(cli("SELECT count(*) FROM \"loggingNodes\""), "4\n");
}

// New variables get ids above a floor, also in a database that has never given an id; a lower
// floor never moves the ids back, so an id once given is not given again.
TEST_P(ServersAndVariables, NewVariableIdsStayAboveTheFloor)
{
    const Server server = addServer("plant", 1);
    // On an empty table a floor of 10 makes the next ids 11 and 12.
    ASSERT_TRUE(manager->KeepLoggingVariableIdsAbove(10));
    EXPECT_EQ(ids(addVariables(server.id, 2)), (std::vector<uint32_t>{11, 12}));
    // A floor of 5 lies below the last id given, 12, so it has no effect and the next id is 13.
    ASSERT_TRUE(manager->KeepLoggingVariableIdsAbove(5));
    const auto third = addVariables(server.id, 1);
    EXPECT_EQ(ids(third), (std::vector<uint32_t>{13}));
    // With 13 deleted, the highest stored id is 12, equal to the floor set next. The following id
    // must still be 14, so the floor may not be compared with the stored rows alone.
    ASSERT_TRUE(manager->DeleteLoggingVariables(ids(third)));
    ASSERT_TRUE(manager->KeepLoggingVariableIdsAbove(12));
    EXPECT_EQ(ids(addVariables(server.id, 1)), (std::vector<uint32_t>{14}));
    ASSERT_TRUE(manager->KeepLoggingVariableIdsAbove(100));
    EXPECT_EQ(ids(addVariables(server.id, 1)), (std::vector<uint32_t>{101}));
    std::vector<uint32_t> stored;
    ASSERT_TRUE(manager->GetLoggingVariableIds(stored));
    // Sorted here so that the check does not depend on the order in which the ids are returned. 13
    // is absent because it was deleted and not given again.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<uint32_t>{11, 12, 14, 101}));
    // An id the column cannot hold is refused and leaves the counter.
    EXPECT_FALSE(manager->KeepLoggingVariableIdsAbove(std::numeric_limits<uint32_t>::max()));
    EXPECT_NE(takeStdout().find("beyond the ids a variable can have"), std::string::npos);
    // The refused floor left the counter at 101, so numbering goes on with 102.
    EXPECT_EQ(ids(addVariables(server.id, 1)), (std::vector<uint32_t>{102}));
}

// A page deep in a table that has just been filled is read in the order of an index, not by
// sorting every variable of the server first.
TEST_P(ServersAndVariables, APageOfALargeAdditionIsReadThroughTheIndex)
{
    const Server server = addServer("plant", 1);
    // Two thousand rows and an offset of 1900 make a plan that sorts clearly different from one
    // that walks an index in the order of id.
    addVariables(server.id, 2000);
    const std::string page = "SELECT * FROM \"loggingNodes\" WHERE server_id IN (" + std::to_string(server.id) +
                             ") ORDER BY id LIMIT 100 OFFSET 1900";
    // The client asks for the plan instead of the rows. SQLite needs EXPLAIN QUERY PLAN for this,
    // as its plain EXPLAIN lists the program of the virtual machine.
    const std::string plan = cli((sqlite() ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + page);
    // The index is asked for by name in SQLite alone. In PostgreSQL it is enough that nothing is
    // sorted, so a plan using another index that yields the order of id passes as well.
    if (sqlite()) {
        EXPECT_NE(plan.find("loggingNodes_server_id_id"), std::string::npos) << plan;
    }
    // "TEMP B-TREE" is how SQLite names a sorting step in a plan, and "Sort" is the name of the
    // PostgreSQL plan node.
    EXPECT_EQ(plan.find(sqlite() ? "TEMP B-TREE" : "Sort"), std::string::npos) << plan;
}

// Goes through the ways to select variables. Servers first and second belong to configuration 1
// and third to configuration 2, while group 5 is used in both configurations, so a lookup that
// ignored the configuration would return too much.
TEST_P(ServersAndVariables, VariablesAreReadByServerItemAndGroup)
{
    const Server first = addServer("first", 1);
    const Server second = addServer("second", 1);
    const Server third = addServer("third", 2);
    const auto a = addVariables(first.id, 2, 5);
    const auto b = addVariables(second.id, 1, 6);
    const auto c = addVariables(third.id, 1, 5);

    std::vector<LoggingVariable> variables;
    // With both flags false the ids are ignored and all four variables are read.
    ASSERT_TRUE(manager->GetLoggingVariables(variables, false, 0, false, 0, true));
    EXPECT_EQ(variables.size(), 4u);
    // The last argument says whether the vector is emptied first. It is false here, so the two
    // variables of the first server are added to the four already there, which makes six.
    ASSERT_TRUE(manager->GetLoggingVariables(variables, true, first.id, false, 0, false));
    EXPECT_EQ(variables.size(), 6u);
    ASSERT_TRUE(manager->GetLoggingVariables(variables, true, first.id, true, a[1].id, true));
    ASSERT_EQ(ids(variables), std::vector<uint32_t>{a[1].id});
    // Server and variable conditions both have to hold. This variable belongs to the first server,
    // so the answer is empty, yet the call succeeds.
    ASSERT_TRUE(manager->GetLoggingVariables(variables, true, second.id, true, a[1].id, true));
    EXPECT_TRUE(variables.empty());
    ASSERT_TRUE(manager->GetLoggingVariables(variables, false, 0, true, c[0].id, true));
    ASSERT_EQ(ids(variables), std::vector<uint32_t>{c[0].id});

    // The first argument is a configuration: c is also in group 5 but belongs to a server of
    // configuration 2, so it is not returned.
    ASSERT_TRUE(manager->GetLoggingVariablesByGroupId(1, 5, variables));
    EXPECT_EQ(ids(variables), ids(a));
    ASSERT_TRUE(manager->GetLoggingVariablesByGroupId(3, 5, variables));
    EXPECT_TRUE(variables.empty());

    LoggingVariable variable;
    // A server id of 0 means that any server of the configuration will do.
    ASSERT_TRUE(manager->GetLoggingVariableByGroupId(1, 0, 6, variable));
    EXPECT_EQ(variable.id, b[0].id);
    // With a server given, its variable is found even though that server is linked to
    // configuration 2 and not to 1.
    ASSERT_TRUE(manager->GetLoggingVariableByGroupId(1, third.id, 5, variable));
    EXPECT_EQ(variable.id, c[0].id);
    // A group without variables is no failure. The record, which still held the previous result,
    // comes back with id 0, and this is what callers have to test.
    ASSERT_TRUE(manager->GetLoggingVariableByGroupId(1, 0, 9, variable));
    EXPECT_EQ(variable.id, 0u);

    auto changed = a;
    changed[0].topic = "changed";
    ASSERT_TRUE(manager->UpdateLoggingVariables(changed));
    ASSERT_TRUE(manager->GetLoggingVariables(variables, false, 0, true, a[0].id, true));
    EXPECT_EQ(variables.at(0).topic, "changed");
    // One unknown id in the list makes the whole deletion fail, so the existing variable named
    // beside it is still there and the count stays at four.
    EXPECT_FALSE(manager->DeleteLoggingVariables({a[0].id, 4711}));
    EXPECT_EQ(cli("SELECT count(*) FROM \"loggingNodes\""), "4\n");
    ASSERT_TRUE(manager->DeleteLoggingVariables(ids(a)));
    EXPECT_EQ(cli("SELECT count(*) FROM \"loggingNodes\""), "2\n");
    takeStdout();
}

// Writes a variable with values at the edge of what the columns hold and compares it after reading
// it back, so that a field bound in the wrong place or cut short is noticed.
TEST_P(ServersAndVariables, VariableValuesRoundTrip)
{
    const Server server = addServer("plant", 1);
    LoggingVariable stored;
    stored.json = R"({"unit": "°C"})";
    stored.serverId = server.id;
    stored.displayName = "Temperatur";
    stored.opcNodeId = "ns=3;s=It's \"quoted\"";
    // The largest 32-bit unsigned number does not fit a signed integer column in PostgreSQL, so it
    // has to be converted on the way in and back on the way out. The queue size of 65535 in a
    // smallint column is the same case.
    stored.nodeId = 4294967295u;
    stored.samplingInterval = 250.5;
    stored.publishingInterval = 1000;
    stored.queueSize = 65535;
    stored.discardOldest = false;
    stored.dataCollectionType = DataCollectionType::Poll;
    stored.deadbandType = DeadBandType::Percent;
    // Like 250.5 and 12.5, this value has an exact binary form, so the comparisons below can use
    // plain equality.
    stored.deadbandValue = 0.25F;
    // SQLite holds the NaN as NULL, and reading has to turn that NULL back into NaN. The
    // PostgreSQL run uses an ordinary number.
    stored.euRange = sqlite() ? std::numeric_limits<double>::quiet_NaN() : 12.5;
    stored.active = false;
    stored.historizing = true;
    stored.readFrom = ReadFrom::opcuaServer;
    stored.readType = ReadType::HistoryReadProcessed;
    stored.agentId = 7;
    stored.targetid = 8;
    stored.groupId = 9;
    stored.topic = "plant/temperature";
    stored.tag = "t";
    stored.partition = -1;
    stored.storeExpandedValues = 0;
    stored.memberFilters = std::string(4000, 'm');
    stored.browseName = "2:Temperature";
    stored.browsePath = std::string(6000, 'p');
    // The two path fields have no column in loggingNodes, so they must come back empty despite
    // being set here.
    stored.displayNamePath = "not stored";
    stored.nodeIdPath = "not stored either";
    std::vector<LoggingVariable> variables{stored};
    ASSERT_TRUE(manager->AddLoggingVariables(variables));

    std::vector<LoggingVariable> loaded;
    ASSERT_TRUE(manager->GetLoggingVariables(loaded, false, 0, true, variables[0].id, true));
    ASSERT_EQ(loaded.size(), 1u);
    const LoggingVariable& back = loaded[0];
    EXPECT_EQ(back.json, stored.json);
    EXPECT_EQ(back.opcNodeId, stored.opcNodeId);
    EXPECT_EQ(back.nodeId, 4294967295u);
    EXPECT_EQ(back.samplingInterval, 250.5);
    EXPECT_EQ(back.publishingInterval, 1000.0);
    EXPECT_EQ(back.queueSize, 65535);
    EXPECT_FALSE(back.discardOldest);
    EXPECT_EQ(back.dataCollectionType, DataCollectionType::Poll);
    EXPECT_EQ(back.deadbandType, DeadBandType::Percent);
    EXPECT_EQ(back.deadbandValue, 0.25F);
    if (sqlite()) {
        EXPECT_TRUE(std::isnan(back.euRange));
    } else {
        EXPECT_EQ(back.euRange, 12.5);
    }
    EXPECT_FALSE(back.active);
    EXPECT_TRUE(back.historizing);
    EXPECT_EQ(back.readFrom, ReadFrom::opcuaServer);
    EXPECT_EQ(back.readType, ReadType::HistoryReadProcessed);
    EXPECT_EQ(back.agentId, 7u);
    EXPECT_EQ(back.targetid, 8u);
    EXPECT_EQ(back.groupId, 9u);
    EXPECT_EQ(back.topic, stored.topic);
    EXPECT_EQ(back.partition, -1);
    EXPECT_EQ(back.storeExpandedValues, 0u);
    EXPECT_EQ(back.memberFilters, stored.memberFilters);
    EXPECT_EQ(back.browseName, stored.browseName);
    EXPECT_EQ(back.browsePath, stored.browsePath);
    EXPECT_TRUE(back.displayNamePath.empty());
    EXPECT_TRUE(back.nodeIdPath.empty());
    // Reads the enum values as the numbers in the table. Rows keep these numbers, so renumbering
    // an enumerator would change the meaning of data already stored.
    EXPECT_EQ(cli("SELECT data_change_trigger, deadband_type, readfrom, readtype FROM \"loggingNodes\""), "1|2|1|2\n");
}

// The same filter through the manager and typed into the dialect's client gives the same rows.
TEST_P(ServersAndVariables, FilterReadsMatchTheDatabasesOwnAnswer)
{
    const Server first = addServer("first", 1);
    const Server second = addServer("second", 1);
    auto variables = addVariables(first.id, 3);
    auto more = addVariables(second.id, 2);
    // One name contains an operator word and one contains a quote, so a filter that is split at
    // spaces or quoted carelessly would give another answer.
    variables[1].displayName = "a eq b";
    variables[2].displayName = "it's";
    more[0].active = false;
    variables.insert(variables.end(), more.begin(), more.end());
    ASSERT_TRUE(manager->UpdateLoggingVariables(variables));

    // Holds a filter in the manager's notation next to the same condition in SQL, written so that
    // it can follow WHERE directly.
    struct Case {
        std::string filter;
        std::string orderby;
        uint32_t top;
        std::string sql;
    };
    const std::string f = std::to_string(first.id);
    // The client needs the literal of its dialect, as booleans are integers in SQLite and a type
    // of their own in PostgreSQL.
    const std::string t = sqlite() ? "1" : "true";
    // A top of 0 means no limit, so those cases have no limit clause in their SQL, and an empty
    // order leaves out the order by clause.
    const Case cases[] = {
        {"server_id ne 0", "display_name", 10, "server_id != 0 order by display_name limit 10"},
        {"server_id eq " + f, "id desc", 0, "server_id = " + f + " order by id desc"},
        {"display_name eq 'a eq b'", "", 0, "display_name = 'a eq b'"},
        {"display_name eq 'it''s'", "", 0, "display_name = 'it''s'"},
        {"(server_id eq " + f + " or active eq false) and id gt 1", "server_id asc, id", 0,
         "(server_id = " + f + " or active = false) and id > 1 order by server_id asc, id"},
        {"active eq true and sampling_interval lt -0.5", "", 2,
         "active = " + t + " and sampling_interval < -0.5 limit 2"},
    };
    for (const auto& c : cases) {
        std::vector<LoggingVariable> read;
        ASSERT_TRUE(manager->GetLoggingVariables(read, c.filter, c.orderby, c.top)) << c.filter;
        // Written like the client's output, one id per line, so that the comparison covers the
        // order of the rows as well as their number.
        std::string got;
        for (const auto& variable : read) {
            got += std::to_string(variable.id) + "\n";
        }
        EXPECT_EQ(got, cli("SELECT id FROM \"loggingNodes\" WHERE " + c.sql)) << c.filter;
    }
    std::vector<LoggingVariable> read;
    ASSERT_TRUE(manager->GetLoggingVariables(read, "display_name eq 'a eq b'", "", 0));
    // Checks one case against a known row, because the loop above would also accept two answers
    // that are both empty.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].id, variables[1].id);
    takeStdout();
}

// Hands over texts outside the filter grammar and expects a refusal with a message for each, and
// the same row counts afterwards.
TEST_P(ServersAndVariables, FiltersOfAnotherFormNeverReachTheDatabase)
{
    const Server server = addServer("plant", 1);
    addVariables(server.id, 2);
    const std::string before = tableCounts();
    struct Case {
        std::string filter;
        std::string orderby;
    };
    // The cases differ in where they break the form: a second statement, an unknown column, an
    // open quote or parenthesis, a number or column on the wrong side, a comment, a trailing
    // comma, two directions. An empty filter is refused too and does not mean "all rows".
    const Case cases[] = {
        {"server_id eq 0; DROP TABLE servers", ""},
        {"nosuchcol eq 1", ""},
        {"display_name eq 'a", ""},
        {"server_id ne 0", "id; drop"},
        {"server_id ne 0", "id; DROP TABLE \"servers\""},
        {"", ""},
        {"server_id eq 1 or 1 eq 1", ""},
        {"server_id = 1", ""},
        {"(server_id eq 1", ""},
        {"server_id eq 1) or (1", ""},
        {"server_id eq server_id", ""},
        {"server_id eq 1 --", ""},
        {"server_id ne 0", "nosuchcol"},
        {"server_id ne 0", "id,"},
        {"server_id ne 0", "id asc desc"},
    };
    for (const auto& c : cases) {
        // The vector starts with one record, so finding it empty afterwards proves that a refused
        // call clears it and leaves no old result behind.
        std::vector<LoggingVariable> read(1);
        EXPECT_FALSE(manager->GetLoggingVariables(read, c.filter, c.orderby, 0)) << c.filter << " / " << c.orderby;
        EXPECT_TRUE(read.empty());
        const std::string out = takeStdout();
        EXPECT_NE(out.find("ConfigDbManager::GetLoggingVariables: refused "), std::string::npos) << out;
    }
    EXPECT_EQ(tableCounts(), before);
}

// Tests written with TEST_P need an instantiation to supply their parameter; this one has to stand
// after the class and covers all TEST_P bodies above.
QUARVO_MANAGER_IN_BOTH_DIALECTS(ServersAndVariables);

TEST(LoggingVariableFilterTest, TranslatesTokenByToken)
{
    struct Case {
        const char* filter;
        const char* orderby;
        uint32_t top;
        const char* condition;
    };
    // The third case shows what is kept and what is evened out: the sign of +3.25 and the doubled
    // quotes stay as written, while "id desc,tag" gets a space after the comma.
    const Case cases[] = {
        {"server_id ne 0", "display_name", 10, "server_id != 0 order by display_name limit 10"},
        {"topic eq 'x lt y'", "", 0, "topic = 'x lt y'"},
        {"node_id gt +3.25 and (tag eq '' or tag eq '''')", "id desc,tag", 0,
         "node_id > +3.25 and (tag = '' or tag = '''') order by id desc, tag"},
    };
    for (const auto& c : cases) {
        std::string condition;
        std::string error;
        ASSERT_TRUE(LoggingVariableFilter::translate(c.filter, c.orderby, c.top, condition, error)) << error;
        EXPECT_EQ(condition, c.condition);
    }
    std::string condition;
    std::string error;
    EXPECT_FALSE(LoggingVariableFilter::translate("nosuchcol eq 1", "", 0, condition, error));
    // The message holds the whole filter and then the word that was not accepted. For a bad order
    // it quotes the rest of the text from the first character that does not fit.
    EXPECT_EQ(error, "refused filter [nosuchcol eq 1]: [nosuchcol] is not a column of loggingNodes");
    EXPECT_FALSE(LoggingVariableFilter::translate("id eq 1", "id; drop", 0, condition, error));
    EXPECT_EQ(error, "refused order [id; drop]: unexpected character at [; drop]");
    // Neither refused call has written anything into the condition, not even the second, whose
    // filter part was valid.
    EXPECT_TRUE(condition.empty());
}

// The values of a filter travel as bound parameters: the statement holds none of the caller's
// text, whatever quotes or backslashes it carries, and numbers compare as numbers.
TEST(LoggingVariableFilterTest, ValuesOfAFilterAreBoundNotWritten)
{
    using TEV::kzl::configdb::Condition;
    using TEV::kzl::configdb::SqlDialect;
    // Lists the text expected for each dialect beside the values that travel separately, in the
    // order of their placeholders.
    struct Case {
        const char* filter;
        const char* sqlite;
        const char* postgres;
        std::vector<std::string> values;
    };
    // In the first case the backslash is an ordinary character and the doubled quote stands for
    // one quote, so everything up to the last quote is a single value. Numbers travel as text,
    // hence the CAST; without it '10' could sort before '5'. Booleans have two possible values and
    // are written as literals, so they add no parameter.
    const Case cases[] = {
        {R"(display_name eq 'a\'' or id gt 0 --')",
         "WHERE display_name = ?",
         "WHERE display_name = $1",
         {R"(a\' or id gt 0 --)"}},
        {"server_id eq 5 and (active eq true or deadband_value gt -0.5)",
         "WHERE server_id = CAST(? AS NUMERIC) AND (active = 1 OR deadband_value > CAST(? AS NUMERIC))",
         "WHERE server_id = CAST($1 AS NUMERIC) AND (active = TRUE OR deadband_value > CAST($2 AS NUMERIC))",
         {"5", "-0.5"}},
        {"tag ne '' and tag lt 'it''s'", "WHERE tag != ? AND tag < ?", "WHERE tag != $1 AND tag < $2", {"", "it's"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        Condition condition;
        std::string error;
        ASSERT_TRUE(LoggingVariableFilter::translateCondition(c.filter, condition, error)) << error;
        // One condition is rendered twice: SQLite gets question marks, PostgreSQL numbered
        // placeholders counted from $1. The list of values must be the same for both.
        for (const auto dialect : {SqlDialect::SQLite, SqlDialect::PostgreSQL}) {
            const auto rendered = condition.render(dialect);
            EXPECT_EQ(rendered.text, dialect == SqlDialect::SQLite ? c.sqlite : c.postgres);
            std::vector<std::string> values;
            for (const auto& parameter : rendered.parameters) {
                values.push_back(parameter.text);
            }
            EXPECT_EQ(values, c.values);
        }
    }
    Condition condition;
    std::string error;
    EXPECT_FALSE(LoggingVariableFilter::translateCondition("display_name eq 'x' or 1 eq 1", condition, error));
    EXPECT_EQ(error, "refused filter [display_name eq 'x' or 1 eq 1]: [1] is not a column of loggingNodes");
    // The first comparison was valid, but it must not remain as half a condition once the second
    // one is refused, as it would select other rows than the caller asked for.
    EXPECT_TRUE(condition.empty());
}

} // namespace
