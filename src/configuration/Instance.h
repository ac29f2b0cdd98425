#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <rapidjson/document.h>

#include "configuration/JsonSettings.h"

// This program instance's own settings: id, web server, agents, logging, the OPC UA library's
// threads and PKI folder, links, life-cycle times and free options (for example the local buffer).
class Instance : public JsonSettings {
public:
    enum class State : uint8_t { Unknown = 0, Running = 1, Stopped = 2, Restarting = 3 };

    // Reads KZL_PORT (used when it is a port number 1..65535) and the machine's host name.
    Instance();
    Instance(const Instance&) = default;
    Instance(Instance&&) = default;
    Instance& operator=(const Instance&) = default;
    Instance& operator=(Instance&&) = default;
    ~Instance() = default;

    // Gives an empty id, name and web host their values and resolves the host; always true.
    bool Initialize();
    // A new random id: the 64-bit BLAKE2b digest of a new GUID's text, 16 upper-case hex digits.
    void GenerateId();
    // The id made from `text` as GenerateId makes it from a GUID's text.
    static std::string idFromText(const std::string& text);
    State getState() const;

    // With `unixDateTime` the times are milliseconds since 1970, else text. Always true.
    bool fromJson(rapidjson::Value& node, bool unixDateTime);
    bool toJson(rapidjson::Value& node, rapidjson::Document& doc, bool unixDateTime);

    // The instance file. A failed load or save reports on standard error and returns false; a
    // save replaces the file as a whole or leaves the old one.
    bool LoadFromFile(const std::string& fileName);
    bool SaveToFile(const std::string& fileName);

    bool OnStart();
    bool OnStop();
    bool BeforeUpdate();

    std::string id;
    std::string name;
    std::string web_protocol = "http";
    std::string web_host = "[Host]";
    std::string web_host_resolved;
    uint16_t web_port = 4880;
    std::string web_doc_root = "./public_html";
    std::string web_ip_address = "0.0.0.0";
    int32_t web_number_of_threads = 8;
    uint32_t configId = 0;
    uint32_t tsdbId = 0;
    uint8_t state = 0;
    bool collectorEnabled = true;
    bool restEnabled = true;
    bool configEnabled = true;
    uint16_t app_log_level = 3;
    uint32_t app_log_file_max_size = 4;
    uint16_t app_log_file_max_number = 8;
    std::string app_log_file_name = "./data/[InstanceId]/logs/app-log.txt";
    uint16_t sdk_log_level = 3;
    uint32_t sdk_log_file_max_size = 4;
    uint16_t sdk_log_file_max_number = 8;
    std::string sdk_log_file_name = "./data/[InstanceId]/logs/sdk-log.txt";
    uint16_t sdk_io_threads = 2;
    uint16_t sdk_timer_threads = 16;
    uint16_t sdk_callback_threads = 16;
    std::string sdk_pki_root_folder = "./data/[InstanceId]/PKI";
    uint16_t sdk_self_signed_certificate = 0;
    std::string link_to_db = "http://[Host]:8086";
    std::string link_to_grafana = "http://[Host]:3000";
    boost::posix_time::ptime start_time;
    boost::posix_time::ptime last_update_time;
    boost::posix_time::ptime stop_time;
    boost::posix_time::ptime modifiedAt;
    std::string modifiedBy;
    std::string configFileName;

private:
    void resolveHost();
};
