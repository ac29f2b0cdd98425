/*
 * Reads, saves, lists, copies and deletes local files, and builds path strings. Both save
 * functions first create the parent folders and then hand the bytes to one shared atomic writer,
 * whose outcome they turn into an error text. The saving, listing, byte-reading and deleting
 * functions return such a text, empty on success, while readFileToString returns a size or -1 and
 * the copy function prints its errors. The only state kept between calls is the per-thread
 * generator for temporary names.
 */
#include <opcua/runtime/FileUtils.h>

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace TEV::OpcUa::Utils {

namespace {

std::string systemErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Creates the missing folders above `path`. Owner-only writes create them with
// mode 0700 so that nobody else can list or open what lands in them.
void createParentFolders(const fs::path& path, FileAccess access)
{
    const fs::path parent = path.parent_path();
    // A bare file name has no parent and belongs in the current folder, so there is nothing to
    // create.
    if (parent.empty() || fs::exists(parent)) {
        return;
    }
    if (access == FileAccess::Default) {
        fs::create_directories(parent);
        return;
    }
    // Walk down from the first existing ancestor so that only the folders made
    // here get the restricted mode; existing folders are left as they are.
    std::vector<fs::path> missing;
    // Collects from the deepest folder upwards. For "/a/b/c/key" with only "/a" present, missing
    // holds "/a/b/c" and then "/a/b", so the loop below runs backwards to make each parent first.
    for (fs::path folder = parent; !folder.empty() && !fs::exists(folder); folder = folder.parent_path()) {
        missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process or thread may have made the folder since the
        // check.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw fs::filesystem_error("Failed to create folder", *it,
                                       boost::system::error_code(errno, boost::system::generic_category()));
        }
    }
}

// The name extends the target's own path, which keeps the temporary file in the same folder and
// lets rename replace the target within one file system. Process number and random digits keep
// concurrent writers apart, and the generator is per thread, so it needs no lock.
std::string temporaryNameFor(const fs::path& target)
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return target.string() + fmt::format(".tmp-{}-{:016x}", ::getpid(), generator());
}

// One write call may take only part of the data, so the loop moves on by the count returned until
// nothing is left. The error argument is set only when the result is false.
bool writeAll(int descriptor, const char* data, size_t size, int& error)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The folder entry of a renamed file is only durable once the folder is synced.
void syncFolder(const fs::path& target)
{
    fs::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // A failure here is not reported, because the rename has already put the new content in place.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

// OpenFailed means the target was not touched and carries no error text; WriteFailed comes with
// one.
enum class WriteOutcome { Written, OpenFailed, WriteFailed };

// Writes to a temporary file in the target's folder, syncs it and renames it
// over the target. A crash at any point leaves the old file or the complete new
// one; the temporary file is removed on every failure.
WriteOutcome writeFileAtomically(const fs::path& requested, const char* data, size_t size, FileAccess access,
                                 std::string& errorText)
{
    // Writing through a symbolic link replaces the file it points to, as an
    // in-place write would, and keeps the link.
    fs::path target = requested;
    boost::system::error_code ignored;
    if (fs::is_symlink(requested, ignored)) {
        const fs::path resolved = fs::weakly_canonical(requested, ignored);
        // If the link cannot be resolved, target stays the requested path.
        if (!ignored) {
            target = resolved;
        }
    }
    struct stat existing {};
    const bool targetExists = ::stat(target.c_str(), &existing) == 0;
    // A folder cannot be replaced by a file, so this is reported before a temporary file is
    // created.
    if (targetExists && S_ISDIR(existing.st_mode)) {
        return WriteOutcome::OpenFailed;
    }

    // The process umask may still remove bits from 0666 for a new file.
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    const std::string temporary = temporaryNameFor(target);
    // O_EXCL makes the call fail if the name already exists, so no other file is ever opened and
    // overwritten here.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0) {
        return WriteOutcome::OpenFailed;
    }
    // A replaced file keeps its permissions, unless it is a private file, which
    // always ends up owner-only.
    if (targetExists && access == FileAccess::Default) {
        ::fchmod(descriptor, existing.st_mode & 07777);
    }

    int error = 0;
    bool good = writeAll(descriptor, data, size, error);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on incomplete content.
    if (good && ::fsync(descriptor) != 0) {
        error = errno;
        good = false;
    }
    // The descriptor is closed even after a failure, but the first error is the one kept.
    if (::close(descriptor) != 0 && good) {
        error = errno;
        good = false;
    }
    if (good && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        good = false;
    }
    if (!good) {
        // The saved error is a separate variable, so errno from unlink does not replace the cause
        // that is reported.
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
            spdlog::warn("Failed to remove temporary file {}, error: {}", temporary, systemErrorText(errno));
        }
        errorText = systemErrorText(error);
        return WriteOutcome::WriteFailed;
    }
    syncFolder(target);
    return WriteOutcome::Written;
}

} // namespace

// Returns the size of content, 0 for an empty file in binary mode, or -1 on failure. Content is
// assigned only after a complete read, so a failure leaves the caller's string as it was.
int32_t readFileToString(const std::string& path, std::string& content, bool lineMode)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        return -1;
    }
    std::string buffer;
    if (lineMode) {
        std::string line;
        while (!file.eof()) {
            std::getline(file, line);
            if (file.bad() || (file.fail() && !file.eof())) {
                // A read error (a folder, an I/O error) is not a read file.
                return -1;
            }
            // getline drops the line end, so it is added back, also after a last line that had
            // none. With the extra one after the loop, a file holding two lines "a" and "b"
            // without a final line end comes back with two line ends after "b".
            buffer += line;
            buffer += '\n';
        }
        buffer += '\n';
    } else {
        buffer.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) {
            return -1;
        }
    }
    content = std::move(buffer);
    return static_cast<int32_t>(content.size());
}

std::string saveStringToFile(const std::string& content, const std::string& path, FileAccess access)
{
    try {
        createParentFolders(fs::path(path), access);
    } catch (const fs::filesystem_error& error) {
        return fmt::format("Failed to write to file {}, error: {}", path, error.what());
    }
    std::string errorText;
    switch (writeFileAtomically(fs::path(path), content.data(), content.size(), access, errorText)) {
    case WriteOutcome::Written:
        return {};
    case WriteOutcome::OpenFailed:
        return fmt::format("Failed to open file {} for writing", path);
    case WriteOutcome::WriteFailed:
        break;
    }
    return fmt::format("Failed to write to file {}, error: {}", path, errorText);
}

// Works like saveStringToFile, except that a folder error is returned as the bare exception text
// without the file path.
std::string saveBytesToFile(const std::vector<uint8_t>& bytes, const std::string& path, FileAccess access)
{
    try {
        createParentFolders(fs::path(path), access);
    } catch (const fs::filesystem_error& error) {
        return error.what();
    }
    std::string errorText;
    switch (writeFileAtomically(fs::path(path), reinterpret_cast<const char*>(bytes.data()), bytes.size(), access,
                                errorText)) {
    case WriteOutcome::Written:
        return {};
    case WriteOutcome::OpenFailed:
        return fmt::format("Failed to open file {} for writing", path);
    case WriteOutcome::WriteFailed:
        break;
    }
    return fmt::format("Failed to write to file {}, error: {}", path, errorText);
}

// A file that cannot be opened gives empty bytes and an empty error text, the same result as an
// empty file; callers that must tell them apart have to check for the file themselves.
std::string readBytesFromFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    try {
        std::ifstream file(path, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            return {};
        }
        // On Linux a folder can be opened as a stream for reading, so a successful open does not
        // yet prove this is a file.
        if (fs::is_directory(fs::path(path))) {
            return fmt::format("Filed to read from file [{}], error: [{}].", path, systemErrorText(EISDIR));
        }
        // The position at the end of the file is its size, used to allocate the buffer once.
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        if (size > 0) {
            bytes.resize(static_cast<size_t>(size));
            file.seekg(0, std::ios::beg);
            file.read(reinterpret_cast<char*>(bytes.data()), size);
            // The file may have shrunk since its size was taken; partial content is discarded.
            if (file.gcount() != size) {
                bytes.clear();
                return fmt::format("Filed to read from file [{}], error: [{}].", path,
                                   "the file is shorter than its size");
            }
        }
    } catch (const fs::filesystem_error& error) {
        bytes.clear();
        return fmt::format("Filed to read from file [{}], error: [{}].", path, error.what());
    }
    return {};
}

// Lists the direct entries, subfolders included, each prefixed with the given folder. A path that
// is not a folder gives an empty list without an error. If reading stops midway, the entries found
// so far stay in files beside the error text.
std::string getFilesInFolder(const std::string& folder, std::vector<std::string>& files)
{
    files.clear();
    boost::system::error_code error;
    if (!fs::is_directory(fs::path(folder), error)) {
        return {};
    }
    fs::directory_iterator entry(fs::path(folder), error);
    const fs::directory_iterator end;
    while (!error && entry != end) {
        files.push_back((fs::path(folder) / entry->path().filename()).string());
        entry.increment(error);
    }
    return error ? error.message() : std::string();
}

void copyFileIfDoesNotExist(const std::string& defaultFile, const std::string& targetFile)
{
    boost::system::error_code statusError;
    const fs::path target(targetFile);
    // symlink_status looks at the link itself, so a link whose target is missing also counts as
    // existing and is left alone.
    if (fs::exists(fs::symlink_status(target, statusError))) {
        return;
    }
    try {
        const fs::path parent = target.parent_path();
        if (!parent.empty() && !fs::exists(parent)) {
            fs::create_directories(parent);
            std::cout << "Created folder << " << parent.string() << std::endl;
        }
        // With no overwrite option the copy fails if the target has appeared since the check, so
        // an existing file is never replaced.
        fs::copy_file(fs::path(defaultFile), target, fs::copy_options::none);
        std::cout << "Copied default file " << defaultFile << " to " << targetFile << std::endl;
    } catch (const fs::filesystem_error& error) {
        std::cerr << "Utils::copyFileIfDoesNotExist: failed to check if file [" << targetFile
                  << "] exists, or copy default file [" << defaultFile << "], error: [" << error.what() << "]"
                  << std::endl;
    }
}

bool fileExists(const std::string& path)
{
    boost::system::error_code error;
    // Follows links and is false for folders; an error while checking also gives false instead of
    // an exception.
    return fs::is_regular_file(fs::path(path), error);
}

// Only one leading separator is removed, so "/data" and "/a.txt" give "/data/a.txt". An empty
// name, or a lone separator, returns the folder unchanged.
std::string combinePath(const std::string& folder, const std::string& name)
{
    std::string_view relative(name);
    if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) {
        relative.remove_prefix(1);
    }
    if (relative.empty()) {
        return folder;
    }
    std::string result = folder;
    if (!result.empty() && result.back() != '/') {
        result += '/';
    }
    result += relative;
    return result;
}

// The error text covers a path that does not exist; other failures, such as missing permission,
// leave as a filesystem_error exception.
std::string deleteFile(const std::string& path)
{
    if (fs::remove(fs::path(path))) {
        return {};
    }
    return fmt::format("Failed to delete file [{}].", path);
}

// newExtension must bring its own dot. Only the last extension is replaced: "a.tar.gz" with ".der"
// gives "a.tar.der".
std::string changeFileExtension(const std::string& path, const std::string& newExtension)
{
    const size_t lastSeparator = path.find_last_of('/');
    const size_t nameStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
    const size_t dot = path.find_last_of('.');
    // A dot before the last "/" belongs to a folder, so "/app.d/server" with ".der" becomes
    // "/app.d/server.der".
    if (dot == std::string::npos || dot < nameStart) {
        return path + newExtension;
    }
    return path.substr(0, dot) + newExtension;
}

} // namespace TEV::OpcUa::Utils
