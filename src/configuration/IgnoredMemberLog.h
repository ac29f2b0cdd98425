#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <rapidjson/document.h>

// Names the members of the configuration file that are present but of another JSON type or out of
// range. Such a member keeps its default; the line says which member, what was expected and what
// was found, so that a typing slip never passes unnoticed:
//   Configuration file member "timeSeriesDataBases/1/port" is ignored: expected an integer from 0 to 65535, found -3.
class IgnoredMemberLog {
public:
    explicit IgnoredMemberLog(std::ostream& log) : log(log) {}

    void report(const std::string& path, const rapidjson::Value& value, const std::string& expected);

    // Each checks the member `name` of `node` and reports it under `path` + `name` when it is there
    // and not as expected; true when it is absent or as expected.
    bool text(const rapidjson::Value& node, const std::string& path, const char* name);
    bool flag(const rapidjson::Value& node, const std::string& path, const char* name);
    bool object(const rapidjson::Value& node, const std::string& path, const char* name);
    bool integer(const rapidjson::Value& node, const std::string& path, const char* name, uint64_t lowest,
                 uint64_t highest);

    // A value as it stands in the file, cut short for a message.
    static std::string shortText(const rapidjson::Value& value);

private:
    std::ostream& log;
};
