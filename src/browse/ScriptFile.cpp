/*
 * Chooses whether a script runs from its stored record or from a newer file on disk. codeToRun
 * looks the file up, compares times, then has checkPath confine it (which starts with checkName)
 * before readFileToString loads it; a step that fails falls back to the record's code. Nothing the
 * code changes is kept between calls, and failures travel as texts, where an empty one means
 * success.
 */
#include "browse/ScriptFile.h"

#include "core/PathConfinement.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace TEV::kzl {

std::string ScriptFile::folderOf(const std::string& instanceId)
{
    return fmt::format("./data/{}/python-scripts", instanceId);
}

std::string ScriptFile::pathOf(const std::string& instanceId, const std::string& name)
{
    return fmt::format("./data/{}/python-scripts/{}.py", instanceId, name);
}

std::string ScriptFile::checkName(const std::string& name)
{
    bool usable = !name.empty() && name.size() <= maxNameBytes && name != "." && name != "..";
    for (const char character : name) {
        // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be -61, fall
        // below 0x20 and get the name refused.
        const auto byte = static_cast<unsigned char>(character);
        if (character == '/' || character == '\\' || byte < 0x20 || byte == 0x7f) {
            usable = false;
        }
    }
    return usable ? std::string() : fmt::format("Script name [{}] cannot be used as a file name.", name);
}

std::string ScriptFile::checkPath(const std::string& instanceId, const std::string& name)
{
    std::string failure = checkName(name);
    if (!failure.empty()) {
        return failure;
    }
    // Both paths are resolved, so a link above the script folder moves both alike and does not
    // upset the comparison below.
    const auto folder = PathConfinement::resolve(folderOf(instanceId));
    if (!folder) {
        return fmt::format("Script folder [{}] cannot be resolved.", folderOf(instanceId));
    }
    const auto file = PathConfinement::resolve(pathOf(instanceId, name));
    if (!file) {
        return fmt::format("Script file [{}] cannot be resolved.", pathOf(instanceId, name));
    }
    // The resolved file must sit directly in the resolved folder: a link in the folder that
    // points elsewhere moves it out.
    if (file->parent_path() != *folder) {
        return fmt::format("Script file [{}] lies outside the folder [{}].", pathOf(instanceId, name),
                           folderOf(instanceId));
    }
    return {};
}

std::string ScriptFile::codeToRun(const std::string& instanceId, const std::string& name, const std::string& recordCode,
                                  const boost::posix_time::ptime& modifiedAt, std::string& note, bool& fromFile)
{
    note.clear();
    fromFile = false;
    const std::string path = pathOf(instanceId, name);
    struct stat information {};
    // stat follows links: a link counts by what it points to, and is then checked below.
    if (::stat(path.c_str(), &information) != 0 || !S_ISREG(information.st_mode)) {
        return recordCode;
    }
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const int64_t savedMs = modifiedAt.is_special() ? 0 : (modifiedAt - epoch).total_milliseconds();
    const int64_t writtenMs = static_cast<int64_t>(information.st_mtime) * 1000;
    // The file time has whole seconds only: for a record saved at 10400 ms, a file time of 11 s
    // gives 600 and keeps the record, while 12 s gives 1600 and goes on to the file.
    if (writtenMs - savedMs <= 1000) {
        return recordCode;
    }
    // Checked only after the time, so an older file with an unusable name leaves the note empty.
    note = checkPath(instanceId, name);
    if (!note.empty()) {
        return recordCode;
    }
    std::string content;
    note = readFileToString(path, content);
    if (!note.empty()) {
        return recordCode;
    }
    fromFile = true;
    return content;
}

std::string readFileToString(const std::string& fileName, std::string& content)
{
    std::ifstream stream(fileName, std::ios::binary);
    if (!stream) {
        return fmt::format("Unable to open file: {}", fileName);
    }
    std::ostringstream text;
    text << stream.rdbuf();
    // An empty file sets failbit on text, not badbit on stream, so it counts as read and gives
    // empty content.
    if (stream.bad()) {
        return fmt::format("Unable to open file: {}", fileName);
    }
    content = text.str();
    return {};
}

} // namespace TEV::kzl
