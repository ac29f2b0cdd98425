/*
 * Exercises the file helpers in Utils on a real file system: joining paths, reading, saving,
 * listing, copying and deleting. The path tests are tables of inputs and results, while the others
 * use a fixture that gives each test its own temporary folder. Expected contents, permissions and
 * folder entries are mostly checked with the fixture's own stream and stat helpers rather than
 * with the code under test. Saving, listing and byte reading return an empty text on success,
 * readFileToString returns a length or -1, and deleteFile can also throw.
 */
#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace TEV::OpcUa;

namespace {

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each % becomes a random hexadecimal digit, so tests running at the same time get
        // different folders.
        root = fs::temp_directory_path() / fs::unique_path("file-utils-%%%%-%%%%-%%%%");
        fs::create_directories(root);
    }
    // GoogleTest calls this after a failed ASSERT too, so an aborted test still removes its
    // folder.
    void TearDown() override { fs::remove_all(root); }

    std::string path(const std::string& relative) const { return (root / relative).string(); }

    static void write(const std::string& file, const std::string& content)
    {
        // The temporary stream is closed at the end of this statement, so the content is complete
        // before the next call looks at the file. The parent folder has to exist already.
        std::ofstream(file, std::ios::binary) << content;
    }
    static std::string read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        // Stream buffer iterators take the bytes as they are, whereas >> would skip white space. A
        // file that cannot be opened reads as empty.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static unsigned mode(const std::string& file)
    {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
        // Keeps the nine permission bits and drops the file type, so 0100640 for a regular file
        // becomes 0640.
        return status.st_mode & 0777;
    }
    // Directory order is unspecified, so the names are sorted to be comparable. Temporary files
    // left beside a target would show up here too.
    std::vector<std::string> entries(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
};

// Limits the size of files this process may write, so that a write fails in
// the middle as it would on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default SIGXFSZ ends the process. Once it is ignored, a write beyond the limit fails
        // with an error instead, so this has to come before the limit is lowered.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
        // again in the destructor.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the handler returns, so the default action is never in force
        // while the limit is low.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};

TEST(FileUtilsPaths, CombinePath)
{
    struct Case {
        std::string folder, name, expected;
    };
    // One leading slash or backslash of the name is dropped and a single separator is put between
    // the parts. A name that is empty or just "/" gives the folder alone, and an empty folder
    // gives the name without a leading slash.
    const std::vector<Case> cases = {
        {"./data/PKI", "own/certs/a.der", "./data/PKI/own/certs/a.der"},
        {"./data/PKI", "/own/certs/a.der", "./data/PKI/own/certs/a.der"},
        {"./data/PKI", "\\own", "./data/PKI/own"},
        {"./data/PKI/", "own", "./data/PKI/own"},
        {"", "own/certs", "own/certs"},
        {"./data/PKI", "", "./data/PKI"},
        {"./data/PKI", "/", "./data/PKI"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::combinePath(c.folder, c.name), c.expected) << c.folder << " + " << c.name;
    }
}

TEST(FileUtilsPaths, ChangeFileExtension)
{
    struct Case {
        std::string path, extension, expected;
    };
    // Only the last extension of the last path component counts: archive.tar.gz becomes
    // archive.tar.zip, and the dot in data.d is left alone, so that path just gains .crl. An empty
    // extension removes the old one with its dot.
    const std::vector<Case> cases = {
        {"./data/PKI/own/certs/ca-cert.der", ".crl", "./data/PKI/own/certs/ca-cert.crl"},
        {"./data/PKI/own/certs/ca-cert", ".crl", "./data/PKI/own/certs/ca-cert.crl"},
        {"./data.d/PKI/name", ".crl", "./data.d/PKI/name.crl"},
        {"archive.tar.gz", ".zip", "archive.tar.zip"},
        {"a.der", "", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::changeFileExtension(c.path, c.extension), c.expected) << c.path;
    }
}

TEST_F(FileUtilsTest, ReadFileToStringInLineModeEndsWithExtraNewlines)
{
    struct Case {
        std::string content, expected;
    };
    // In each row the result is the content plus two newlines, and the returned length includes
    // them: "a\nb" has 3 characters and gives 5.
    const std::vector<Case> cases = {
        {"", "\n\n"},
        {"a\nb\n", "a\nb\n\n\n"},
        {"a\nb", "a\nb\n\n"},
        {"\n", "\n\n\n"},
    };
    for (const auto& c : cases) {
        write(path("lines.txt"), c.content);
        std::string text;
        EXPECT_EQ(Utils::readFileToString(path("lines.txt"), text, true), static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(FileUtilsTest, ReadFileToStringWholeModeAndFailures)
{
    // The length is passed because the literal holds a null character; without it the string would
    // stop after 4 characters.
    const std::string content("a\r\nb\0c", 6);
    write(path("whole.bin"), content);
    std::string text;
    EXPECT_EQ(Utils::readFileToString(path("whole.bin"), text, false), 6);
    EXPECT_EQ(text, content);

    text = "unchanged";
    EXPECT_EQ(Utils::readFileToString(path("missing.txt"), text, true), -1);
    EXPECT_EQ(text, "unchanged");
    // A folder opens but cannot be read; the read must stop and leave the text.
    EXPECT_EQ(Utils::readFileToString(root.string(), text, true), -1);
    EXPECT_EQ(text, "unchanged");
}

TEST_F(FileUtilsTest, SaveCreatesFoldersAndReplacesContentWithoutLeftovers)
{
    const std::string file = path("a/b/c/file.txt");
    // The first text is the longer one, so writing over it without truncating would leave its tail
    // behind "second".
    EXPECT_EQ(Utils::saveStringToFile("first content that is long", file), "");
    EXPECT_EQ(Utils::saveStringToFile("second", file), "");
    EXPECT_EQ(read(file), "second");
    EXPECT_EQ(entries(path("a/b/c")), std::vector<std::string>{"file.txt"});

    EXPECT_EQ(Utils::saveBytesToFile({0x00, 0xFF, 0x0A, 0x0D}, path("x/bytes.bin")), "");
    // Old values in the vector show that reading replaces them rather than appending.
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(Utils::readBytesFromFile(path("x/bytes.bin"), bytes), "");
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xFF, 0x0A, 0x0D}));
}

TEST_F(FileUtilsTest, SaveKeepsPermissionsOfReplacedFile)
{
    const std::string file = path("script.sh");
    write(file, "old");
    ::chmod(file.c_str(), 0750);
    EXPECT_EQ(Utils::saveStringToFile("new", file), "");
    // 0750 has execute bits that a file newly created through a stream lacks, so this mode can
    // only come from the replaced file.
    EXPECT_EQ(mode(file), 0750u);
}

TEST_F(FileUtilsTest, SaveThroughSymbolicLinkReplacesTheLinkedFile)
{
    write(path("real.txt"), "old");
    fs::create_symlink(path("real.txt"), path("link.txt"));
    EXPECT_EQ(Utils::saveStringToFile("new", path("link.txt")), "");
    // Renaming a new file onto the link's own path would turn the link into a regular file and
    // leave real.txt with its old content.
    EXPECT_TRUE(fs::is_symlink(path("link.txt")));
    EXPECT_EQ(read(path("real.txt")), "new");
}

TEST_F(FileUtilsTest, OwnerOnlyFilesAndCreatedFoldersAreNotReadableByOthers)
{
    const std::string key = path("pki/own/private/key.pem");
    ASSERT_EQ(Utils::saveStringToFile("secret", key, Utils::FileAccess::OwnerOnly), "");
    EXPECT_EQ(mode(key), 0600u);
    // The restriction covers each folder made on the way, not just the innermost one.
    EXPECT_EQ(mode(path("pki/own/private")), 0700u);
    EXPECT_EQ(mode(path("pki/own")), 0700u);
    EXPECT_EQ(mode(path("pki")), 0700u);

    // Replacing a file that others could read still leaves an owner-only file.
    write(path("open.pem"), "old");
    ::chmod(path("open.pem").c_str(), 0644);
    // Here the requested access wins over the mode of the replaced file, unlike a save with the
    // default access, which keeps it.
    ASSERT_EQ(Utils::saveBytesToFile({1, 2}, path("open.pem"), Utils::FileAccess::OwnerOnly), "");
    EXPECT_EQ(mode(path("open.pem")), 0600u);
}

TEST_F(FileUtilsTest, FailedWriteIsReportedAndKeepsTheOldFile)
{
    const std::string file = path("certs/cert.der");
    ASSERT_EQ(Utils::saveStringToFile("old content", file), "");
    const std::string big(4096, 'x');
    // The results are kept until the limit is lifted, because it applies to the whole process and
    // could also cut off test output that goes to a file.
    std::string stringResult;
    std::string bytesResult;
    {
        FileSizeLimit limit(100);
        stringResult = Utils::saveStringToFile(big, file);
        bytesResult = Utils::saveBytesToFile(std::vector<uint8_t>(big.begin(), big.end()), file);
    }
    // rfind with position 0 matches only at the start, so this is a prefix test; the system's
    // error text after it is left open.
    EXPECT_EQ(stringResult.rfind("Failed to write to file " + file + ", error: ", 0), 0u) << stringResult;
    EXPECT_EQ(bytesResult.rfind("Failed to write to file " + file + ", error: ", 0), 0u) << bytesResult;
    EXPECT_EQ(read(file), "old content");
    // The single entry shows that the partly written data was not left in the folder.
    EXPECT_EQ(entries(path("certs")), std::vector<std::string>{"cert.der"});
}

TEST_F(FileUtilsTest, SaveReportsFilesThatCannotBeOpenedAndFoldersThatCannotBeMade)
{
    // Not even root can create files in /proc, so this case also holds when the tests run as root.
    EXPECT_EQ(Utils::saveBytesToFile({1}, "/proc/quarvo-not-writable"),
              "Failed to open file /proc/quarvo-not-writable for writing");
    EXPECT_EQ(Utils::saveStringToFile("x", root.string()), "Failed to open file " + root.string() + " for writing");

    // A regular file stands where a folder is needed, so plain/sub cannot be created.
    write(path("plain"), "a file, not a folder");
    const std::string below = path("plain/sub/file.txt");
    const std::string stringResult = Utils::saveStringToFile("x", below);
    EXPECT_EQ(stringResult.rfind("Failed to write to file " + below + ", error: ", 0), 0u) << stringResult;
    // The two save functions word this failure differently: the string version adds its "Failed to
    // write" prefix, the byte version returns an error text without one.
    const std::string bytesResult = Utils::saveBytesToFile({1}, below);
    EXPECT_FALSE(bytesResult.empty());
    EXPECT_EQ(bytesResult.find("Failed to"), std::string::npos) << bytesResult;
}

TEST_F(FileUtilsTest, ReadBytesFromMissingOrEmptyFileGivesNoBytes)
{
    std::vector<uint8_t> bytes{1, 2};
    // A missing file counts as success with no bytes, whereas readFileToString returns -1 for it.
    // A folder is an error, yet the old bytes are cleared there as well.
    EXPECT_EQ(Utils::readBytesFromFile(path("missing.bin"), bytes), "");
    EXPECT_TRUE(bytes.empty());
    write(path("empty.bin"), "");
    bytes = {1, 2};
    EXPECT_EQ(Utils::readBytesFromFile(path("empty.bin"), bytes), "");
    EXPECT_TRUE(bytes.empty());
    bytes = {1, 2};
    EXPECT_EQ(Utils::readBytesFromFile(root.string(), bytes).rfind("Filed to read from file [" + root.string(), 0), 0u);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(FileUtilsTest, GetFilesInFolderListsFilesAndFoldersOneLevelDeep)
{
    std::vector<std::string> files{"stale"};
    EXPECT_EQ(Utils::getFilesInFolder(path("missing"), files), "");
    EXPECT_TRUE(files.empty());

    // The folder deeper lies two levels down and must not be listed. Results carry the folder's
    // path in front of the name.
    fs::create_directories(path("list/sub/deeper"));
    write(path("list/a.der"), "a");
    write(path("list/b.der"), "b");
    EXPECT_EQ(Utils::getFilesInFolder(path("list"), files), "");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{path("list/a.der"), path("list/b.der"), path("list/sub")}));

    // A path that is not a folder gives an empty list and no error, just like a missing one.
    write(path("not-a-folder"), "x");
    EXPECT_EQ(Utils::getFilesInFolder(path("not-a-folder"), files), "");
    EXPECT_TRUE(files.empty());
}

TEST_F(FileUtilsTest, FileExistsOnlyForRegularFiles)
{
    write(path("file"), "x");
    fs::create_symlink(path("file"), path("link"));
    EXPECT_TRUE(Utils::fileExists(path("file")));
    // A link is judged by its target, here a regular file.
    EXPECT_TRUE(Utils::fileExists(path("link")));
    EXPECT_FALSE(Utils::fileExists(root.string()));
    EXPECT_FALSE(Utils::fileExists(path("missing")));
    EXPECT_FALSE(Utils::fileExists(""));
}

TEST_F(FileUtilsTest, DeleteFile)
{
    write(path("gone.der"), "x");
    EXPECT_EQ(Utils::deleteFile(path("gone.der")), "");
    EXPECT_FALSE(fs::exists(path("gone.der")));
    EXPECT_EQ(Utils::deleteFile(path("gone.der")), "Failed to delete file [" + path("gone.der") + "].");

    // A folder that is not empty cannot be removed, and this failure arrives as an exception
    // rather than as a returned text.
    fs::create_directories(path("full/inner"));
    EXPECT_THROW(Utils::deleteFile(path("full")), fs::filesystem_error);
}

TEST_F(FileUtilsTest, CopyFileIfDoesNotExist)
{
    write(path("default.json"), "defaults");
    // Neither config nor config/instance exists yet, so the copy has to create both.
    const std::string target = path("config/instance/config.json");

    testing::internal::CaptureStdout();
    Utils::copyFileIfDoesNotExist(path("default.json"), target);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(target), "defaults");
    EXPECT_NE(out.find("Created folder << " + path("config/instance")), std::string::npos) << out;
    EXPECT_NE(out.find("Copied default file " + path("default.json") + " to " + target), std::string::npos) << out;

    // Different content in the target reveals a second copy, which must not happen.
    write(target, "edited by the user");
    Utils::copyFileIfDoesNotExist(path("default.json"), target);
    EXPECT_EQ(read(target), "edited by the user");

    // The function returns no result to check here, so a missing default file can only be seen in
    // the message on stderr.
    testing::internal::CaptureStderr();
    Utils::copyFileIfDoesNotExist(path("no-default.json"), path("other.json"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Utils::copyFileIfDoesNotExist: failed to check if file [" + path("other.json") +
                            "] exists, or copy default file [" + path("no-default.json") + "], error: [",
                        0),
              0u)
        << err;
    EXPECT_FALSE(fs::exists(path("other.json")));
}

} // namespace
