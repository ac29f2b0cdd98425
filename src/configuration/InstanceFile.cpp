/*
 * Turns the settings into JSON and back, and keeps them in a file. SaveToFile fills a document
 * through toJson and writes its text; LoadFromFile parses the file and passes the document to
 * fromJson, both with times as text. Reading is an overlay: a member that is absent leaves its
 * field as it was, so defaults survive a short file. The member names are spelled out separately
 * in toJson and fromJson and have to agree. `state` is written but not read back.
 */
#include "configuration/Instance.h"

#include <fstream>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <rapidjson/istreamwrapper.h>

#include <opcua/runtime/FileUtils.h>
#include <opcua/types/DateTime.h>

#include "core/JsonFields.h"
#include "core/Helper.h"

using TEV::kzl::Helper;
using namespace JsonFields;

namespace {

// Callers test is_special first, so an unset time does not get here.
TEV::OpcUa::DateTime toDateTime(const boost::posix_time::ptime& time)
{
    TEV::OpcUa::DateTime value;
    value.fromBoostPtime(&time);
    return value;
}

void writeTime(rapidjson::Value& node, rapidjson::Document& doc, const char* name, const boost::posix_time::ptime& time,
               bool unixDateTime)
{
    // An unset time leaves the member out instead of writing a made-up date; readTime then keeps
    // what the field holds.
    if (time.is_special()) {
        return;
    }
    if (unixDateTime) {
        Helper::jsonSetInt64(node, name, toDateTime(time).toMillisecondsSinceUnixEpoch(), doc);
    } else {
        Helper::jsonSetString(node, name, toDateTime(time).toString(), doc);
    }
}

void readTime(const rapidjson::Value& node, const char* name, boost::posix_time::ptime& time)
{
    // Absent and unreadable differ: an absent member leaves `time` alone, while a present one
    // overwrites it even when its text does not read.
    if (member(node, name) == nullptr) {
        return;
    }
    TEV::OpcUa::DateTime value;
    value.parse(Helper::jsonGetString(node, name));
    time = *value.toBoostPtime(); // text that does not read gives 1601-01-01
}

// Tests for presence, not for the JSON type; what a number or a boolean turns into is up to
// Helper::jsonGetString.
template <typename Field>
void readLenientText(const rapidjson::Value& node, const char* name, Field& field)
{
    if (member(node, name) != nullptr) {
        field = Helper::jsonGetString(node, name);
    }
}

} // namespace

bool Instance::toJson(rapidjson::Value& node, rapidjson::Document& doc, bool unixDateTime)
{
    Helper::jsonSetString(node, "id", id, doc);
    Helper::jsonSetString(node, "name", name, doc);
    Helper::jsonSetString(node, "web_protocol", web_protocol, doc);
    Helper::jsonSetString(node, "web_host", web_host, doc);
    Helper::jsonSetString(node, "web_host_resolved", web_host_resolved, doc);
    Helper::jsonSetInt(node, "web_port", web_port, doc);
    Helper::jsonSetString(node, "web_ip_address", web_ip_address, doc);
    Helper::jsonSetString(node, "web_doc_root", web_doc_root, doc);
    Helper::jsonSetInt(node, "web_number_of_threads", web_number_of_threads, doc);
    // Unsigned 32-bit fields go out as 64-bit numbers, because a value such as 4294967295 does not
    // fit a signed 32-bit integer. The 16-bit fields do fit and use jsonSetInt.
    Helper::jsonSetInt64(node, "config_id", configId, doc);
    Helper::jsonSetInt64(node, "tsdb_id", tsdbId, doc);
    Helper::jsonSetBool(node, "collector_enabled", collectorEnabled, doc);
    Helper::jsonSetBool(node, "rest_enabled", restEnabled, doc);
    Helper::jsonSetBool(node, "config_enabled", configEnabled, doc);
    Helper::jsonSetInt(node, "app_log_level", app_log_level, doc);
    Helper::jsonSetInt64(node, "app_log_file_max_size", app_log_file_max_size, doc);
    Helper::jsonSetInt(node, "app_log_file_max_number", app_log_file_max_number, doc);
    Helper::jsonSetString(node, "app_log_file_name", app_log_file_name, doc);
    Helper::jsonSetInt(node, "sdk_log_level", sdk_log_level, doc);
    Helper::jsonSetInt64(node, "sdk_log_file_max_size", sdk_log_file_max_size, doc);
    Helper::jsonSetInt(node, "sdk_log_file_max_number", sdk_log_file_max_number, doc);
    Helper::jsonSetString(node, "sdk_log_file_name", sdk_log_file_name, doc);
    Helper::jsonSetInt(node, "sdk_io_threads", sdk_io_threads, doc);
    Helper::jsonSetInt(node, "sdk_timer_threads", sdk_timer_threads, doc);
    // A number in the class but a boolean in JSON: every value other than 0 is written as true,
    // and fromJson turns true into 1.
    Helper::jsonSetBool(node, "sdk_self_signed_certificate", sdk_self_signed_certificate != 0, doc);
    Helper::jsonSetInt(node, "sdk_callback_threads", sdk_callback_threads, doc);
    Helper::jsonSetString(node, "sdk_pki_root_folder", sdk_pki_root_folder, doc);
    Helper::jsonSetString(node, "link_to_db", link_to_db, doc);
    Helper::jsonSetString(node, "link_to_grafana", link_to_grafana, doc);
    Helper::jsonSetInt(node, "state", state, doc);

    writeTime(node, doc, "last_update_time", last_update_time, unixDateTime);
    writeTime(node, doc, "start_time", start_time, unixDateTime);
    // With milliseconds the stop time is written in every case, and is 0 when it is unset or not
    // later than 2020-01-01. The 1601-01-01 that readTime leaves for unreadable text therefore
    // shows as 0, not as a negative number.
    if (unixDateTime) {
        static const boost::posix_time::ptime recent(boost::gregorian::date(2020, 1, 1));
        const int64_t stopped =
            (!stop_time.is_special() && stop_time > recent) ? toDateTime(stop_time).toMillisecondsSinceUnixEpoch() : 0;
        Helper::jsonSetInt64(node, "stop_time", stopped, doc);
    } else {
        // The text form has no such cut-off: a stop time is written whatever its age, and left out
        // when unset.
        writeTime(node, doc, "stop_time", stop_time, false);
    }

    // The options go last, as an object; a second call replaces the first one's member.
    if (const auto previous = node.FindMember("json"); previous != node.MemberEnd()) {
        node.EraseMember(previous);
    }
    Helper::jsonSetObjectNode(node, "json", json, doc);
    return true;
}

bool Instance::fromJson(rapidjson::Value& node, bool unixDateTime)
{
    readLenientText(node, "id", id);
    readLenientText(node, "name", name);
    readLenientText(node, "web_protocol", web_protocol);
    readLenientText(node, "web_host", web_host);
    readLenientText(node, "web_host_resolved", web_host_resolved);
    if (member(node, "web_port") != nullptr) {
        const int32_t port = Helper::jsonGetInt(node, "web_port");
        // The range is tested before the value is narrowed, since 70000 cast to 16 bits would
        // become 4464. A port outside 1 to 65535 leaves web_port as it was.
        if (port > 0 && port <= UINT16_MAX) {
            web_port = static_cast<uint16_t>(port);
        }
    }
    if (member(node, "web_number_of_threads") != nullptr) {
        web_number_of_threads = Helper::jsonGetInt(node, "web_number_of_threads");
    }
    readLenientText(node, "web_doc_root", web_doc_root);
    readLenientText(node, "web_ip_address", web_ip_address);
    if (member(node, "config_id") != nullptr) {
        configId = static_cast<uint32_t>(Helper::jsonGetInt(node, "config_id"));
    }
    if (member(node, "tsdb_id") != nullptr) {
        tsdbId = static_cast<uint32_t>(Helper::jsonGetInt(node, "tsdb_id"));
    }
    readBool(node, "collector_enabled", collectorEnabled);
    readBool(node, "rest_enabled", restEnabled);
    readBool(node, "config_enabled", configEnabled);
    // The 16-bit fields pass their largest value as the limit; the two 32-bit file sizes pass
    // none.
    readUInt(node, "app_log_level", app_log_level, UINT16_MAX);
    readUInt(node, "app_log_file_max_size", app_log_file_max_size);
    readUInt(node, "app_log_file_max_number", app_log_file_max_number, UINT16_MAX);
    readString(node, "app_log_file_name", app_log_file_name);
    readUInt(node, "sdk_log_level", sdk_log_level, UINT16_MAX);
    readUInt(node, "sdk_log_file_max_number", sdk_log_file_max_number, UINT16_MAX);
    readUInt(node, "sdk_log_file_max_size", sdk_log_file_max_size);
    readString(node, "sdk_log_file_name", sdk_log_file_name);
    readUInt(node, "sdk_io_threads", sdk_io_threads, UINT16_MAX);
    readUInt(node, "sdk_callback_threads", sdk_callback_threads, UINT16_MAX);
    readUInt(node, "sdk_timer_threads", sdk_timer_threads, UINT16_MAX);
    readString(node, "sdk_pki_root_folder", sdk_pki_root_folder);
    // The field is a 16-bit number, so the boolean goes through a local and is copied over when
    // readBool returns true.
    if (bool selfSigned = false; readBool(node, "sdk_self_signed_certificate", selfSigned)) {
        sdk_self_signed_certificate = selfSigned ? 1 : 0;
    }
    readString(node, "link_to_db", link_to_db);
    readString(node, "link_to_grafana", link_to_grafana);
    if (const rapidjson::Value* options = member(node, "json"); options != nullptr) {
        // The options are held as JSON text, so the parsed member is turned back into text here;
        // the getters of JsonSettings parse it again.
        json = Helper::jsonToString(*options);
    }
    // With `unixDateTime` the times in the node are not looked at and the three fields keep their
    // values.
    if (!unixDateTime) {
        readTime(node, "start_time", start_time);
        readTime(node, "last_update_time", last_update_time);
        readTime(node, "stop_time", stop_time);
    }
    return true;
}

bool Instance::SaveToFile(const std::string& fileName)
{
    // An empty name means the file of the last load or save; a given name is remembered for later
    // calls.
    if (!fileName.empty()) {
        configFileName = fileName;
    }
    std::string error;
    try {
        rapidjson::Document document;
        // A new document is a null value, and toJson searches it with FindMember, which needs an
        // object.
        document.SetObject();
        toJson(document, document, false);
        // An empty result of saveStringToFile counts as success. Without a file name nothing is
        // written and the save fails with this text.
        error = configFileName.empty()
                    ? std::string("no file name")
                    : TEV::OpcUa::Utils::saveStringToFile(Helper::jsonToString(document), configFileName);
    } catch (const std::exception& exception) {
        error = exception.what();
    }
    if (!error.empty()) {
        std::cerr << "Failed to write configuration file [" << configFileName << "], error: [" << error << "]"
                  << std::endl;
        return false;
    }
    return true;
}

bool Instance::LoadFromFile(const std::string& fileName)
{
    // Remembered before the file is opened, so even after a failed load SaveToFile with an empty
    // name writes to this path.
    configFileName = fileName;
    try {
        std::ifstream file(fileName, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            std::cerr << "Failed to open configuration file " << fileName << std::endl;
            return false;
        }
        rapidjson::IStreamWrapper stream(file);
        rapidjson::Document document;
        // Comments and trailing commas are accepted so that a file edited by hand loads. The
        // parser drops the comments, so a later save loses them.
        document.ParseStream<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(stream);
        // A file holding just [] is valid JSON but is refused here, before a field has been
        // touched.
        if (document.HasParseError() || !document.IsObject()) {
            std::cerr << "Failed to parse configuration file [" << fileName << "]" << std::endl;
            return false;
        }
        fromJson(document, false);
        return true;
    } catch (const std::exception& exception) {
        std::cerr << "Failed to parse configuration file [" << fileName << "], error: [" << exception.what() << "]"
                  << std::endl;
        return false;
    }
}
