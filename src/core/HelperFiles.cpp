/*
 * Wraps Boost.Filesystem and the OPC UA runtime's file functions for path handling, folder size,
 * copying and whole-file reads. Outcomes are reported in different ways: the size and read
 * functions return a text that is empty on success, copying returns an OperationResult, and the
 * modification time falls back to a default-constructed value. No state is kept between calls.
 */
#include "core/Helper.h"

#include <cstring>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include <opcua/runtime/FileUtils.h>
#include <opcua/types/StatusCode.h>

namespace fs = boost::filesystem;

namespace TEV::kzl {

bool Helper::fileExists(const std::string& path) { return TEV::OpcUa::Utils::fileExists(path); }

TEV::OpcUa::DateTime Helper::getFileModifiedTime(const std::string& path)
{
    TEV::OpcUa::DateTime time;
    if (!fileExists(path)) {
        return time;
    }
    // With an error code passed in, last_write_time reports failure instead of throwing, so a file
    // that vanishes after the check above still gives the default time.
    boost::system::error_code error;
    const std::time_t seconds = fs::last_write_time(fs::path(path), error);
    if (!error) {
        // Widening before the multiplication keeps the product in 64 bits: 1700000000 seconds
        // become 1700000000000 ms.
        time.fromMillisecondsSinceUnixEpoch(static_cast<int64_t>(seconds) * 1000);
    }
    return time;
}

std::string Helper::combinePath(const std::string& first, const std::string& second)
{
    return TEV::OpcUa::Utils::combinePath(first, second);
}

const char* Helper::sourceFileName(const char* path)
{
    // The result points into the caller's string, so it lives only as long as that string.
    // "src/core/a.cpp" gives "a.cpp"; a path without a slash comes back whole.
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

std::string Helper::getParentFolder(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    // A bare name such as "a.json" has an empty parent, which is turned into the current folder so
    // that the result can be used as a path.
    return parent.empty() ? std::string("./") : parent.string();
}

std::string Helper::changeFileExtension(const std::string& fileName, const std::string& newExtension)
{
    return TEV::OpcUa::Utils::changeFileExtension(fileName, newExtension);
}

std::string Helper::getFolderSize(const std::string& folder, uint64_t& size)
{
    size = 0;
    try {
        const fs::path root(folder);
        if (!fs::exists(root)) {
            return fmt::format("Folder {} not found.", folder);
        }
        if (!fs::is_directory(root)) {
            return fmt::format("Path {} is not a folder.", folder);
        }
        // Summed apart from the output parameter, so that a walk that throws halfway does not hand
        // out a partial sum.
        uint64_t total = 0;
        for (fs::recursive_directory_iterator entry(root), end; entry != end; ++entry) {
            if (fs::is_regular_file(entry->status())) {
                total += fs::file_size(entry->path());
            }
        }
        size = total;
        return {};
    } catch (const std::exception& error) {
        size = 0;
        return fmt::format("Failed to calculate size of the folder {}, error: {}.", folder, error.what());
    }
}

TEV::OpcUa::OperationResult Helper::copyDirectory(const std::string& source, const std::string& destination)
{
    using TEV::OpcUa::OperationResult;
    using TEV::OpcUa::StatusCode;
    const fs::path from(source);
    const fs::path to(destination);
    // The destination must not exist, at the top level and for each entry of the recursion. The
    // first bad result ends the copying, and what was copied up to then stays in place.
    if (fs::exists(to)) {
        return OperationResult(StatusCode::BadInternalError, fmt::format("Folder {} exists.", destination));
    }
    if (fs::is_directory(from)) {
        fs::create_directories(to);
        for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
            OperationResult result = copyDirectory(entry.path().string(), (to / entry.path().filename()).string());
            if (!result.isGood()) {
                return result;
            }
        }
        return OperationResult();
    }
    if (fs::is_regular_file(from)) {
        fs::copy_file(from, to);
        return OperationResult();
    }
    return OperationResult(StatusCode::BadInternalError, fmt::format("{} is not dir or file", source));
}

std::string Helper::readFileToString(const std::string& fileName, std::string& content)
{
    try {
        // A negative result means failure and leads to the general message at the end; an
        // exception gives the more detailed one.
        if (TEV::OpcUa::Utils::readFileToString(fileName, content, false) >= 0) {
            return {};
        }
    } catch (const std::exception& error) {
        return fmt::format("Unable to open or read file {}, error: [{}]", fileName, error.what());
    }
    return fmt::format("Unable to open file: {}", fileName);
}

} // namespace TEV::kzl
