#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <string>

namespace TEV::kzl {

// The file of a stored script: "./data/<instance id>/python-scripts/<name>.py".
//
// A script's name becomes part of a path, so it is used only when it is a plain file name (no
// "/" or "\", no NUL or control character, not "." or "..", at most 200 bytes) and the file,
// with symbolic links resolved, lies inside the instance's script folder.
class ScriptFile {
public:
    static constexpr std::size_t maxNameBytes = 200;

    // The script folder of an instance: "./data/<instance id>/python-scripts".
    static std::string folderOf(const std::string& instanceId);
    // "./data/<instance id>/python-scripts/<name>.py", whether the name may be used or not.
    static std::string pathOf(const std::string& instanceId, const std::string& name);

    // Empty when the name can be a file name, else "Script name [<name>] cannot be used as a file name.".
    static std::string checkName(const std::string& name);
    // Empty when the name passes and its file (existing or not) lies inside the script folder;
    // else the reason.
    static std::string checkPath(const std::string& instanceId, const std::string& name);

    // The code to run for a record: the file's content when the file is a regular file whose last
    // write (whole seconds) lies more than 1000 ms after `modifiedAt` (a record without a time
    // counts as saved at the epoch), else `recordCode`. `note` is empty when the record's code is
    // used because the file is missing or older, and tells why the file was passed over when the
    // name or path was refused or the file could not be read.
    static std::string codeToRun(const std::string& instanceId, const std::string& name, const std::string& recordCode,
                                 const boost::posix_time::ptime& modifiedAt, std::string& note, bool& fromFile);
};

// Reads the whole file into `content`: an empty text, or "Unable to open file: <name>" with
// `content` unchanged.
std::string readFileToString(const std::string& fileName, std::string& content);

} // namespace TEV::kzl
