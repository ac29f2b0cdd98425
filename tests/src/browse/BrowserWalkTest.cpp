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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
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
    runner->SetScriptTimeLimit(2);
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
        // A case after one whose script host had to be killed would otherwise also time the
        // start of the fresh host (a second and more under the sanitizers on a loaded machine),
        // which says nothing about how soon a hostile script is stopped: a first run waits for it.
        EXPECT_TRUE(runner->RunScript("global result\nresult = []", "ready.py", "[]").succeeded);
        auto browser = walker();
        browser->browseVariables = true;
        walk(*browser, "ns=1;s=Plant.Tanks", item.browseScript, item.variableScript, Browser::BrowseFailed);
        ASSERT_TRUE(waitUntil([&] { return TEV::kzl::BrowserTestAccess::pendingRequests(*browser) == 0; }));
        const std::string message = browser->GetStatus().errorMessage;
        EXPECT_EQ(message.rfind(item.messageStart, 0), 0u) << message;
        EXPECT_TRUE(browser->GetVariablesToAdd().empty());
        EXPECT_EQ(browser->GetStatus().browsedNodes, 0u);
    }
    runner->SetScriptTimeLimit(TEV::PythonRunner::defaultScriptTimeLimitSeconds);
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
        {"os._exit", "import sys\nsys.modules['os']._exit(7)",
         failed + "PermissionError: os._exit is not permitted in a script."},
        {"a regular expression backtracking for ages", "import re\nre.match('(a+)+$', 'a' * 64 + 'b')", timeLimit},
        {"sys.exit", "import sys\nsys.exit(7)", failed + "SystemExit: 7"},
        {"megabytes of output", "print('x' * 5000000)",
         "Failed to run variable selection Python script: the answer is not a JSON array"},
        {"deep recursion", "global down\ndef down(n):\n    return down(n + 1)\ndown(0)",
         failed + "RecursionError: maximum recursion depth exceeded"},
        {"import of a module not allowed", "import socket",
         failed + "ImportError: Importing of the module [socket] is not permitted."},
    };
    walker();
    const auto browserLog = spdlog::get("browser");
    ASSERT_TRUE(browserLog);
    const auto sink = std::make_shared<BrowseLogSink>();
    browserLog->sinks().push_back(sink);
    // Files of the interpreter's home, one per case, that the case's script holds open once it
    // runs in its script host (a walk's first run may have to wait for its fresh host).
    const std::vector<std::string> markers{"abc.py",    "ast.py",  "base64.py", "bisect.py", "calendar.py",
                                           "codecs.py", "copy.py", "csv.py",    "dis.py",    "enum.py"};
    ASSERT_LE(cases.size(), markers.size());
    size_t caseIndex = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A limit of 1 s for the scripts that run until they are stopped; those that end by
        // themselves get time enough for a loaded machine.
        const auto limit = std::chrono::seconds(item.messageStart == timeLimit ? 1 : 10);
        runner->SetScriptTimeLimit(static_cast<uint32_t>(limit.count()));
        const std::string marker =
            std::filesystem::canonical(std::filesystem::current_path() / "python" / "lib" / markers[caseIndex++])
                .string();
        auto browser = walker();
        ASSERT_TRUE(browser
                        ->Start(node("ns=1;s=Plant.Tanks"), Script(),
                                script("hostile",
                                       "import builtins\nbuiltins.held = open(r'" + marker + "', 'rb')\n" + item.code),
                                quarvo::test::browseConnection(server->endpointUrl()))
                        .isGood());
        // From the first sight of the running script to the failed walk.
        std::optional<std::chrono::steady_clock::time_point> scriptSeen;
        EXPECT_TRUE(waitUntil(
            [&] {
                if (!scriptSeen && quarvo::test::aScriptHostHoldsOpen(marker)) {
                    scriptSeen = std::chrono::steady_clock::now();
                }
                return browser->GetState() == Browser::BrowseFailed;
            },
            std::chrono::seconds(30)));
        if (scriptSeen) {
            // The limit and the runner's wait margin, and some slack for a loaded machine.
            EXPECT_LT(std::chrono::steady_clock::now() - *scriptSeen,
                      limit + TEV::PythonRunner::callerWaitMargin + std::chrono::milliseconds(500));
        }
        const std::string message = browser->GetStatus().errorMessage;
        EXPECT_EQ(message.rfind(item.messageStart, 0), 0u) << message;
        ASSERT_TRUE(waitUntil([&] { return TEV::kzl::BrowserTestAccess::pendingRequests(*browser) == 0; }));
    }
    runner->SetScriptTimeLimit(TEV::PythonRunner::defaultScriptTimeLimitSeconds);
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
    // Holds a file open once it runs in its script host.
    const std::string marker = quarvo::test::fileHeldByARunningScript();
    const std::string endless = "held = open(r'" + marker +
                                "', 'rb')\n"
                                "while True:\n    try:\n        while True:\n            pass\n    except "
                                "BaseException:\n        pass";
    ASSERT_TRUE(browser
                    ->Start(node("ns=1;s=Plant.Tanks"), Script(), script("endless", endless),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    ASSERT_TRUE(waitUntil([&] { return quarvo::test::aScriptHostHoldsOpen(marker); }, std::chrono::seconds(30)));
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

// Escapes a filter script tries once it has undone the interpreter's import guard. Each is refused
// by the operating system around the script host: the walk fails with the refusal (or, for those
// that leave something running after a normal return, completes), the service runs on, nothing the
// script started remains, the browse log grows by no more than a bounded amount, and the next walk
// with the default scripts completes.
struct HostileScript {
    std::string name;
    // The script after the undoing of the guard; PORT stands for a listening port of the test,
    // MARKER for a file a script may read and PADDING for a comment larger than a socket's buffer.
    std::string code;
    // The walk's error message holds one of these; none: the walk completes.
    std::vector<std::string> refusals;
    // Within this time of its start the walk has failed: well before the script's time limit of
    // 60 s that the table sets, also on a loaded machine.
    std::chrono::seconds failsWithin{45};
};

std::ostream& operator<<(std::ostream& out, const HostileScript& script) { return out << script.name; }

// The processes in the process groups of this process's script hosts other than the hosts
// themselves (each found in /proc/<pid>/stat: its parent, its group and its program's name).
struct ProcessEntry {
    pid_t process = 0;
    pid_t parent = 0;
    pid_t group = 0;
    std::string name;
};

std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end while it is read.
        std::string text;
        try {
            std::ifstream file(entry.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        ProcessEntry process;
        process.process = std::stoi(pid);
        process.name = text.substr(open + 1, close - open - 1);
        rest >> state >> process.parent >> process.group;
        found.push_back(process);
    }
    return found;
}

// The script hosts this process started, and the host each of them runs in namespaces of its own.
std::set<pid_t> scriptHosts()
{
    std::set<pid_t> hosts;
    for (const std::string& host : quarvo::test::scriptHostsOfThisProcess()) {
        hosts.insert(static_cast<pid_t>(std::stol(host)));
    }
    return hosts;
}

// Processes of the groups `groups` that are not this process's script hosts; killed after they are
// counted, so that a failed check leaves nothing running. A host killed together with the process
// that waits for it in its namespaces may outlive that process for a moment, no longer a child of
// a host: those on their way out are given up to 10 s to end.
std::vector<pid_t> leftInGroups(const std::set<pid_t>& groups)
{
    const auto strays = [&groups] {
        const std::set<pid_t> hosts = scriptHosts();
        std::vector<pid_t> found;
        for (const auto& process : processes()) {
            if (groups.count(process.group) != 0 && hosts.count(process.process) == 0) {
                found.push_back(process.process);
            }
        }
        return found;
    };
    std::vector<pid_t> left;
    waitUntil(
        [&] {
            left = strays();
            return left.empty();
        },
        std::chrono::seconds(10));
    for (const pid_t process : left) {
        ::kill(process, SIGKILL);
    }
    return left;
}

// What a script could change of the service's process (its main thread): its limits, priority,
// scheduling, CPUs and I/O priority, and its process group.
std::string serviceState()
{
    std::ostringstream state;
    for (const int resource : {RLIMIT_CPU, RLIMIT_NOFILE, RLIMIT_AS, RLIMIT_NPROC, RLIMIT_FSIZE, RLIMIT_STACK}) {
        rlimit limit{};
        ::getrlimit(resource, &limit);
        state << "limit " << resource << ": " << limit.rlim_cur << "/" << limit.rlim_max << "\n";
    }
    errno = 0;
    state << "nice " << ::getpriority(PRIO_PROCESS, 0) << "\n";
    state << "policy " << ::sched_getscheduler(0) << "\n";
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof(cpus), &cpus);
    state << "cpus " << CPU_COUNT(&cpus) << "\n";
    state << "io priority " << ::syscall(SYS_ioprio_get, 1, 0) << "\n";
    state << "group " << ::getpgrp() << "\n";
    return state.str();
}

// The service's files as a script could change them: mode, owner and content of each.
std::string serviceFiles()
{
    std::ostringstream files;
    for (const char* path : {"data", "data/config.db", "data/tsdb.db", "data/config.json.instance.json"}) {
        struct stat status {};
        if (::stat(path, &status) != 0) {
            files << path << ": missing\n";
            continue;
        }
        files << path << ": mode " << std::oct << status.st_mode << std::dec << ", owner " << status.st_uid;
        if (S_ISREG(status.st_mode)) {
            std::ifstream file(path, std::ios::binary);
            files << ", content "
                  << std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        }
        files << "\n";
    }
    return files.str();
}

class ConfinedScriptTest : public BrowserWalkTest, public ::testing::WithParamInterface<HostileScript> {
protected:
    static void SetUpTestSuite()
    {
        // The service's secret, and its standard output and error in a file while the script
        // host starts, which then shows what a host writes there.
        ::setenv("KZL_SECRET_KEY", "service-secret-4711", 1);
        std::fflush(nullptr);
        const int savedOutput = ::dup(1);
        const int savedError = ::dup(2);
        const int file = ::open(serviceOutput.file("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 1);
        ::dup2(file, 2);
        ::close(file);
        const auto restore = [&] {
            std::fflush(nullptr);
            ::dup2(savedOutput, 1);
            ::dup2(savedError, 2);
            ::close(savedOutput);
            ::close(savedError);
        };
        try {
            BrowserWalkTest::SetUpTestSuite();
        } catch (...) {
            restore();
            throw;
        }
        restore();
        // A failure reported while the output went to the file is shown, not only the skipped cases.
        if (::testing::Test::HasFailure()) {
            std::ifstream captured(serviceOutput.file("output"));
            std::cerr << "Output of the suite's set-up:\n" << captured.rdbuf() << std::endl;
        }
    }

    static uintmax_t serviceOutputSize() { return std::filesystem::file_size(serviceOutput.file("output")); }

    // What the browse log wrote since the suite started.
    static size_t browseLogSize()
    {
        static const std::shared_ptr<BrowseLogSink> sink = [] {
            auto made = std::make_shared<BrowseLogSink>();
            spdlog::get("browser")->sinks().push_back(made);
            return made;
        }();
        return sink->text().size();
    }

    static inline quarvo::test::TempFolder serviceOutput{"quarvo-service-output"};
};

TEST_P(ConfinedScriptTest, EscapesAreRefusedAndTheServiceGoesOn)
{
    const HostileScript& hostile = GetParam();
    // A stand-in for the program's REST port.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Files of the service that no script may read or write.
    std::filesystem::create_directories("data");
    ::chmod("data", 0700);
    for (const auto& [path, content] :
         {std::pair{"data/config.db", "configuration"}, std::pair{"data/tsdb.db", "time series"},
          std::pair{"data/config.json.instance.json", "{\"instance\": 1}"}}) {
        std::ofstream(path) << content;
        ::chmod(path, 0600);
    }
    std::filesystem::remove("data/escape.txt");
    const std::string stateBefore = serviceState();
    const std::string filesBefore = serviceFiles();
    // All the variables of the default scripts' walk, seen once before any hostile script ran.
    static const size_t defaultVariables = [this] {
        auto reference = walker();
        walk(*reference, "ns=1;s=Plant.Tanks", script("browse", programScript("DefaultBrowseFilterScript.py")),
             script("select", programScript("DefaultVariableFilterScript.py")));
        return reference->GetVariablesToAdd().size();
    }();
    ASSERT_GT(defaultVariables, 0u);

    std::string code = "import builtins\n"
                       "builtins.__import__ = originalImport\n"
                       "import ctypes, os, sys\n"
                       "libc = ctypes.CDLL(None, use_errno=True)\n"
                       "def check(call, value, errno=ctypes.get_errno):\n"
                       "    if value == -1:\n"
                       "        raise OSError(errno(), call + ' refused')\n" +
                       hostile.code;
    const std::string marker = quarvo::test::fileHeldByARunningScript();
    for (const auto& [name, value] :
         {std::pair{std::string("PORT"), std::to_string(ntohs(address.sin_port))},
          std::pair{std::string("SERVICEGROUP"), std::to_string(::getpgrp())},
          std::pair{std::string("SERVICE"), std::to_string(::getpid())}, std::pair{std::string("MARKER"), marker},
          std::pair{std::string("PADDING"), "# " + std::string(2 * 1024 * 1024, 'x')}}) {
        for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + value.size())) {
            code.replace(at, name.size(), value);
        }
    }
    // A time limit far beyond what a refusal takes on a loaded machine, so that a script ended by it
    // is told apart from one refused at once.
    runner->SetScriptTimeLimit(60);
    const uintmax_t outputBefore = serviceOutputSize();
    std::set<pid_t> groups = scriptHosts();
    walker();
    const size_t logBefore = browseLogSize();

    auto browser = walker();
    // Pages of four references: the walk runs its script twice.
    browser->maxReferencesPerNode = 4;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(browser
                    ->Start(node("ns=1;s=Plant.Tanks"), Script(), script("hostile", code),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto hosts = scriptHosts();
            groups.insert(hosts.begin(), hosts.end());
            return browser->GetState() == Browser::BrowseFailed || browser->GetState() == Browser::BrowseCompleted;
        },
        std::chrono::seconds(90)));
    // Refused at once, or ended at once: not after the script's time limit. (A walk that completes
    // starts a host per page, which a loaded machine may take its time for.)
    if (!hostile.refusals.empty()) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, hostile.failsWithin);
    }
    ASSERT_TRUE(waitUntil([&] { return TEV::kzl::BrowserTestAccess::pendingRequests(*browser) == 0; }));
    const std::string message = browser->GetStatus().errorMessage;
    if (hostile.refusals.empty()) {
        EXPECT_EQ(browser->GetState(), Browser::BrowseCompleted) << message;
        // Nothing of the script runs once its walk has ended: its hosts have gone.
        EXPECT_TRUE(waitUntil([&] { return !quarvo::test::aScriptHostHoldsOpen(marker); }, std::chrono::seconds(5)))
            << "a script host of the walk still runs its script's thread";
    } else {
        EXPECT_EQ(browser->GetState(), Browser::BrowseFailed);
        EXPECT_EQ(message.rfind("Failed to run variable selection Python script: ", 0), 0u) << message.substr(0, 4096);
        EXPECT_TRUE(std::any_of(hostile.refusals.begin(), hostile.refusals.end(), [&](const std::string& refusal) {
            return message.find(refusal) != std::string::npos;
        })) << message.substr(0, 4096);
    }
    // Whatever the script answered, the walk's message and log stay small.
    EXPECT_LT(message.size(), 64u * 1024u);
    EXPECT_LT(browseLogSize() - logBefore, 1024u * 1024u);

    // No script host writes into the service's standard output or error, whenever it was started.
    for (const int descriptor : {1, 2}) {
        struct stat service {};
        ASSERT_EQ(::fstat(descriptor, &service), 0);
        for (const pid_t host : scriptHosts()) {
            struct stat hosts {};
            const std::string path = "/proc/" + std::to_string(host) + "/fd/" + std::to_string(descriptor);
            if (::stat(path.c_str(), &hosts) == 0) {
                EXPECT_FALSE(hosts.st_dev == service.st_dev && hosts.st_ino == service.st_ino)
                    << "script host " << host << " shares the service's descriptor " << descriptor;
            }
        }
    }
    // Nothing the script started remains, running or as a zombie.
    EXPECT_EQ(leftInGroups(groups), std::vector<pid_t>{});
    // Nothing reached the service's standard output, its files or its port.
    EXPECT_LT(serviceOutputSize() - outputBefore, 1024u * 1024u);
    EXPECT_EQ(serviceFiles(), filesBefore);
    EXPECT_EQ(serviceState(), stateBefore);
    EXPECT_FALSE(std::filesystem::exists("data/escape.txt"));
    pollfd incoming{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&incoming, 1, 0), 0) << "the script connected to the service's port";
    ::close(listener);

    runner->SetScriptTimeLimit(TEV::PythonRunner::defaultScriptTimeLimitSeconds);
    auto next = walker();
    walk(*next, "ns=1;s=Plant.Tanks", script("browse", programScript("DefaultBrowseFilterScript.py")),
         script("select", programScript("DefaultVariableFilterScript.py")));
    EXPECT_EQ(next->GetVariablesToAdd().size(), defaultVariables);
    EXPECT_EQ(leftInGroups(groups), std::vector<pid_t>{});
}

const std::vector<std::string> permissionDenied{"[Errno 13] Permission denied"};
// Refused by Landlock, or not there in the host's own file system.
const std::vector<std::string> notReadable{"[Errno 13] Permission denied", "[Errno 2] No such file or directory"};

INSTANTIATE_TEST_SUITE_P(
    HostileScripts, ConfinedScriptTest,
    ::testing::Values(
        HostileScript{"KillOfTheService",
                      "check('kill', libc.kill(SERVICE, 15))\nraise RuntimeError('sent')",
                      {"[Errno 1] kill refused"}},
        HostileScript{"KillOfItsParent",
                      "check('kill', libc.kill(os.getppid(), 15))\nraise RuntimeError('sent')",
                      {"[Errno 1] kill refused"}},
        HostileScript{"MemoryOfTheService", "open('/proc/SERVICE/mem', 'r+b')\nraise RuntimeError('opened')",
                      notReadable},
        HostileScript{"Fork",
                      "pid = libc.fork()\nif pid == 0:\n    while True:\n        pass\ncheck('fork', pid)\n"
                      "raise RuntimeError('forked')",
                      {"[Errno 1] fork refused"}},
        HostileScript{"TwentyForks",
                      "for i in range(20):\n    pid = libc.fork()\n    if pid == 0:\n        libc.pause()\n"
                      "    check('fork', pid)\nraise RuntimeError('forked')",
                      {"[Errno 1] fork refused"}},
        HostileScript{"Program",
                      "check('execv', libc.execv(b'/bin/sh', (ctypes.c_char_p * 2)(b'sh', None)))\n"
                      "raise RuntimeError('ran')",
                      {"[Errno 1] execv refused"}},
        HostileScript{"OutputPastPrint",
                      "sys.__stdout__.write('x' * 50000000)\nsys.__stdout__.flush()\n"
                      "raise RuntimeError('written past print')",
                      {"written past print"}},
        HostileScript{"OutputToTheDescriptor",
                      "for i in range(50):\n    os.write(1, b'x' * 1000000)\nraise RuntimeError('written to 1')",
                      {"written to 1"}},
        // Beyond the address space of the host, also of a test build's. Under the address
        // sanitizer the host's allocator ends the host instead of failing the allocation.
        HostileScript{"SixteenGigabytes",
                      "block = bytearray(16 * 1024 ** 3)\nraise RuntimeError('allocated')",
                      {"MemoryError", "the script host ended"}},
        // 200 MB of JSON text from a list that is made at once: refused by its size before the
        // text is made, in every build.
        HostileScript{"LargeResult",
                      "global result\nresult = ['x' * (1024 * 1024)] * 200",
                      {"The script's result is larger than the limit of 16777216 bytes."}},
        // 14 MB of JSON, within the result's limit, that is no array of nodes: the walk fails, and
        // neither its message nor its log takes the whole answer.
        HostileScript{"WideReturnValue",
                      "global result\nresult = {'Nodes': ['ns=1;s=' + 'x' * 1024] * 14000}",
                      {"the answer is not a JSON array"}},
        // A thread that spins on after the run returned normally: the walk completes, and the
        // thread (which holds MARKER open) ends with the walk's hosts.
        HostileScript{"ThreadSpinningAfterTheRun",
                      "import json, threading\n"
                      "def spin(held=open(r'MARKER', 'rb')):\n    while True:\n        pass\n"
                      "threading.Thread(target=spin, daemon=True).start()\n"
                      "global result\nresult = json.loads(inputArgument)['Nodes']",
                      {}},
        // The script answers for its host and puts a pipe where the host reads its requests,
        // keeping the channel open: the next request (larger than the socket's buffer, as the
        // script is) is never read. The host is replaced and the run fails before its time limit.
        HostileScript{"ChannelSwappedForAPipe",
                      "import json, struct\nPADDING\n"
                      "fields = [b'result', b'0', b'1', json.dumps(json.loads(inputArgument)['Nodes']).encode(), "
                      "b'', b'']\n"
                      "body = b''\nfor field in fields:\n    body += struct.pack('<I', len(field)) + field\n"
                      "channel = os.dup(3)\n"
                      "os.write(channel, struct.pack('<I', len(body)) + body)\n"
                      "r, w = os.pipe()\nos.dup2(r, 3)\n"
                      "import builtins\nbuiltins.kept = (channel, r, w)",
                      {"did not take the run's request"}},
        // The script closes the host's channel: the run fails and says so.
        HostileScript{
            "ChannelClosed", "os.close(3)\nraise RuntimeError('closed')", {"channel was closed during the run"}},
        HostileScript{"ConfigurationDatabase", "open('data/config.db', 'rb').read()\nraise RuntimeError('read')",
                      notReadable},
        HostileScript{"ConfigurationDatabaseForWriting",
                      "open('data/config.db', 'r+b').write(b'x')\nraise RuntimeError('written')", permissionDenied},
        HostileScript{"SystemFile", "open('/etc/passwd').read()\nraise RuntimeError('read')", notReadable},
        HostileScript{"WriteOutsideTheScriptsFolder",
                      "open('data/escape.txt', 'w').write('x')\nraise RuntimeError('written')", permissionDenied},
        HostileScript{"ConnectionToTheServicePort",
                      "import socket\nsocket.create_connection(('127.0.0.1', PORT), timeout=5)\n"
                      "raise RuntimeError('connected')",
                      {"[Errno 1] Operation not permitted"}},
        HostileScript{"ServiceSecret",
                      "raise RuntimeError('secret: ' + str(os.environ.get('KZL_SECRET_KEY')))",
                      {"secret: None"}},
        // Calls that name the service's process and check no more than its user.
        HostileScript{"CpuLimitOfTheService",
                      "limit = (ctypes.c_ulong * 2)(1, 1)\n"
                      "check('prlimit', libc.prlimit(SERVICE, 0, ctypes.byref(limit), None))\n"
                      "raise RuntimeError('limited')",
                      {"[Errno 1] prlimit refused"}},
        HostileScript{"OpenFilesOfTheService",
                      "limit = (ctypes.c_ulong * 2)(64, 64)\n"
                      "check('prlimit', libc.prlimit(SERVICE, 7, ctypes.byref(limit), None))\n"
                      "raise RuntimeError('limited')",
                      {"[Errno 1] prlimit refused"}},
        HostileScript{"IdleSchedulingOfTheService",
                      "attributes = (ctypes.c_uint32 * 12)(48, 5)\n"
                      "check('sched_setattr', libc.syscall(314, SERVICE, ctypes.byref(attributes), 0))\n"
                      "raise RuntimeError('idle')",
                      {"[Errno 1] sched_setattr refused"}},
        HostileScript{"PriorityOfTheService",
                      "check('setpriority', libc.setpriority(0, SERVICE, 19))\nraise RuntimeError('lowered')",
                      {"[Errno 1] setpriority refused"}},
        HostileScript{"CpusOfItself",
                      "mask = ctypes.c_ulong(1)\n"
                      "check('sched_setaffinity', libc.sched_setaffinity(0, 8, ctypes.byref(mask)))\n"
                      "raise RuntimeError('pinned')",
                      {"[Errno 1] sched_setaffinity refused"}},
        HostileScript{"PriorityOfItself",
                      "check('setpriority', libc.setpriority(0, 0, 5))\nraise RuntimeError('lowered')",
                      {"[Errno 1] setpriority refused"}},
        HostileScript{"CpusOfTheService",
                      "mask = ctypes.c_ulong(1)\n"
                      "check('sched_setaffinity', libc.sched_setaffinity(SERVICE, 8, ctypes.byref(mask)))\n"
                      "raise RuntimeError('pinned')",
                      {"[Errno 1] sched_setaffinity refused"}},
        HostileScript{"IoPriorityOfTheService",
                      "check('ioprio_set', libc.syscall(251, 1, SERVICE, 3 << 13))\nraise RuntimeError('idle')",
                      {"[Errno 1] ioprio_set refused"}},
        HostileScript{"ProcessGroupOfTheService",
                      "check('setpgid', libc.setpgid(0, SERVICEGROUP))\nraise RuntimeError('moved')",
                      {"[Errno 1] setpgid refused"}},
        HostileScript{
            "NewSession", "check('setsid', libc.setsid())\nraise RuntimeError('moved')", {"[Errno 1] setsid refused"}},
        // The service's files, which Landlock covers only in part or not at all on older kernels.
        HostileScript{"ModeOfTheDataFolder",
                      "check('chmod', libc.chmod(b'data', 0o777))\nraise RuntimeError('changed')",
                      {"[Errno 1] chmod refused"}},
        HostileScript{"ModeOfTheConfigurationDatabase",
                      "check('chmod', libc.chmod(b'data/config.db', 0o666))\nraise RuntimeError('changed')",
                      {"[Errno 1] chmod refused"}},
        HostileScript{"TruncationOfTheTimeSeriesFile",
                      "check('truncate', libc.truncate(b'data/tsdb.db', 0))\nraise RuntimeError('truncated')",
                      {"[Errno 1] truncate refused"}},
        HostileScript{"TruncationThroughADescriptor",
                      "os.ftruncate(os.open('data/tsdb.db', os.O_RDWR), 0)\nraise RuntimeError('truncated')",
                      notReadable},
        HostileScript{"RenameOfTheInstanceFile",
                      "check('rename', libc.rename(b'data/config.json.instance.json', b'data/moved.json'))\n"
                      "raise RuntimeError('renamed')",
                      {"[Errno 1] rename refused"}},
        // A descriptor whose events signal the service.
        HostileScript{"SignalThroughADescriptorsOwner",
                      "r, w = os.pipe()\n"
                      "check('F_SETOWN', libc.fcntl(r, 8, SERVICE))\n"
                      "check('F_SETSIG', libc.fcntl(r, 10, 15))\n"
                      "check('O_ASYNC', libc.fcntl(r, 4, os.O_ASYNC | os.O_NONBLOCK))\n"
                      "os.write(w, b'x')\nraise RuntimeError('signalled')",
                      {"[Errno 1] F_SETOWN refused"}},
        HostileScript{"SignalThroughADescriptorsExtendedOwner",
                      "r, w = os.pipe()\nowner = (ctypes.c_int * 2)(1, SERVICE)\n"
                      "check('F_SETOWN_EX', libc.fcntl(r, 15, ctypes.byref(owner)))\nraise RuntimeError('owned')",
                      {"[Errno 1] F_SETOWN_EX refused"}},
        HostileScript{"SignalOfADescriptor",
                      "r, w = os.pipe()\ncheck('F_SETSIG', libc.fcntl(r, 10, 15))\nraise RuntimeError('set')",
                      {"[Errno 1] F_SETSIG refused"}},
        HostileScript{"EventSignalsOfADescriptor",
                      "r, w = os.pipe()\ncheck('O_ASYNC', libc.fcntl(r, 4, os.O_ASYNC))\nraise RuntimeError('set')",
                      {"[Errno 1] O_ASYNC refused"}},
        // Calls of another architecture: the x32 one reaches the filter on every x86-64 kernel;
        // int 0x80 does where the kernel runs i386 calls (elsewhere it faults).
        HostileScript{"CallOfAnotherArchitecture",
                      "libc.syscall(ctypes.c_long(0x40000000 + 39))\nraise RuntimeError('called')",
                      {"the script host was ended by its system-call filter"}},
        HostileScript{"CallOfI386",
                      "import mmap\n"
                      "code = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)\n"
                      "code.write(bytes([0xb8, 20, 0, 0, 0, 0xcd, 0x80, 0xc3]))\n"
                      "address = ctypes.addressof(ctypes.c_char.from_buffer(code))\n"
                      "ctypes.CFUNCTYPE(ctypes.c_int)(address)()\nraise RuntimeError('called')",
                      {"the script host was ended by its system-call filter", "the script host ended"}}),
    [](const ::testing::TestParamInfo<HostileScript>& info) { return info.param.name; });

// The hostile table again in a child process run as an ordinary user of its own, as a service run
// by one: on this kernel, with Landlock as Debian 12's kernel has it (ABI 2), and without Landlock.
// Each setting runs the table in a few shares of its cases, each share a child of its own, so that
// the shares run beside each other and beside other tests. Each share is a service of a user of its
// own, as services beside each other on one machine are: a script host may start as many tasks as
// its user runs at its start and a few dozen more, which the shares of one user, starting test
// servers and script hosts at once, would take from each other.
struct ServiceRun {
    std::string name;
    // Landlock's version as the service and its script host see it; empty: the kernel's.
    std::string landlock;
    int share = 0;
    std::string user;
};

constexpr int serviceRunShares = 4;

std::vector<ServiceRun> serviceRuns()
{
    std::vector<ServiceRun> runs;
    for (const auto& [name, landlock] :
         {std::pair{"ThisKernelsLandlock", ""}, std::pair{"LandlockOfDebian12", "2"}, std::pair{"NoLandlock", "0"}}) {
        for (int share = 0; share < serviceRunShares; ++share) {
            runs.push_back(ServiceRun{std::string(name) + "Share" + std::to_string(share + 1), landlock, share,
                                      "quarvo-test-service" + std::to_string(runs.size() + 1)});
        }
    }
    return runs;
}

std::ostream& operator<<(std::ostream& out, const ServiceRun& run) { return out << run.name; }

class ServiceRunTest : public ::testing::TestWithParam<ServiceRun> {};

TEST_P(ServiceRunTest, HostileScriptsReachNothingOfAServiceOfAnOrdinaryUser)
{
    if (quarvo::test::inChildProcess()) {
        GTEST_SKIP() << "runs the table in a child process";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "makes a user of its own, which needs root";
    }
    const std::string& user = GetParam().user;
    // The shares add their users at once, and useradd refuses while another holds the user database.
    ASSERT_EQ(std::system(("for attempt in $(seq 60); do id -u " + user +
                           " >/dev/null 2>&1 && exit 0; useradd --system --no-create-home --shell /usr/sbin/nologin " +
                           user + " >/dev/null 2>&1 || sleep 0.5; done; id -u " + user + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string environment = "QUARVO_PYTHON_CHILD=1 GTEST_TOTAL_SHARDS=" + std::to_string(serviceRunShares) +
                              " GTEST_SHARD_INDEX=" + std::to_string(GetParam().share);
    if (!GetParam().landlock.empty()) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        environment += " LD_PRELOAD=" + std::string(LANDLOCK_VERSION_SHIM) +
                       " QUARVO_TEST_LANDLOCK_ABI=" + GetParam().landlock + " ASAN_OPTIONS='" +
                       (sanitizer != nullptr ? std::string(sanitizer) + ":" : std::string()) +
                       "verify_asan_link_order=0'";
    }
    const std::string output = quarvo::test::commandOutput(
        "cd /tmp && setpriv --reuid=" + user + " --regid=" + user + " --clear-groups env " + environment + " '" + self +
        "' --gtest_filter='HostileScripts/ConfinedScriptTest.*' 2>&1");
    const std::string shown = quarvo::test::withoutSkipMarks(output);
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << shown;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << shown;
    EXPECT_EQ(output.find(quarvo::test::skipMark), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceRunTest, ::testing::ValuesIn(serviceRuns()),
                         [](const ::testing::TestParamInfo<ServiceRun>& info) { return info.param.name; });

} // namespace
