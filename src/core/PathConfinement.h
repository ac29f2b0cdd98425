#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Paths that a request names are used only inside the folder they belong to: the working
// directory of the program, or its data folder "./data" below it. A path is judged by where it
// really leads: made absolute against the working directory, with "." and ".." resolved and the
// symbolic links of the part that exists followed.
class PathConfinement {
public:
    // The working directory and "./data" below it, resolved like the paths judged against them.
    static std::filesystem::path workingFolder();
    static std::filesystem::path dataFolder();

    // Where `path` leads; nothing for an empty path, a path holding a NUL character, or one that
    // cannot be resolved.
    static std::optional<std::filesystem::path> resolve(const std::string& path);

    // True when `path` leads to a place strictly below `folder` (itself resolved): the folder
    // itself is not inside it.
    static bool isInside(const std::string& path, const std::filesystem::path& folder);

    // `folder` resolved like a path; as given when it cannot be resolved.
    static std::filesystem::path resolveFolder(const std::filesystem::path& folder);

    // "Path [<path>] is outside the allowed folder."
    static std::string refusalText(const std::string& path);
    // Writes that text as the error body and returns 400.
    static unsigned refuse(const std::string& path, std::string& responseBody);
};
