#include "core/PathConfinement.h"

#include "core/Helper.h"

#include <fmt/format.h>

#include <deque>

namespace stdfs = std::filesystem;

namespace {

// As many links as the system follows in one path before it gives up.
constexpr int maximumLinks = 40;

} // namespace

stdfs::path PathConfinement::resolveFolder(const stdfs::path& folder)
{
    return resolve(folder.string()).value_or(folder.lexically_normal());
}

stdfs::path PathConfinement::workingFolder()
{
    std::error_code error;
    return resolveFolder(stdfs::current_path(error));
}

stdfs::path PathConfinement::dataFolder()
{
    std::error_code error;
    return resolveFolder(stdfs::current_path(error) / "data");
}

std::optional<stdfs::path> PathConfinement::resolve(const std::string& path)
{
    // The operating system would cut the path at a NUL, so it could name another file than the
    // text shows.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::error_code error;
    const stdfs::path absolute = stdfs::absolute(stdfs::path(path), error);
    if (error) {
        return std::nullopt;
    }
    // Element by element, so that every link is judged by where it leads, also when that does
    // not exist (yet): a file or folder created through it would land there.
    const stdfs::path elements = absolute.relative_path();
    std::deque<stdfs::path> pending(elements.begin(), elements.end());
    stdfs::path resolved = absolute.root_path();
    int links = 0;
    while (!pending.empty()) {
        const stdfs::path element = pending.front();
        pending.pop_front();
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const stdfs::path next = resolved / element;
        if (!stdfs::is_symlink(stdfs::symlink_status(next, error))) {
            resolved = next;
            continue;
        }
        const stdfs::path target = stdfs::read_symlink(next, error);
        if (error || ++links > maximumLinks) {
            return std::nullopt;
        }
        const stdfs::path targetElements = target.relative_path();
        pending.insert(pending.begin(), targetElements.begin(), targetElements.end());
        if (target.is_absolute()) {
            resolved = target.root_path();
        }
    }
    return resolved;
}

bool PathConfinement::isInside(const std::string& path, const stdfs::path& folder)
{
    const auto resolved = resolve(path);
    if (!resolved) {
        return false;
    }
    const stdfs::path root = resolveFolder(folder);
    auto rootPart = root.begin();
    auto pathPart = resolved->begin();
    for (; rootPart != root.end(); ++rootPart, ++pathPart) {
        // A trailing separator of the folder leaves an empty last element.
        if (rootPart->empty() && std::next(rootPart) == root.end()) {
            break;
        }
        if (pathPart == resolved->end() || *pathPart != *rootPart) {
            return false;
        }
    }
    for (; pathPart != resolved->end(); ++pathPart) {
        if (!pathPart->empty()) {
            return true;
        }
    }
    return false;
}

std::string PathConfinement::refusalText(const std::string& path)
{
    return fmt::format("Path [{}] is outside the allowed folder.", path);
}

unsigned PathConfinement::refuse(const std::string& path, std::string& responseBody)
{
    return TEV::kzl::Helper::odataErrorMessage(refusalText(path), 400, responseBody);
}
