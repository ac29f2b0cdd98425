#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <rapidjson/document.h>

#include "configuration/JsonSettings.h"
#include "configuration/Server.h"

// A collector configuration: the servers whose variables one instance collects.
class Config : public JsonSettings {
public:
    Config() = default;
    Config(const Config&) = default;
    Config(Config&&) = default;
    Config& operator=(const Config&) = default;
    Config& operator=(Config&&) = default;
    ~Config() = default;

    // Reads "id" (an integer, numeric text or boolean) and "name" leniently; always true.
    bool fromJson(rapidjson::Value& node);

    uint32_t id = 0;
    std::string name = "Default Configuration";
    boost::posix_time::ptime modifiedAt;
    std::string modifiedBy;
    // Filled by the configuration database when one configuration is read by id; not stored.
    std::map<uint32_t, Server> servers;
};
