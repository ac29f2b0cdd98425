// Where a path from a request leads, judged against the folder it must stay in.

#include "core/PathConfinement.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

using quarvo::test::TempFolder;
namespace stdfs = std::filesystem;

namespace {

// Gives each test a fresh working folder with a data folder in it, plus a second folder that
// serves as the target of links leading out. The working directory belongs to the whole process,
// so these tests cannot share a process with threads that use relative paths.
class PathConfinementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = stdfs::current_path();
        stdfs::current_path(folder.path().string());
        stdfs::create_directories("data/logs");
        stdfs::create_directories(outside.file("real"));
        // Links out of the data folder: to a folder, to a file that does not exist yet, in a chain,
        // and relative.
        stdfs::create_directory_symlink(outside.file("real"), "data/out");
        stdfs::create_symlink(outside.file("later.txt"), "data/dangling.txt");
        stdfs::create_symlink("dangling.txt", "data/chain.txt");
        // A relative link target counts from the folder holding the link, so this one leads to the
        // working folder, one level above data.
        stdfs::create_directory_symlink("../..", "data/logs/up");
        // A link that stays inside.
        stdfs::create_directory_symlink("logs", "data/inside");
        // The two links point at each other and never resolve; the check must answer false for
        // them rather than throw.
        stdfs::create_symlink("loop-b", "data/loop-a");
        stdfs::create_symlink("loop-a", "data/loop-b");
    }

    // Runs before the members are destroyed, so the process has left the temporary folder by then.
    void TearDown() override { stdfs::current_path(previous); }

    TempFolder folder{"quarvo-confine"};
    TempFolder outside{"quarvo-confine-outside"};
    stdfs::path previous;
};

TEST_F(PathConfinementTest, PathsInsideAndOutsideTheDataFolder)
{
    struct Case {
        std::string path;
        bool inside;
    };
    // The folder itself does not count as inside, and "./database" shows that sharing the first
    // letters is not enough. Targets need not exist.
    const std::vector<Case> cases = {
        {"./data/logs/app.txt", true},
        {"data/new/folder/file.txt", true},
        {folder.file("data/logs/app.txt"), true},
        {"./data/inside/app.txt", true},
        {"./data/logs/../app.txt", true},
        {"./data", false},
        {"./data/", false},
        {"./data/..", false},
        {"./data/../config.json", false},
        {"./database/file", false},
        {"/etc/passwd", false},
        {"./data/out/file.txt", false},
        {"./data/dangling.txt", false},
        {"./data/chain.txt", false},
        {"./data/logs/up/app.txt", false},
        {"./data/loop-a", false},
        {"", false},
        {std::string("./data/a\0b", 10), false},
    };
    const auto data = PathConfinement::dataFolder();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        EXPECT_EQ(PathConfinement::isInside(testCase.path, data), testCase.inside);
    }
    EXPECT_TRUE(PathConfinement::isInside("./public_html", PathConfinement::workingFolder()));
    EXPECT_FALSE(PathConfinement::isInside(".", PathConfinement::workingFolder()));
    EXPECT_EQ(PathConfinement::refusalText("../x"), "Path [../x] is outside the allowed folder.");
}

} // namespace
