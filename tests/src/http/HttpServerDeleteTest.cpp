/*
 * Sends DELETE requests for OData elements to the HTTP server and compares the status, body,
 * content type and count of configuration changes with what each set should give. The fixture
 * fills the database and the certificate store directly, not over HTTP, and keeps the resulting
 * ids, thumbprints and login headers in its fields, from which the tests build targets and
 * identities. After a request the tests look into the same database and store to see what is gone
 * and what is left. Rows of a test share one state and run in order, so a deletion in one row is
 * visible to those after it.
 */
#include "support/HttpServerFixture.h"

#include "support/TestCertificateAuthority.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <botan/data_src.h>
#include <botan/x509cert.h>

#include <functional>

using namespace quarvo::test;
namespace http = boost::beast::http;
using TEV::kzl::Helper;

namespace {

// A configuration database with two collector configurations, servers 1 to 5, logged variables,
// three variable groups, two scripts, two back ends, three instances and user accounts; the
// certificate store with a trusted, an issuer and a rejected certificate and a revocation list.
class HttpServerDeleteTest : public HttpServerTest {
protected:
    // The order matters: accounts before logins, configurations before servers, servers and groups
    // before variables, and back ends before the instances that refer to them. A failed ASSERT
    // here, or in a helper called from here, keeps GoogleTest from running the test body.
    void SetUp() override
    {
        HttpServerTest::SetUp();
        addAccount("boss", "Boss-Pw-1234", "admin");
        addAccount("writer", "Writer-Pw-1234", "readWrite");
        addAccount("reader", "Reader-Pw-1234", "readOnly");
        // The names "user1" and "1" belong together: picking only the digits out of users('user1')
        // would give 1 and delete the wrong account.
        addAccount("user1", "User1-Pw-1234", "readOnly");
        addAccount("1", "One-Pw-1234", "readOnly");
        // The percent sign in this name shows how often a target is decoded, as its key has to be
        // sent as a%25b.
        addAccount("a%b", "Percent-Pw-1234", "readOnly");
        admin = bearer(login("boss", "Boss-Pw-1234"));
        writer = bearer(login("writer", "Writer-Pw-1234"));
        reader = bearer(login("reader", "Reader-Pw-1234"));

        firstConfig = addConfig("line 1");
        secondConfig = addConfig("line 2");
        for (int index = 1; index <= 5; ++index) {
            Server server;
            server.name = "server " + std::to_string(index);
            // Server 3 alone goes into the second configuration, so deleting that configuration
            // can be checked by the loss of this server.
            ASSERT_TRUE(manager->AddServer(server, index == 3 ? secondConfig : firstConfig));
            // The tests write server ids as plain numbers in their targets, such as servers(2) or
            // 'svr=5', so the ids must come out as 1 to 5.
            ASSERT_EQ(server.id, static_cast<uint32_t>(index));
        }
        // Group 1 is the "Default Group" a new configuration database has.
        VariableGroup defaultGroup;
        ASSERT_TRUE(manager->GetVariableGroupById(1, defaultGroup));
        // After the loop below, groups[0] is the default group, groups[1] the one that variables
        // use and groups[2] one that can be deleted.
        groups.push_back(defaultGroup.id);
        for (const char* name : {"used", "unused"}) {
            VariableGroup group;
            group.name = name;
            ASSERT_TRUE(manager->AddVariableGroup(group));
            groups.push_back(group.id);
        }
        std::vector<LoggingVariable> variables(3);
        // The group id of this variable is not set here. It is the one whose own deletion is
        // tested, so the message about the used group must not depend on it.
        variables[0].serverId = 1;
        variables[0].displayName = "Default group user";
        variables[1].serverId = 1;
        // Two variables use groups[1], this one and the next, but the refusal is expected to name
        // just this one, with its id, display name and node id.
        variables[1].groupId = groups[1];
        variables[1].displayName = "Pump speed";
        variables[1].opcNodeId = "ns=2;s=Pump.Speed";
        variables[2].serverId = 2;
        variables[2].groupId = groups[1];
        variables[2].displayName = "Second user";
        ASSERT_TRUE(manager->AddLoggingVariables(variables));
        // The ids are read back from the vector after the call, since the expected messages and
        // targets need the stored ones.
        variableIds = {variables[0].id, variables[1].id, variables[2].id};
        for (const char* name : {"default", "other"}) {
            Script script;
            script.name = name;
            ASSERT_TRUE(manager->AddScript(script));
            scripts.push_back(script.id);
        }
        // The target scripts(1) is written literally and must hit the default script, so the first
        // script added has to get id 1.
        ASSERT_EQ(scripts.front(), 1u);
        for (const char* name : {"influx", "unused"}) {
            DbSettings tsdb;
            tsdb.type = "InfluxDb";
            tsdb.host = name;
            ASSERT_TRUE(manager->AddTsdb(tsdb));
            tsdbs.push_back(tsdb.id);
        }
        // I1 holds both a back end and a configuration in use. I2 shares the back end, yet the
        // refusal is expected to name I1 only. I3 refers to neither, with 0 for both ids, and is
        // the one deleted.
        addInstance("I1", "first", tsdbs[0], firstConfig);
        addInstance("I2", "second", tsdbs[0], 0);
        addInstance("I3", "spare", 0, 0);
        addCertificates();
    }

    // Returns a value, so it uses EXPECT_TRUE: the ASSERT macros return without a value and
    // compile only in void functions.
    uint32_t addConfig(const std::string& name)
    {
        Config config;
        config.name = name;
        EXPECT_TRUE(manager->AddConfig(config));
        return config.id;
    }

    // The host name is derived from the id, so I1 gets "host-I1", the text expected in the refusal
    // to delete its configuration.
    void addInstance(const std::string& id, const std::string& name, uint32_t tsdbId, uint32_t configId)
    {
        Instance instance;
        instance.id = id;
        instance.name = name;
        instance.web_host_resolved = "host-" + id;
        instance.tsdbId = tsdbId;
        instance.configId = configId;
        ASSERT_TRUE(manager->AddInstance(instance));
    }

    // Botan reads the PEM text from a memory source and throws if it cannot decode it, so a bad
    // certificate ends the test instead of giving an empty object.
    static Botan::X509_Certificate fromPem(const std::string& pem)
    {
        Botan::DataSource_Memory source(pem);
        return Botan::X509_Certificate(source);
    }

    // The store's own CA certificate becomes the trusted one and brings its revocation list. The
    // issuer and the rejected certificate come from a separate test authority, so the three
    // thumbprints belong to different certificates.
    void addCertificates()
    {
        auto store = globalConfig.getCertificateStore();
        std::shared_ptr<Botan::X509_Certificate> ca;
        ASSERT_TRUE(store->getCaCertificate(ca).isGood());
        std::shared_ptr<Botan::X509_CRL> crl;
        ASSERT_TRUE(store->getCaCrl("Basic256Sha256", crl).isGood());
        ASSERT_TRUE(store->addTrustedCertificate(*ca).isGood());
        // The list is stored together with the certificate that issued it. Its key in the crl set
        // is therefore the thumbprint of that certificate, and the tests use the trusted field for
        // both sets.
        ASSERT_TRUE(store->addCrl(*ca, *crl).isGood());
        trusted = TEV::OpcUa::OpcUaFileCertificateStore::getThumbprint(*ca);
        const auto authority = makeTestCertificateAuthority();
        const auto issuerCertificate = fromPem(authority.caCertificatePem);
        ASSERT_TRUE(store->addIssuerCertificate(issuerCertificate).isGood());
        issuer = TEV::OpcUa::OpcUaFileCertificateStore::getThumbprint(issuerCertificate);
        auto rejectedCertificate = std::make_shared<Botan::X509_Certificate>(fromPem(authority.serverCertificatePem));
        ASSERT_TRUE(store->saveAsRejected(rejectedCertificate).isGood());
        rejected = TEV::OpcUa::OpcUaFileCertificateStore::getThumbprint(*rejectedCertificate);
    }

    // The call must succeed and also return a row, as a query for an id that does not exist may
    // succeed with an empty list.
    bool hasServer(uint32_t id)
    {
        std::vector<Server> servers;
        return manager->GetServers(servers, true, id) && !servers.empty();
    }

    bool hasUser(const std::string& id)
    {
        UserAccount account;
        return manager->GetUserAccountById(id, account);
    }

    Response remove(const std::string& target, const Fields& fields)
    {
        return request(http::verb::delete_, target, fields);
    }

    // Request headers of the three logged-in roles, passed unchanged to each request made under
    // that role.
    Fields admin;
    Fields writer;
    Fields reader;
    uint32_t firstConfig = 0;
    uint32_t secondConfig = 0;
    std::vector<uint32_t> groups;
    std::vector<uint32_t> variableIds;
    std::vector<uint32_t> scripts;
    std::vector<uint32_t> tsdbs;
    // Thumbprints of the certificates put into the three lists, used as keys in the targets.
    std::string trusted;
    std::string issuer;
    std::string rejected;
};

// Wraps the message with the program's own helper, so the tables spell out just the text and the
// status. The status is needed twice in a row, once for the reply and once inside the body.
std::string odataError(const std::string& message, unsigned status)
{
    return Helper::toOdataErrorMessage(message, status);
}

TEST_F(HttpServerDeleteTest, EveryRowWithItsChecksMessagesAndCallback)
{
    auto store = globalConfig.getCertificateStore();
    const std::string missing(40, 'C');
    // The store is asked directly to delete a key it does not have. Its error text then becomes
    // part of the expected body, so the test does not depend on the store's exact wording.
    const TEV::OpcUa::OperationResult missingResult = store->deleteTrustedCertificate(missing);
    ASSERT_FALSE(missingResult.isGood());
    const std::string missingMessage = missingResult.text.text;

    // One request with its full outcome. The callback flag says whether the change counter must
    // rise by one, and an empty done means that the reply is all there is to check.
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
        bool callback;
        std::function<bool()> done; // what the deletion must have changed, or left
    };
    const auto id = [](uint32_t value) { return std::to_string(value); };
    // The order of the rows is part of the test. For example, serversAndMore(4) must leave server
    // 5, the key 'svr=5;ns=2;s=a' must leave it too, and only then does 'svr=5' remove it. The
    // checks capture local variables by reference, which is valid as they run within this test.
    const std::vector<Case> cases{
        // Protected and in-use records.
        {"/odata/variableGroups(1)", 423, odataError("Default variable group cannot be deleted.", 423), false, {}},
        {"/odata/scripts(1)", 423, odataError("Default script cannot be deleted.", 423), false, {}},
        {"/odata/variableGroups(" + id(groups[1]) + ")",
         423,
         odataError("This variable group entry cannot be deleted, used by logging variable [" + id(variableIds[1]) +
                        "]/[Pump speed], node id [ns=2;s=Pump.Speed].",
                    423),
         false,
         {}},
        {"/odata/tsdbs(" + id(tsdbs[0]) + ")",
         423,
         odataError("This time-series database settings entry cannot be deleted, used by application instance "
                    "[I1/first]",
                    423),
         false,
         {}},
        {"/odata/appConfigs(" + id(firstConfig) + ")",
         423,
         odataError("This application configuration entry cannot be deleted, used by instance [I1]/[first] running "
                    "at host [host-I1].",
                    423),
         false,
         {}},
        // Id checks that differ between the rows.
        {"/odata/servers(0)", 500, "", false, {}},
        {"/odata/loggingNodes(0)", 500, "", false, {}},
        {"/odata/tsdbs(0)", 400, "", false, {}},
        {"/odata/appConfigs(0)", 400, "", false, {}},
        {"/odata/variableGroups(0)", 400, "", false, {}},
        {"/odata/scripts(0)", 400, "", false, {}},
        {"/odata/servers(99999999999)", 500, "", false, {}},
        // Deletions.
        {"/odata/serversAndMore(4)", 204, "", true, [&] { return !hasServer(4) && hasServer(5); }},
        {"/odata/treeNodes('svr=5;ns=2;s=a')", 500, "", false, [&] { return hasServer(5); }},
        {"/odata/treeNodes('svr=5')", 204, "", true, [&] { return !hasServer(5); }},
        {"/odata/servers(2)", 204, "", true, [&] { return !hasServer(2); }},
        {"/odata/loggingNodes(" + id(variableIds[0]) + ")", 204, "", true,
         [&] {
             // The lookup for this id has to succeed and find nothing, so a failing query does not
             // pass as a deletion.
             std::vector<LoggingVariable> left;
             return manager->GetLoggingVariables(left, false, 0, true, variableIds[0], true) && left.empty();
         }},
        {"/odata/variableGroups(" + id(groups[2]) + ")", 204, "", true,
         [&] {
             // Unlike the used group, this one has no variable, and a lookup by id must now fail.
             VariableGroup group;
             return !manager->GetVariableGroupById(groups[2], group);
         }},
        {"/odata/scripts(" + id(scripts[1]) + ")", 204, "", true,
         [&] {
             Script script;
             return !manager->GetScriptById(scripts[1], script);
         }},
        {"/odata/tsdbs(" + id(tsdbs[1]) + ")", 204, "", false,
         [&] {
             // No instance refers to the second back end, so it can go, and unlike the rows before
             // it this deletion reports no configuration change.
             DbSettings tsdb;
             return !manager->GetTsdbById(tsdbs[1], tsdb);
         }},
        {"/odata/appConfigs(" + id(secondConfig) + ")", 204, "", false, [&] { return !hasServer(3); }},
        {"/odata/instances('I3')", 204, "", false,
         [&] {
             Instance instance;
             return !manager->GetInstanceById("I3", instance);
         }},
        {"/odata/instances('')", 400, "", false, {}},
        {"/odata/users('user1')", 204, "", false, [&] { return !hasUser("user1") && hasUser("1"); }},
        // Decoded once by the router: "%25" is the key's "%".
        {"/odata/users('a%25b')", 204, "", false, [&] { return !hasUser("a%b"); }},
        {"/odata/users('nobody')", 500, "", false, {}},
        // Certificates and revocation lists.
        {"/odata/certificatesTrusted('" + missing + "')",
         400,
         odataError("Failed to delete the certificate, error: " + missingMessage, 400),
         false,
         {}},
        {"/odata/certificatesOther('x')", 400, odataError("Failed to delete the certificate, error: ", 400), false, {}},
        {"/odata/crl()", 400, "", false, {}},
        {"/odata/crl('" + trusted + "')", 204, "", false,
         [&] {
             // Only the revocation list is removed here. The certificate with the same thumbprint
             // must still be there for the next row, which expects 204.
             std::shared_ptr<Botan::X509_CRL> crl;
             return !store->getCrl(trusted, crl).isGood();
         }},
        {"/odata/certificatesTrusted('" + trusted + "')", 204, "", false,
         [&] {
             std::shared_ptr<Botan::X509_Certificate> certificate;
             return !store->getTrustedCertificate(trusted, certificate).isGood();
         }},
        {"/odata/certificatesIssuer('" + issuer + "')", 204, "", false,
         [&] {
             std::shared_ptr<Botan::X509_Certificate> certificate;
             return !store->getIssuerCertificate(issuer, certificate).isGood();
         }},
        {"/odata/certificatesRejected('" + rejected + "')", 204, "", false,
         [&] {
             std::shared_ptr<Botan::X509_Certificate> certificate;
             return !store->getRejectedCertificate(rejected, certificate).isGood();
         }},
        {"/odata/somethingElse(1)", 400, "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The counter keeps running across the rows, so each row looks at the difference from its
        // own start.
        const int before = configChanges.load();
        const auto reply = remove(c.target, admin);
        EXPECT_EQ(reply.result_int(), c.status);
        // Compares the whole body. An empty expectation therefore means that nothing may be sent,
        // which holds for the successful deletions and for several of the errors.
        EXPECT_EQ(reply.body(), c.body);
        EXPECT_EQ(reply[http::field::content_type], "application/json");
        // Deleting servers, logged variables, variable groups and scripts reports exactly one
        // change. Back ends, configurations, instances, users, certificates and refused requests
        // report none.
        EXPECT_EQ(configChanges.load() - before, c.callback ? 1 : 0);
        // Calling an empty std::function throws, so rows without a check must be skipped.
        if (c.done) {
            EXPECT_TRUE(c.done());
        }
    }
}

// Sends four unsuitable keys to four sets, 16 requests in all. They include a key that is too
// short, a wildcard, a real thumbprint with two characters too many and a file name.
TEST_F(HttpServerDeleteTest, KeysThatAreNotThumbprintsTouchNoFile)
{
    const auto before = pkiTree();
    for (const std::string& key : {std::string("abc"), std::string("*"), trusted + "00", std::string("x.der")}) {
        for (const char* set : {"certificatesTrusted", "certificatesIssuer", "certificatesRejected", "crl"}) {
            SCOPED_TRACE(std::string(set) + " " + key);
            const auto reply = remove("/odata/" + std::string(set) + "('" + key + "')", admin);
            EXPECT_EQ(reply.result_int(), 400u);
            // Only the start of the message is compared, so that one check fits the certificate
            // sets as well as the revocation lists.
            EXPECT_NE(reply.body().find("Failed to delete the"), std::string::npos);
        }
    }
    EXPECT_EQ(pkiTree(), before);
}

TEST_F(HttpServerDeleteTest, TheOnlyActiveAdministratorStays)
{
    // The account "admin" is not one of those added in SetUp above. Once it is gone, "boss" is the
    // last administrator, and the next request tries to delete the very account it is sent with.
    ASSERT_EQ(remove("/odata/users('admin')", admin).result_int(), 204u);
    const auto reply = remove("/odata/users('boss')", admin);
    EXPECT_EQ(reply.result_int(), 423u);
    EXPECT_EQ(reply.body(), odataError("The last user account with Administrator role cannot be deleted.", 423));
    EXPECT_TRUE(hasUser("boss"));
}

TEST_F(HttpServerDeleteTest, DeletingAUserEndsItsSessions)
{
    const Fields session = bearer(login("user1", "User1-Pw-1234"));
    // Shows that the session works beforehand, so the 401 after the deletion can only come from
    // the deletion.
    ASSERT_EQ(get("/odata/servers", session).result_int(), 200u);
    ASSERT_EQ(remove("/odata/users('user1')", admin).result_int(), 204u);
    EXPECT_EQ(get("/odata/servers", session).result_int(), 401u);
    // A session of another user has to survive, which rules out that all sessions were dropped.
    EXPECT_EQ(get("/odata/servers", reader).result_int(), 200u);
}

// A longer name such as serversAndMore is served like servers, so the access check has to treat
// usersX like users and instancesAll like instances. Requests without a login get 401, and those
// with too low a role get 403.
TEST_F(HttpServerDeleteTest, AccessIsCheckedForTheSetTheElementIsDispatchedTo)
{
    struct Case {
        std::string target;
        // Points to one of the header fields of the fixture or to the local empty set, all of
        // which outlive the table.
        const Fields* identity;
        unsigned status;
    };
    const Fields none;
    const std::vector<Case> cases{
        {"/odata/servers(1)", &none, 401},
        {"/odata/servers(1)", &reader, 403},
        {"/odata/users('user1')", &writer, 403},
        {"/odata/usersX('user1')", &writer, 403},
        {"/odata/users('user1')", &reader, 403},
        {"/odata/instances('I3')", &writer, 403},
        {"/odata/instancesAll('I3')", &writer, 403},
        {"/odata/certificatesTrusted('" + trusted + "')", &writer, 403},
        {"/odata/crl('" + trusted + "')", &writer, 403},
        {"/odata/users('user1')", &none, 401},
    };
    const auto files = pkiTree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = remove(c.target, *c.identity);
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_NE(reply.body().find("\"error\""), std::string::npos) << reply.body();
    }
    // The refused requests must have left the records, the certificate files and the change
    // counter as they were.
    EXPECT_TRUE(hasServer(1));
    EXPECT_TRUE(hasUser("user1"));
    Instance instance;
    EXPECT_TRUE(manager->GetInstanceById("I3", instance));
    EXPECT_EQ(pkiTree(), files);
    // Compared with zero and not with an earlier value, because the direct writes in SetUp do not
    // count as changes.
    EXPECT_EQ(configChanges.load(), 0);
    // A writer may delete what is not reserved to administrators.
    EXPECT_EQ(remove("/odata/servers(1)", writer).result_int(), 204u);
    // Server 1 still has logged variables at this point, and they do not prevent its deletion.
    EXPECT_FALSE(hasServer(1));
}

} // namespace
