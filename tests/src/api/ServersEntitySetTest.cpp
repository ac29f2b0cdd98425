// GET and POST "servers" over HTTP on both configuration databases: the short and full forms,
// selection, configurations and paging, icons by collection status, the stored password that no
// reply shows, the kept security mode, and bodies that change nothing.

#include "EntitySetFixture.h"

#include "collection/OpcUaManager.h"

#include <nlohmann/json.hpp>

using namespace quarvo::test;
using nlohmann::ordered_json;
using TEV::OpcUa::ConnectionState;

namespace {

// Tests write through add() or post() and read back through get(), while stored() and allStored()
// show what the database holds. Collection is absent unless a test creates it, and the server is
// then given its status source. The writer changes servers; the reader proves that reading needs
// no more than its role.
class ServersEntitySetTest : public EntitySetTest {
protected:
    void SetUp() override
    {
        EntitySetTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        writer = session("writer", "readWrite");
        reader = session("reader", "readOnly");
        // Fills in ownConfig and otherConfig. The wrapper is needed because a fatal assertion
        // inside the helper would return from the helper alone.
        ASSERT_NO_FATAL_FAILURE(addOwnAndOtherConfig("Own", "Other"));
        auto lock = globalConfig.getLock();
        // This id is expected as modifiedBy on saved servers.
        globalConfig.instanceSettings.id = "0123456789abcdef";
    }

    void TearDown() override
    {
        // After a skipped SetUp there may be no server. Otherwise it is detached from the
        // collection before that is released and before the base class takes the rest down.
        if (server) {
            server->setOpcUaManager(std::weak_ptr<OpcUaManager>());
        }
        collection.reset();
        EntitySetTest::TearDown();
    }

    // ordered_json keeps the order of members and compares it too, so expected values have to list
    // them in the order of the reply. Unparsable text gives a discarded value instead of an
    // exception.
    ordered_json body(const Response& reply) { return ordered_json::parse(reply.body(), nullptr, false); }

    // Adds a server through the API; its id.
    uint32_t add(const ordered_json& fields)
    {
        // The function returns a value, so it can't use ASSERT; a refused POST is reported here,
        // with the reply as explanation.
        const auto reply = post("/odata/servers", writer, fields.dump());
        EXPECT_EQ(reply.result_int(), 201u) << reply.body();
        return body(reply)["value"]["id"].get<uint32_t>();
    }

    Server stored(uint32_t id)
    {
        std::vector<Server> servers;
        EXPECT_TRUE(manager->GetServers(servers, true, id));
        EXPECT_EQ(servers.size(), 1u);
        // The default record keeps a failed lookup from calling front() on an empty vector; the
        // size check above has already reported it.
        return servers.empty() ? Server() : servers.front();
    }

    // Every stored server as text, to tell that nothing changed.
    std::string allStored()
    {
        std::vector<Server> servers;
        EXPECT_TRUE(manager->GetServers(servers, false, 0));
        std::string text;
        for (const auto& server : servers) {
            // One line for each server. A change to a field that is not listed here goes unnoticed
            // by the tests that compare this text.
            text += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}\n", server.id, server.name, server.endpointUrl, server.timeout,
                                server.active, server.security_mode, server.tag, server.json);
        }
        return text;
    }

    // The entry of the list form: server 7 has the id "svr=7" and no parent. The order of the
    // members is part of the comparison.
    static ordered_json shortEntry(uint32_t id, const std::string& name, const std::string& icon)
    {
        return {{"server_id", id},
                {"id", "svr=" + std::to_string(id)},
                {"parent_id", nullptr},
                {"name", name},
                {"icon", icon}};
    }

    Fields writer;
    Fields reader;
    // The fixture owns the collection; the server is handed a weak pointer when it is detached.
    // Null until a test needs statuses.
    std::shared_ptr<OpcUaManager> collection;
};

// Shown for servers that are inactive or have no known status, and so for all of them in tests
// without a collection.
constexpr auto blue = "pic/serverBlue.png";

TEST_P(ServersEntitySetTest, FormsSelectionConfigurationsAndPaging)
{
    // The three servers differ on purpose: Boiler has options and no time-out, Press a time-out
    // and no options, and Remote belongs to the other configuration.
    const uint32_t boiler = add({{"name", "Boiler"},
                                 {"endpoint_url", "opc.tcp://127.0.0.1:4840"},
                                 {"tag", "b"},
                                 {"json", {{"sessionTimeout", 60000}}}});
    const uint32_t press = add({{"name", "Press"}, {"endpoint_url", "opc.tcp://127.0.0.1:4841"}, {"timeout", 5000}});
    const uint32_t remote =
        add({{"name", "Remote"}, {"endpoint_url", "opc.tcp://127.0.0.1:4842"}, {"config_id", otherConfig}});
    const ordered_json all{
        {"value",
         {shortEntry(boiler, "Boiler", blue), shortEntry(press, "Press", blue), shortEntry(remote, "Remote", blue)}}};
    // The full form, given for a selected server. Missing options appear as null, and an empty
    // password says that none is stored.
    const ordered_json pressFull{{"server_id", press},
                                 {"name", "Press"},
                                 {"tag", ""},
                                 {"endpoint_url", "opc.tcp://127.0.0.1:4841"},
                                 {"active", true},
                                 {"security_mode", 1},
                                 {"identityTokenType", 0},
                                 {"userName", ""},
                                 {"password", ""},
                                 {"timeout", 5000},
                                 {"json", nullptr}};
    // Posted without a time-out, so 1000 is filled in; the options come back as an object, not as
    // text.
    const ordered_json boilerFull{{"server_id", boiler},
                                  {"name", "Boiler"},
                                  {"tag", "b"},
                                  {"endpoint_url", "opc.tcp://127.0.0.1:4840"},
                                  {"active", true},
                                  {"security_mode", 1},
                                  {"identityTokenType", 0},
                                  {"userName", ""},
                                  {"password", ""},
                                  {"timeout", 1000},
                                  {"json", {{"sessionTimeout", 60000}}}};
    // Starts from Press because both lack options. Assigning to members that exist keeps their
    // place, so the order still matches the reply.
    const auto remoteFull = [&] {
        ordered_json entry = pressFull;
        entry["server_id"] = remote;
        entry["name"] = "Remote";
        entry["endpoint_url"] = "opc.tcp://127.0.0.1:4842";
        entry["timeout"] = 1000;
        return entry;
    }();
    struct Case {
        std::string target;
        ordered_json expected;
    };
    // Key 0 and a null or 0 filter select nothing and give the short form; a real id gives the
    // full one. The configuration narrows both, so Remote's id under the own configuration finds
    // nothing. The "All servers" entry comes first and counts towards $top: with $top=1 it is the
    // sole entry. Skipping 5 of 3 gives an empty list, not an error.
    const std::vector<Case> cases = {
        {"/odata/servers", all},
        {"/odata/servers(0)", all},
        {"/odata/servers?$filter=server_id%20eq%20null", all},
        {"/odata/servers?$filter=server_id%20eq%200", all},
        {"/odata/servers(" + std::to_string(press) + ")", {{"value", {pressFull}}}},
        {"/odata/servers?$filter=server_id%20eq%20'" + std::to_string(press) + "'", {{"value", {pressFull}}}},
        {"/odata/servers(999)", {{"value", ordered_json::array()}}},
        // A key that is no number reads id 0, which selects nothing and so every server, in full.
        {"/odata/servers('abc')", {{"value", {boilerFull, pressFull, remoteFull}}}},
        {"/odata/servers?$config_id=" + std::to_string(otherConfig), {{"value", {shortEntry(remote, "Remote", blue)}}}},
        {"/odata/servers('abc')?$config_id=" + std::to_string(otherConfig), {{"value", ordered_json::array()}}},
        {"/odata/servers(" + std::to_string(remote) + ")?$config_id=" + std::to_string(ownConfig),
         {{"value", ordered_json::array()}}},
        {"/odata/servers?$config_id=x", {{"value", ordered_json::array()}}},
        {"/odata/servers?$add_element_for_all=true&$config_id=" + std::to_string(otherConfig),
         {{"value", {shortEntry(0, "All servers", blue), shortEntry(remote, "Remote", blue)}}}},
        {"/odata/servers?$add_element_for_all='true'&$top=1", {{"value", {shortEntry(0, "All servers", blue)}}}},
        {"/odata/servers?$add_element_for_all=false&$top=1", {{"value", {shortEntry(boiler, "Boiler", blue)}}}},
        {"/odata/servers?$skip=1&$top=1", {{"value", {shortEntry(press, "Press", blue)}}}},
        {"/odata/servers?$skip=5", {{"value", ordered_json::array()}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        const auto reply = get(testCase.target, reader);
        ASSERT_EQ(reply.result_int(), 200u);
        EXPECT_EQ(body(reply), testCase.expected);
    }
}

TEST_P(ServersEntitySetTest, IconsFollowTheCollectionStatus)
{
    const uint32_t green = add({{"name", "Green"}, {"endpoint_url", "opc.tcp://127.0.0.1:4840"}});
    const uint32_t red = add({{"name", "Red"}, {"endpoint_url", "opc.tcp://127.0.0.1:4841"}});
    const uint32_t off = add({{"name", "Off"}, {"endpoint_url", "opc.tcp://127.0.0.1:4842"}});
    const uint32_t unknown = add({{"name", "Unknown"}, {"endpoint_url", "opc.tcp://127.0.0.1:4843"}});
    collection = std::make_shared<OpcUaManager>();
    server->setOpcUaManager(collection);
    // The last value is the active flag and outranks the connection: connected and active is
    // green, connecting and active is red, connected but inactive is blue. The fourth server gets
    // no status and is blue as well.
    collection->updateServerStatus({green, {}, ConnectionState::Connected, true});
    collection->updateServerStatus({red, {}, ConnectionState::Connecting, true});
    collection->updateServerStatus({off, {}, ConnectionState::Connected, false});
    EXPECT_EQ(
        body(get("/odata/servers", reader))["value"],
        ordered_json({shortEntry(green, "Green", "pic/serverGreen.png"), shortEntry(red, "Red", "pic/serverRed.png"),
                      shortEntry(off, "Off", blue), shortEntry(unknown, "Unknown", blue)}));

    // Switched off: blue at once, before collection restarts.
    const int changes = configChanges;
    // The test reports no new status after this, so the blue icon below can only come from the
    // POST itself having switched off the green server.
    ASSERT_EQ(post("/odata/servers(" + std::to_string(green) + ")", writer, R"({"active": false})").result_int(), 201u);
    EXPECT_EQ(body(get("/odata/servers(" + std::to_string(green) + ")", reader))["value"].size(), 1u);
    const auto afterSwitch = body(get("/odata/servers", reader));
    // Looks the server up by id, so the check does not depend on its place in the list.
    for (const auto& entry : afterSwitch["value"]) {
        if (entry["server_id"] == green) {
            EXPECT_EQ(entry["icon"], blue);
        }
    }
    EXPECT_FALSE(stored(green).active);
    EXPECT_EQ(configChanges, changes + 1);
}

TEST_P(ServersEntitySetTest, APasswordIsStoredEncryptedAndNeverShown)
{
    // Passed through secret() so that the value is among those the replies are searched for at the
    // end.
    const std::string plain = secret("Plant-Secret-4711");
    const auto reply = post("/odata/servers", writer,
                            ordered_json({{"name", "Secured"},
                                          {"endpoint_url", "opc.tcp://127.0.0.1:4840"},
                                          {"identityTokenType", 1},
                                          {"userName", "operator"},
                                          {"password", plain}})
                                .dump());
    ASSERT_EQ(reply.result_int(), 201u);
    const uint32_t id = body(reply)["value"]["id"];
    EXPECT_EQ(body(reply)["value"]["password"], "********");
    EXPECT_EQ(body(reply)["value"]["userName"], "operator");
    EXPECT_EQ(body(reply)["value"]["identityTokenType"], 1);
    // The credentials are kept among the options but shown as members of their own. What remains
    // is an empty object, where a server without options shows null.
    EXPECT_EQ(body(reply)["value"]["json"], ordered_json::object());

    const std::string storedForm = stored(id).getPassword();
    // The encrypted form must not appear in a reply either, so it is registered like the plain
    // text.
    secret(storedForm);
    EXPECT_EQ(stored(id).json.find(plain), std::string::npos);
    EXPECT_TRUE(TEV::kzl::Helper::isEncrypted(storedForm));
    EXPECT_EQ(TEV::kzl::Helper::decrypt(storedForm), plain);

    const std::string target = "/odata/servers(" + std::to_string(id) + ")";
    const auto full = body(get(target, reader))["value"][0];
    EXPECT_EQ(full["password"], "********");
    EXPECT_EQ(full["userName"], "operator");
    EXPECT_EQ(full["json"], ordered_json::object());

    // Sent back as read, or in its stored form, the password stays as it was.
    for (const std::string& sentBack : {std::string("********"), storedForm}) {
        // The name is changed along with it, so the record really is saved and the password has to
        // survive that.
        ASSERT_EQ(post(target, writer, ordered_json({{"password", sentBack}, {"name", "Renamed"}}).dump()).result_int(),
                  201u);
        EXPECT_EQ(stored(id).getPassword(), storedForm);
    }
    // Options replaced as a whole keep the credentials they do not name; a password inside them is
    // encrypted too.
    ASSERT_EQ(post(target, writer, R"({"json": {"sessionTimeout": 1000}})").result_int(), 201u);
    EXPECT_EQ(stored(id).getPassword(), storedForm);
    EXPECT_EQ(stored(id).getUserName(), "operator");
    const std::string second = secret("Second-Secret-0815");
    // The password is nested in the options here, a second way in that must not store it as plain
    // text.
    ASSERT_EQ(post(target, writer, ordered_json({{"json", {{"password", second}}}}).dump()).result_int(), 201u);
    EXPECT_EQ(TEV::kzl::Helper::decrypt(stored(id).getPassword()), second);
    EXPECT_EQ(stored(id).json.find(second), std::string::npos);
    secret(stored(id).getPassword());
    // An empty password removes it.
    const auto cleared = post(target, writer, R"({"password": ""})");
    ASSERT_EQ(cleared.result_int(), 201u);
    EXPECT_EQ(body(cleared)["value"]["password"], "");
    EXPECT_EQ(body(get(target, reader))["value"][0]["password"], "");

    // No reply carried the password or its stored form.
    for (const auto& text : {get("/odata/servers", reader).body(), get(target, reader).body(),
                             get("/odata/servers('x')", reader).body()}) {
        for (const auto& value : secrets) {
            EXPECT_EQ(text.find(value), std::string::npos);
        }
    }
}

TEST_P(ServersEntitySetTest, OptionsTimeOutAndSecurityMode)
{
    // The fields are what a case adds to a valid body; the two numbers are expected both in the
    // reply and in the record.
    struct Case {
        const char* name;
        ordered_json fields;
        uint32_t timeout;
        uint32_t securityMode;
    };
    // 1000 is the lower bound of the time-out: 500 is raised to it and 1001 stays. The mode may be
    // a boolean, where true becomes 2 and false 1, or a number such as 3, which is taken as it is.
    // Without the member it is 1.
    const std::vector<Case> cases = {
        {"defaults", ordered_json::object(), 1000, 1},       {"short time-out", {{"timeout", 500}}, 1000, 1},
        {"time-out kept", {{"timeout", 1001}}, 1001, 1},     {"mode true", {{"security_mode", true}}, 1000, 2},
        {"mode false", {{"security_mode", false}}, 1000, 1}, {"mode 3", {{"security_mode", 3}}, 1000, 3},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ordered_json fields{{"name", "S"}, {"endpoint_url", "opc.tcp://127.0.0.1:4840"}};
        // Merges the case into the valid body, so a case states just what it is about.
        fields.update(testCase.fields);
        const auto reply = post("/odata/servers", writer, fields.dump());
        ASSERT_EQ(reply.result_int(), 201u);
        EXPECT_EQ(body(reply)["value"]["timeout"], testCase.timeout);
        EXPECT_EQ(body(reply)["value"]["security_mode"], testCase.securityMode);
        // Read from the database, because the reply alone would not prove that the adjusted values
        // were saved.
        const Server record = stored(body(reply)["value"]["id"]);
        EXPECT_EQ(record.timeout, testCase.timeout);
        EXPECT_EQ(record.security_mode, testCase.securityMode);
        EXPECT_EQ(record.modifiedBy, "0123456789abcdef");
    }

    // A secured server updated without the mode keeps it.
    const uint32_t secured =
        add({{"name", "Secured"}, {"endpoint_url", "opc.tcp://127.0.0.1:4840"}, {"security_mode", 2}});
    const std::string target = "/odata/servers(" + std::to_string(secured) + ")";
    // The mode is left out and must stay 2 instead of falling back to the 1 of a new server. The
    // time-out of 0 is raised to 1000 on an update too.
    const auto renamed = post(target, writer, R"({"name": "Still secured", "timeout": 0})");
    ASSERT_EQ(renamed.result_int(), 201u);
    EXPECT_EQ(body(renamed)["value"]["security_mode"], 2);
    EXPECT_EQ(stored(secured).security_mode, 2u);
    EXPECT_EQ(stored(secured).timeout, 1000u);

    // "json" replaces the options, the members after it still land in them; the reply lists them
    // on their own, in order.
    const auto both = post(target, writer, R"({"json": {"a": 1}, "userName": "u", "identityTokenType": 0})");
    ASSERT_EQ(both.result_int(), 201u);
    // Parsed without regard to order, as only the content of the stored options counts.
    EXPECT_EQ(nlohmann::json::parse(stored(secured).json),
              nlohmann::json({{"a", 1}, {"userName", "u"}, {"identityTokenType", 0}}));
    // Compared with order. userName and identityTokenType are lifted out of the options, leaving a
    // alone in json. The reply to a POST calls the key id, while a GET calls it server_id.
    EXPECT_EQ(body(both)["value"], ordered_json({{"id", secured},
                                                 {"endpoint_url", "opc.tcp://127.0.0.1:4840"},
                                                 {"active", true},
                                                 {"name", "Still secured"},
                                                 {"tag", ""},
                                                 {"timeout", 1000},
                                                 {"security_mode", 2},
                                                 {"identityTokenType", 0},
                                                 {"userName", "u"},
                                                 {"json", {{"a", 1}}}}));
}

TEST_P(ServersEntitySetTest, RefusedBodiesChangeNothing)
{
    const uint32_t id = add({{"name", "Kept"}, {"endpoint_url", "opc.tcp://127.0.0.1:4840"}});
    // The server is reported as connected and active, so that a refused body which still reached
    // the collection would show as a changed flag.
    collection = std::make_shared<OpcUaManager>();
    server->setOpcUaManager(collection);
    collection->updateServerStatus({id, {}, ConnectionState::Connected, true});
    const std::string target = "/odata/servers(" + std::to_string(id) + ")";
    struct Case {
        std::string target;
        std::string body;
        unsigned status;
        std::string message;
    };
    // Most bodies for the existing server put a valid "active": false before the faulty member.
    // Were members applied as they are read, the server would be switched off before the fault is
    // found. The last case is well formed but names an unknown id, which answers 500 instead of
    // 400.
    const std::vector<Case> cases = {
        {target, R"({"active": false, "name": ""})", 400, "Request failed: field Name is empty"},
        {target, R"({"active": false, "endpoint_url": ""})", 400, "Request failed: field endpoint URL is empty"},
        {"/odata/servers", R"({"name": "No URL"})", 400, "Request failed: field endpoint URL is empty"},
        {"/odata/servers", R"({"endpoint_url": "opc.tcp://x:1"})", 400, "Request failed: field Name is empty"},
        {target, R"({"active": "false"})", 400, "Field \"active\" has an invalid type."},
        {target, R"({"active": false, "timeout": "5000"})", 400, "Field \"timeout\" has an invalid type."},
        {target, R"({"active": false, "timeout": -1})", 400, "Field \"timeout\" has an invalid value."},
        {target, R"({"active": false, "timeout": 1.5})", 400, "Field \"timeout\" has an invalid type."},
        {target, R"({"active": false, "json": "{}"})", 400, "Field \"json\" has an invalid type."},
        {target, R"({"active": false, "password": 1234})", 400, "Field \"password\" has an invalid type."},
        {target, R"({"active": false, "colour": "red"})", 400, "Unknown field \"colour\"."},
        {target, R"([{"active": false}])", 400, "Request body must be a JSON object."},
        {target, R"({"active": false)", 400, "Failed to parse the request body."},
        {"/odata/servers(999)", R"({"name": "Ghost"})", 500, "Failed to find server with id = 999."},
    };
    // Taken once before the loop, so each case is compared with the state before the first and not
    // with what an earlier case left behind.
    const std::string before = allStored();
    const int changes = configChanges;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body);
        const auto reply = post(testCase.target, writer, testCase.body);
        EXPECT_EQ(reply.result_int(), testCase.status);
        EXPECT_EQ(errorMessage(reply), testCase.message);
        EXPECT_EQ(allStored(), before);
        // The database and the running collection are separate, so an unchanged record does not
        // prove that the status was left alone.
        EXPECT_TRUE(collection->getServerStatus(id).isActive);
    }
    // Checked after the loop: none of the refused bodies may have counted as a configuration
    // change.
    EXPECT_EQ(configChanges, changes);
    // A reader may not write.
    EXPECT_EQ(post(target, reader, R"({"name": "Reader's"})").result_int(), 403u);
    EXPECT_EQ(allStored(), before);
}

// The boolean parameter is the choice of configuration database, so each rule above has to hold on
// both.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, ServersEntitySetTest, ::testing::Values(false, true), databaseName);

} // namespace
