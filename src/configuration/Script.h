#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <rapidjson/document.h>

// A stored Python script.
class Script {
public:
    Script() = default;
    Script(const Script&) = default;
    Script& operator=(const Script&) = default;
    virtual ~Script() = default;

    // Copies "id", "type", "name", "description" and "code" when present; always true.
    bool fromJson(const rapidjson::Value& node);
    // Scripts are rendered by the REST layer: this leaves the node unchanged.
    void toJson(rapidjson::Value& node, rapidjson::Document& doc) const;

    uint32_t id = 0;
    // The kind of script; listing kind 0 selects every kind.
    uint8_t type = 0;
    std::string name;
    std::string description;
    std::string code;
    std::string json;
    boost::posix_time::ptime modifiedAt;
    std::string modifiedBy;
};
