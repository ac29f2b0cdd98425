#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace quarvo::test {

// The files and folders below `root` while a running program may make and remove files there: a
// listing that loses an entry under its feet is made again, instead of throwing.
inline std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& root)
{
    std::error_code error;
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<std::filesystem::path> found;
        error.clear();
        std::filesystem::recursive_directory_iterator entry(root, error);
        for (const std::filesystem::recursive_directory_iterator end; !error && entry != end; entry.increment(error)) {
            found.push_back(entry->path());
        }
        if (!error) {
            return found;
        }
    }
    throw std::filesystem::filesystem_error("the listing kept changing", root, error);
}

} // namespace quarvo::test
