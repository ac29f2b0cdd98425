/*
 * Exercises Instance, the record that describes one running server: its defaults, id, host name,
 * life-cycle stamps, JSON form and file. Initialize gives a record its id and name, OnStart,
 * BeforeUpdate and OnStop move its state and times, and toJson and fromJson carry it to and from
 * the text that SaveToFile and LoadFromFile keep on disk. Times have two JSON forms, milliseconds
 * since 1970 or a readable string, chosen by a flag. Error messages are expected on the standard
 * error stream, which the tests read back through the fixture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <opcua/runtime/HostNameResolution.h>

#include "support/SecretFreeOutput.h"
#include "configuration/Instance.h"
#include "core/Helper.h"
#include "support/CommandOutput.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

using TEV::kzl::Helper;
namespace pt = boost::posix_time;

namespace {

using InstanceTest = quarvo::test::SecretFreeOutput;

// Reads in binary mode so that the comparison covers each byte. A file that cannot be opened gives
// an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(InstanceTest, Defaults)
{
    // The default port is taken from this variable when it is set, so it is removed for the test.
    quarvo::test::ScopedEnvironment noPort("KZL_PORT", std::nullopt);
    const Instance instance;
    EXPECT_EQ(instance.id, "");
    EXPECT_EQ(instance.name, "");
    EXPECT_EQ(instance.web_protocol, "http");
    EXPECT_EQ(instance.web_host, "[Host]");
    // The constructor already resolves the "[Host]" placeholder, so the name is usable before
    // Initialize or OnStart is called.
    EXPECT_EQ(instance.web_host_resolved, TEV::OpcUa::Utils::getHostName());
    EXPECT_EQ(instance.web_port, 4880);
    EXPECT_EQ(instance.web_doc_root, "./public_html");
    EXPECT_EQ(instance.web_ip_address, "0.0.0.0");
    EXPECT_EQ(instance.web_number_of_threads, 8);
    EXPECT_EQ(instance.configId, 0U);
    EXPECT_EQ(instance.tsdbId, 0U);
    EXPECT_EQ(instance.getState(), Instance::State::Unknown);
    EXPECT_TRUE(instance.collectorEnabled && instance.restEnabled && instance.configEnabled);
    EXPECT_EQ(instance.app_log_level, 3);
    EXPECT_EQ(instance.sdk_log_level, 3);
    EXPECT_EQ(instance.app_log_file_max_size, 4U);
    EXPECT_EQ(instance.sdk_log_file_max_size, 4U);
    EXPECT_EQ(instance.app_log_file_max_number, 8);
    EXPECT_EQ(instance.sdk_log_file_max_number, 8);
    // Placeholders in paths and links stay unexpanded in the record; only web_host has a resolved
    // counterpart.
    EXPECT_EQ(instance.app_log_file_name, "./data/[InstanceId]/logs/app-log.txt");
    EXPECT_EQ(instance.sdk_log_file_name, "./data/[InstanceId]/logs/sdk-log.txt");
    EXPECT_EQ(instance.sdk_io_threads, 2);
    EXPECT_EQ(instance.sdk_timer_threads, 16);
    EXPECT_EQ(instance.sdk_callback_threads, 16);
    EXPECT_EQ(instance.sdk_pki_root_folder, "./data/[InstanceId]/PKI");
    EXPECT_EQ(instance.sdk_self_signed_certificate, 0);
    EXPECT_EQ(instance.link_to_db, "http://[Host]:8086");
    EXPECT_EQ(instance.link_to_grafana, "http://[Host]:3000");
    EXPECT_TRUE(instance.start_time.is_not_a_date_time());
    EXPECT_TRUE(instance.last_update_time.is_not_a_date_time());
    EXPECT_TRUE(instance.stop_time.is_not_a_date_time());
    EXPECT_TRUE(instance.modifiedAt.is_not_a_date_time());
}

TEST_F(InstanceTest, PortFromTheEnvironment)
{
    struct Case {
        const char* value;
        uint16_t port;
    };
    // Usable values run from 1 to 65535, and others fall back to 4880. 70000 must not wrap around
    // to 4464 (70000 - 65536). Leading blanks and trailing characters are tolerated, so " 9000x"
    // gives 9000.
    for (const Case c : {Case{"8080", 8080}, Case{"0", 4880}, Case{"-5", 4880}, Case{"abc", 4880}, Case{"70000", 4880},
                         Case{"65535", 65535}, Case{" 9000x", 9000}, Case{"", 4880}}) {
        quarvo::test::ScopedEnvironment port("KZL_PORT", c.value);
        EXPECT_EQ(Instance().web_port, c.port) << c.value;
    }
}

TEST_F(InstanceTest, IdsAreBlake2bOfAGuidText)
{
    Instance instance;
    instance.Initialize();
    // Sixteen upper-case hex digits are the text of an 8-byte digest.
    EXPECT_TRUE(std::regex_match(instance.id, std::regex("^[0-9A-F]{16}$"))) << instance.id;
    EXPECT_EQ(instance.name, "Default Instance");
    EXPECT_EQ(instance.web_host_resolved, TEV::OpcUa::Utils::getHostName());
    const std::string first = instance.id;
    // Initialize keeps an id that is already there, while GenerateId replaces it each time it is
    // called.
    instance.Initialize();
    EXPECT_EQ(instance.id, first);
    instance.GenerateId();
    EXPECT_NE(instance.id, first);

    const std::string guidText = "{6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b}";
    // Python's hashlib serves as an independent calculation of the same digest. digest_size=8 is
    // part of the BLAKE2b parameters, so cutting a longer digest down to 8 bytes would give
    // another result.
    const std::string python = quarvo::test::commandOutput(
        "/usr/bin/python3 -c 'import hashlib,sys; "
        "print(hashlib.blake2b(sys.argv[1].encode(), digest_size=8).hexdigest().upper())' '" +
        guidText + "'");
    // The line break is added because Python's print ends its output with one.
    EXPECT_EQ(Instance::idFromText(guidText) + "\n", python);
}

TEST_F(InstanceTest, HostResolution)
{
    const std::string host = TEV::OpcUa::Utils::getHostName();
    Instance instance;
    // Only the placeholder is replaced; the text behind it stays.
    instance.web_host = "[Host].plant.example";
    instance.BeforeUpdate();
    EXPECT_EQ(instance.web_host_resolved, host + ".plant.example");
    instance.web_host = "fixed.example";
    instance.OnStart();
    EXPECT_EQ(instance.web_host_resolved, "fixed.example");
    // BeforeUpdate accepts an empty host and resolves it to nothing, whereas OnStart puts the
    // "[Host]" placeholder back.
    instance.web_host = "";
    instance.BeforeUpdate();
    EXPECT_EQ(instance.web_host_resolved, "");
    instance.OnStart();
    EXPECT_EQ(instance.web_host, "[Host]");
}

TEST_F(InstanceTest, LifeCycleStampsAndBothTimeForms)
{
    Instance instance;
    // An update on a record that was never started marks it as running and uses one and the same
    // time for start and update.
    instance.BeforeUpdate();
    EXPECT_EQ(instance.getState(), Instance::State::Running);
    EXPECT_EQ(instance.start_time, instance.last_update_time);

    // A real start sets a new start time and resets the update time from the call above, which the
    // negative number further down shows.
    instance.OnStart();
    rapidjson::Document unix;
    unix.SetObject();
    instance.toJson(unix, unix, true);
    // A stop time that has not been stamped is 0 in the number form but the zero date of 1601 in
    // the text form below.
    EXPECT_EQ(unix["stop_time"].GetInt64(), 0);
    // Milliseconds since 1970 in UTC, so a start time stamped in local time would miss the
    // one-minute tolerance wherever the offset is larger than that.
    const int64_t nowMs =
        (pt::microsec_clock::universal_time() - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_milliseconds();
    EXPECT_NEAR(static_cast<double>(unix["start_time"].GetInt64()), static_cast<double>(nowMs), 60000.0);
    // 1601 lies before 1970, which makes the count negative: -11644473600000 milliseconds.
    EXPECT_LT(unix["last_update_time"].GetInt64(), 0); // the zero time of 1601

    rapidjson::Document text;
    text.SetObject();
    instance.toJson(text, text, false);
    EXPECT_STREQ(text["stop_time"].GetString(), "1601-01-01 00:00:00.000.000.0");
    // No options were set, so the member is left out and not written as an empty one.
    EXPECT_FALSE(text.HasMember("json"));

    instance.OnStop();
    EXPECT_EQ(instance.getState(), Instance::State::Stopped);
    rapidjson::Document stopped;
    stopped.SetObject();
    instance.toJson(stopped, stopped, true);
    EXPECT_NEAR(static_cast<double>(stopped["stop_time"].GetInt64()), static_cast<double>(nowMs), 60000.0);

    // The raw byte can hold values outside the enumeration. 1 to 3 map to their states, while 0, 4
    // and 255 must read as Unknown.
    for (const uint8_t state : {0, 1, 2, 3, 4, 255}) {
        instance.state = state;
        const auto expected = state >= 1 && state <= 3 ? static_cast<Instance::State>(state) : Instance::State::Unknown;
        EXPECT_EQ(instance.getState(), expected);
    }
}

TEST_F(InstanceTest, ToJsonPutsTheOptionsLastAndIntoTheGivenElement)
{
    Instance instance;
    instance.json = R"({"localStorage": {"enabled": true}})";
    rapidjson::Document document;
    // The element already holds web_port as a string, so toJson has to replace a member of another
    // type.
    Helper::jsonFromString(R"({"instances": [{"web_port": "old"}]})", document);
    rapidjson::Value& element = document["instances"][0];
    instance.toJson(element, document, true);
    // The second call shows that existing members are replaced: the count below must still find
    // one "json".
    instance.toJson(element, document, true);
    EXPECT_EQ(element["web_port"].GetInt(), instance.web_port);
    ASSERT_TRUE(element["json"].IsObject());
    EXPECT_TRUE(element["json"]["localStorage"]["enabled"].GetBool());
    EXPECT_STREQ((element.MemberEnd() - 1)->name.GetString(), "json");
    size_t jsonMembers = 0;
    for (auto member = element.MemberBegin(); member != element.MemberEnd(); ++member) {
        jsonMembers += std::string(member->name.GetString()) == "json" ? 1 : 0;
    }
    EXPECT_EQ(jsonMembers, 1U);
    // The document is passed for its memory only; nothing may be written at its top level.
    EXPECT_FALSE(document.HasMember("json"));
}

TEST_F(InstanceTest, FromJson)
{
    struct Case {
        const char* text;
        bool unixDateTime;
        std::function<void(const Instance&)> check;
    };
    // Numbers may arrive as strings, and those out of range leave the default. With the flag set
    // for the number form, start_time is not taken over from the file text at all, and a readable
    // time that cannot be parsed becomes the zero date of 1601.
    const Case cases[] = {
        {R"({"web_port": "9000"})", false, [](const Instance& i) { EXPECT_EQ(i.web_port, 9000); }},
        {R"({"web_port": 70000})", false, [](const Instance& i) { EXPECT_EQ(i.web_port, 4880); }},
        {R"({"web_port": 0})", false, [](const Instance& i) { EXPECT_EQ(i.web_port, 4880); }},
        {R"({"app_log_level": 65536, "sdk_io_threads": 70000, "sdk_log_file_max_number": 65535})", false,
         [](const Instance& i) {
             // 65536 is one more than 16 bits can hold and would wrap to 0, so the default 3
             // stays. 65535 is the largest value that fits and is accepted.
             EXPECT_EQ(i.app_log_level, 3);
             EXPECT_EQ(i.sdk_io_threads, 2);
             EXPECT_EQ(i.sdk_log_file_max_number, 65535);
         }},
        {R"({"start_time": 1700000000000})", true,
         [](const Instance& i) { EXPECT_TRUE(i.start_time.is_not_a_date_time()); }},
        {R"({"start_time": "garbage"})", false,
         [](const Instance& i) { EXPECT_EQ(i.start_time, pt::ptime(boost::gregorian::date(1601, 1, 1))); }},
        {R"({"state": 2, "modified_by": "x", "config_id": "12", "tsdb_id": 3, "sdk_self_signed_certificate": true,
             "json": {"a": 1}, "name": 5, "collector_enabled": false})",
         false,
         [](const Instance& i) {
             // State and modifying user are not read from the text, so both keep their initial
             // values.
             EXPECT_EQ(i.state, 0);
             EXPECT_EQ(i.modifiedBy, "");
             EXPECT_EQ(i.configId, 12U);
             EXPECT_EQ(i.tsdbId, 3U);
             // The field is a number, and a JSON true is stored as 1.
             EXPECT_EQ(i.sdk_self_signed_certificate, 1);
             // The nested object is kept as text in the pretty form with four blanks per level.
             EXPECT_EQ(i.json, "{\n    \"a\": 1\n}");
             // A number given as the name is turned into its text and not skipped.
             EXPECT_EQ(i.name, "5");
             EXPECT_FALSE(i.collectorEnabled);
         }},
    };
    for (const auto& c : cases) {
        Instance instance;
        rapidjson::Document node;
        ASSERT_TRUE(Helper::jsonFromString(c.text, node));
        // Skipped or unusable values do not make the call fail.
        EXPECT_TRUE(instance.fromJson(node, c.unixDateTime));
        c.check(instance);
    }
}

TEST_F(InstanceTest, FileRoundTrip)
{
    quarvo::test::TempFolder folder("instance-file");
    Instance saved;
    saved.Initialize();
    saved.name = "Line 4";
    saved.web_protocol = "https";
    saved.web_port = 8443;
    saved.web_number_of_threads = 3;
    saved.configId = 2;
    saved.tsdbId = 5;
    saved.restEnabled = false;
    saved.app_log_level = 1;
    saved.app_log_file_max_size = 10;
    saved.sdk_callback_threads = 4;
    saved.sdk_self_signed_certificate = 1;
    saved.link_to_db = "http://db:8086";
    // Written here in compact form; it comes back in the pretty form, so the loaded text is
    // compared with a different literal.
    saved.json = R"({"localStorage": {"path": "./buffer"}})";
    // Has microseconds on purpose, because the file keeps no more than milliseconds.
    saved.start_time = pt::time_from_string("2024-02-03 04:05:06.789123");
    saved.last_update_time = pt::time_from_string("2024-02-03 05:06:07.001999");
    saved.stop_time = pt::time_from_string("2023-12-31 23:59:59.999");
    const std::string file = folder.file("config.json.instance.json");
    ASSERT_TRUE(saved.SaveToFile(file));

    Instance loaded;
    ASSERT_TRUE(loaded.LoadFromFile(file));
    EXPECT_EQ(loaded.configFileName, file);
    EXPECT_EQ(loaded.id, saved.id);
    EXPECT_EQ(loaded.name, "Line 4");
    EXPECT_EQ(loaded.web_protocol, "https");
    EXPECT_EQ(loaded.web_host, saved.web_host);
    EXPECT_EQ(loaded.web_host_resolved, saved.web_host_resolved);
    EXPECT_EQ(loaded.web_port, 8443);
    EXPECT_EQ(loaded.web_number_of_threads, 3);
    EXPECT_EQ(loaded.configId, 2U);
    EXPECT_EQ(loaded.tsdbId, 5U);
    EXPECT_FALSE(loaded.restEnabled);
    EXPECT_EQ(loaded.app_log_level, 1);
    EXPECT_EQ(loaded.app_log_file_max_size, 10U);
    EXPECT_EQ(loaded.sdk_callback_threads, 4);
    EXPECT_EQ(loaded.sdk_self_signed_certificate, 1);
    EXPECT_EQ(loaded.link_to_db, "http://db:8086");
    EXPECT_EQ(loaded.json, "{\n    \"localStorage\": {\n        \"path\": \"./buffer\"\n    }\n}");
    EXPECT_EQ(loaded.start_time, pt::time_from_string("2024-02-03 04:05:06.789"));
    // The rest is cut off and not rounded: 07.001999 becomes 07.001, where rounding would give
    // 07.002.
    EXPECT_EQ(loaded.last_update_time, pt::time_from_string("2024-02-03 05:06:07.001"));
    EXPECT_EQ(loaded.stop_time, pt::time_from_string("2023-12-31 23:59:59.999"));

    // The written text is the pretty form without a final line break.
    const std::string content = readFile(file);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. The id must be the first member.
    EXPECT_EQ(content.rfind("{\n    \"id\": \"", 0), 0U);
    EXPECT_EQ(content.back(), '}');
}

TEST_F(InstanceTest, LoadFailures)
{
    quarvo::test::TempFolder folder("instance-load");
    const std::string missing = folder.file("missing.json");
    Instance instance;
    EXPECT_FALSE(instance.LoadFromFile(missing));
    EXPECT_EQ(takeStderr(), "Failed to open configuration file " + missing + "\n");
    // The name is remembered even though loading failed, and the save with an empty name below
    // writes to that file.
    EXPECT_EQ(instance.configFileName, missing);
    instance.name = "kept";
    EXPECT_TRUE(instance.SaveToFile(""));
    EXPECT_TRUE(Helper::fileExists(missing));

    const std::string broken = folder.file("broken.json");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is loaded.
    std::ofstream(broken) << "{\"name\": \"changed\", oops";
    Instance other;
    EXPECT_FALSE(other.LoadFromFile(broken));
    EXPECT_EQ(takeStderr(), "Failed to parse configuration file [" + broken + "]\n");
    // The name stands before the syntax error and is still not taken over: a broken file changes
    // no field.
    EXPECT_EQ(other.name, "");
}

// Writing where the process may not create files fails without touching the old file. Root
// ignores folder permissions, so as root the write runs in a child process as user nobody.
TEST_F(InstanceTest, FailedSaveReportsAndKeepsTheOldFile)
{
    quarvo::test::TempFolder folder("instance-save");
    const boost::filesystem::path locked = folder.path() / "locked";
    boost::filesystem::create_directories(locked);
    const std::string file = (locked / "instance.json").string();
    Instance original;
    original.name = "original";
    ASSERT_TRUE(original.SaveToFile(file));
    const std::string before = readFile(file);
    // 0555 forbids new files in the inner folder. The outer folder is opened to 0755 so that the
    // child, running as another user, can still reach the inner one.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ::chmod(folder.path().c_str(), 0755);

    Instance changed;
    changed.name = "changed";
    // Starts as true, so a path that never stores a result would fail the expectation below.
    bool saved = true;
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which skips the exit handlers and the remaining tests
        // inherited from the parent. Exit code 0 stands for saved, 1 for refused and 2 for a
        // failed change of user.
        if (child == 0) {
            // The group has to change first, because after giving up the root user the process may
            // no longer change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(2);
            }
            ::_exit(changed.SaveToFile(file) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Without this check, a child that could not change its user would look like a refused
        // save.
        ASSERT_NE(WEXITSTATUS(status), 2);
        saved = WEXITSTATUS(status) == 0;
    } else {
        saved = changed.SaveToFile(file);
    }
    EXPECT_FALSE(saved);
    // Only the start is compared, since the error text after it comes from the system. A message
    // written by the child arrives here too, because it inherits the standard error stream.
    EXPECT_EQ(takeStderr().rfind("Failed to write configuration file [" + file + "], error: [", 0), 0U);
    EXPECT_EQ(readFile(file), before);

    // A folder where the file should be fails for every user.
    ::chmod(locked.c_str(), 0755);
    // A folder with content can neither be opened for writing nor be replaced by renaming a file
    // over it, not even by root, so no second user is needed here.
    const std::string folderInTheWay = (folder.path() / "in-the-way").string();
    boost::filesystem::create_directories(folderInTheWay + "/inside");
    EXPECT_FALSE(changed.SaveToFile(folderInTheWay));
    EXPECT_EQ(takeStderr().rfind("Failed to write configuration file [" + folderInTheWay + "], error: [", 0), 0U);
    EXPECT_TRUE(boost::filesystem::is_directory(folderInTheWay + "/inside"));
}

} // namespace
