// The files of the running program hold password hashes, encrypted secrets and the values it
// collects: what it makes below its data folder is its user's alone, whatever the umask it was
// started with. Files that were there keep the modes their owner gave them; a configuration
// database that other users may read is named in a warning at start.

#include "ProgramRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;
namespace fs = boost::filesystem;

// The permission bits of every entry below ./data (the folder itself included), by path relative
// to the run's folder.
std::map<std::string, unsigned> modesBelowData(const quarvo::test::TempFolder& folder)
{
    std::map<std::string, unsigned> modes;
    const fs::path& root = folder.path();
    const auto add = [&modes, &root](const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) {
            // A journal may come and go meanwhile: only what is there is named, without looking again.
            modes[path.lexically_relative(root).string()] = status.st_mode & 07777;
        }
    };
    add(root / "data");
    boost::system::error_code ignored;
    for (fs::recursive_directory_iterator entry(root / "data", ignored), end; entry != end; entry.increment(ignored)) {
        add(entry->path());
    }
    return modes;
}

bool hasEntryEndingIn(const std::map<std::string, unsigned>& modes, const std::string& ending)
{
    return std::any_of(modes.begin(), modes.end(), [&ending](const auto& entry) {
        return entry.first.size() >= ending.size() &&
               entry.first.compare(entry.first.size() - ending.size(), ending.size(), ending) == 0;
    });
}

size_t textCount(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class ProgramFileModesTest : public ProgramTest {
protected:
    // Runs the program until it has made each of its files, then stops it.
    std::string runUntilEverythingIsMade()
    {
        // Started as a shell usually starts it: with a umask that lets everyone read.
        const mode_t previous = ::umask(022);
        ProgramRun run(folder, {});
        ::umask(previous);
        const std::vector<std::string> made = {
            "data/config.json",  "data/config.json.instance.json", "data/config.db",
            "data/tsdb.db",      "/localStorage/data.mdb",         "/logs/app-log.txt",
            "/logs/sdk-log.txt",
        };
        const bool allMade = quarvo::test::waitUntil(
            [&] {
                const auto modes = modesBelowData(folder);
                return run.output().find("OpcUaManager started.") != std::string::npos &&
                       std::all_of(made.begin(), made.end(),
                                   [&modes](const std::string& name) { return hasEntryEndingIn(modes, name); });
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(allMade) << run.output();
        ::kill(run.pid, SIGTERM);
        EXPECT_EQ(run.waitForExit(), 0) << run.output();
        return run.output();
    }
};

TEST_F(ProgramFileModesTest, WhatTheProgramMakesIsItsUsersAlone)
{
    const std::string output = runUntilEverythingIsMade();
    for (const auto& [path, mode] : modesBelowData(folder)) {
        const bool isFolder = fs::is_directory(folder.path() / path);
        EXPECT_EQ(mode, isFolder ? 0700u : 0600u) << path;
    }
    EXPECT_EQ(output.find("can be read by other users"), std::string::npos) << output;
}

TEST_F(ProgramFileModesTest, FilesThatWereThereKeepTheirModes)
{
    runUntilEverythingIsMade();
    ASSERT_FALSE(HasFailure());
    // The owner opened them on purpose.
    fs::permissions(folder.path() / "data", static_cast<fs::perms>(0755));
    fs::permissions(folder.path() / "data/config.db", static_cast<fs::perms>(0644));
    const auto before = modesBelowData(folder);
    const std::string output = runUntilEverythingIsMade();
    const std::string warning = "Configuration database file [./data/config.db] can be read by other users";
    EXPECT_EQ(textCount(output, warning), 1u) << output;
    std::string appLog;
    for (const auto& [path, mode] : modesBelowData(folder)) {
        if (hasEntryEndingIn({{path, mode}}, "/logs/app-log.txt")) {
            TEV::kzl::Helper::readFileToString(folder.file(path), appLog);
        }
        const auto was = before.find(path);
        if (was != before.end()) {
            EXPECT_EQ(mode, was->second) << path;
        } else {
            EXPECT_EQ(mode, fs::is_directory(folder.path() / path) ? 0700u : 0600u) << path;
        }
    }
    EXPECT_EQ(textCount(appLog, warning), 1u) << appLog;
}

} // namespace
