#pragma once

#include <filesystem>
#include <functional>

namespace quarvo::test {

// A folder that the first test program of a run leaves for the ones after it (a peer's keys, a
// database cluster), so that they copy what would be slow to make again. Only a complete folder is
// ever seen: it is filled under another name and renamed into place, and the first program to do
// so wins.
class RunSharedFolder {
public:
    explicit RunSharedFolder(std::filesystem::path folder) : folder(std::move(folder)) {}

    const std::filesystem::path& path() const { return folder; }
    // True once a program has published the folder; one published longer than `maxAge` ago is
    // removed instead, for the next program to publish it again.
    bool published(
        std::filesystem::file_time_type::duration maxAge = std::filesystem::file_time_type::duration::max()) const;
    // Publishes the folder unless it is there already: `fill` writes it into the private folder it
    // is given and returns false to publish nothing.
    void publish(const std::function<bool(const std::filesystem::path& staging)>& fill) const;

private:
    std::filesystem::path marker() const { return folder / "complete"; }

    std::filesystem::path folder;
};

} // namespace quarvo::test
