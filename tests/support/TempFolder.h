#pragma once

#include <string>

#include <boost/filesystem.hpp>

namespace quarvo::test {

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "quarvo-test")
        : root(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(prefix + "-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(root);
    }
    ~TempFolder()
    {
        boost::system::error_code error;
        boost::filesystem::remove_all(root, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& path() const { return root; }
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    boost::filesystem::path root;
};

} // namespace quarvo::test
