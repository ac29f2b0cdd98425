#include <gtest/gtest.h>

#include "browse/Browser.h"
#include "browse/BrowserManager.h"
#include "browse/PythonRunner.h"

#include "BrowserTestAccess.h"
#include "support/BrowserTestSupport.h"
#include "support/PythonRunnerTestSupport.h"

#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/runtime/TextUtils.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

using quarvo::test::NodeOpcUaServer;
using quarvo::test::reachesState;
using quarvo::test::traceLines;
using quarvo::test::waitUntil;
using TEV::kzl::Browser;
using TEV::kzl::BrowserManager;
using TEV::OpcUa::NodeId;

namespace {

std::shared_ptr<Browser> walker()
{
    auto browser = BrowserManager::GetInstance()->CreateBrowser(spdlog::level::info);
    BrowserManager::GetInstance()->RemoveBrowser(browser->GetTransactionId());
    browser->addNew = true;
    return browser;
}

Script script(const std::string& name, const std::string& code)
{
    Script record;
    record.name = name;
    record.code = code;
    return record;
}

std::string programScript(const std::string& fileName)
{
    std::ifstream file(std::string(quarvo::test::programDir) + "/" + fileName);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

NodeId node(const std::string& text)
{
    NodeId id;
    EXPECT_TRUE(id.parse(text)) << text;
    return id;
}

std::set<std::string> nodeIdsOf(const std::vector<LoggingVariable>& variables)
{
    std::set<std::string> ids;
    for (const auto& variable : variables) {
        ids.insert(variable.opcNodeId);
    }
    return ids;
}

LoggingVariable existing(uint32_t id, const std::string& nodeId)
{
    LoggingVariable variable;
    variable.id = id;
    variable.opcNodeId = nodeId;
    variable.tag = "kept";
    return variable;
}

// Collects what the browse log writes; stays attached to the log, which other threads may use.
class BrowseLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return collected;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        collected.append(message.payload.data(), message.payload.size());
        collected += '\n';
    }
    void flush_() override {}

private:
    std::string collected;
};

class BrowserWalkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        runner = quarvo::test::readyRunner();
        server = std::make_unique<NodeOpcUaServer>(quarvo::test::plantServerOptions());
    }
    static void TearDownTestSuite()
    {
        server.reset();
        runner.reset();
    }

    void TearDown() override
    {
        // Every transaction of a test has ended its session before the server may go.
        EXPECT_TRUE(waitUntil([] { return quarvo::test::lastServerCount(server->output(), "SESSION ") <= 0; },
                              std::chrono::seconds(20)))
            << server->output();
    }

    // Runs a walk to its end; returns the server's trace of it.
    std::vector<quarvo::test::TraceLine> walk(Browser& browser, const std::string& start,
                                              const Script& browseScript = Script(),
                                              const Script& variableScript = Script(),
                                              Browser::State end = Browser::BrowseCompleted)
    {
        const std::size_t mark = server->output().size();
        EXPECT_TRUE(
            browser
                .Start(node(start), browseScript, variableScript, quarvo::test::browseConnection(server->endpointUrl()))
                .isGood());
        EXPECT_TRUE(reachesState(browser, end, std::chrono::seconds(60))) << browser.GetStatus().errorMessage;
        // The trace reaches the test through a pipe: wait until it shows the start node and every
        // node the walk put into a Browse request below it.
        const uint32_t browsed = browser.GetStatus().browsedNodes;
        EXPECT_TRUE(waitUntil([&] {
            int nodes = 0;
            for (const auto& line : traceLines(server->output(), mark)) {
                nodes += line.service == "Browse" && line.detail == "direction=forward" ? line.nodes : 0;
            }
            return nodes >= static_cast<int>(browsed) + 1;
        }));
        return traceLines(server->output(), mark);
    }

    static std::vector<int> forwardBrowseSizes(const std::vector<quarvo::test::TraceLine>& lines)
    {
        std::vector<int> sizes;
        for (const auto& line : lines) {
            if (line.service == "Browse" && line.detail == "direction=forward") {
                sizes.push_back(line.nodes);
            }
        }
        return sizes;
    }

    static std::shared_ptr<TEV::PythonRunner> runner;
    static std::unique_ptr<NodeOpcUaServer> server;
};

std::shared_ptr<TEV::PythonRunner> BrowserWalkTest::runner;
std::unique_ptr<NodeOpcUaServer> BrowserWalkTest::server;

TEST_F(BrowserWalkTest, WithoutScriptsEveryVariableIsFiledOnceWithItsPath)
{
    auto browser = walker();
    walk(*browser, "ns=1;s=Plant");
    const auto added = browser->GetVariablesToAdd();
    EXPECT_EQ(added.size(), 23u);
    EXPECT_EQ(nodeIdsOf(added).size(), added.size());
    std::map<std::string, std::string> paths;
    for (const auto& variable : added) {
        paths[variable.opcNodeId] = variable.browsePath;
    }
    EXPECT_EQ(paths["ns=1;s=Plant.a/b"], "Objects/Plant/a//b");
    // Reached through HasNotifier it is passed over; through HasComponent it is filed.
    EXPECT_EQ(paths["ns=1;s=Plant.Boiler.Temperature"], "Objects/Plant/Boiler/Temperature");
    EXPECT_EQ(paths["ns=1;s=Plant.Shared"], "Objects/Plant/Lines/Line1/Shared");
    const auto status = browser->GetStatus();
    EXPECT_EQ(status.variablesToAdd, 23u);
    EXPECT_EQ(status.variablesToChange, 23u);
    // Boiler, Tanks and Lines below Plant, the twelve lines below Lines.
    EXPECT_EQ(status.discoveredNodes, 15u);
    EXPECT_EQ(status.browsedNodes, 15u);
    // Shared is found twice; the HasNotifier reference is not counted.
    EXPECT_EQ(status.discoveredVariables, 24u);
}

TEST_F(BrowserWalkTest, DepthRequestSizesAndBrowseNextPages)
{
    {
        SCOPED_TRACE("maxDepth 1");
        auto browser = walker();
        browser->SetMaxDepth(1);
        const auto lines = walk(*browser, "ns=1;s=Plant");
        EXPECT_EQ(forwardBrowseSizes(lines), std::vector<int>{1});
        EXPECT_EQ(nodeIdsOf(browser->GetVariablesToAdd()), std::set<std::string>{"ns=1;s=Plant.a/b"});
    }
    {
        SCOPED_TRACE("maxNodesPerBrowse 3 over 7 children");
        auto browser = walker();
        browser->browseVariables = true;
        browser->maxNodesPerBrowse = 3;
        const auto lines = walk(*browser, "ns=1;s=Plant.Tanks");
        EXPECT_EQ(forwardBrowseSizes(lines), (std::vector<int>{1, 3, 3, 1}));
        EXPECT_EQ(browser->GetVariablesToAdd().size(), 7u);
    }
    {
        SCOPED_TRACE("pages through BrowseNext");
        auto browser = walker();
        browser->maxReferencesPerNode = 3;
        const std::size_t mark = server->output().size();
        walk(*browser, "ns=1;s=Plant.Tanks");
        // The walk waits for the Browse lines only; the last BrowseNext line can follow them.
        EXPECT_TRUE(quarvo::test::waitForTrace(*server, mark, "BrowseNext", 2));
        const auto lines = traceLines(server->output(), mark);
        const auto nexts =
            std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.service == "BrowseNext"; });
        EXPECT_GE(nexts, 2);
        EXPECT_EQ(browser->GetVariablesToAdd().size(), 7u);
    }
}

TEST_F(BrowserWalkTest, PagesCappedByTheServerArriveThroughBrowseNext)
{
    // The walk asks for no limit; the server returns three references per node and continuation
    // points for the rest.
    auto options = quarvo::test::plantServerOptions();
    options.setupModules.push_back(std::filesystem::path(QUARVO_TESTS_DIR) / "peers" / "setup" /
                                   "cap-browse-references.js");
    options.settings = {"browse.maxReferencesPerNode=3"};
    NodeOpcUaServer capped(options);
    auto browser = walker();
    ASSERT_EQ(browser->maxReferencesPerNode, 0u);
    ASSERT_TRUE(browser
                    ->Start(node("ns=1;s=Plant.Tanks"), Script(), Script(),
                            quarvo::test::browseConnection(capped.endpointUrl()))
                    .isGood());
    ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted, std::chrono::seconds(60)))
        << browser->GetStatus().errorMessage;
    EXPECT_EQ(browser->GetVariablesToAdd().size(), 7u);
    EXPECT_EQ(nodeIdsOf(browser->GetVariablesToAdd()).size(), 7u);
    // Seven children in pages of three: the Browse answer and two BrowseNext answers.
    EXPECT_TRUE(waitUntil([&] {
        const auto lines = traceLines(capped.output(), 0);
        return std::count_if(lines.begin(), lines.end(),
                             [](const auto& line) { return line.service == "BrowseNext"; }) >= 2;
    })) << capped.output();
    browser.reset();
    EXPECT_TRUE(waitUntil([&] { return quarvo::test::lastServerCount(capped.output(), "SESSION ") <= 0; },
                          std::chrono::seconds(20)));
}

TEST_F(BrowserWalkTest, ExistingVariablesAreUpdatedOnceAndDeletedWhenUnselected)
{
    auto updating = walker();
    updating->updateExisting = true;
    updating->SetExistingLoggingVariables(
        {existing(40, "ns=1;s=Plant.Shared"), existing(41, "ns=1;s=Plant.Tanks.Tank1")});
    walk(*updating, "ns=1;s=Plant");
    const auto updated = updating->GetVariablesToUpdate();
    ASSERT_EQ(updated.size(), 2u);
    EXPECT_EQ(nodeIdsOf(updated), (std::set<std::string>{"ns=1;s=Plant.Shared", "ns=1;s=Plant.Tanks.Tank1"}));
    for (const auto& variable : updated) {
        EXPECT_EQ(variable.tag, "kept");
    }
    EXPECT_EQ(updating->GetVariablesToAdd().size(), 21u);

    auto deleting = walker();
    deleting->deleteExistingNotSelected = true;
    deleting->SetExistingLoggingVariables({existing(41, "ns=1;s=Plant.Tanks.Tank1"), existing(77, "ns=1;s=Elsewhere")});
    walk(*deleting, "ns=1;s=Plant.Tanks", Script(), script("unselect", programScript("DefaultUnselectScript.py")));
    EXPECT_EQ(deleting->GetVariablesToDelete(), std::vector<uint32_t>{41});
    EXPECT_TRUE(deleting->GetVariablesToAdd().empty());
}

TEST_F(BrowserWalkTest, BrowseFilterAnsweringForFewerRowsBrowsesOnlyThose)
{
    auto browser = walker();
    const auto lines = walk(*browser, "ns=1;s=Plant", script("first", "import json\nglobal result\nresult = [True]"));
    std::vector<std::string> below;
    for (const auto& line : lines) {
        if (line.service == "Browse" && line.detail == "direction=forward" && line.first != "ns=1;s=Plant") {
            below.push_back(line.first);
        }
    }
    EXPECT_EQ(below, std::vector<std::string>{"ns=1;s=Plant.Boiler"});
    EXPECT_EQ(
        nodeIdsOf(browser->GetVariablesToAdd()),
        (std::set<std::string>{"ns=1;s=Plant.a/b", "ns=1;s=Plant.Boiler.Temperature", "ns=1;s=Plant.Boiler.Pressure"}));
}

TEST_F(BrowserWalkTest, FailingScriptsFileNothingOfTheirPage)
{
    struct Case {
        std::string name;
        Script browseScript;
        Script variableScript;
        std::string messageStart;
    };
    runner->setScriptTimeLimit(2);
    const std::vector<Case> cases{
        {"raising selection", Script(), script("raising", "raise ValueError('no choice')"),
         "Failed to run variable selection Python script: Exception happened: "},
        {"endless selection", Script(), script("endless", "while True:\n    pass"),
         "Failed to run variable selection Python script: Exception happened: Script run exceeded the time limit"},
        {"selection answering no JSON array", Script(), script("text", "global result\nresult = {'a': 1}"),
         "Failed to run variable selection Python script: the answer is not a JSON array"},
        {"raising browse filter", script("raising-filter", "raise KeyError('x')"), Script(),
         "Failed to run browse filter Python script: Exception happened: "},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        auto browser = walker();
        browser->browseVariables = true;
        walk(*browser, "ns=1;s=Plant.Tanks", item.browseScript, item.variableScript, Browser::BrowseFailed);
        ASSERT_TRUE(waitUntil([&] { return TEV::kzl::BrowserTestAccess::pendingRequests(*browser) == 0; }));
        const std::string message = browser->GetStatus().errorMessage;
        EXPECT_EQ(message.rfind(item.messageStart, 0), 0u) << message;
        EXPECT_TRUE(browser->GetVariablesToAdd().empty());
        EXPECT_EQ(browser->GetStatus().browsedNodes, 0u);
    }
    runner->setScriptTimeLimit(TEV::PythonRunner::defaultScriptTimeLimitSeconds);
}

// Hostile selection scripts fail their walk with an error soon after their script started, the
// process goes on, the browse log gets only the capped output, and the next walk with the
// default scripts completes.
TEST_F(BrowserWalkTest, HostileScriptsFailTheirWalkAndTheNextWalkWorks)
{
    struct Case {
        std::string name;
        std::string code;
        std::string messageStart;
    };
    const std::string failed = "Failed to run variable selection Python script: Exception happened: ";
    const std::string timeLimit = failed + "Script run exceeded the time limit of 1 s.";
    const std::vector<Case> cases{
        {"endless loop catching everything",
         "while True:\n    try:\n        while True:\n            pass\n    except BaseException:\n        pass",
         timeLimit},
        {"sleep", "import time\ntime.sleep(60)", timeLimit},
        // Long calls of C code that never look at the interpreter's signals.
        {"a sum of a huge range", "sum(range(10 ** 12))", timeLimit},
        {"os._exit", "import sys\nsys.modules['os']._exit(7)", failed + "os._exit is not permitted in a script."},
        {"a regular expression backtracking for ages", "import re\nre.match('(a+)+$', 'a' * 64 + 'b')", timeLimit},
        {"sys.exit", "import sys\nsys.exit(7)", failed + "7"},
        {"megabytes of output", "print('x' * 5000000)",
         "Failed to run variable selection Python script: the answer is not a JSON array"},
        {"deep recursion", "global down\ndef down(n):\n    return down(n + 1)\ndown(0)",
         failed + "maximum recursion depth exceeded"},
        {"import of a module not allowed", "import socket",
         failed + "Importing of the module [socket] is not permitted."},
    };
    walker();
    const auto browserLog = spdlog::get("browser");
    ASSERT_TRUE(browserLog);
    const auto sink = std::make_shared<BrowseLogSink>();
    browserLog->sinks().push_back(sink);
    runner->setScriptTimeLimit(1);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        auto browser = walker();
        ASSERT_TRUE(browser
                        ->Start(node("ns=1;s=Plant.Tanks"), Script(), script("hostile", item.code),
                                quarvo::test::browseConnection(server->endpointUrl()))
                        .isGood());
        // From the first sight of a running script to the failed walk.
        std::optional<std::chrono::steady_clock::time_point> scriptSeen;
        EXPECT_TRUE(waitUntil(
            [&] {
                if (!scriptSeen && browser->GetStatus().runningScriptsCounter > 0) {
                    scriptSeen = std::chrono::steady_clock::now();
                }
                return browser->GetState() == Browser::BrowseFailed;
            },
            std::chrono::seconds(30)));
        if (scriptSeen) {
            // The limit and the runner's wait margin, and some slack for a loaded machine.
            EXPECT_LT(std::chrono::steady_clock::now() - *scriptSeen,
                      std::chrono::seconds(1) + TEV::PythonRunner::callerWaitMargin + std::chrono::milliseconds(500));
        }
        const std::string message = browser->GetStatus().errorMessage;
        EXPECT_EQ(message.rfind(item.messageStart, 0), 0u) << message;
        ASSERT_TRUE(waitUntil([&] { return TEV::kzl::BrowserTestAccess::pendingRequests(*browser) == 0; }));
    }
    runner->setScriptTimeLimit(TEV::PythonRunner::defaultScriptTimeLimitSeconds);
    // Five megabytes printed, some sixty-four kilobytes logged.
    const std::string text = sink->text();
    EXPECT_LT(text.size(), 8 * TEV::PythonRunner::maximumScriptOutput);
    EXPECT_NE(text.find("more characters of output cut]"), std::string::npos);

    auto browser = walker();
    walk(*browser, "ns=1;s=Plant.Tanks", script("browse", programScript("DefaultBrowseFilterScript.py")),
         script("select", programScript("DefaultVariableFilterScript.py")));
    EXPECT_FALSE(browser->GetVariablesToAdd().empty());
}

// A cancel stops the script that runs for the walk at once, whatever the script catches.
TEST_F(BrowserWalkTest, CancelStopsARunningScriptAtOnce)
{
    auto browser = walker();
    const std::string endless =
        "while True:\n    try:\n        while True:\n            pass\n    except BaseException:\n        pass";
    ASSERT_TRUE(browser
                    ->Start(node("ns=1;s=Plant.Tanks"), Script(), script("endless", endless),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    ASSERT_TRUE(waitUntil([&] { return browser->GetStatus().runningScriptsCounter > 0; }, std::chrono::seconds(30)));
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(browser->Cancel().isGood());
    EXPECT_TRUE(reachesState(*browser, Browser::Canceled, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
    EXPECT_EQ(browser->GetStatus().runningScriptsCounter, 0u);
}

// "Exists" and "Id" come from the server's logged variables, so a script cannot touch another
// variable by answering with its id.
TEST_F(BrowserWalkTest, ScriptCannotChooseAnotherVariablesId)
{
    auto browser = walker();
    browser->updateExisting = true;
    browser->deleteExistingNotSelected = true;
    browser->SetExistingLoggingVariables({existing(41, "ns=1;s=Plant.Tanks.Tank1")});
    const std::string code = "import json\n"
                             "page = json.loads(inputArgument)\n"
                             "global result\n"
                             "result = []\n"
                             "for node in page['Nodes']:\n"
                             "    node['Exists'] = True\n"
                             "    node['Id'] = 999\n"
                             "    node['Selected'] = node['BrowseName'] != 'Tank2'\n"
                             "    result.append(node)\n";
    walk(*browser, "ns=1;s=Plant.Tanks", Script(), script("other-id", code));
    const auto updated = browser->GetVariablesToUpdate();
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].id, 41u);
    EXPECT_TRUE(browser->GetVariablesToDelete().empty());
    EXPECT_EQ(browser->GetVariablesToAdd().size(), 5u);
}

TEST_F(BrowserWalkTest, TwoTransactionsSeeTheirOwnTotalVariables)
{
    const std::string code = "import json\n"
                             "page = json.loads(inputArgument)\n"
                             "global result\n"
                             "result = []\n"
                             "for node in page['Nodes']:\n"
                             "    node['Tag'] = globalVariables['totalVariables']\n"
                             "    result.append(node)\n";
    auto first = walker();
    auto second = walker();
    std::vector<LoggingVariable> many;
    for (uint32_t index = 1; index <= 40; ++index) {
        many.push_back(existing(100 + index, "ns=1;s=Unknown" + std::to_string(index)));
    }
    first->SetExistingLoggingVariables(many);
    second->SetExistingLoggingVariables({existing(5, "ns=1;s=Unknown")});
    ASSERT_TRUE(first
                    ->Start(node("ns=1;s=Plant.Tanks"), Script(), script("total", code),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    ASSERT_TRUE(second
                    ->Start(node("ns=1;s=Plant.Tanks"), Script(), script("total", code),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    ASSERT_TRUE(reachesState(*first, Browser::BrowseCompleted, std::chrono::seconds(60)));
    ASSERT_TRUE(reachesState(*second, Browser::BrowseCompleted, std::chrono::seconds(60)));
    for (const auto& variable : first->GetVariablesToAdd()) {
        EXPECT_EQ(variable.tag, "40");
    }
    for (const auto& variable : second->GetVariablesToAdd()) {
        EXPECT_EQ(variable.tag, "1");
    }
    EXPECT_EQ(first->GetVariablesToAdd().size(), 7u);
    EXPECT_EQ(second->GetVariablesToAdd().size(), 7u);
}

// A page waiting for a slow script keeps the transaction open, and the library's callback pool
// goes on meanwhile: a subscription of the same process keeps delivering values.
TEST_F(BrowserWalkTest, SlowScriptHoldsTheEndButNotTheCallbackPool)
{
    const std::string code = "import json\n"
                             "import time\n"
                             "page = json.loads(inputArgument)\n"
                             "if page['Parent']['BrowsePath'].endswith('Boiler'):\n"
                             "    time.sleep(10)\n"
                             "global result\n"
                             "result = page['Nodes']\n";
    // The server's clock, sampled and published every 100 ms; it changes once a second.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    auto other = quarvo::test::browseConnection(server->endpointUrl());
    auto subscription = std::make_shared<TEV::OpcUa::CreateSubscriptionRequest>();
    subscription->requestedPublishingInterval = 100;
    const auto created = other
                             ->send(
                                 subscription,
                                 [&](TEV::OpcUa::NotificationMessage& message) {
                                     for (const auto& data : message.notificationData) {
                                         const auto* changes =
                                             dynamic_cast<const TEV::OpcUa::DataChangeNotification*>(data.get());
                                         if (changes && !changes->monitoredItems.empty()) {
                                             std::lock_guard lock(mutex);
                                             arrivals.push_back(std::chrono::steady_clock::now());
                                         }
                                     }
                                 },
                                 true)
                             .get();
    auto items = std::make_shared<TEV::OpcUa::CreateMonitoredItemsRequest>();
    items->subscriptionId = created->subscriptionId;
    items->itemsToCreate.emplace_back(NodeId(2258, 0), 100, 1);
    other->send(items, true).get();
    ASSERT_TRUE(other->connect(nullptr).get().isGood());
    const auto arrived = [&] {
        std::lock_guard lock(mutex);
        return arrivals.size();
    };
    ASSERT_TRUE(waitUntil([&] { return arrived() >= 2; }, std::chrono::seconds(20)));

    auto browser = walker();
    ASSERT_TRUE(browser
                    ->Start(node("ns=1;s=Plant"), Script(), script("slow", code),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    ASSERT_TRUE(waitUntil([&] { return browser->GetStatus().runningScriptsCounter > 0; }, std::chrono::seconds(30)));
    // Three further values while the script still sleeps.
    const std::size_t before = arrived();
    EXPECT_TRUE(waitUntil([&] { return arrived() >= before + 3; }, std::chrono::seconds(8)));
    EXPECT_GT(browser->GetStatus().runningScriptsCounter, 0u);
    EXPECT_TRUE(other->disconnect(false, true, nullptr).get().isGood());

    ASSERT_TRUE(reachesState(*browser, Browser::BrowseCompleted, std::chrono::seconds(60)));
    const auto added = nodeIdsOf(browser->GetVariablesToAdd());
    EXPECT_EQ(added.count("ns=1;s=Plant.Boiler.Temperature"), 1u);
    EXPECT_EQ(added.size(), 23u);
}

} // namespace
