/*
 * Exercises the path, file and folder functions of Helper. The path checks work on plain strings,
 * while the others build small trees in a temporary folder and run against the real file system.
 * Two ways of reporting appear: getFolderSize and readFileToString return an error text that is
 * empty on success and fill an output parameter, whereas copyDirectory returns a result with code
 * and text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "core/Helper.h"
#include "support/TempFolder.h"

using TEV::kzl::Helper;
namespace fs = boost::filesystem;

namespace {

// Creates the parent folders first, because opening a stream does not create them. Binary mode
// keeps line ends and zero bytes as given, and the unnamed stream closes at the end of its
// statement, so the content is on file before the caller reads it.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
}

TEST(HelperFiles, PathsAndNames)
{
    // A bare file name gives "./" with a slash, while the other results carry no trailing slash.
    EXPECT_EQ(Helper::getParentFolder("file.txt"), "./");
    EXPECT_EQ(Helper::getParentFolder("./data/file.txt"), "./data");
    EXPECT_EQ(Helper::getParentFolder("/etc/quarvo/config.json"), "/etc/quarvo");
    // Exactly one slash ends up between the parts, whether the first part ends with one, the
    // second starts with one, or the second starts with a backslash.
    EXPECT_EQ(Helper::combinePath("./data", "/x.json"), "./data/x.json");
    EXPECT_EQ(Helper::combinePath("./data/", "x.json"), "./data/x.json");
    EXPECT_EQ(Helper::combinePath("./data", "\\x.json"), "./data/x.json");
    EXPECT_EQ(Helper::changeFileExtension("cert.der", ".pem"), "cert.pem");
    // Only the ending of the last path part is exchanged, so the ".der" in the folder name stays.
    // A name without an ending gets the new one appended.
    EXPECT_EQ(Helper::changeFileExtension("a.der/cert.der", ".pem"), "a.der/cert.pem");
    EXPECT_EQ(Helper::changeFileExtension("cert", ".pem"), "cert.pem");
}

TEST(HelperFiles, ExistenceAndModifiedTime)
{
    quarvo::test::TempFolder folder("helper-files");
    const std::string file = folder.file("a.txt");
    writeFile(file, "abc");
    EXPECT_TRUE(Helper::fileExists(file));
    // A folder exists on disk but does not count as a file.
    EXPECT_FALSE(Helper::fileExists(folder.path().string()));
    EXPECT_FALSE(Helper::fileExists(folder.file("missing")));

    EXPECT_EQ(Helper::getFileModifiedTime(folder.file("missing")).value, 0);
    const int64_t modified = Helper::getFileModifiedTime(file).toMillisecondsSinceUnixEpoch();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(modified % 1000, 0); // whole seconds
    // The file was written before the clock was read, and dropping the milliseconds can only make
    // its time smaller. The lower bound leaves a minute for this loss and for a slow run.
    EXPECT_LE(modified, now);
    EXPECT_GT(modified, now - 60000);
}

TEST(HelperFiles, FolderSize)
{
    quarvo::test::TempFolder folder("helper-size");
    writeFile(folder.path() / "a.bin", std::string(100, 'a'));
    // Lies two folders deep, so the expected 100 + 23 = 123 bytes are reached only if subfolders
    // are counted.
    writeFile(folder.path() / "sub" / "deeper" / "b.bin", std::string(23, 'b'));
    fs::create_directories(folder.path() / "empty");

    struct Case {
        std::string path;
        std::string error;
        uint64_t size;
    };
    const std::string file = (folder.path() / "a.bin").string();
    const std::string missing = folder.file("missing");
    const Case cases[] = {
        {folder.path().string(), "", 123},
        {folder.file("empty"), "", 0},
        {file, "Path " + file + " is not a folder.", 0},
        {missing, "Folder " + missing + " not found.", 0},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a size of 0 proves that the function also sets its
        // output when it fails.
        uint64_t size = 999;
        EXPECT_EQ(Helper::getFolderSize(c.path, size), c.error) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
    }
}

TEST(HelperFiles, CopyDirectoryCopiesATreeAndRefusesAnExistingDestination)
{
    quarvo::test::TempFolder folder("helper-copy");
    writeFile(folder.path() / "src" / "a.txt", "A");
    writeFile(folder.path() / "src" / "sub" / "b.txt", "B");

    // The folder "out" does not exist yet, so the copy has to create the levels above the
    // destination too.
    const std::string destination = folder.file("out/copy");
    const auto result = Helper::copyDirectory(folder.file("src"), destination);
    ASSERT_TRUE(result.isGood()) << result.toString();
    std::string content;
    EXPECT_EQ(Helper::readFileToString(destination + "/sub/b.txt", content), "");
    EXPECT_EQ(content, "B");

    writeFile(folder.path() / "existing" / "keep.txt", "keep");
    // An existing destination is refused as a whole, not merged. The check for a.txt below shows
    // that nothing was copied before the refusal.
    const auto refused = Helper::copyDirectory(folder.file("src"), folder.file("existing"));
    EXPECT_EQ(refused.code, TEV::OpcUa::StatusCode::BadInternalError);
    EXPECT_EQ(refused.text.text, "Folder " + folder.file("existing") + " exists.");
    EXPECT_FALSE(fs::exists(folder.path() / "existing" / "a.txt"));

    const auto missing = Helper::copyDirectory(folder.file("nothing"), folder.file("new"));
    EXPECT_EQ(missing.code, TEV::OpcUa::StatusCode::BadInternalError);
    EXPECT_EQ(missing.text.text, folder.file("nothing") + " is not dir or file");
}

TEST(HelperFiles, ReadFileToString)
{
    quarvo::test::TempFolder folder("helper-read");
    // The length is needed because the text holds a zero byte, at which a plain C string would end
    // after "a".
    const std::string binary("a\0b\r\n", 5);
    writeFile(folder.path() / "f.bin", binary);
    std::string content;
    EXPECT_EQ(Helper::readFileToString(folder.file("f.bin"), content), "");
    EXPECT_EQ(content, binary);
    EXPECT_EQ(Helper::readFileToString(folder.file("missing"), content),
              "Unable to open file: " + folder.file("missing"));
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the message. The part after the bracket comes from the system and may differ
    // between platforms.
    EXPECT_EQ(Helper::readFileToString(folder.path().string(), content)
                  .rfind("Unable to open or read file " + folder.path().string() + ", error: [", 0),
              0U);
}

} // namespace
