/*
 * Writes small JSON configuration files into a temporary folder, loads them through GlobalConfig
 * and checks the records, the messages and the files left on disk. The fixture holds the folder, a
 * KZL_PORT setting and one GlobalConfig, and its load() runs the basic load with both output
 * streams captured. Tests that must not see values from an earlier load make another GlobalConfig
 * with the same file name. A first load leaves an instance file beside the configuration file, and
 * its server and SDK values win in later loads. A test that wants changed values of that kind to
 * count therefore has to unlink the instance file first.
 */
#include "configuration/GlobalConfig.h"

#include "core/Helper.h"
#include "support/CommandOutput.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TextContains.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <botan/x509cert.h>

#include <opcua/runtime/HostNameResolution.h>
#include <opcua/security/OpcUaFileCertificateStore.h>

using quarvo::test::contains;
using quarvo::test::ScopedEnvironment;
using quarvo::test::TempFolder;
using TEV::kzl::Helper;

namespace {

// Whether the read succeeded is not passed on; tests that need proof of it check that the file
// exists or parse the text.
std::string readText(const std::string& path)
{
    std::string content;
    Helper::readFileToString(path, content);
    return content;
}

// Truncates, so a second call on one path replaces the earlier text. The temporary stream is
// destroyed at the end of the statement, which flushes and closes the file before the caller loads
// it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Besides ordinary values this holds cases the load has to cope with: a comment and a trailing
// comma, which strict JSON forbids, a host name in mixed case, 100 threads where 32 is the
// maximum, and 0 timer threads. The second back end has a plain password, so a test can search the
// instance file for it.
const char* const fullConfiguration = R"({
    // written by the installer
    "server": {"ipAddress": "LocalHost", "port": 4999, "docRoot": "./web", "threads": 100},
    "configDb": {"type": "SQLite", "path": "./data/test-config.db", "displayName": "Local"},
    "sdk": {"log": {"fileName": "./data/logs/sdk-log.txt", "level": 1}, "ioThreads": 3, "callbackThreads": 5,
            "timerThreads": 0, "sdk_self_signed_certificate": 1, "certificatesRootFolder": "./data/PKI"},
    "appLog": {"fileName": "./data/logs/app-log.txt", "level": 2},
    "timeSeriesDataBases": [
        {"type": "InfluxDb", "displayName": "Influx", "dbName": "plant", "host": "influx", "port": 8086},
        {"type": "PostgreSQL", "displayName": "Archive", "dbName": "archive", "password": "archive-secret"}
    ],
    "collector-agent": {"enabled": false},
    "rest-endpoint": {"enabled": true},
    "config-endpoint": {"enabled": false},
})";

// Runs in a temporary folder with the configuration file "config.json" and no KZL_PORT.
class GlobalConfigTest : public ::testing::Test {
protected:
    // A KZL_PORT inherited from the shell would replace the port from the file and break the
    // checks for 4999 and 4880.
    GlobalConfigTest() : port("KZL_PORT", std::nullopt) { settings.configFileName = folder.file("config.json"); }

    // Spells out the naming rule of the load: ".instance.json" is appended to the full
    // configuration file name, in the same folder.
    std::string instanceFile() const { return folder.file("config.json.instance.json"); }

    // Runs the basic load on the shared settings and passes its result on. Both streams are
    // captured even if the caller gives no pointer, which keeps the messages out of the test log.
    bool load(std::string* out = nullptr, std::string* err = nullptr)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool result = settings.loadBasicConfiguration();
        // Both captures end here whatever the result was. GoogleTest allows one capture per stream
        // at a time, so one left open would abort the next attempt to capture.
        const std::string standardOutput = testing::internal::GetCapturedStdout();
        const std::string standardError = testing::internal::GetCapturedStderr();
        if (out != nullptr) {
            *out = standardOutput;
        }
        if (err != nullptr) {
            *err = standardError;
        }
        return result;
    }

    // Members are destroyed in reverse order, so settings goes first, while the folder its file
    // names point into still has its object.
    TempFolder folder;
    ScopedEnvironment port;
    GlobalConfig settings;
};

// Follows a first load from end to end: values are read, brought into their permitted ranges,
// written to a new instance file and reported, and the load still counts as a success.
TEST_F(GlobalConfigTest, FirstLoadMakesTheInstanceFileFromTheConfigurationFile)
{
    writeText(settings.configFileName, fullConfiguration);
    std::string err;
    ASSERT_TRUE(load(nullptr, &err)) << settings.getErrorMessage();
    ASSERT_TRUE(Helper::fileExists(instanceFile()));
    EXPECT_EQ(settings.instanceConfigFileName, instanceFile());

    const auto& instance = settings.instanceSettings;
    // The name is lower-cased before it is compared with localhost, so "LocalHost" also ends as
    // 127.0.0.1.
    EXPECT_EQ(instance.web_ip_address, "127.0.0.1");
    EXPECT_EQ(instance.web_port, 4999);
    EXPECT_EQ(instance.web_doc_root, "./web");
    // A thread count above the limit is cut to it, 100 to 32, and not rejected.
    EXPECT_EQ(instance.web_number_of_threads, 32);
    // The placeholder is inserted after "./data/", so "./data/logs/sdk-log.txt" gains a folder for
    // the instance. The record keeps the placeholder; the getters at the end of this test fill in
    // the id.
    EXPECT_EQ(instance.sdk_log_file_name, "./data/[InstanceId]/logs/sdk-log.txt");
    EXPECT_EQ(instance.sdk_log_level, 1);
    EXPECT_EQ(instance.sdk_io_threads, 3);
    EXPECT_EQ(instance.sdk_callback_threads, 5);
    EXPECT_EQ(instance.sdk_self_signed_certificate, 1);
    EXPECT_EQ(instance.sdk_pki_root_folder, "./data/[InstanceId]/PKI");
    EXPECT_EQ(instance.app_log_file_name, "./data/[InstanceId]/logs/app-log.txt");
    EXPECT_EQ(instance.app_log_level, 2);
    EXPECT_FALSE(instance.collectorEnabled);
    EXPECT_TRUE(instance.restEnabled);
    EXPECT_FALSE(instance.configEnabled);
    EXPECT_FALSE(instance.id.empty());
    // The 0 timer threads in the file come out as 1, both from the getter and in the record read
    // after it.
    EXPECT_EQ(settings.getSdkTimerThreads(), 1);
    EXPECT_EQ(settings.instanceSettings.sdk_timer_threads, 1);
    // The number 1 from the file has also reached the OPC UA client configuration, there as a
    // bool.
    EXPECT_TRUE(settings.clientConfiguration.certificateSettings.selfSigned);
    EXPECT_EQ(settings.configDbSettings.path, "./data/test-config.db");

    ASSERT_EQ(settings.tsdbs.size(), 2u);
    // The Influx entry in the file sets neither a measurement nor a key naming mode, so both
    // expectations are defaults.
    EXPECT_EQ(settings.tsdbs[0].getOptionString("measurement"), "d");
    EXPECT_EQ(settings.tsdbs[0].keyNameGenerationMode, DbSettings::NameGenerationMode::UseVariableId);
    // Here tsdbSettings matches the first entry of the list. That does not hold when the first
    // entry is skipped, as a later test shows.
    EXPECT_EQ(settings.tsdbSettings.displayName, "Influx");
    EXPECT_TRUE(Helper::isEncrypted(settings.tsdbs[1].password));

    // This text also collects notices, so it can be filled after a good load; the return value
    // decides whether the load failed.
    const std::string messages = settings.getErrorMessage();
    EXPECT_TRUE(contains(messages, "Adjusted number of http server threads from 100 to maximum value 32"));
    EXPECT_TRUE(contains(messages, "Adjusted http server/ipAddress from [localhost] to [127.0.0.1]"));
    EXPECT_TRUE(contains(messages, "] does not exist. Creating one with default settings."));
    EXPECT_TRUE(contains(messages, "New instance settings successfully saved into file [" + instanceFile() + "]."));
    EXPECT_TRUE(contains(err, "New instance settings successfully saved"));
    // The plain password must not stand in the file just created. The existence check above makes
    // sure there is a file to search.
    EXPECT_FALSE(contains(readText(instanceFile()), "archive-secret"));

    // Paths with the instance id in place of every placeholder.
    settings.instanceSettings.app_log_file_name = "./[InstanceId]/x/[InstanceId].txt";
    EXPECT_EQ(settings.getAppLogFileName(), "./" + instance.id + "/x/" + instance.id + ".txt");
    EXPECT_EQ(settings.getPkiRootFolderName(), "./data/" + instance.id + "/PKI");
    // The CA file lies below the resolved PKI root, so a change of the root folder moves it as
    // well.
    EXPECT_EQ(settings.getCaFileName(), "./data/" + instance.id + "/PKI/own/certs/ca-cert.der");
    settings.instanceSettings.sdk_log_file_name = "/var/log/sdk.txt";
    // A path without a placeholder comes back unchanged; the getter does not force the id into it.
    EXPECT_EQ(settings.getSdkLogFileName(), "/var/log/sdk.txt");
}

// Checks which file wins when both exist. Server, SDK and collector values come from the instance
// file, while the configDb path is taken from the changed configuration file.
TEST_F(GlobalConfigTest, TheInstanceFileRulesOnceItExists)
{
    writeText(settings.configFileName, fullConfiguration);
    ASSERT_TRUE(load());
    // The configuration file holds no id, so the first load made this one, and the reload has to
    // find the same.
    const std::string id = settings.instanceSettings.id;

    // These values differ from the first configuration, so a later 4999 or 3 can only have come
    // from the instance file.
    writeText(settings.configFileName, R"({"configDb": {"type": "SQLite", "path": "./data/other.db"},
        "server": {"port": 5001, "threads": 0}, "sdk": {"ioThreads": 7}, "collector-agent": {"enabled": true}})");
    // A new object, so that values left in memory by the first load cannot pass for values read
    // from disk.
    GlobalConfig reloaded;
    reloaded.configFileName = settings.configFileName;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(reloaded.loadBasicConfiguration());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reloaded.instanceSettings.id, id);
    EXPECT_EQ(reloaded.instanceSettings.web_port, 4999);
    EXPECT_EQ(reloaded.instanceSettings.sdk_io_threads, 3);
    EXPECT_FALSE(reloaded.instanceSettings.collectorEnabled);
    EXPECT_EQ(reloaded.configDbSettings.path, "./data/other.db");

    // Deleting the instance file builds the record again from the configuration file.
    ASSERT_EQ(::unlink(instanceFile().c_str()), 0);
    GlobalConfig rebuilt;
    rebuilt.configFileName = settings.configFileName;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rebuilt.loadBasicConfiguration());
    testing::internal::GetCapturedStderr();
    // Without the instance file the new configuration counts: port 5001, 7 I/O threads and the
    // collector switched on. The 0 server threads are raised to the lower limit of 1.
    EXPECT_EQ(rebuilt.instanceSettings.web_port, 5001);
    EXPECT_EQ(rebuilt.instanceSettings.web_number_of_threads, 1);
    EXPECT_EQ(rebuilt.instanceSettings.sdk_io_threads, 7);
    EXPECT_TRUE(rebuilt.instanceSettings.collectorEnabled);
    EXPECT_TRUE(
        contains(rebuilt.getErrorMessage(), "Adjusted number of http server threads from 0 to minimum value 1"));
}

// KZL_PORT replaces the configured port when it holds a usable number. The file written here sets
// no port, so the value to fall back on is the default 4880.
TEST_F(GlobalConfigTest, PortFromTheEnvironment)
{
    // One value of the variable, the port expected in the record and the text expected on standard
    // output. An empty text means that the variable must not be mentioned there.
    struct Case {
        const char* value;
        uint16_t port;
        const char* printed;
    };
    // Leading digits count and the rest is dropped, so "8080abc" gives 8080. Text without leading
    // digits, 0 and -5 are passed over silently, as is 4880, which changes nothing. 70000 is above
    // the 16-bit limit of 65535 and is reported.
    const std::vector<Case> cases = {
        {"8080abc", 8080,
         "Using port number 8080 defined by environment variable KZL_PORT, instead of 4880 from config file."},
        {"abc", 4880, ""},
        {"0", 4880, ""},
        {"-5", 4880, ""},
        {"4880", 4880, ""},
        {"70000", 4880, "Port number 70000 defined by environment variable KZL_PORT is out of range, using 4880"},
    };
    writeText(settings.configFileName, R"({"configDb": {"type": "SQLite", "path": "./data/c.db"}})");
    // The rounds share one folder, so the first makes the instance file and the later ones read
    // it. That they still get 4880 shows that the overriding 8080 was not saved.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value);
        GlobalConfig fresh;
        fresh.configFileName = settings.configFileName;
        // Set after fresh has been constructed, so the test relies on the variable being read
        // during the load and not in the constructor.
        ScopedEnvironment variable("KZL_PORT", std::string(testCase.value));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(fresh.loadBasicConfiguration());
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(fresh.instanceSettings.web_port, testCase.port);
        // An empty text would be found in any output, so these cases check that KZL_PORT is absent
        // instead.
        if (*testCase.printed == '\0') {
            EXPECT_FALSE(contains(out, "KZL_PORT")) << out;
        } else {
            EXPECT_TRUE(contains(out, testCase.printed)) << out;
        }
    }
}

// Calls adjustSettings() directly on a new object, with no file involved, and checks the stored
// address together with the exact message.
TEST_F(GlobalConfigTest, WebServerAddressAdjustments)
{
    struct Case {
        const char* address;
        const char* stored;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"localhost", "127.0.0.1", "Adjusted http server/ipAddress from [localhost] to [127.0.0.1]"},
        {"LocalHost", "127.0.0.1", "Adjusted http server/ipAddress from [localhost] to [127.0.0.1]"},
        {"MyHost", "myhost", ""},
        {"", "127.0.0.1", "Adjusted http server / ipAddress from empty value to default value \"127.0.0.1\""},
        {"0.0.0.0", "0.0.0.0", ""},
        {"192.168.1.5", "192.168.1.5", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.address);
        GlobalConfig fresh;
        fresh.instanceSettings.web_ip_address = testCase.address;
        // True is expected with and without a change, so the result does not tell whether anything
        // was adjusted.
        EXPECT_TRUE(fresh.adjustSettings());
        EXPECT_EQ(fresh.instanceSettings.web_ip_address, testCase.stored);
        // The whole text is compared, so an unexpected second message would fail too. A reported
        // message ends with a line break; without one the text must be empty.
        EXPECT_EQ(fresh.getErrorMessage(), *testCase.message ? std::string(testCase.message) + "\n" : std::string());
    }
}

// Inputs that make the basic load give up. The message has to name both the cause and the
// configuration file.
TEST_F(GlobalConfigTest, FailuresOfTheBasicLoad)
{
    struct Case {
        const char* text; // null: no configuration file at all
        const char* message;
    };
    const std::string path = settings.configFileName;
    // In order: no file, JSON cut off in the middle, a SQLite configDb without a path, an empty
    // list of back ends, an object in place of the list, and a list whose second entry lacks a
    // database name. That last case fails the whole load, whereas the same gap in the first entry
    // is skipped over, as the next test shows.
    const std::vector<Case> cases = {
        {nullptr, "Failed to open configuration file "},
        {"{\"server\": ", "Failed to parse configuration file ["},
        {R"({"configDb": {"type": "SQLite"}})", "Failed to parse configuration file ["},
        {R"({"configDb": {"type": "SQLite", "path": "a.db"}, "timeSeriesDataBases": []})",
         "Failed to parse settings for TSDB in configuration file ["},
        {R"({"configDb": {"type": "SQLite", "path": "a.db"}, "timeSeriesDataBases": {}})",
         "Failed to parse settings for TSDB in configuration file ["},
        {R"({"configDb": {"type": "SQLite", "path": "a.db"},
             "timeSeriesDataBases": [{"type": "PostgreSQL", "dbName": "a"}, {"type": "PostgreSQL"}]})",
         "Failed to parse settings for TSDB 2 in configuration file ["},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text == nullptr ? "missing" : testCase.text);
        ::unlink(path.c_str());
        ::unlink(instanceFile().c_str());
        // With a null text nothing is written, and after the unlink calls above the load finds no
        // configuration file. Their results are ignored because there may be nothing to remove.
        if (testCase.text != nullptr) {
            writeText(path, testCase.text);
        }
        GlobalConfig fresh;
        fresh.configFileName = path;
        std::string err;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(fresh.loadBasicConfiguration());
        testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(fresh.getErrorMessage(), testCase.message)) << fresh.getErrorMessage();
        EXPECT_TRUE(contains(fresh.getErrorMessage(), path)) << fresh.getErrorMessage();
        EXPECT_FALSE(fresh.instanceConfigLoadResult);
    }
}

// A first back end that cannot be used does not stop the load: it is reported and left out, and
// the entry after it is used.
TEST_F(GlobalConfigTest, FirstBackEndThatFailsIsSkippedButReported)
{
    writeText(settings.configFileName, R"({"configDb": {"type": "SQLite", "path": "a.db"},
        "timeSeriesDataBases": [{"type": "PostgreSQL"}, {"type": "PostgreSQL", "displayName": "Second", "dbName": "b"}],
        "server": {"port": "4999", "ipAddress": 5, "threads": "x"}})");
    ASSERT_TRUE(load());
    ASSERT_EQ(settings.tsdbs.size(), 1u);
    // The skipped entry leaves no gap, so index 0 is the entry that stood second in the file.
    EXPECT_EQ(settings.tsdbs[0].displayName, "Second");
    // This record does not move on to the surviving entry: it holds default texts, not "Second"
    // and "b". Code must not take it for tsdbs[0].
    EXPECT_EQ(settings.tsdbSettings.displayName, "PostgreSQL Database");
    EXPECT_EQ(settings.tsdbSettings.path, "quarvologger");
    // Messages count back ends by their place in the file, starting at 1, and not by their index
    // in tsdbs.
    EXPECT_TRUE(contains(settings.getErrorMessage(), "Failed to parse settings for TSDB 1 in configuration file ["));
    // "server" members of another JSON type leave the defaults, each named with its reason.
    EXPECT_EQ(settings.instanceSettings.web_port, 4880);
    EXPECT_EQ(settings.instanceSettings.web_ip_address, "127.0.0.1");
    EXPECT_EQ(settings.instanceSettings.web_number_of_threads, 8);
    // The value found is printed as JSON, so the string "4999" keeps its quotes and the number 5
    // has none. A number written as a string is not converted.
    for (const char* ignored :
         {"Configuration file member \"server/port\" is ignored: expected an integer from 0 to "
          "65535, found \"4999\".",
          "Configuration file member \"server/ipAddress\" is ignored: expected a string, found 5.",
          "Configuration file member \"server/threads\" is ignored: expected an integer, found "
          "\"x\"."}) {
        EXPECT_TRUE(contains(settings.getErrorMessage(), ignored)) << settings.getErrorMessage();
    }
}

// Wherever a member of a wrong type or range stands, it is named on standard error with its path and
// the range the program takes, and keeps its default instead of being cut to fit.
TEST_F(GlobalConfigTest, MembersOfAWrongTypeOrRangeAreNamedWithTheirPath)
{
    // Two kinds of mistakes are mixed here: wrong JSON types, such as "many" for a number, and
    // numbers out of range, such as 99 I/O threads where 8 is the maximum. The first back end
    // keeps a valid type and dbName, so one usable entry remains.
    writeText(settings.configFileName, R"({"configDb": {"type": "SQLite", "path": "./data/c.db", "port": "5432"},
        "sdk": {"ioThreads": 99, "log": {"level": 9}}, "appLog": {"level": 7},
        "timeSeriesDataBases": [
            {"type": "PostgreSQL", "dbName": "a", "numberOfValuesInWriteBatch": "many", "port": -3,
             "useSecureMode": "yes", "host": 10},
            "PostgreSQL"]})");
    std::string err;
    // Ignored members do not fail the load. Nor does the second list entry, a bare string,
    // although an object without a database name in that place would.
    ASSERT_TRUE(load(nullptr, &err)) << settings.getErrorMessage();
    // Paths join the levels with "/" and count list entries from 1. The range belongs to the
    // member: 1 to 8 for I/O threads, 0 to 6 for log levels, 16 bits for ports and 32 bits for the
    // batch size.
    for (
        const char* named : {
            R"(member "timeSeriesDataBases/1/numberOfValuesInWriteBatch" is ignored: expected an integer from 0 to 4294967295, found "many".)",
            R"(member "timeSeriesDataBases/1/port" is ignored: expected an integer from 0 to 65535, found -3.)",
            R"(member "timeSeriesDataBases/1/useSecureMode" is ignored: expected true or false, found "yes".)",
            R"(member "timeSeriesDataBases/1/host" is ignored: expected a string, found 10.)",
            R"(member "timeSeriesDataBases/2" is ignored: expected an object, found "PostgreSQL".)",
            R"(member "configDb/port" is ignored: expected an integer from 0 to 65535, found "5432".)",
            R"(member "sdk/ioThreads" is ignored: expected an integer from 1 to 8, found 99.)",
            R"(member "sdk/log/level" is ignored: expected an integer from 0 to 6, found 9.)",
            R"(member "appLog/level" is ignored: expected an integer from 0 to 6, found 7.)",
        }) {
        EXPECT_TRUE(contains(err, named)) << named << "\n" << err;
    }
    // Each keeps its default.
    ASSERT_EQ(settings.tsdbs.size(), 1u);
    // Compared with a new DbSettings and not with a number, so the check still holds if the
    // default batch size changes.
    EXPECT_EQ(settings.tsdbs[0].numberOfValuesInWriteBatch, DbSettings().numberOfValuesInWriteBatch);
    EXPECT_EQ(settings.tsdbs[0].port, 0u);
    // Unlike server/threads, which the first test sees cut from 100 to 32, 99 I/O threads are not
    // cut to 8: the value is dropped and the default 2 stays.
    EXPECT_EQ(settings.instanceSettings.sdk_io_threads, 2);
    EXPECT_EQ(settings.instanceSettings.app_log_level, 3);

    // A list that is no list names the member and what it holds.
    ::unlink(instanceFile().c_str());
    writeText(settings.configFileName, R"({"configDb": {"type": "SQLite", "path": "./data/c.db"},
        "timeSeriesDataBases": {"type": "PostgreSQL", "dbName": "a"}})");
    // A new object, because settings still holds the back end and the messages of the first load.
    GlobalConfig fresh;
    fresh.configFileName = settings.configFileName;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh.loadBasicConfiguration());
    testing::internal::GetCapturedStderr();
    // A single back end given as an object is not taken for a list of one. The message repeats it
    // as compact JSON, without the spaces of the input.
    EXPECT_TRUE(contains(
        fresh.getErrorMessage(),
        R"(member "timeSeriesDataBases" must be an array of one or more back ends, found {"type":"PostgreSQL","dbName":"a"}.)"))
        << fresh.getErrorMessage();
}

// Leaving out "configDb" is allowed: a fixed SQLite path takes its place, and a notice on standard
// error says so.
TEST_F(GlobalConfigTest, WithoutConfigDbTheSqliteFileIsUsed)
{
    writeText(settings.configFileName, R"({"server": {}})");
    std::string err;
    ASSERT_TRUE(load(nullptr, &err));
    EXPECT_EQ(settings.configDbSettings.type, "SQLite");
    EXPECT_EQ(settings.configDbSettings.path, "./data/config.db");
    EXPECT_TRUE(contains(err, "has no member \"configDb\". Default hard coded settings will be used.")) << err;

    // The notice is not limited to the first load; loadConfiguration() on the same object prints
    // it again.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(settings.loadConfiguration());
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "has no member \"configDb\""));
}

// A plain configDb password is encrypted during the load, and the configuration file is rewritten
// with the encrypted text in its place.
TEST_F(GlobalConfigTest, PlainConfigDbPasswordIsProtectedInMemoryAndFile)
{
    writeText(settings.configFileName, R"({"configDb": {"type": "PostgreSQL", "dbName": "cfg", "host": "db",
        "password": "s3cret-value"}, "other": [1, 2]})");
    ASSERT_TRUE(load());
    const std::string stored = settings.configDbSettings.password;
    EXPECT_TRUE(Helper::isEncrypted(stored));
    EXPECT_EQ(Helper::decrypt(stored), "s3cret-value");
    const std::string file = readText(settings.configFileName);
    EXPECT_FALSE(contains(file, "s3cret-value"));
    rapidjson::Document written;
    // Parsing shows that the rewritten file is still valid JSON. File and record must hold the
    // same encrypted text.
    ASSERT_TRUE(Helper::jsonFromString(file, written));
    EXPECT_EQ(std::string(written["configDb"]["password"].GetString()), stored);
    // Rewriting the password must keep members that have nothing to do with configDb.
    EXPECT_TRUE(contains(file, "\"other\""));

    // The next load leaves the protected value alone.
    EXPECT_TRUE(settings.loadConfigDbSettings());
    // An unchanged file shows that an encrypted password is recognised. Encrypting it again would
    // make a single decrypt() return encrypted text.
    EXPECT_EQ(readText(settings.configFileName), file);
    EXPECT_EQ(settings.configDbSettings.password, stored);
}

// When the encrypted password cannot be written back, the load reports that and still succeeds,
// with the password encrypted in memory.
TEST_F(GlobalConfigTest, UnwritableConfigurationFileStillLoads)
{
    // An immutable folder: the file reads as usual, but nothing can be created or renamed in the
    // folder, also by root.
    const std::string locked = folder.file("locked");
    boost::filesystem::create_directories(locked);
    settings.configFileName = locked + "/config.json";
    // The file has to be written before the folder is locked, since nothing can be created there
    // afterwards.
    writeText(settings.configFileName,
              R"({"configDb": {"type": "PostgreSQL", "dbName": "cfg", "password": "s3cret-value"}})");
    // The && lets echo run after chattr has succeeded. Setting the flag needs a file system that
    // knows it and the right to use it.
    if (quarvo::test::commandOutput("chattr +i " + locked + " && echo locked").find("locked") == std::string::npos) {
        GTEST_SKIP() << "the file system cannot make a folder immutable";
    }
    testing::internal::CaptureStderr();
    // The result is kept and checked later: a fatal assertion at this point would leave the test
    // before chattr -i, and the locked folder could not be deleted.
    const bool loaded = settings.loadConfigDbSettings();
    const std::string err = testing::internal::GetCapturedStderr();
    quarvo::test::commandOutput("chattr -i " + locked);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(contains(err, "Failed to save configuration file " + settings.configFileName +
                                  " with encrypted password, error: ["))
        << err;
    // The error text is about the password, so it must not quote it.
    EXPECT_FALSE(contains(err, "s3cret-value"));
    EXPECT_TRUE(Helper::isEncrypted(settings.configDbSettings.password));
}

// Saving changes "configDb", leaves the rest of the data alone and writes a file that another
// GlobalConfig can read.
TEST_F(GlobalConfigTest, SavedConfigDbSettingsReadBack)
{
    // The old text has a comment, a trailing comma and SQLite members, which lets the test tell
    // what saving drops from what it keeps.
    writeText(settings.configFileName, R"({
        // comment
        "configDb": {"type": "SQLite", "path": "a.db", "dbName": "old", "displayName": "Old", "useSecureMode": true,
                     "json": {"a": 1}},
        "server": {"port": 4999},
    })");
    DbSettings saved;
    saved.type = "PostgreSQL";
    saved.displayName = "Plant database";
    saved.host = "db.plant";
    saved.port = 5433;
    saved.userName = "logger";
    saved.password = "new-secret";
    saved.path = "plantcfg";
    saved.initScript = "./init-config-db-postgre.sql";
    // The record holds these options as text, but the file has to show them as a nested object and
    // not as a quoted string.
    saved.json = R"({"sslmode": "require"})";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(settings.saveConfigDbSettingsToFile(saved)) << settings.getErrorMessage();
    testing::internal::GetCapturedStderr();

    const std::string file = readText(settings.configFileName);
    // Comments are not part of the parsed document, so they are lost when it is written back.
    EXPECT_FALSE(contains(file, "comment"));
    // The record gives "plantcfg" in path, and the old dbName must not stay behind beside it.
    EXPECT_FALSE(contains(file, "dbName"));
    EXPECT_FALSE(contains(file, "new-secret"));
    rapidjson::Document document;
    ASSERT_TRUE(Helper::jsonFromString(file, document));
    const auto& node = document["configDb"];
    // The display name is written under two members, which have to agree.
    EXPECT_STREQ(node["name"].GetString(), "Plant database");
    EXPECT_STREQ(node["displayName"].GetString(), "Plant database");
    EXPECT_TRUE(node["useSecureMode"].GetBool());
    EXPECT_EQ(node["port"].GetInt(), 5433);
    EXPECT_STREQ(node["json"]["sslmode"].GetString(), "require");
    EXPECT_EQ(document["server"]["port"].GetInt(), 4999);

    // A second object reads the file, so the values cannot come from the memory of the one that
    // saved them.
    GlobalConfig reader;
    reader.configFileName = settings.configFileName;
    ASSERT_TRUE(reader.loadConfigDbSettings());
    EXPECT_EQ(reader.configDbSettings.displayName, "Plant database");
    EXPECT_EQ(reader.configDbSettings.host, "db.plant");
    // The caller passed a plain password; saving encrypted it, and decrypt() has to give the same
    // text back.
    EXPECT_EQ(Helper::decrypt(reader.configDbSettings.password), "new-secret");

    // Empty options remove "json".
    saved.json.clear();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(settings.saveConfigDbSettingsToFile(saved));
    testing::internal::GetCapturedStderr();
    // Parsing into document again replaces its content, so node, a reference into the old content,
    // must not be used from here on.
    ASSERT_TRUE(Helper::jsonFromString(readText(settings.configFileName), document));
    EXPECT_FALSE(document["configDb"].HasMember("json"));
}

// A copy takes over file names, instance settings and database records. The message log, the
// initialised flag, the client configuration and the restart flag start afresh.
TEST_F(GlobalConfigTest, AssignmentCopiesRecordsButNotTheObjectsOwnState)
{
    GlobalConfig source;
    // The values set here differ from those of a new object, so a forgotten copy shows as clearly
    // as an unwanted one.
    source.configFileName = "a.json";
    source.instanceConfigFileName = "a.json.instance.json";
    source.instanceSettings.id = "ABC";
    source.configDbSettings.path = "x.db";
    source.tsdbs.resize(2);
    source.log << "source message";
    source.isConfigDbInitialized = true;
    source.clientConfiguration.sessionName = "source";
    source.setTsdbRestartFlag(true);

    GlobalConfig snapshot(source);
    EXPECT_EQ(snapshot.configFileName, "a.json");
    EXPECT_EQ(snapshot.instanceConfigFileName, "a.json.instance.json");
    EXPECT_EQ(snapshot.getInstanceId(), "ABC");
    EXPECT_EQ(snapshot.configDbSettings.path, "x.db");
    EXPECT_EQ(snapshot.tsdbs.size(), 2u);
    // Messages are read from log, so what was streamed into the source must not appear in the
    // copy.
    EXPECT_EQ(snapshot.getErrorMessage(), "");
    EXPECT_FALSE(snapshot.configDbInitialized());
    EXPECT_EQ(snapshot.clientConfiguration.sessionName, "");
    EXPECT_FALSE(snapshot.getTsdbRestartFlag());
}

// Checks the fixed product texts and where they turn up in the client configuration after a load.
TEST_F(GlobalConfigTest, ProductTextsAndClientConfiguration)
{
    EXPECT_EQ(GlobalConfig::getProductName(), "quarvo Tallyscope for OPC");
    EXPECT_EQ(GlobalConfig::getCompanyName(), "Tevrane Inc.");
    EXPECT_EQ(GlobalConfig::getProductUrn(), "Tevrane:Tallyscope");
    EXPECT_EQ(GlobalConfig::getOpcUaSessionName(), "Tallyscope");

    // A configDb alone is enough for a load; the rest comes from defaults, among them a
    // certificate that is not self-signed.
    writeText(settings.configFileName, R"({"configDb": {"type": "SQLite", "path": "a.db"}})");
    ASSERT_TRUE(load());
    const auto copy = settings.getClientConfiguration();
    EXPECT_EQ(copy.certificateSettings.options->common_name, "quarvo Tallyscope for OPC");
    // The URI contains the host name, so the expected text is put together at run time and fits
    // any machine.
    EXPECT_EQ(copy.applicationDescription.applicationUri,
              "urn:" + TEV::OpcUa::Utils::getHostName() + ":Tevrane:Tallyscope");
    EXPECT_EQ(copy.applicationDescription.productUri, "urn:Tevrane:Tallyscope");
    EXPECT_EQ(copy.applicationDescription.applicationName.text, "quarvo Tallyscope for OPC");
    // 4194304 is 4 * 1024 * 1024, and 67108864 in the next check is 64 * 1024 * 1024.
    EXPECT_EQ(copy.connectionSettings.transportSettings.sendBufferSize, 4194304u);
    EXPECT_EQ(copy.maxResponseMessageSize, 67108864u);
    // The client gets the folder with the instance id filled in, not the placeholder text of the
    // record.
    EXPECT_EQ(copy.certificateSettings.rootFolder, settings.getPkiRootFolderName());
    EXPECT_FALSE(copy.certificateSettings.selfSigned);
}

// Fetches the CA certificate from the store and lets the openssl tool print it, so the fields are
// read by a program other than the library that made them.
TEST_F(GlobalConfigTest, CertificateAuthorityOfTheStore)
{
    writeText(settings.configFileName, R"({"configDb": {"type": "SQLite", "path": "a.db"}})");
    ASSERT_TRUE(load());
    // Set before the store is asked for, so that it works inside the temporary folder.
    settings.instanceSettings.sdk_pki_root_folder = folder.file("pki");
    TEV::OpcUa::CertificatePtr authority;
    ASSERT_TRUE(settings.getCertificateStore()->getCaCertificate(authority).isGood());
    ASSERT_TRUE(authority);
    const std::string pem = folder.file("ca.pem");
    // PEM is what openssl x509 reads without a format option.
    writeText(pem, authority->PEM_encode());
    const std::string text = quarvo::test::commandOutput("openssl x509 -in " + pem + " -noout -text");
    EXPECT_TRUE(contains(text, "CN = Tevrane OPC UA Certificate Authority")) << text;
    EXPECT_TRUE(contains(text, "O = Tevrane")) << text;
    EXPECT_TRUE(contains(text, "OU = OPC UA")) << text;
    EXPECT_TRUE(contains(text, "L = Brindlemoor")) << text;
    EXPECT_TRUE(contains(text, "ST = AB")) << text;
    EXPECT_TRUE(contains(text, "C = CA")) << text;
    // A path length of 3 allows up to three intermediate CAs between this certificate and an end
    // certificate.
    EXPECT_TRUE(contains(text, "CA:TRUE, pathlen:3")) << text;

    // A self-signed instance: the CA options are the instance certificate's.
    settings.instanceSettings.sdk_self_signed_certificate = 1;
    // A second folder, so the CA made in the first one cannot be found there and handed out again.
    settings.instanceSettings.sdk_pki_root_folder = folder.file("pki-self");
    ASSERT_TRUE(settings.getCertificateStore()->getCaCertificate(authority).isGood());
    EXPECT_EQ(authority->subject_dn().get_first_attribute("X520.CommonName"), "quarvo Tallyscope for OPC");
}

} // namespace
