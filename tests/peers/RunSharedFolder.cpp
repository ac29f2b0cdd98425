/*
 * Hands a finished folder from one test program to later ones: publish() fills a neighbouring
 * folder and renames it into place, and published() looks for the marker file, whose write time
 * also gives the folder's age.
 */
#include "RunSharedFolder.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace quarvo::test {

bool RunSharedFolder::published(std::filesystem::file_time_type::duration maxAge) const
{
    std::error_code error;
    const auto made = std::filesystem::last_write_time(marker(), error);
    if (error) {
        return false;
    }
    if (std::filesystem::file_time_type::clock::now() - made > maxAge) {
        std::filesystem::remove_all(folder, error);
        return false;
    }
    return true;
}

void RunSharedFolder::publish(const std::function<bool(const std::filesystem::path& staging)>& fill) const
{
    std::error_code error;
    if (std::filesystem::exists(folder, error)) {
        return;
    }
    const std::filesystem::path staging = folder.string() + ".staging-" + std::to_string(::getpid());
    std::filesystem::create_directory(staging, error);
    std::filesystem::permissions(staging, std::filesystem::perms::owner_all, error);
    if (error || !fill(staging)) {
        std::filesystem::remove_all(staging, error);
        return;
    }
    // The marker is written last, after fill has succeeded, so its time stamp is the moment the
    // content was complete.
    std::ofstream(staging / marker().filename()).put('\n');
    // One program wins; the others' copies go.
    std::filesystem::rename(staging, folder, error);
    // The rename fails when another program's folder, which holds at least the marker, is already
    // there.
    if (error) {
        std::filesystem::remove_all(staging, error);
    }
}

} // namespace quarvo::test
