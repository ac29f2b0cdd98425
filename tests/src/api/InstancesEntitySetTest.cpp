// GET and POST "instances" over HTTP: the rows of the instances sharing the configuration
// database with their derived members, the caller's identity (all a caller without a token
// learns), and changes by administrators with the paths they name kept in their folders.

#include "EntitySetFixture.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

using namespace quarvo::test;

namespace {

// SetUp stores this id in the running configuration too, which is what makes this row the home
// row.
const std::string homeId = "A000000000000001";
const std::string otherId = "B000000000000002";

// Each test starts with two instance rows in one database: the home row of the answering process
// and a second one. They differ in protocol, host, port, links and back end, so that a derived
// member taken from the wrong row shows up.
class InstancesEntitySetTest : public EntitySetTest {
protected:
    void SetUp() override
    {
        EntitySetTest::SetUp();
        // A skip or a fatal failure in the base SetUp leaves only that function. Without this
        // return the lines below would go on with a fixture that is not ready.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        administrator = session("boss", "admin");
        writer = session("writer", "readWrite");

        // Stored before the instances because the second one refers to it by id. The home row gets
        // no back end, for the other branch of tsdb_type.
        DbSettings influx;
        influx.type = "InfluxDb";
        influx.path = "plant";
        ASSERT_TRUE(manager->AddTsdb(influx));

        // One current time for both rows. It has to be recent: a row last updated 30 seconds ago
        // reads as state 0.
        const auto now = boost::posix_time::microsec_clock::universal_time();
        Instance home;
        home.id = homeId;
        home.name = "Home";
        home.web_host_resolved = "home.example";
        home.web_port = 4880;
        home.state = 1;
        home.last_update_time = now;
        // The placeholder stands in the host and in the path, to show that each occurrence is
        // replaced.
        home.link_to_db = "http://[Host]:8086/[Host]";
        ASSERT_TRUE(manager->AddInstance(home));
        // The second instance, written here as another process would.
        Instance other;
        other.id = otherId;
        other.name = "Other";
        other.web_protocol = "https";
        other.web_host_resolved = "other.example";
        other.web_port = 4999;
        other.state = 1;
        other.last_update_time = now;
        other.tsdbId = influx.id;
        other.link_to_grafana = "http://[Host]:3000";
        other.json = R"({"buffer":1})";
        ASSERT_TRUE(manager->AddInstance(other));

        // Makes the running process the home instance. The flag starts at 0 so that a later test
        // can see it change, and the type "SQLite" is what a row without its own back end has to
        // show.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.id = homeId;
        globalConfig.instanceSettings.web_host_resolved = "home.example";
        globalConfig.instanceSettings.sdk_self_signed_certificate = 0;
        globalConfig.tsdbSettings.type = "SQLite";
    }

    // Returns the inner "d" object, so callers reach __count and results directly. A status other
    // than 200 is recorded as a failure without ending the test.
    nlohmann::json rows(const std::string& target, const Fields& identity)
    {
        const auto reply = get(target, identity);
        EXPECT_EQ(reply.result_int(), 200u) << target;
        return nlohmann::json::parse(reply.body(), nullptr, false)["d"];
    }

    // Reads one row over HTTP, with its derived members, whereas stored() goes to the database
    // through the manager.
    nlohmann::json row(const std::string& id)
    {
        return rows("/odata/instances('" + id + "')", administrator)["results"][0];
    }

    // The stored row as text, to see that a refusal changed nothing.
    std::string stored(const std::string& id)
    {
        Instance instance;
        EXPECT_TRUE(manager->GetInstanceById(id, instance));
        rapidjson::Document document;
        document.SetObject();
        instance.toJson(document, document, false);
        return TEV::kzl::Helper::jsonToString(document);
    }

    Fields administrator;
    Fields writer;
};

// Checks first the members computed for each row, then which rows a key, a filter and a page
// option select.
TEST_P(InstancesEntitySetTest, EachRowGetsItsDerivedMembers)
{
    const auto list = rows("/odata/instances", administrator);
    std::vector<Instance> all;
    ASSERT_TRUE(manager->GetInstances(all, ""));
    // Compared with what the manager reads, not with a fixed number, so the test does not depend
    // on how many rows the database holds.
    EXPECT_EQ(list["__count"], all.size());
    nlohmann::json home;
    nlohmann::json other;
    for (const auto& item : list["results"]) {
        (item["id"] == homeId ? home : other) = item;
    }
    ASSERT_TRUE(home.is_object() && other.is_object()) << list.dump();
    EXPECT_EQ(home["is_home"], true);
    EXPECT_EQ(other["is_home"], false);
    // Links resolve with the answering instance's host, whichever row they belong to.
    EXPECT_EQ(home["link_to_db_resolved"], "http://home.example:8086/home.example");
    EXPECT_EQ(other["link_to_grafana_resolved"], "http://home.example:3000");
    // Unlike the resolved links, this one is built from the row's own protocol, host and port. The
    // home row sets no protocol and comes out with http.
    EXPECT_EQ(home["link_to_config_frontend"], "http://home.example:4880");
    EXPECT_EQ(other["link_to_config_frontend"], "https://other.example:4999");
    EXPECT_EQ(other["info"], "Other at https://other.example:4999, id = [" + otherId + "].");
    // The home row without a back-end record shows the back end in use; a row with one shows its type.
    EXPECT_EQ(home["tsdb_type"], "SQLite");
    EXPECT_EQ(other["tsdb_type"], "InfluxDb");
    EXPECT_EQ(other["json"], R"({"buffer":1})");
    EXPECT_EQ(home["state"], 1);
    // With a built-in session the rows say auth_ok false and have no auth_role; the test without a
    // token shows the values for a JWT caller.
    for (const auto& item : {home, other}) {
        EXPECT_EQ(item["auth_ok"], false);
        EXPECT_FALSE(item.contains("auth_role"));
        EXPECT_EQ(item["auth_mode"], "builtin");
    }

    struct Case {
        std::string target;
        std::vector<std::string> ids;
    };
    // An unknown id is no error: rows() still expects 200, with an empty list. The case with
    // $top=1 also ties the order of the reply to that of GetInstances.
    const std::vector<Case> cases = {
        {"/odata/instances('" + otherId + "')", {otherId}},
        {"/odata/instances?$filter=id%20eq%20'" + homeId + "'", {homeId}},
        {"/odata/instances('nobody')", {}},
        {"/odata/instances?$top=1", {all.front().id}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        std::vector<std::string> ids;
        const auto found = rows(testCase.target, administrator);
        for (const auto& item : found["results"]) {
            ids.push_back(item["id"]);
        }
        EXPECT_EQ(ids, testCase.ids);
    }
}

// The stored state is 2 each time and only the age of the row varies. After 3 seconds it still
// reads 2; after 30 seconds, with a time 5 seconds ahead, or without any time it reads 0.
TEST_P(InstancesEntitySetTest, StaleOrFutureRowsReadAsNotRunning)
{
    struct Case {
        std::optional<int> secondsAgo;
        int state;
    };
    for (const Case& testCase : std::vector<Case>{{3, 2}, {30, 0}, {-5, 0}, {std::nullopt, 0}}) {
        SCOPED_TRACE(testCase.secondsAgo ? std::to_string(*testCase.secondsAgo) : "never");
        Instance other;
        ASSERT_TRUE(manager->GetInstanceById(otherId, other));
        other.state = 2;
        // Subtracting -5 seconds puts the time into the future. A default ptime is not a date,
        // which stands for a row that was never updated.
        other.last_update_time = testCase.secondsAgo ? boost::posix_time::microsec_clock::universal_time() -
                                                           boost::posix_time::seconds(*testCase.secondsAgo)
                                                     : boost::posix_time::ptime();
        ASSERT_TRUE(manager->UpdateInstance(other));
        EXPECT_EQ(row(otherId)["state"], testCase.state);
    }
}

// Compares three callers on the bare list: one without a token, one with an invalid token and one
// with a valid JWT.
TEST_P(InstancesEntitySetTest, WithoutTokenOnlyTheCallerIsDescribed)
{
    const auto reply = get("/odata/instances");
    ASSERT_EQ(reply.result_int(), 200u);
    const auto list = nlohmann::json::parse(reply.body());
    // The whole body is compared, so an id, a name or a link added to the open reply would fail
    // here.
    EXPECT_EQ(list, (nlohmann::json{
                        {"d",
                         {{"__count", 1},
                          {"results", {{{"auth_ok", false}, {"auth_mode", "builtin"}, {"auth_user_name", ""}}}}}}}));
    // Only the bare list is open.
    EXPECT_EQ(get("/odata/instances('" + homeId + "')").result_int(), 401u);
    // An invalid token must give the same text as no token, so the caller learns nothing more from
    // it.
    EXPECT_EQ(get("/odata/instances", bearer("not-a-token")).body(), reply.body());

    // The token made with "kzl-admin" gives the role "admin". The checks read the first row, which
    // must be the home row.
    const auto signedIn = rows("/odata/instances", jwtHeader(jwt({"kzl-admin"})))["results"];
    ASSERT_FALSE(signedIn.empty());
    EXPECT_EQ(signedIn[0]["auth_ok"], true);
    EXPECT_EQ(signedIn[0]["auth_role"], "admin");
    EXPECT_EQ(signedIn[0]["auth_mode"], "jwt");
    EXPECT_EQ(signedIn[0]["auth_user_name"], "Jo");
    EXPECT_EQ(signedIn[0]["id"], homeId);
}

// The same change is sent to both rows. On the other row it is only stored; on the home row it
// also removes the certificate file and updates the running configuration.
TEST_P(InstancesEntitySetTest, SelfSignedFlagOfTheHomeRowRemovesTheCertificate)
{
    const std::string certificate =
        globalConfig.getCertificateStore()->getInstanceCertificateFileName("Basic256Sha256");
    // Any content will do, since only the existence of the file is checked. An empty result means
    // that it was written.
    ASSERT_EQ(TEV::OpcUa::Utils::saveStringToFile("certificate", certificate), "");
    const nlohmann::json on{{"sdk_self_signed_certificate", true}};

    auto reply = post("/odata/instances('" + otherId + "')", administrator, on.dump());
    ASSERT_EQ(reply.result_int(), 201u) << reply.body();
    EXPECT_EQ(nlohmann::json::parse(reply.body()), (nlohmann::json{{"value", {{"id", otherId}}}}));
    EXPECT_EQ(row(otherId)["sdk_self_signed_certificate"], true);
    EXPECT_TRUE(TEV::OpcUa::Utils::fileExists(certificate));

    reply = post("/odata/instances('" + homeId + "')", administrator, on.dump());
    ASSERT_EQ(reply.result_int(), 201u) << reply.body();
    EXPECT_EQ(row(homeId)["sdk_self_signed_certificate"], true);
    EXPECT_FALSE(TEV::OpcUa::Utils::fileExists(certificate));
    EXPECT_EQ(globalConfig.instanceSettings.sdk_self_signed_certificate, 1);
    Instance changed;
    ASSERT_TRUE(manager->GetInstanceById(homeId, changed));
    // The change is recorded under the id of the answering instance, not under the account that
    // sent it.
    EXPECT_EQ(changed.modifiedBy, homeId);

    // A readWrite account changes nothing.
    const std::string before = stored(otherId);
    EXPECT_EQ(post("/odata/instances('" + otherId + "')", writer, R"({"name": "mine"})").result_int(), 403u);
    EXPECT_EQ(stored(otherId), before);
}

// Each path setting has bounds of its own: "./data/www" is refused as web root, while the log
// files and the PKI folder are accepted below "data". A refusal must leave the whole row as it
// was.
TEST_P(InstancesEntitySetTest, PathsStayInTheirFolders)
{
    TempFolder outside("quarvo-outside");
    boost::filesystem::create_directories(folder.file("data"));
    // Both links have names inside the test folder but lead out of it, so "./data/out/sdk-log.txt"
    // can be refused only if links are followed, not by its text.
    boost::filesystem::create_directory_symlink(outside.path(), folder.file("data/out"));
    boost::filesystem::create_directory_symlink(outside.path(), folder.file("www-link"));
    struct Case {
        nlohmann::json body;
        std::string refusedPath;
    };
    // The path "./public/../data/www" shortens to "./data/www" and is refused like it. The last
    // case also renames the instance, to show that one bad path keeps the other members from being
    // stored.
    const std::vector<Case> refused = {
        {{{"web_doc_root", "../elsewhere"}}, "../elsewhere"},
        {{{"web_doc_root", "."}}, "."},
        {{{"web_doc_root", "./data"}}, "./data"},
        {{{"web_doc_root", "./data/www"}}, "./data/www"},
        {{{"web_doc_root", "./public/../data/www"}}, "./public/../data/www"},
        {{{"web_doc_root", "/etc"}}, "/etc"},
        {{{"web_doc_root", "./www-link"}}, "./www-link"},
        {{{"app_log_file_name", "/tmp/app-log.txt"}}, "/tmp/app-log.txt"},
        {{{"app_log_file_name", "./logs/app-log.txt"}}, "./logs/app-log.txt"},
        {{{"sdk_log_file_name", "./data/../sdk-log.txt"}}, "./data/../sdk-log.txt"},
        {{{"sdk_log_file_name", "./data/out/sdk-log.txt"}}, "./data/out/sdk-log.txt"},
        {{{"sdk_pki_root_folder", "./data"}}, "./data"},
        {{{"sdk_pki_root_folder", "./PKI"}}, "./PKI"},
        {{{"name", "renamed"}, {"sdk_pki_root_folder", std::string("./data/a\0b", 10)}},
         std::string("./data/a\0b", 10)},
    };
    const std::string before = stored(homeId);
    for (const auto& testCase : refused) {
        SCOPED_TRACE(testCase.body.dump());
        const auto reply = post("/odata/instances('" + homeId + "')", administrator, testCase.body.dump());
        EXPECT_EQ(reply.result_int(), 400u);
        // The path with a null character is built with its length, 10: eight characters, the null
        // and the "b". Without the length the text would end at the null. For this case only the
        // status and the row are checked, not the message.
        if (testCase.refusedPath.find('\0') == std::string::npos) {
            EXPECT_EQ(errorMessage(reply), "Path [" + testCase.refusedPath + "] is outside the allowed folder.");
        }
        EXPECT_EQ(stored(homeId), before);
    }
    // Another row's id in the body would write this row's settings into it.
    const auto mismatch = post("/odata/instances('" + homeId + "')", administrator, R"({"id": ")" + otherId + R"("})");
    EXPECT_EQ(mismatch.result_int(), 400u);
    EXPECT_EQ(stored(homeId), before);
    // Without a key the POST names no row to change, and it does not create one either.
    EXPECT_EQ(post("/odata/instances", administrator, R"({"name": "x"})").result_int(), 400u);

    // Covers an id in the body that matches the key, a path with [InstanceId], one below the test
    // folder and one without a leading "./". The rows read afterwards show that the placeholder is
    // stored as written.
    const std::vector<nlohmann::json> accepted = {
        {{"web_doc_root", "./public_html2"}, {"id", homeId}},
        {{"app_log_file_name", "./data/[InstanceId]/logs/app.txt"}},
        {{"sdk_log_file_name", folder.file("data/sdk.txt")}},
        {{"sdk_pki_root_folder", "data/[InstanceId]/PKI2"}},
    };
    for (const auto& body : accepted) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/odata/instances('" + homeId + "')", administrator, body.dump()).result_int(), 201u);
    }
    const auto changed = row(homeId);
    EXPECT_EQ(changed["web_doc_root"], "./public_html2");
    EXPECT_EQ(changed["app_log_file_name"], "./data/[InstanceId]/logs/app.txt");
    EXPECT_EQ(changed["sdk_pki_root_folder"], "data/[InstanceId]/PKI2");

    // A stored value outside the folders stays usable: only changes are judged.
    Instance other;
    ASSERT_TRUE(manager->GetInstanceById(otherId, other));
    other.web_doc_root = "/srv/www";
    // Writes through the manager, past the check that a POST makes, which is how the row gets a
    // path that a request could not set.
    ASSERT_TRUE(manager->UpdateInstance(other));
    EXPECT_EQ(
        post("/odata/instances('" + otherId + "')", administrator, R"({"web_doc_root": "/srv/www", "name": "kept"})")
            .result_int(),
        201u);
    EXPECT_EQ(row(otherId)["name"], "kept");
}

// The "json" member may arrive as an object or as text holding JSON; in both cases the row keeps
// text. Stored and expected text are compared after parsing, so blanks do not matter.
TEST_P(InstancesEntitySetTest, OptionsAsTextOrObject)
{
    struct Case {
        nlohmann::json json;
        std::string stored;
    };
    for (const auto& testCase : std::vector<Case>{{{{"a", 1}}, R"({"a":1})"}, {R"({"b": 2})", R"({"b": 2})"}}) {
        SCOPED_TRACE(testCase.json.dump());
        const nlohmann::json body{{"json", testCase.json}};
        ASSERT_EQ(post("/odata/instances('" + otherId + "')", administrator, body.dump()).result_int(), 201u);
        Instance other;
        ASSERT_TRUE(manager->GetInstanceById(otherId, other));
        EXPECT_EQ(nlohmann::json::parse(other.json), nlohmann::json::parse(testCase.stored));
        EXPECT_EQ(row(otherId)["json"], other.json);
    }
}

// Runs every test of the class twice, with false on SQLite and with true on PostgreSQL;
// databaseName puts the database into the test's name.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, InstancesEntitySetTest, ::testing::Values(false, true), databaseName);

} // namespace
