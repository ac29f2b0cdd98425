/*
 * Drives browse transactions against a local OPC UA test server and judges them by their state,
 * their status text and the requests the server traced. A test creates a Browser through the
 * BrowserManager registry, calls Start, which returns before the connection is made, and then
 * waits for the state it expects. BrowserTestAccess reaches the queue, the lock and the computed
 * start path, which the public interface does not show. The server is shared within a fixture, so
 * tests remember the length of its output as a mark and look only at what follows. Tests that
 * depend on process-wide state run again in a child process.
 */
#include <gtest/gtest.h>

#include "browse/Browser.h"
#include "browse/BrowserManager.h"
#include "browse/ScriptFile.h"
#include "configuration/GlobalConfig.h"

#include "BrowserTestAccess.h"
#include "support/BrowserTestSupport.h"
#include "support/PythonRunnerTestSupport.h"
#include "support/ScopedEnvironment.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using quarvo::test::NodeOpcUaServer;
using quarvo::test::reachesState;
using quarvo::test::traceLines;
using quarvo::test::waitUntil;
using TEV::kzl::Browser;
using TEV::kzl::BrowserManager;
using TEV::kzl::BrowserTestAccess;
using TEV::OpcUa::BrowseNextRequest;
using TEV::OpcUa::BrowseRequest;
using TEV::OpcUa::NodeId;
using TEV::OpcUa::StatusCode;

namespace {

// A transaction the test alone holds: the registry forgets it at once.
std::shared_ptr<Browser> newBrowser()
{
    auto browser = BrowserManager::GetInstance()->CreateBrowser(spdlog::level::info);
    BrowserManager::GetInstance()->RemoveBrowser(browser->GetTransactionId());
    // The start node's page only: these tests look at the start and the queue, not the walk.
    browser->SetMaxDepth(1);
    return browser;
}

// The time of modification keeps its default; the test that compares it with a file's age sets it
// itself.
Script scriptRecord(const std::string& name, const std::string& code)
{
    Script script;
    script.name = name;
    script.code = code;
    return script;
}

// Only the node is set and the rest of the request keeps its defaults. EXPECT is used because an
// ASSERT cannot stand in a function that returns a value.
std::shared_ptr<BrowseRequest> forwardBrowse(const std::string& node)
{
    auto request = std::make_shared<BrowseRequest>();
    NodeId id;
    EXPECT_TRUE(id.parse(node)) << node;
    request->nodesToBrowse.emplace_back(id);
    return request;
}

class BrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Script tests need the interpreter's home in the working folder.
        quarvo::test::readyRunner();
        server = std::make_unique<NodeOpcUaServer>(quarvo::test::plantServerOptions());
    }
    // Stops the server while the test program is still fully alive, not during the destruction of
    // statics at exit.
    static void TearDownTestSuite() { server.reset(); }

    void TearDown() override
    {
        // Every transaction of a test has ended its session before the next test looks.
        EXPECT_TRUE(waitUntil([] { return quarvo::test::lastServerCount(server->output(), "SESSION ") <= 0; },
                              std::chrono::seconds(20)))
            << server->output();
    }

    static std::unique_ptr<NodeOpcUaServer> server;
};

std::unique_ptr<NodeOpcUaServer> BrowserTest::server;

// The path is found by reading the start node's own browse name and then walking up with inverse
// browses, one level per request. The forward browse starts only from the given node, and the null
// id stands for the Root folder, ns=0;i=84.
TEST_F(BrowserTest, StartNodeGivesItsBrowsePathThroughOneReadAndInverseBrowses)
{
    struct Case {
        std::string startNode; // empty: the null node id
        std::string path;
        int inverseBrowses;
        std::string firstForward;
    };
    // The number of inverse browses equals the number of path elements: Temperature, Boiler, Plant
    // and Objects take four. A slash inside a name is doubled so that it cannot be taken for a
    // separator, which makes "Plant.a/b" three elements and three browses. The Root folder has an
    // empty path and needs neither a read nor an inverse browse.
    const std::vector<Case> cases{
        {"", "", 0, "ns=0;i=84"},
        {"ns=0;i=85", "Objects", 1, "ns=0;i=85"},
        {"ns=1;s=Plant.Boiler.Temperature", "Objects/Plant/Boiler/Temperature", 4, "ns=1;s=Plant.Boiler.Temperature"},
        {"ns=1;s=Plant.a/b", "Objects/Plant/a//b", 3, "ns=1;s=Plant.a/b"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.startNode);
        NodeId start;
        if (!item.startNode.empty()) {
            ASSERT_TRUE(start.parse(item.startNode));
        }
        // Taken before Start, so that the requests of earlier cases do not count for this one.
        const std::size_t mark = server->output().size();
        auto browser = newBrowser();
        ASSERT_TRUE(
            browser->Start(start, Script(), Script(), quarvo::test::browseConnection(server->endpointUrl())).isGood());
        ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted)) << browser->GetStatus().errorMessage;
        EXPECT_EQ(BrowserTestAccess::startBrowsePath(*browser), item.path);
        EXPECT_EQ(browser->GetStatus().errorMessage, "");
        // The server's trace may arrive later than the client's completion. The forward browse is
        // the last request of the walk, so once its line is there the earlier ones are too.
        ASSERT_TRUE(quarvo::test::waitForTrace(*server, mark, "Browse", 1, "direction=forward"));

        int reads = 0;
        int inverse = 0;
        std::vector<std::string> forward;
        for (const auto& line : traceLines(server->output(), mark)) {
            // Attribute 3 is the BrowseName in OPC UA.
            if (line.service == "Read" && line.detail == "attribute=3") {
                ++reads;
                EXPECT_EQ(line.first, item.startNode);
            } else if (line.service == "Browse" && line.detail == "direction=inverse") {
                ++inverse;
            } else if (line.service == "Browse") {
                forward.push_back(line.first);
            }
        }
        EXPECT_EQ(reads, item.startNode.empty() ? 0 : 1);
        EXPECT_EQ(inverse, item.inverseBrowses);
        // One forward browse only, because newBrowser limits the depth to 1; a deeper walk would
        // add one for the children.
        ASSERT_EQ(forward.size(), 1u);
        EXPECT_EQ(forward[0], item.firstForward);
    }
}

// The text is changed in place. The leading element is dropped only when "Objects" comes right
// after it: "undefined/Other" stays as it is, and so does an "undefined" further along the path.
TEST(BrowserPath, CheckBrowsePathShortensOnlyALeadingUndefinedObjects)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"undefined/Objects/Plant", "Objects/Plant"},
        {"undefined/Objects", "Objects"},
        {"Objects/undefined/Objects", "Objects/undefined/Objects"},
        {"undefined/Other", "undefined/Other"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) {
        std::string text = path;
        TEV::kzl::CheckBrowsePath(text);
        EXPECT_EQ(text, expected) << path;
    }
}

// The flag decides whether running scripts are mentioned. With the counter at zero both forms give
// the same text, and one script is worded in the singular. A value outside the named states gives
// "Unknown".
TEST(BrowserStatus, StateTextsAndRunningScripts)
{
    const std::vector<std::pair<Browser::State, std::string>> names{
        {Browser::Created, "Created"},
        {Browser::Browsing, "Browsing"},
        {Browser::BrowseCompleted, "Browse Completed"},
        {Browser::Canceling, "Canceling"},
        {Browser::Canceled, "Canceled"},
        {Browser::BrowseFailed, "Failed"},
        {Browser::Adding, "Adding/Updating Variables"},
        {Browser::Added, "Add/Update Variables Completed"},
        {Browser::FailedToAdd, "Failed To Add/Update Variables"},
        {Browser::Closed, "Closed"},
        {static_cast<Browser::State>(10), "Unknown"},
    };
    for (const auto& [state, text] : names) {
        Browser::BrowseStatus status;
        status.state = state;
        EXPECT_EQ(status.GetStateAsString(true), text);
        status.runningScriptsCounter = 1;
        EXPECT_EQ(status.GetStateAsString(false), text);
        EXPECT_EQ(status.GetStateAsString(true), text + ", running 1 Python script.");
        status.runningScriptsCounter = 2;
        EXPECT_EQ(status.GetStateAsString(true), text + ", running 2 Python scripts.");
    }
}

// An endpoint that cannot be reached is no error of Start itself. The connection is tried on
// another thread, and the failure shows later as the state BrowseFailed with a message.
TEST_F(BrowserTest, UnreachableEndpointFailsWithTheConnectMessage)
{
    // A port that was just found free, so that nothing should be listening on it.
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(NodeOpcUaServer::freeLoopbackPort());
    auto connection = quarvo::test::browseConnection(url);
    auto browser = newBrowser();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(browser->Start(NodeId(), Script(), Script(), connection).isGood());
    // Start has to return long before the connection attempt is over, for which the wait below
    // allows 40 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(reachesState(*browser, Browser::BrowseFailed, std::chrono::seconds(40)));
    const std::string message = browser->GetStatus().errorMessage;
    EXPECT_NE(message, "");
    // A general internal error would tell the user nothing about the connection.
    EXPECT_NE(message, "BadInternalError");
    // The connection's own answer to a connect attempt carries the same text.
    EXPECT_EQ(connection->connect(nullptr).get().text.text, message);
    // Nothing was ever sent, so nothing is pending; a cancel is refused.
    EXPECT_EQ(browser->Cancel().code, StatusCode::BadInvalidState);
    EXPECT_EQ(browser->GetState(), Browser::BrowseFailed);
}

// Covers a transaction that has not started and one that has finished. A refused cancel must leave
// the state and the message alone, or a completed browse would lose its result.
TEST_F(BrowserTest, CancelOutsideBrowsingIsRefusedAndChangesNothing)
{
    auto created = newBrowser();
    EXPECT_EQ(created->Cancel().code, StatusCode::BadInvalidState);
    EXPECT_EQ(created->GetState(), Browser::Created);

    auto completed = newBrowser();
    ASSERT_TRUE(
        completed->Start(NodeId(), Script(), Script(), quarvo::test::browseConnection(server->endpointUrl())).isGood());
    ASSERT_TRUE(reachesState(*completed, Browser::BrowseCompleted));
    const auto before = completed->GetStatus();
    EXPECT_EQ(completed->Cancel().code, StatusCode::BadInvalidState);
    const auto after = completed->GetStatus();
    EXPECT_EQ(after.state, Browser::BrowseCompleted);
    EXPECT_EQ(after.errorMessage, before.errorMessage);
}

// A GUI that goes away leaves its transactions behind: those no request names for the idle limit
// are removed and their sessions closed; one that is named in time stays.
TEST_F(BrowserTest, IdleTransactionsAreRemovedAndTheirSessionsClosed)
{
    auto manager = BrowserManager::GetInstance();
    // Last named when it was made.
    const auto began = std::chrono::steady_clock::now();
    // The lambda gives up its pointer when it returns, so the test does not keep the transaction
    // alive. If it did, removal from the registry would not end the session.
    const uint32_t idle = [&] {
        auto browser = manager->CreateBrowser(spdlog::level::info);
        browser->SetMaxDepth(1);
        EXPECT_TRUE(browser->Start(NodeId(), Script(), Script(), quarvo::test::browseConnection(server->endpointUrl()))
                        .isGood());
        EXPECT_TRUE(reachesState(*browser, Browser::BrowseCompleted));
        return browser->GetTransactionId();
    }();
    // This one is never started and so has no session: the single session counted below belongs to
    // the idle transaction.
    const uint32_t polled = manager->CreateBrowser(spdlog::level::info)->GetTransactionId();
    EXPECT_EQ(quarvo::test::lastServerCount(server->output(), "SESSION "), 1);

    // Shortened only now, so that the idle transaction is not removed while its walk is still
    // running.
    manager->SetIdleLimit(std::chrono::seconds(2));
    // Named every 200 ms, the second one stays; the first goes, and with it its session.
    EXPECT_TRUE(waitUntil(
        [&] {
            // GetBrowser is more than a lookup here: naming the transaction starts its idle time
            // again, and 200 ms is well below the limit of 2 seconds.
            EXPECT_NE(manager->GetBrowser(polled), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return quarvo::test::lastServerCount(server->output(), "SESSION ") == 0;
        },
        std::chrono::seconds(30)))
        << server->output();
    // The clock was started before the transaction was made, so less than 2 seconds here would
    // mean that it was removed too early.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    // The manager is one object for the whole process; with the short limit left in place, later
    // tests could lose their transactions.
    manager->SetIdleLimit(BrowserManager::defaultIdleLimit);
    EXPECT_NE(manager->GetBrowser(polled), nullptr);
    manager->RemoveBrowser(polled);
    // Removed before: a request naming it finds nothing.
    EXPECT_EQ(manager->GetBrowser(idle), nullptr);
}

TEST_F(BrowserTest, ARepeatedStartRunsAgainOnlyOnceTheEarlierWalkEnded)
{
    auto browser = newBrowser();
    auto connection = quarvo::test::browseConnection(server->endpointUrl());
    NodeId temperature;
    ASSERT_TRUE(temperature.parse("ns=1;s=Plant.Boiler.Temperature"));
    ASSERT_TRUE(browser->Start(temperature, Script(), Script(), connection).isGood());
    // Until the start thread has connected the state stays Created, and a second start waits for
    // the first thread before it goes on.
    ASSERT_TRUE(browser->Start(NodeId(), Script(), Script(), connection).isGood());
    ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted)) << browser->GetStatus().errorMessage;
    // An empty path belongs to the second start, at the Root folder. The path of the temperature
    // node here would mean that the first start had the last word.
    EXPECT_EQ(BrowserTestAccess::startBrowsePath(*browser), "");
    EXPECT_EQ(BrowserTestAccess::pendingRequests(*browser), 0u);

    // These states are set by hand, with no work behind them, to show that the state alone
    // decides. A refused start must not move the transaction out of the state it is in.
    for (const auto refused : {Browser::Browsing, Browser::Canceling, Browser::Adding}) {
        browser->SetState(refused);
        EXPECT_EQ(browser->Start(NodeId(), Script(), Script(), connection).code, StatusCode::BadInvalidState);
        EXPECT_EQ(browser->GetState(), refused);
    }
    // Added is an end state, so a new start is accepted and the path is worked out again for the
    // new node.
    browser->SetState(Browser::Added);
    ASSERT_TRUE(browser->Start(temperature, Script(), Script(), connection).isGood());
    ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted)) << browser->GetStatus().errorMessage;
    EXPECT_EQ(BrowserTestAccess::startBrowsePath(*browser), "Objects/Plant/Boiler/Temperature");
}

// A setting of 0 means that none was made: the browser then takes 1000 from the connection's
// limits. With a setting of 200 it keeps 200, although the connection would allow more.
TEST_F(BrowserTest, MaxNodesPerBrowseComesFromTheServerOnlyWithoutASetting)
{
    for (const auto& [setting, expected] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 1000}, {200, 200}}) {
        auto connection = quarvo::test::browseConnection(server->endpointUrl());
        auto configuration = connection->getConfiguration();
        // The limit goes into the connection before Start, because the browser takes its value
        // over while starting.
        configuration.limits.maxNodesPerBrowse = 1000;
        connection->setConfiguration(configuration);
        auto browser = newBrowser();
        browser->maxNodesPerBrowse = setting;
        ASSERT_TRUE(browser->Start(NodeId(), Script(), Script(), connection).isGood());
        ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted));
        EXPECT_EQ(BrowserTestAccess::maxNodesPerBrowse(*browser), expected) << setting;
    }
}

TEST_F(BrowserTest, NoScriptNoRunnerAndTheFullStatusIsTheStateText)
{
    auto browser = newBrowser();
    ASSERT_TRUE(
        browser->Start(NodeId(), Script(), Script(), quarvo::test::browseConnection(server->endpointUrl())).isGood());
    ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted));
    // The Python runner is fetched only when there is a script to run, so a plain browse does not
    // depend on Python.
    EXPECT_EQ(BrowserTestAccess::pythonRunner(*browser), nullptr);
    EXPECT_EQ(browser->getFullStatus(), browser->GetStatus().GetStateAsString(true));

    auto scripted = newBrowser();
    ASSERT_TRUE(scripted
                    ->Start(NodeId(), scriptRecord("filter", "result = []"), Script(),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    ASSERT_TRUE(reachesState(*scripted, Browser::BrowseCompleted)) << scripted->GetStatus().errorMessage;
    // The script does next to nothing; that one was given is enough for the runner to be set.
    EXPECT_NE(BrowserTestAccess::pythonRunner(*scripted), nullptr);
}

// A script file beside the data replaces the record's code only when it was written more than a
// second after the record, and only through a usable name inside the script folder.
TEST_F(BrowserTest, NewerScriptFileReplacesTheRecordsCode)
{
    namespace fs = std::filesystem;
    const std::string instanceId = globalConfig.getInstanceId();
    const fs::path folder = TEV::kzl::ScriptFile::folderOf(instanceId);
    fs::create_directories(folder);
    const quarvo::test::TempFolder outside("browse-outside");
    const fs::path outsideFile = fs::path(outside.path().string()) / "elsewhere.py";
    std::ofstream(outsideFile) << "result = 'outside'";

    // A fixed record time, with the file times set relative to it, makes the comparison
    // independent of when the test runs.
    const boost::posix_time::ptime saved = boost::posix_time::from_time_t(1700000000);
    // The file clock may count from another epoch than the system clock, so the time is converted
    // and not just copied.
    const auto fileTime = [](std::chrono::milliseconds afterRecord) {
        return fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1700000000) + afterRecord);
    };
    struct Case {
        std::string name;
        std::chrono::milliseconds written; // after the record
        bool linkOutside;
        bool fileWins;
    };
    // 2000 ms is more than a second after the record, so the file wins; 500 ms is later too but
    // within the second, so the record's code stays. The last two files would be new enough and
    // lose for their place: one is a link to a file outside the folder, the other has a name that
    // leads out of it.
    const std::vector<Case> cases{
        {"two-seconds", std::chrono::milliseconds(2000), false, true},
        {"half-second", std::chrono::milliseconds(500), false, false},
        {"before", std::chrono::milliseconds(-3000), false, false},
        {"linked", std::chrono::milliseconds(2000), true, false},
        {"../escape", std::chrono::milliseconds(2000), false, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path file = TEV::kzl::ScriptFile::pathOf(instanceId, item.name);
        if (item.linkOutside) {
            // Creating a link fails when something already has that name, such as the remains of
            // an interrupted run.
            fs::remove(file);
            // Set on the target, which is what an age check through the link sees. The link is
            // therefore refused for where it leads and not for its age.
            fs::last_write_time(outsideFile, fileTime(item.written));
            fs::create_symlink(outsideFile, file);
        } else {
            std::ofstream(file) << "result = 'from file'";
            fs::last_write_time(file, fileTime(item.written));
        }
        Script record = scriptRecord(item.name, "result = 'from record'");
        record.modifiedAt = saved;
        auto browser = newBrowser();
        ASSERT_TRUE(
            browser->Start(NodeId(), record, Script(), quarvo::test::browseConnection(server->endpointUrl())).isGood());
        ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted)) << browser->GetStatus().errorMessage;
        EXPECT_EQ(BrowserTestAccess::browseFilterScript(*browser),
                  item.fileWins ? "result = 'from file'" : "result = 'from record'");
        // The reported file name is built from the script's name in the same way whether or not
        // the file's code was taken.
        EXPECT_EQ(BrowserTestAccess::browseScriptFullFileName(*browser),
                  "./data/" + instanceId + "/python-scripts/" + item.name + ".py");
        // For the linked case this removes the link itself; the file it points to stays in the
        // outside folder.
        fs::remove(file);
    }
    EXPECT_FALSE(fs::exists(fs::path(TEV::kzl::ScriptFile::folderOf(instanceId)).parent_path() / "escape.py"));
}

// checkName returns a text that is empty when the name can be used. Spaces and dots within a name
// are accepted; separators of either kind, control characters, the two folder names and more than
// 200 characters are not. The name with the embedded zero is built with its length, since a plain
// literal would end at "a".
TEST(ScriptFileName, OnlyPlainFileNamesAreUsed)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"Default Browse Filter", true},
        {"a.b", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {std::string(200, 'x'), true},
        {std::string(201, 'x'), false},
    };
    for (const auto& [name, usable] : cases) {
        EXPECT_EQ(TEV::kzl::ScriptFile::checkName(name).empty(), usable) << name;
    }
}

// Requests held by the server for a while, so that the client's requests in flight pile up.
class BrowserInFlightTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The server takes the delay from its environment when it starts, so the variable has to
        // be set before the server is made. It is restored when this function ends, while the
        // server keeps its delay.
        quarvo::test::ScopedEnvironment delay("QUARVO_TEST_SERVICE_DELAY_MS", "150");
        server = std::make_unique<NodeOpcUaServer>(quarvo::test::plantServerOptions());
    }
    static void TearDownTestSuite() { server.reset(); }

    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([] { return quarvo::test::lastServerCount(server->output(), "SESSION ") <= 0; },
                              std::chrono::seconds(20)))
            << server->output();
    }

    // Starts a walk at the Root folder and, while its first Browse is held by the server, queues a
    // Browse for each of the twelve line folders and, when asked, one BrowseNext.
    std::shared_ptr<Browser> startWithQueuedRequests(uint32_t maxParallelRequests, bool withBrowseNext)
    {
        auto browser = newBrowser();
        browser->maxParallelRequests = maxParallelRequests;
        EXPECT_TRUE(browser->Start(NodeId(), Script(), Script(), quarvo::test::browseConnection(server->endpointUrl()))
                        .isGood());
        // The state becomes Browsing only after the connection is made; before that there would be
        // no first Browse for the queue to wait beside.
        EXPECT_TRUE(reachesState(*browser, Browser::Browsing));
        // Held while the queue is filled and until processQueue has run, so that a completion on
        // another thread cannot send from a half-filled queue.
        auto lock = BrowserTestAccess::lock(*browser);
        for (int index = 1; index <= 12; ++index) {
            BrowserTestAccess::queueBrowse(*browser, forwardBrowse("ns=1;s=Plant.Lines.Line" + std::to_string(index)));
        }
        if (withBrowseNext) {
            // Asks to release a continuation point the server does not know. Its answer does not
            // matter; the request is there for its place in the order, and it is queued last on
            // purpose.
            auto next = std::make_shared<BrowseNextRequest>();
            next->releaseContinuationPoints = true;
            next->continuationPoints.emplace_back(std::string("no such point").c_str());
            BrowserTestAccess::queueBrowseNext(*browser, next);
        }
        // Sends as many requests as the limit still allows. The rest follow as earlier ones
        // complete.
        BrowserTestAccess::processQueue(*browser);
        return browser;
    }

    static std::unique_ptr<NodeOpcUaServer> server;
};

std::unique_ptr<NodeOpcUaServer> BrowserInFlightTest::server;

TEST_F(BrowserInFlightTest, QueuedRequestsKeepWithinTheLimitAndBrowseNextGoesFirst)
{
    struct Case {
        uint32_t setting;
        int limit;
    };
    // The limit counts the walk's own Browse too. A setting of 0 gives the built-in limit of 5.
    for (const Case& item : {Case{5, 5}, Case{0, 5}, Case{2, 2}}) {
        SCOPED_TRACE(item.setting);
        const std::size_t mark = server->output().size();
        auto browser = startWithQueuedRequests(item.setting, true);
        ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted)) << browser->GetStatus().errorMessage;
        ASSERT_TRUE(quarvo::test::waitForTrace(*server, mark, "Browse", 13));
        ASSERT_TRUE(quarvo::test::waitForTrace(*server, mark, "BrowseNext", 1));
        const auto lines = traceLines(server->output(), mark);
        std::vector<std::string> order;
        // The highest number of requests the server saw at the same time. It is compared for
        // equality below, so a browser that sends too few at once fails as well as one that sends
        // too many.
        int most = 0;
        for (const auto& line : lines) {
            if (line.service == "Browse" || line.service == "BrowseNext") {
                order.push_back(line.service == "BrowseNext" ? "next" : line.first);
                most = std::max(most, line.inflight);
            }
        }
        // The Root folder, twelve line folders and the BrowseNext make fourteen.
        ASSERT_EQ(order.size(), 14u) << server->output().substr(mark);
        EXPECT_EQ(order[0], "ns=0;i=84");
        // BrowseNext was queued after twelve Browse requests and still goes out first. The Browse
        // requests keep the order in which they were queued.
        EXPECT_EQ(order[1], "next");
        EXPECT_EQ(order[2], "ns=1;s=Plant.Lines.Line1");
        EXPECT_EQ(order[13], "ns=1;s=Plant.Lines.Line12");
        EXPECT_EQ(most, item.limit);
    }
}

// A cancel does not break off what was sent: the state is Canceling until those requests are
// answered, and Canceled after that.
TEST_F(BrowserInFlightTest, CancelLetsTheRequestsInFlightCompleteAndSendsNothingQueued)
{
    const std::size_t mark = server->output().size();
    auto browser = startWithQueuedRequests(5, false);
    // The server still holds the first requests for 150 ms, so the cancel meets them in flight.
    EXPECT_TRUE(browser->Cancel().isGood());
    EXPECT_EQ(browser->GetState(), Browser::Canceling);
    ASSERT_TRUE(reachesState(*browser, Browser::Canceled));
    ASSERT_TRUE(quarvo::test::waitForTrace(*server, mark, "Browse", 5));
    int browses = 0;
    for (const auto& line : traceLines(server->output(), mark)) {
        browses += line.service == "Browse" ? 1 : 0;
    }
    // The Root folder and the four queued requests that fitted beside it.
    EXPECT_EQ(browses, 5);
    EXPECT_EQ(BrowserTestAccess::pendingRequests(*browser), 0u);
    // A canceled transaction is no longer browsing, so a second cancel is refused like one that
    // comes too early.
    EXPECT_EQ(browser->Cancel().code, StatusCode::BadInvalidState);
    EXPECT_EQ(browser->GetState(), Browser::Canceled);
}

// The registry and the completion function hold the transaction; once the registry forgot it and
// the test let go, the last completion ends it on the callback pool, which must not wait there.
TEST_F(BrowserInFlightTest, LastPointerReleasedInACompletionClosesTheSession)
{
    const std::size_t mark = server->output().size();
    // Watches the object's life without prolonging it.
    std::weak_ptr<Browser> watch;
    {
        // Made directly and not through newBrowser, because the registry has to hold this
        // transaction until the walk is under way.
        auto browser = BrowserManager::GetInstance()->CreateBrowser(spdlog::level::info);
        browser->SetMaxDepth(1);
        ASSERT_TRUE(browser->Start(NodeId(), Script(), Script(), quarvo::test::browseConnection(server->endpointUrl()))
                        .isGood());
        ASSERT_TRUE(reachesState(*browser, Browser::Browsing));
        watch = browser;
        // Removed while the first Browse is still held by the server. When the block ends, the
        // pointer in the completion function is the last one left.
        BrowserManager::GetInstance()->RemoveBrowser(browser->GetTransactionId());
        EXPECT_EQ(BrowserManager::GetInstance()->GetBrowser(browser->GetTransactionId()), nullptr);
    }
    ASSERT_TRUE(waitUntil([&] { return watch.expired(); }, std::chrono::seconds(20)));
    // The object being gone is not enough: the server must also have seen the session close, or it
    // would keep it until a timeout.
    EXPECT_TRUE(waitUntil([&] { return server->output().find("SESSION CLOSED", mark) != std::string::npos; },
                          std::chrono::seconds(20)))
        << server->output().substr(mark);
}

// Uses a server of its own, since it is killed on the way. The temperature node needs four inverse
// browses, each delayed by 300 ms, which leaves time to stop the server in the middle of the walk.
TEST(BrowserServerLoss, ServerKilledDuringTheWalkEndsInFailed)
{
    quarvo::test::ScopedEnvironment delay("QUARVO_TEST_SERVICE_DELAY_MS", "300");
    NodeOpcUaServer server(quarvo::test::plantServerOptions());
    auto browser = newBrowser();
    NodeId temperature;
    ASSERT_TRUE(temperature.parse("ns=1;s=Plant.Boiler.Temperature"));
    ASSERT_TRUE(
        browser->Start(temperature, Script(), Script(), quarvo::test::browseConnection(server.endpointUrl())).isGood());
    // Waits until an inverse browse has reached the server, so the loss hits a walk in progress
    // and not the connection attempt.
    ASSERT_TRUE(waitUntil([&] { return server.output().find("direction=inverse") != std::string::npos; },
                          std::chrono::seconds(20)));
    server.kill();
    ASSERT_TRUE(reachesState(*browser, Browser::BrowseFailed, std::chrono::seconds(30)));
    EXPECT_NE(browser->GetStatus().errorMessage, "");
    // Requests that will never be answered have to be counted off as well; one left pending would
    // keep the transaction alive.
    EXPECT_TRUE(waitUntil([&] { return BrowserTestAccess::pendingRequests(*browser) == 0; }));
    std::weak_ptr<Browser> watch = browser;
    browser.reset();
    // A completion that has just counted its request off may still hold the transaction until its
    // task on the callback pool returns; after that nothing may keep it.
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// Needs a fresh process: ids start at 1 only there, and the "browser" logger is set up by the
// first transaction of the process.
TEST(BrowserRegistry, IdsAreDistinctIncreasingAndNeverReused)
{
    if (!quarvo::test::inChildProcess()) {
        quarvo::test::expectPassInChildProcess();
        return;
    }
    const quarvo::test::TempFolder folder("browse-registry");
    // The log is written relative to the working folder, so it ends up in the temporary one. The
    // change applies to the whole process, which here is the child.
    std::filesystem::current_path(folder.path().string());
    auto manager = BrowserManager::GetInstance();
    EXPECT_EQ(manager, BrowserManager::GetInstance());
    auto first = manager->CreateBrowser(spdlog::level::debug);
    EXPECT_EQ(first->GetTransactionId(), 1u);
    manager->RemoveBrowser(1);
    // Removing an id that was never given out does nothing, and it does not move the numbering
    // either.
    manager->RemoveBrowser(4711);
    EXPECT_EQ(manager->GetBrowser(1), nullptr);
    EXPECT_EQ(manager->GetBrowser(2), nullptr);
    // Still alive through `first`, but no longer registered.
    EXPECT_EQ(first->GetTransactionId(), 1u);

    constexpr int threads = 8;
    constexpr int perThread = 25;
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed.
    std::vector<std::vector<uint32_t>> ids(threads);
    std::vector<std::set<uint32_t>> removed(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&, index] {
            for (int count = 0; count < perThread; ++count) {
                auto browser = manager->CreateBrowser(spdlog::level::err);
                ids[index].push_back(browser->GetTransactionId());
                // Rounds 0, 2, and so on up to 24 are removed: 13 of the 25 per thread, 104 in
                // all, which leaves 96 registered.
                if (count % 2 == 0) {
                    manager->RemoveBrowser(browser->GetTransactionId());
                    removed[index].insert(browser->GetTransactionId());
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<uint32_t> all;
    for (const auto& mine : ids) {
        // Within one thread a later transaction has the higher id; between threads the ids may
        // interleave in any way.
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(mine.begin(), mine.end());
    }
    // 200 distinct ids, running from 2 to 201 because the first transaction took 1. A smaller set
    // would mean that an id was given out twice.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin(), static_cast<uint32_t>(threads * perThread + 1));
    for (int index = 0; index < threads; ++index) {
        for (const uint32_t id : ids[index]) {
            // The workers' own pointers are gone by now, so a transaction found here is kept by
            // the registry alone. It must be found exactly when it was not removed.
            EXPECT_EQ(manager->GetBrowser(id) == nullptr, removed[index].count(id) == 1) << id;
        }
    }
    // The next id is 202: the numbers of removed transactions are not filled in again.
    EXPECT_EQ(manager->CreateBrowser(spdlog::level::err)->GetTransactionId(),
              static_cast<uint32_t>(threads * perThread + 2));
    // The first transaction's level stays; the file holds one set-up line.
    ASSERT_NE(spdlog::get("browser"), nullptr);
    // The workers asked for the error level, but the logger is shared and keeps the debug level it
    // was set up with.
    EXPECT_EQ(spdlog::get("browser")->level(), spdlog::level::debug);
    // The file is read directly below, so lines still in the logger's buffer have to be written
    // out first.
    spdlog::get("browser")->flush();
    std::ifstream log(std::filesystem::path(globalConfig.getAppLogFileName()).parent_path() / "browser-log.txt");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Browser initialized, transaction id = 1."), std::string::npos) << text;
    EXPECT_EQ(text.find("Browser initialized, transaction id = 2."), std::string::npos);
}

// Runs in a child process because the Python interpreter exists once per process; if an earlier
// test had already initialized it, this failure could not be produced.
TEST(BrowserRunner, RunnerThatFailsToInitializeFailsTheStart)
{
    if (!quarvo::test::inChildProcess()) {
        quarvo::test::expectPassInChildProcess();
        return;
    }
    quarvo::test::TempFolder folder("browse-no-debugpy");
    quarvo::test::enterFolderWithPythonHome(folder, false);
    NodeOpcUaServer server(quarvo::test::plantServerOptions());
    auto browser = newBrowser();
    // Start is still good: the runner is initialized afterwards, so its failure arrives as a state
    // and a message, like a failed connection.
    ASSERT_TRUE(browser
                    ->Start(NodeId(), scriptRecord("filter", "result = []"), Script(),
                            quarvo::test::browseConnection(server.endpointUrl()))
                    .isGood());
    ASSERT_TRUE(reachesState(*browser, Browser::BrowseFailed, std::chrono::seconds(60)));
    EXPECT_EQ(browser->GetStatus().errorMessage,
              "Browser: Failed to initialize Python Runner, error: Failed to load module debugpy..");
    // The transaction lets go of the runner before Clean shuts it down.
    browser.reset();
    TEV::PythonRunner::GetInstance()->Clean();
}

} // namespace
