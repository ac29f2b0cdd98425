/*
 * Checks the configuration records: their defaults, what they accept from JSON, the tags and
 * options derived from them, and copying. For fromJson, body() parses a text, a fresh record reads
 * the document, and its members are compared with values that show whether the input was taken,
 * converted or ignored. A Server also carries options as text in its json member, which its
 * getters interpret when called. Tests that judge printed messages empty the captured output after
 * each case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <opcua/client/ClientConfiguration.h>

#include "support/SecretFreeOutput.h"
#include "configuration/Config.h"
#include "configuration/ConfigServers.h"
#include "configuration/LoggingVariable.h"
#include "configuration/Script.h"
#include "configuration/Server.h"
#include "configuration/UserAccount.h"
#include "configuration/VariableGroup.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

using RecordsTest = quarvo::test::SecretFreeOutput;

// Parses a text for fromJson. A parse error is recorded with EXPECT and the test goes on, because
// ASSERT cannot be used in a function that returns a value. The document is returned by move, as
// rapidjson documents cannot be copied.
rapidjson::Document body(const std::string& text)
{
    rapidjson::Document parsed;
    EXPECT_TRUE(Helper::jsonFromString(text, parsed)) << text;
    return parsed;
}

TEST_F(RecordsTest, DefaultsOfEveryRecord)
{
    const LoggingVariable variable;
    const VariableGroup group;
    const Server server;
    const Config config;
    const ConfigServer link;
    const Script script;
    const UserAccount account;

    // A label with several checks joined into one result. A failure names the group of members,
    // not the single member that is off.
    struct Case {
        const char* what;
        bool holds;
    };
    // The records are only declared, never filled, so these values come from their initializers
    // alone. Note the differences: a variable, a group and a server start active, a user account
    // does not, and a variable starts in group 1 although its other ids are 0.
    const Case cases[] = {
        {"variable id/server/node", variable.id == 0 && variable.serverId == 0 && variable.nodeId == 0},
        {"variable active, not historizing", variable.active && !variable.historizing},
        {"variable subscription", variable.dataCollectionType == DataCollectionType::Subscription},
        {"variable intervals", variable.samplingInterval == -1.0 && variable.publishingInterval == 1000.0},
        {"variable queue", variable.queueSize == 2 && variable.discardOldest},
        {"variable deadband",
         variable.deadbandType == DeadBandType::None && variable.deadbandValue == 0.0F && variable.euRange == 0.0},
        {"variable reads", variable.readFrom == ReadFrom::tsdb && variable.readType == ReadType::Read},
        {"variable numbers",
         variable.agentId == 0 && variable.routeid == 0 && variable.targetid == 0 && variable.partition == 0},
        {"variable group and storage", variable.groupId == 1 && variable.storeExpandedValues == 2},
        {"variable texts", variable.displayName.empty() && variable.opcNodeId.empty() && variable.topic.empty() &&
                               variable.tag.empty() && variable.memberFilters.empty() && variable.browseName.empty() &&
                               variable.browsePath.empty() && variable.displayNamePath.empty() &&
                               variable.nodeIdPath.empty() && variable.json.empty()},
        {"group intervals", group.publishingInterval == 1000.0 && group.samplingInterval == -1.0},
        {"group queue", group.queueSize == 2 && group.discardOldest},
        {"group deadband",
         group.deadbandType == DeadBandType::None && group.deadbandValue == 0.0F && group.euRange == 0.0},
        {"group flags", group.active && !group.updateVariables},
        {"group reads", group.readFrom == ReadFrom::tsdb && group.readType == ReadType::Read},
        {"group rest", group.id == 0 && group.storeExpandedValues == 2 && group.name.empty() &&
                           group.description.empty() && group.tag.empty() && group.json.empty()},
        {"server", server.id == 0 && server.timeout == 0 && server.active && server.security_mode == 0 &&
                       server.tag.empty() && server.name.empty() && server.endpointUrl.empty() && server.nsm.empty() &&
                       server.json.empty() && server.modifiedAt.is_not_a_date_time()},
        {"config", config.id == 0 && config.name == "Default Configuration" && config.servers.empty() &&
                       config.modifiedAt.is_not_a_date_time() && config.modifiedBy.empty()},
        {"link", link.id == 0 && link.configId == 0 && link.serverId == 0},
        {"script", script.id == 0 && script.type == 0 && script.name.empty() && script.code.empty() &&
                       script.json.empty() && script.modifiedAt.is_not_a_date_time()},
        {"user", !account.active && account.id.empty() && account.name.empty() && account.salt.empty() &&
                     account.hash.empty() && account.role.empty()},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.holds) << c.what;
    }
}

TEST_F(RecordsTest, LoggingVariableFromJson)
{
    // printed defaults to an empty string, so a row without a third value demands that reading its
    // text prints nothing.
    struct Case {
        const char* text;
        std::function<void(const LoggingVariable&)> check;
        const char* printed = "";
    };
    // Input that does not fit is treated differently from key to key. A string for
    // store_expanded_values keeps the default 2 and prints a message, and a number for
    // member_filters is dropped silently, but partition converts "3" to 3 and true to 1. An
    // unlisted deadband_type such as 3 ends as None. For queue_size, 65538 ends at 2, which is
    // both its low 16 bits and the default.
    const Case cases[] = {
        {R"({"data_change_trigger": 5})",
         [](const LoggingVariable& v) { EXPECT_EQ(v.dataCollectionType, DataCollectionType::Poll); }},
        {R"({"data_change_trigger": 0})",
         [](const LoggingVariable& v) { EXPECT_EQ(v.dataCollectionType, DataCollectionType::Subscription); }},
        {R"({"deadband_type": 1})",
         [](const LoggingVariable& v) { EXPECT_EQ(v.deadbandType, DeadBandType::Absolute); }},
        {R"({"deadband_type": 2})", [](const LoggingVariable& v) { EXPECT_EQ(v.deadbandType, DeadBandType::Percent); }},
        {R"({"deadband_type": 3})", [](const LoggingVariable& v) { EXPECT_EQ(v.deadbandType, DeadBandType::None); }},
        {R"({"store_expanded_values": "1"})", [](const LoggingVariable& v) { EXPECT_EQ(v.storeExpandedValues, 2U); },
         "Option 'store_expanded_values' is ignored, data type is not expected.\n"},
        {R"({"store_expanded_values": 1})", [](const LoggingVariable& v) { EXPECT_EQ(v.storeExpandedValues, 1U); }},
        {R"({"member_filters": 5})", [](const LoggingVariable& v) { EXPECT_EQ(v.memberFilters, ""); }},
        {R"({"member_filters": "a;b"})", [](const LoggingVariable& v) { EXPECT_EQ(v.memberFilters, "a;b"); }},
        {R"({"partition": "3"})", [](const LoggingVariable& v) { EXPECT_EQ(v.partition, 3); }},
        {R"({"partition": true})", [](const LoggingVariable& v) { EXPECT_EQ(v.partition, 1); }},
        {R"({"id": 17, "node_id": 4, "routeid": 9})",
         [](const LoggingVariable& v) {
             // These three are not taken from JSON: the text holds 17, 4 and 9, and the members
             // keep 0.
             EXPECT_EQ(v.id, 0U);
             EXPECT_EQ(v.nodeId, 0U);
             EXPECT_EQ(v.routeid, 0U);
         }},
        {R"({"queue_size": 65535})", [](const LoggingVariable& v) { EXPECT_EQ(v.queueSize, 65535); }},
        {R"({"queue_size": 65538})", [](const LoggingVariable& v) { EXPECT_EQ(v.queueSize, 2); }},
        {R"({"readfrom": 1, "readtype": 2})",
         [](const LoggingVariable& v) {
             EXPECT_EQ(v.readFrom, ReadFrom::opcuaServer);
             EXPECT_EQ(v.readType, ReadType::HistoryReadProcessed);
         }},
        {R"({"readfrom": 257, "readtype": 3})",
         [](const LoggingVariable& v) {
             // The whole number is compared, not its low byte: 257 would otherwise shrink to 1,
             // which is opcuaServer.
             EXPECT_EQ(v.readFrom, ReadFrom::tsdb);
             EXPECT_EQ(v.readType, ReadType::Read);
         }},
        {R"({"opc_node_id": "ns=2;s=T", "server_id": 4, "display_name": "D", "active": false, "historizing": true,
             "deadband_value": 0.5, "eu_range": 100, "discard_oldest": false, "publishing_interval": 250,
             "sampling_interval": 125.5, "agentid": 7, "targetid": 8, "topic": "t", "variableTag": "vt",
             "group_id": 3, "browse_name": "B", "browse_path": "/P"})",
         [](const LoggingVariable& v) {
             // Every value in this text differs from the member's default, so a key that was not
             // read would show. Some keys and members have different names, such as variableTag
             // for tag.
             EXPECT_EQ(v.opcNodeId, "ns=2;s=T");
             EXPECT_EQ(v.serverId, 4U);
             EXPECT_EQ(v.displayName, "D");
             EXPECT_FALSE(v.active);
             EXPECT_TRUE(v.historizing);
             EXPECT_FLOAT_EQ(v.deadbandValue, 0.5F);
             EXPECT_DOUBLE_EQ(v.euRange, 100.0);
             EXPECT_FALSE(v.discardOldest);
             EXPECT_DOUBLE_EQ(v.publishingInterval, 250.0);
             EXPECT_DOUBLE_EQ(v.samplingInterval, 125.5);
             EXPECT_EQ(v.agentId, 7U);
             EXPECT_EQ(v.targetid, 8U);
             EXPECT_EQ(v.topic, "t");
             EXPECT_EQ(v.tag, "vt");
             EXPECT_EQ(v.groupId, 3U);
             EXPECT_EQ(v.browseName, "B");
             EXPECT_EQ(v.browsePath, "/P");
         }},
    };
    for (const auto& c : cases) {
        LoggingVariable variable;
        // The result is true even for the rows whose value is ignored, so it does not tell whether
        // an option was used.
        EXPECT_TRUE(variable.fromJson(body(c.text)));
        c.check(variable);
        // Taking the output inside the loop ties a message to its own row and leaves nothing for
        // the next.
        EXPECT_EQ(takeStdout(), c.printed) << c.text;
    }
}

TEST_F(RecordsTest, VariableGroupScriptAndConfigFromJson)
{
    // Only the name is given; the other members must keep their defaults.
    VariableGroup group;
    group.fromJson(body(R"({"name": "Line 1 Temps"})"));
    EXPECT_EQ(group.name, "Line 1 Temps");
    EXPECT_DOUBLE_EQ(group.publishingInterval, 1000.0);

    struct Case {
        const char* text;
        std::function<void(const VariableGroup&)> check;
    };
    // Groups check the range before they narrow a number. A queue_size of 70000 leaves the default
    // 2, where cutting it to 16 bits would give 4464, and a deadband_type of 258 gives None, where
    // its low byte 2 would mean Percent.
    const Case cases[] = {
        {R"({"queue_size": 70000})", [](const VariableGroup& g) { EXPECT_EQ(g.queueSize, 2); }},
        {R"({"queue_size": 9})", [](const VariableGroup& g) { EXPECT_EQ(g.queueSize, 9); }},
        {R"({"publishing_interval": 500})",
         [](const VariableGroup& g) { EXPECT_DOUBLE_EQ(g.publishingInterval, 500.0); }},
        {R"({"deadband_type": 2})", [](const VariableGroup& g) { EXPECT_EQ(g.deadbandType, DeadBandType::Percent); }},
        {R"({"deadband_type": 258})", [](const VariableGroup& g) { EXPECT_EQ(g.deadbandType, DeadBandType::None); }},
        {R"({"readfrom": 2, "readtype": 256})",
         [](const VariableGroup& g) {
             EXPECT_EQ(g.readFrom, ReadFrom::tsdb);
             EXPECT_EQ(g.readType, ReadType::Read);
         }},
        {R"({"id": 5, "description": "d", "discard_oldest": false, "active": false, "updateVariables": true,
             "tag": "T", "sampling_interval": 10, "store_expanded_values": 0, "deadband_value": 1.5,
             "eu_range": 2.5, "readfrom": 1, "readtype": 1})",
         [](const VariableGroup& g) {
             // Unlike a LoggingVariable, a group does take its id from JSON.
             EXPECT_EQ(g.id, 5U);
             EXPECT_EQ(g.description, "d");
             EXPECT_FALSE(g.discardOldest);
             EXPECT_FALSE(g.active);
             EXPECT_TRUE(g.updateVariables);
             EXPECT_EQ(g.tag, "T");
             EXPECT_DOUBLE_EQ(g.samplingInterval, 10.0);
             EXPECT_EQ(g.storeExpandedValues, 0U);
             EXPECT_FLOAT_EQ(g.deadbandValue, 1.5F);
             EXPECT_DOUBLE_EQ(g.euRange, 2.5);
             EXPECT_EQ(g.readFrom, ReadFrom::opcuaServer);
             EXPECT_EQ(g.readType, ReadType::HistoryReadRaw);
         }},
    };
    for (const auto& c : cases) {
        VariableGroup g;
        g.fromJson(body(c.text));
        c.check(g);
    }

    Config config;
    // The types are swapped on purpose: the string "7" becomes the number 7, and the number 12
    // becomes the string "12".
    rapidjson::Document configBody = body(R"({"id": "7", "name": 12})");
    EXPECT_TRUE(config.fromJson(configBody));
    EXPECT_EQ(config.id, 7U);
    EXPECT_EQ(config.name, "12");

    Script script;
    // The js delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, after print(1), which would end a plain raw string.
    EXPECT_TRUE(
        script.fromJson(body(R"js({"id": 3, "type": 2, "name": "n", "description": "d", "code": "print(1)"})js")));
    EXPECT_EQ(script.id, 3U);
    EXPECT_EQ(script.type, 2);
    EXPECT_EQ(script.code, "print(1)");
    rapidjson::Document node = body(R"({"keep": 1})");
    // The same document serves as both arguments, and toJson leaves it as it was: nothing of the
    // script is added, and "keep" stays.
    script.toJson(node, node);
    EXPECT_EQ(Helper::jsonToString(node), "{\n    \"keep\": 1\n}");
}

TEST_F(RecordsTest, NormalizedTags)
{
    VariableGroup group;
    group.name = "Line 1 Temps";
    EXPECT_EQ(group.getNormalizedTagValue(true), "Line1Temps");
    EXPECT_EQ(group.getNormalizedTagValue(false), "Line 1 Temps");
    group.tag = "T 1";
    EXPECT_EQ(group.getNormalizedTagValue(true), "T 1");

    // The same rule holds for servers.
    Server server;
    server.name = "Plant A";
    EXPECT_EQ(server.getNormalizedTagValue(true), "PlantA");
    server.tag = "P 1";
    EXPECT_EQ(server.getNormalizedTagValue(true), "P 1");
}

TEST_F(RecordsTest, ServerOptionGetters)
{
    // An options text with the token lifetime and the queue size the getters must make of it.
    struct Case {
        const char* json;
        uint32_t lifetime;
        uint16_t queue;
    };
    // A lifetime that is absent or 0 becomes 600000, and one below 1000 is raised to it, so 500
    // gives 1000. A queue size that is absent or 0 becomes 2, and larger numbers stop at 65535:
    // 65536 gives 65535 and does not wrap to 0.
    const Case cases[] = {
        {"", 600000, 2},
        {R"({"securityTokenLifetime": 500, "publishRequestQueueSize": 0})", 1000, 2},
        {R"({"securityTokenLifetime": 1000, "publishRequestQueueSize": 5})", 1000, 5},
        {R"({"securityTokenLifetime": 3600000, "publishRequestQueueSize": 65536})", 3600000, 65535},
        {R"({"securityTokenLifetime": 0, "publishRequestQueueSize": 4294967295})", 600000, 65535},
    };
    for (const auto& c : cases) {
        Server server;
        server.json = c.json;
        EXPECT_EQ(server.getSecurityTokenLifetime(), c.lifetime) << c.json;
        EXPECT_EQ(server.getPublishRequestQueueSize(), c.queue) << c.json;
    }

    // With no options at all, both deadband types count as supported; only an explicit false turns
    // one off.
    Server server;
    EXPECT_TRUE(server.supportsDeadband(DeadBandType::Absolute));
    EXPECT_TRUE(server.supportsDeadband(DeadBandType::Percent));
    // The getters have already run on this object, so the changed answers below show that the text
    // is read again on each call. "true" as a string works like the JSON value.
    server.json = R"({"supportsAbsoluteDeadband": false, "supportsPercentDeadband": "true", "userName": "op",
                      "password": "stored form", "identityTokenType": 65537})";
    EXPECT_FALSE(server.supportsDeadband(DeadBandType::Absolute));
    EXPECT_TRUE(server.supportsDeadband(DeadBandType::Percent));
    // None needs no option and stays supported.
    EXPECT_TRUE(server.supportsDeadband(DeadBandType::None));
    EXPECT_EQ(server.getUserName(), "op");
    // The getter hands back the text as it is kept in the options.
    EXPECT_EQ(server.getPassword(), "stored form");
    // 65537 is 65536 + 1, so only the low 16 bits come back.
    EXPECT_EQ(server.getIdentityTokenType(), 1);
}

TEST_F(RecordsTest, ServerAppliesItsOptionsToAClientConfiguration)
{
    // An untouched configuration supplies the expected defaults, so the checks do not repeat the
    // client library's own numbers.
    const TEV::OpcUa::ClientConfiguration reference;
    const auto& referenceConnection = reference.connectionSettings;
    {
        Server server;
        TEV::OpcUa::ClientConfiguration config;
        // A value that is not the point of the call, set beforehand to show that a failed call
        // leaves the configuration as it was.
        config.connectionSettings.reconnectInterval = 1234;
        // The result is an error text, and an empty one means success. An empty options text
        // counts as a failure here, though the single getters answer it with their defaults.
        EXPECT_EQ(server.getClientConfiguration(config), "Failed to parse JSON");
        EXPECT_EQ(config.connectionSettings.reconnectInterval, 1234U);
    }
    {
        Server server;
        // certificateValidationRules must be an object. The string "all" is ignored without an
        // error, the rules keep their defaults, and the other option is still applied.
        server.json = R"({"reconnectInterval": 7000, "certificateValidationRules": "all"})";
        TEV::OpcUa::ClientConfiguration config;
        EXPECT_EQ(server.getClientConfiguration(config), "");
        EXPECT_EQ(config.connectionSettings.reconnectInterval, 7000U);
        // Options missing from the text leave the configuration alone, so these members still
        // equal the reference.
        EXPECT_EQ(config.connectionSettings.parallelPublishRequests, referenceConnection.parallelPublishRequests);
        EXPECT_EQ(config.connectionSettings.delayBeforeReconnect, referenceConnection.delayBeforeReconnect);
        EXPECT_EQ(config.requestedSessionTimeout, reference.requestedSessionTimeout);
        const auto& rules = config.certificateSettings.validationRules;
        const auto& referenceRules = reference.certificateSettings.validationRules;
        EXPECT_EQ(rules.suppressSecurityPolicyCheck, referenceRules.suppressSecurityPolicyCheck);
        EXPECT_EQ(rules.allowHostNameOnlyInUri, referenceRules.allowHostNameOnlyInUri);
        EXPECT_EQ(rules.suppressValidityPeriodError, referenceRules.suppressValidityPeriodError);
    }
    {
        Server server;
        // Sets every option this test knows, with some rules false and some true, so a rule wired
        // to the wrong member is likely to show.
        server.json = R"({"publishRequestQueueSize": 4, "maxReferencesPerNode": 100, "securityTokenLifetime": 0,
            "requestedSessionTimeout": 30000, "delayBeforeReconnect": 50, "reconnectInterval": 1,
            "readServerStateInterval": 2, "timeoutReadServerState": 3, "maxSentChainLength": 258,
            "certificateValidationRules": {"allowHostNameOnlyInUri": false, "checkOnlyHostNamePartInDns": false,
            "suppressCertificateUsageError": true, "suppressFindRevocationListError": true,
            "suppressHostNameMisMatch": true, "suppressSecurityPolicyCheck": false,
            "suppressValidityPeriodError": true}})";
        TEV::OpcUa::ClientConfiguration config;
        EXPECT_EQ(server.getClientConfiguration(config), "");
        const auto& connection = config.connectionSettings;
        EXPECT_EQ(connection.parallelPublishRequests, 4U);
        EXPECT_EQ(connection.maxReferencesPerNode, 100U);
        // The 0 is passed on as it stands, whereas getSecurityTokenLifetime would turn it into
        // 600000.
        EXPECT_EQ(connection.transportSettings.secureChannelLifetime, 0U);
        EXPECT_DOUBLE_EQ(config.requestedSessionTimeout, 30000.0);
        EXPECT_EQ(connection.delayBeforeReconnect, 50);
        EXPECT_EQ(connection.reconnectInterval, 1U);
        EXPECT_EQ(connection.readServerStateInterval, 2U);
        EXPECT_EQ(connection.timeoutReadServerState, 3U);
        // 258 is 256 + 2, and only the low byte arrives.
        EXPECT_EQ(config.certificateSettings.maxSentChainLength, 2);
        const auto& rules = config.certificateSettings.validationRules;
        EXPECT_FALSE(rules.allowHostNameOnlyInUri);
        EXPECT_FALSE(rules.checkOnlyHostNamePartInDns);
        EXPECT_TRUE(rules.suppressCertificateUsageError);
        EXPECT_TRUE(rules.suppressFindRevocationListError);
        EXPECT_TRUE(rules.suppressHostNameMisMatch);
        EXPECT_FALSE(rules.suppressSecurityPolicyCheck);
        EXPECT_TRUE(rules.suppressValidityPeriodError);
    }
}

TEST_F(RecordsTest, CopiesTakeEveryField)
{
    Config config;
    config.id = 4;
    config.modifiedBy = "alice";
    Server server;
    server.name = "S";
    server.json = "{}";
    // Stores a copy of the server under key 7; the lookup creates the entry first.
    config.servers[7] = server;
    const Config copy(config);
    EXPECT_EQ(copy.id, 4U);
    EXPECT_EQ(copy.modifiedBy, "alice");
    // Stops the test if the entry is missing, because at(7) below would then throw.
    ASSERT_EQ(copy.servers.count(7), 1U);
    EXPECT_EQ(copy.servers.at(7).name, "S");

    UserAccount account;
    account.id = "admin";
    account.active = true;
    // Only the new object is checked from here on, since the members of a moved-from record have
    // no reliable value.
    UserAccount moved(std::move(account));
    EXPECT_EQ(moved.id, "admin");
    EXPECT_TRUE(moved.active);
}

} // namespace
