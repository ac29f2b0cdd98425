/*
 * Runs Python scripts through an initialized PythonRunner and compares the answers, logged lines,
 * global variables and thread names with fixed expectations. Nearly every test gets its runner
 * from readyRunner(), while the last two construct a PythonRunner of their own to see the states
 * before and during a start. A run's answer arrives as JSON text in returnedValue, and a script's
 * failure arrives there too, as "Exception happened: ..."; a run that the runner refuses explains
 * itself in printOutput instead. RunScript with a fourth argument gives the run its own global
 * variables, and without it the run works on those shared through SetGlobalVariable.
 */
#include "support/PythonRunnerTestSupport.h"

#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/FileUtils.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <future>

using TEV::PythonRunner;
using namespace quarvo::test;

// The interpreter keeps memory until the process ends, by design.
// The name is the one the leak sanitizer looks for.
extern "C" const char* __lsan_default_suppressions() // NOLINT(bugprone-reserved-identifier)
{
    // LeakSanitizer drops a leak when this text matches a module, function or source file in its
    // allocation stack. The version is part of the match, so building against another Python
    // library needs a new text here.
    return "leak:libpython3.11\n";
}

namespace {

// One row of the table below. Rows are filled by position, so the order of the fields must stay as
// it is, and the defaulted field must stay last for rows to be able to omit it.
struct ScriptCase {
    std::string name;
    std::string script;
    std::string virtualFileName;
    // Reaches the script as the variable inputArgument.
    std::string arg;
    bool succeeded;
    // Exact answer, or its beginning when `prefixOnly` is set.
    std::string returnedValue;
    bool prefixOnly = false;
};

// Each row runs one script on the same runner and compares success and answer; an ordinary script
// follows each row to show that nothing of a failure stays behind.
TEST(PythonRunnerScript, ScriptCasesGiveTheirAnswers)
{
    // Expected answers are JSON with an indent of two, so a Python string comes back inside its
    // own quotes: 'ok' is expected as "\"ok\"". The input {"n": 21} goes through json.loads and is
    // doubled, which gives 42. Failures read "Exception happened: ", the type, then the
    // exception's text if it has one.
    const std::vector<ScriptCase> cases = {
        {"global result as a dictionary", "global result\nresult = {'a': 1, 'b': [True, None]}", "a.py", "", true,
         "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}"},
        {"result bound without global stays None", "result = {'a': 1}", "a.py", "", true, "\"None\""},
        {"input argument reaches the script", "import json\nglobal result\nresult = json.loads(inputArgument)['n'] * 2",
         "a.py", "{\"n\": 21}", true, "42"},
        {"exception fails the run", "raise ValueError('x')", "a.py", "", false, "Exception happened: ValueError: x"},
        {"import outside the permitted modules", "import socket", "a.py", "", false,
         "Exception happened: ImportError: Importing of the module [socket] is not permitted."},
        {"a module of the allow-list", "import collections\nglobal result\nresult = collections.Counter('aab')['a']",
         "a.py", "", true, "2"},
        {"modules that reach the process are refused to scripts", "import os", "a.py", "", false,
         "Exception happened: ImportError: Importing of the module [os] is not permitted."},
        {"subprocess is refused to scripts", "import subprocess", "a.py", "", false,
         "Exception happened: ImportError: Importing of the module [subprocess] is not permitted."},
        {"ctypes is refused to scripts", "import ctypes", "a.py", "", false,
         "Exception happened: ImportError: Importing of the module [ctypes] is not permitted."},
        {"three quotes in a row run unchanged", "global result\nresult = '''a'''", "a.py", "", true, "\"a\""},
        {"backslash escapes run unchanged", "global result\nresult = 'line\\nbreak'", "a.py", "", true,
         "\"line\\nbreak\""},
        {"quotes and backslashes in the file name", "global result\nresult = 'ok'", "it's \\ \"odd\"'''.py", "", true,
         "\"ok\""},
        // Exceptions without a text of their own are named by their type.
        {"a bare KeyError", "raise KeyError()", "a.py", "", false, "Exception happened: KeyError"},
        {"memory that cannot be had", "block = [None] * (2 ** 61)", "a.py", "", false,
         "Exception happened: MemoryError"},
        {"sys.exit ends only the run", "import sys\nsys.exit(3)", "a.py", "", false,
         "Exception happened: SystemExit: 3"},
        {"KeyboardInterrupt fails the run", "raise KeyboardInterrupt('stop')", "a.py", "", false,
         "Exception happened: KeyboardInterrupt: stop"},
        {"syntax error fails the run", "def (", "a.py", "", false, "Exception happened: SyntaxError: invalid syntax",
         true},
        {"a result json cannot write fails the run", "global result\nresult = {1, 2}", "a.py", "", false,
         "Exception happened: TypeError: Object of type set is not JSON serializable"},
        {"a script whose text is Init is a script", "Init", "a.py", "", false,
         "Exception happened: NameError: name 'Init' is not defined"},
        {"input argument that is not UTF-8", "global result\nresult = 1", "a.py", "\xff\xfe", false,
         "Exception happened: the input argument is not valid UTF-8 text."},
        {"the script sees its virtual file name",
         "import sys\nglobal result\nresult = sys._getframe().f_code.co_filename", "scripts/filter.py", "", true,
         "\"scripts/filter.py\""},
    };
    auto runner = readyRunner();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty map gives the run a set of global variables of its own, so rows cannot
        // influence each other through the shared ones.
        const auto result = runner->RunScript(c.script, c.virtualFileName, c.arg, {});
        EXPECT_EQ(result.succeeded, c.succeeded);
        if (c.prefixOnly) {
            // rfind with position 0 can match only at the start, so 0 means "begins with" and a
            // mismatch gives npos. The syntax error needs this because Python appends the place of
            // the error to its text.
            EXPECT_EQ(result.returnedValue.rfind(c.returnedValue, 0), 0u) << result.returnedValue;
        } else {
            EXPECT_EQ(result.returnedValue, c.returnedValue);
        }
        // The process goes on and the next run works.
        EXPECT_EQ(runner->RunScript("global result\nresult = 'next'", "next.py", "", {}).returnedValue, "\"next\"");
    }
}

TEST(PythonRunnerScript, FailedRunLogsTheTracebackWithTheScriptsLines)
{
    auto runner = readyRunner();
    // Created after the runner is ready, so that messages of the start do not count towards the
    // single warning expected below.
    LogCapture log;
    // The message is computed from x, so "broken 1" in the answer comes from running the line,
    // while the traceback must show the line's source, with str(x) still in it.
    const auto result = runner->RunScript("x = 1\nraise ValueError('broken ' + str(x))", "broken.py", "", {});
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.returnedValue, "Exception happened: ValueError: broken 1");
    // Relayed from the script host: a warning on one line.
    const auto errors = log.texts(spdlog::level::warn);
    // An assertion rather than an expectation, because errors[0] below must exist.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("[script host] Script broken.py failed"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find('\n'), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("File \"broken.py\", line 2"), std::string::npos) << errors[0];
    // No broken.py is written to disk, so the traceback can quote this line only if the source was
    // made available to it in memory.
    EXPECT_NE(errors[0].find("raise ValueError('broken ' + str(x))"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("ValueError: broken 1"), std::string::npos) << errors[0];
}

TEST(PythonRunnerScript, RunsCarryTheirOwnGlobalVariables)
{
    auto runner = readyRunner();
    // The answer is built before the assignments, so it shows what the run was given: "1" for mine
    // and null for printOutput. Afterwards mine becomes "1!", and printOutput leaves through the
    // result's field of that name.
    const std::string script = "global result\n"
                               "result = [globalVariables.get('mine'), globalVariables.get('printOutput')]\n"
                               "globalVariables['mine'] = globalVariables['mine'] + '!'\n"
                               "globalVariables['added'] = 'x'\n"
                               "globalVariables['printOutput'] = 'done'\n";
    const auto first = runner->RunScript(script, "g.py", "", {{"mine", "1"}});
    EXPECT_TRUE(first.succeeded) << first.returnedValue;
    EXPECT_EQ(first.returnedValue, "[\n  \"1\",\n  null\n]");
    EXPECT_EQ(first.printOutput, "done");
    // Only the keys the run was given come back.
    EXPECT_EQ(first.globalVariables, (PythonRunner::GlobalVariables{{"mine", "1!"}}));

    // The next run sees neither the other run's values nor its print output.
    const auto second =
        runner->RunScript("global result\nresult = sorted(globalVariables.keys())", "g.py", "", {{"other", "2"}});
    // The keys mine, added and printOutput of the first run are all gone, although both runs use
    // the same runner.
    EXPECT_EQ(second.returnedValue, "[\n  \"other\"\n]");
    EXPECT_EQ(second.printOutput, "");

    // Values that are no text come back as their text; bytes that are no UTF-8 come back unchanged.
    const auto third = runner->RunScript("globalVariables['n'] = 5\nglobalVariables['raw'] += 'a'", "g.py", "",
                                         {{"n", "0"}, {"raw", "\xff"}});
    // The literal is split because "\xffa" would be read as one hexadecimal escape; the two pieces
    // give the byte 0xff followed by the letter a. Unlike the input argument, a global variable
    // may hold bytes that are not UTF-8.
    EXPECT_EQ(third.globalVariables, (PythonRunner::GlobalVariables{{"n", "5"},
                                                                    {"raw", "\xff"
                                                                            "a"}}));
}

// Calls RunScript without the fourth argument, which makes the runs read and change the runner's
// shared variables.
TEST(PythonRunnerScript, SharedGlobalVariablesTakeTheChangesOfSucceededRunsOnly)
{
    auto runner = readyRunner();
    // Starts from an empty set, whatever earlier runs left in the runner.
    runner->ClearGlobalVariables();
    runner->SetGlobalVariable("counter", "3");
    EXPECT_TRUE(runner->RunScript("globalVariables['counter'] = '4'", "s.py", "").succeeded);
    EXPECT_EQ(runner->GetGlobalVariable("counter"), "4");
    // The assignment happens before the exception, yet the value stays "4": changes are taken over
    // only once the whole run has succeeded.
    EXPECT_FALSE(runner->RunScript("globalVariables['counter'] = '5'\nraise ValueError()", "s.py", "").succeeded);
    EXPECT_EQ(runner->GetGlobalVariable("counter"), "4");
    // An unknown name gives an empty text, so a caller cannot tell it from a variable set to "".
    EXPECT_EQ(runner->GetGlobalVariable("missing"), "");
    runner->ClearGlobalVariables();
    EXPECT_EQ(runner->GetGlobalVariable("counter"), "");
}

TEST(PythonRunnerScript, EachSidesWorkerIsNamedForWhatItDoes)
{
    auto runner = readyRunner();
    // A completed run ensures that the workers on both sides have started before their names are
    // read.
    ASSERT_TRUE(runner->RunScript("global result\nresult = 1", "a.py", "", {}).succeeded);
    const auto named = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // The service's worker hands scripts to the script host; the host's runs them in Python.
    const auto service = threadNamesOf("self");
    EXPECT_TRUE(named(service, "script-host"));
    EXPECT_FALSE(named(service, "python"));
    // The host that runs the scripts may be the child of the one the service started.
    const auto hosts = scriptHostsOfThisProcess();
    ASSERT_FALSE(hosts.empty());
    // One host with a "python" thread is enough, since another may merely be waiting its turn.
    EXPECT_TRUE(std::any_of(hosts.begin(), hosts.end(),
                            [&](const std::string& host) { return named(threadNamesOf(host), "python"); }));
    for (const std::string& host : hosts) {
        EXPECT_FALSE(named(threadNamesOf(host), "script-host")) << host;
    }
}

TEST(PythonRunnerScript, GetVariableValueReadsMainNamesAsText)
{
    auto runner = readyRunner();
    // The names are declared global so that they outlive the run and can be looked up by the later
    // calls.
    const auto run = runner->RunScript("global listValue, intValue, emptyText, text\n"
                                       "listValue = ['a', 'b']\nintValue = 5\nemptyText = ''\ntext = 'plain'\n"
                                       "global result\nresult = 'answer'",
                                       "v.py", "", {});
    ASSERT_TRUE(run.succeeded) << run.returnedValue;
    // A list is joined with semicolons, so ['a', 'b'] gives "a;b". An empty string comes back as
    // two single quotes, which keeps it apart from a missing name, whose answer is empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"listValue", "a;b"}, {"intValue", "5"},   {"emptyText", "''"},
        {"text", "plain"},    {"missingName", ""}, {"returnedValue", "\"answer\""},
    };
    for (const auto& [name, expected] : cases) {
        // With this script text and an empty file name the call is a lookup, and the argument
        // carries the variable's name. Lookups leave the last answer alone: returnedValue is read
        // after five others and still holds "answer" in its JSON quotes.
        const auto value = runner->RunScript("getVariableValue", "", name);
        EXPECT_TRUE(value.succeeded);
        EXPECT_EQ(value.returnedValue, expected) << name;
    }
}

TEST(PythonRunnerScript, RunScriptFromFileNamesTheRunAfterTheFile)
{
    auto runner = readyRunner();
    TempFolder folder("quarvo-scripts");
    const std::string path = folder.file("scripts/filter.py");
    // saveStringToFile returns an error text, so an empty one means that the file was written.
    ASSERT_EQ(TEV::OpcUa::Utils::saveStringToFile(
                  "import sys\nglobal result\nresult = [sys._getframe().f_code.co_filename, inputArgument]", path),
              "");
    const auto result = runner->RunScriptFromFile(path, "in");
    EXPECT_TRUE(result.succeeded);
    // Only the last part of the path becomes the script's file name; the folder "scripts" is
    // dropped.
    EXPECT_EQ(result.returnedValue, "[\n  \"filter.py\",\n  \"in\"\n]");

    // An empty file is reported like one that does not exist, with the full path in the message.
    ASSERT_EQ(TEV::OpcUa::Utils::saveStringToFile("", folder.file("empty.py")), "");
    for (const std::string& unreadable : {folder.file("missing.py"), folder.file("empty.py")}) {
        const auto failed = runner->RunScriptFromFile(unreadable, "");
        EXPECT_FALSE(failed.succeeded);
        EXPECT_EQ(failed.returnedValue, "Failed to read file " + unreadable);
    }
}

TEST(PythonRunnerScript, DefaultScriptsFilterAPage)
{
    auto runner = readyRunner();
    // Two variables around one object, all unselected. The object shows whether a script decides
    // by node class, and its place in the middle shows whether the order of rows is kept.
    const std::string page = R"({"Parent": {"NodeId": {"Namespace": 0, "IdType": 0, "Id": 85}, "BrowsePath": "Objects"},
        "FilterType": "selectVariable", "Depth": 1,
        "Nodes": [{"NodeClass": "Variable", "BrowseName": "a", "Selected": false},
                  {"NodeClass": "Object", "BrowseName": "Server", "Selected": false},
                  {"NodeClass": "Variable", "BrowseName": "b", "Selected": false}]})";
    // Every row comes back, each with its decision: all selected, or all unselected.
    for (const auto& [file, decision] :
         {std::pair{"/DefaultVariableFilterScript.py", true}, std::pair{"/DefaultUnselectScript.py", false}}) {
        SCOPED_TRACE(file);
        const auto decided = runner->RunScriptFromFile(programDir + file, page);
        ASSERT_TRUE(decided.succeeded) << decided.returnedValue;
        rapidjson::Document rows;
        rows.Parse(decided.returnedValue.c_str());
        ASSERT_TRUE(rows.IsArray());
        ASSERT_EQ(rows.Size(), 3u);
        for (unsigned index = 0; index < 3; ++index) {
            // For the selecting script this means a change from false to true in each row, the
            // object's included.
            EXPECT_EQ(rows[index]["Selected"].GetBool(), decision);
        }
        EXPECT_STREQ(rows[1]["BrowseName"].GetString(), "Server");
    }

    const auto browse = runner->RunScriptFromFile(programDir + "/DefaultBrowseFilterScript.py", page);
    // This script answers with one plain boolean for each node instead of returning the rows.
    EXPECT_EQ(browse.returnedValue, "[\n  true,\n  true,\n  true\n]");
}

TEST(PythonRunnerScript, ScriptThreadsRunWhileTheRunnerIsIdle)
{
    auto runner = readyRunner();
    // No thread module is importable by scripts, but the interpreter has loaded its own. A
    // confined script writes no file: the thread shows that it has finished by holding one open.
    const std::string marker = fileHeldByARunningScript();
    // The thread sleeps 20 times 0.01 s, about 0.2 s, so it normally outlasts the run that started
    // it. The file is stored in builtins because a local variable would be released, and the file
    // closed, as soon as tick returns.
    const auto started = runner->RunScript("import sys\n"
                                           "start = sys.modules['_thread'].start_new_thread\n"
                                           "def tick(path):\n"
                                           "    import time, builtins\n"
                                           "    for i in range(20):\n"
                                           "        time.sleep(0.01)\n"
                                           "    builtins.tickFile = open(path, 'rb')\n"
                                           "start(tick, (inputArgument,))\n",
                                           "threads.py", marker, {});
    ASSERT_TRUE(started.succeeded) << started.returnedValue;
    // No script runs meanwhile: the thread finishes only if the idle worker has let go of the
    // interpreter lock.
    EXPECT_TRUE(waitUntil([&] { return aScriptHostHoldsOpen(marker); }));
    // What a script puts into builtins survives its run, so this one can close the file that the
    // thread left open.
    EXPECT_TRUE(runner->RunScript("import builtins\nbuiltins.tickFile.close()", "close.py", "", {}).succeeded);
}

// Scripts run in a process of their own, which has the program's working directory but not its
// environment: a script finds a fixed PATH and no other variable of the program.
TEST(PythonRunnerScript, ScriptsSeeTheProgramsWorkingDirectoryButNotItsEnvironment)
{
    auto runner = readyRunner();
    ::setenv("KZL_SECRET_KEY", "secret-of-the-program", 1);
    const auto result = runner->RunScript("import sys\nos = sys.modules['os']\nglobal result\n"
                                          "result = [os.getcwd(), os.environ.get('PATH'), os.environ.get('HOME'), "
                                          "os.environ.get('KZL_SECRET_KEY')]",
                                          "where.py", "", {});
    ::unsetenv("KZL_SECRET_KEY");
    ASSERT_TRUE(result.succeeded) << result.returnedValue;
    // The elements follow the script's list: working directory, PATH, HOME, KZL_SECRET_KEY. A
    // variable that is not set is None in Python and null here.
    rapidjson::Document answer;
    answer.Parse(result.returnedValue.c_str());
    ASSERT_TRUE(answer.IsArray() && answer.Size() == 4) << result.returnedValue;
    EXPECT_EQ(answer[0].GetString(), boost::filesystem::current_path().string());
    // GetString may be called only on a string, so a missing PATH is turned into an empty text,
    // which then fails the comparison.
    EXPECT_EQ(answer[1].IsString() ? answer[1].GetString() : "", std::string("/usr/bin:/bin"));
    EXPECT_TRUE(answer[2].IsNull());
    EXPECT_TRUE(answer[3].IsNull());
}

TEST(PythonRunnerScript, StatusWithoutDebuggerIsOneBlank)
{
    EXPECT_EQ(readyRunner()->GetStatus(), " ");
    EXPECT_FALSE(readyRunner()->IsDebuggerListening());
}

TEST(PythonRunnerScript, RunsBeforeInitializationAreRefused)
{
    // A runner of its own, not the one from readyRunner(), because this test needs one that was
    // never initialized.
    PythonRunner unstarted;
    const auto result = unstarted.RunScript("global result\nresult = 1", "a.py", "");
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.returnedValue, "");
    EXPECT_EQ(result.printOutput, "PythonRunner is stopped or not initialized.");
    // A refused run does not start the runner by itself.
    EXPECT_TRUE(unstarted.NeedToInitialize());
}

// The browse start asks a runner that another caller has already asked to start for the start's
// outcome; a caller that comes while the script host is still starting gets that outcome, and its
// run waits for the start instead of being refused.
TEST(PythonRunnerScript, CallersWhileTheRunnerStartsGetItsOutcome)
{
    // Called for its effect on the process, not for the runner it returns.
    readyRunner(); // the process's folder with its Python installation
    PythonRunner starting;
    // Declared after `starting`, so it is destroyed first: the future of std::async waits for
    // Initialize to return, and the runner outlives that call even when an assertion leaves the
    // test early.
    auto started = std::async(std::launch::async, [&] { return starting.Initialize({}, "", 5678); });
    // NeedToInitialize turns false once a start has been requested, not once it has finished, so
    // the next call can arrive in the middle of the start.
    ASSERT_TRUE(waitUntil([&] { return !starting.NeedToInitialize(); }));
    EXPECT_EQ(starting.GetInitializationResult(), "");
    const auto result = starting.RunScript("global result\nresult = 6 * 7", "during-start.py", "");
    EXPECT_TRUE(result.succeeded) << result.returnedValue << result.printOutput;
    EXPECT_EQ(result.returnedValue, "42");
    EXPECT_EQ(started.get(), "");
}

} // namespace
