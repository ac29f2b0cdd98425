// GET and POST "scripts": the Python filter scripts of the browse. Each script is a record and a
// file "./data/<instance id>/python-scripts/<name>.py"; a file written more than a second after
// the record's last save replaces the record's code when shown. The three default scripts beside
// the program are inserted when the table is empty.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "backends/TimeSeriesDb.h"
#include "browse/ScriptFile.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"

#include <opcua/runtime/FileUtils.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <charconv>

using TEV::kzl::Helper;
using TEV::kzl::ScriptFile;

unsigned getScripts(EntityRequest& request, std::string& responseBody)
{
    HttpServer& session = request.session;
    responseBody.clear();
    std::vector<Script> scripts;
    if (request.key > 0) {
        // A key that names no script lists the empty record.
        Script script;
        bool found = false;
        if (!request.configDb->FindScriptById(static_cast<uint32_t>(request.key), script, found)) {
            return 500;
        }
        scripts.push_back(std::move(script));
    } else {
        uint8_t type = 0;
        if (const auto filter = request.filters.find("type"); filter != request.filters.end()) {
            unsigned value = 0;
            const std::string& given = filter->second;
            std::from_chars(given.data(), given.data() + given.size(), value);
            type = value > 2 ? 0 : static_cast<uint8_t>(value);
        }
        if (!request.configDb->GetScripts(scripts, type)) {
            return 500;
        }
        // Defaults only for an empty table, not for a kind that has no script yet.
        if (scripts.empty()) {
            std::vector<Script> added;
            if (!request.configDb->SeedDefaultScripts(added)) {
                return 500;
            }
            for (auto& script : added) {
                if (type == 0 || script.type == type) {
                    scripts.push_back(std::move(script));
                }
            }
        }
    }
    if (!session.CanUserRead(request.identity)) {
        scripts.clear();
    }
    const std::string instanceId = globalConfig.getInstanceId();
    ListEnvelope list(request.top, request.skip);
    for (const auto& script : scripts) {
        if (list.full()) {
            break;
        }
        if (!list.take()) {
            continue;
        }
        std::string note;
        bool fromFile = false;
        const std::string code =
            ScriptFile::codeToRun(instanceId, script.name, script.code, script.modifiedAt, note, fromFile);
        if (!note.empty()) {
            TEV::kzl::namedLogger("app")->warn("Script [{}]: its file is not shown: {}", script.name, note);
        }
        auto& allocator = list.allocator();
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", script.id, allocator);
        item.AddMember("type", script.type, allocator);
        item.AddMember("name", Helper::jsonText(script.name, allocator), allocator);
        item.AddMember("description", Helper::jsonText(script.description, allocator), allocator);
        item.AddMember("code", Helper::jsonText(code, allocator), allocator);
        list.append(std::move(item));
    }
    responseBody = list.text(scripts.size());
    return 200;
}

std::optional<unsigned> postScripts(EntityRequest& request, std::string& responseBody)
{
    using namespace JsonType;
    auto app = TEV::kzl::namedLogger("app");
    rapidjson::Document body;
    if (auto refused = RequestBody::read(
            request.body,
            {{"id", Integer}, {"type", Integer}, {"name", String}, {"description", String}, {"code", String}}, body,
            responseBody)) {
        return refused;
    }
    const auto key = static_cast<uint32_t>(request.key);
    if (const auto id = body.FindMember("id"); id != body.MemberEnd()) {
        // One record's code never goes into another's row.
        if (!id->value.IsUint64() || id->value.GetUint64() != key) {
            return Helper::odataErrorMessage("Field \"id\" does not match the key of the request.", 400, responseBody);
        }
    }
    if (const auto type = body.FindMember("type"); type != body.MemberEnd()) {
        if (!type->value.IsUint64() || type->value.GetUint64() > UINT8_MAX) {
            return Helper::odataErrorMessage("Field \"type\" must be a number from 0 to 255.", 400, responseBody);
        }
    }
    Script record;
    record.id = key;
    bool found = false;
    if (key > 0 && !request.configDb->FindScriptById(key, record, found)) {
        app->critical("Detected unexpected state (failed to read Script) at {}", __LINE__);
        return 500;
    }
    record.fromJson(body);
    if (record.name.empty()) {
        return Helper::odataErrorMessage("Script name must be not empty", 400, responseBody);
    }
    const std::string instanceId = globalConfig.getInstanceId();
    // The name becomes a file name: it must stay one, in the instance's script folder.
    if (std::string refusal = ScriptFile::checkName(record.name); !refusal.empty()) {
        return Helper::odataErrorMessage(refusal, 400, responseBody);
    }
    if (std::string refusal = ScriptFile::checkPath(instanceId, record.name); !refusal.empty()) {
        return Helper::odataErrorMessage(refusal, 400, responseBody);
    }
    record.modifiedAt = boost::posix_time::microsec_clock::universal_time();
    record.modifiedBy = instanceId;
    // A stored script is changed, and a failed change stays a failure; a key that names no script
    // creates one.
    const bool saved = found ? request.configDb->UpdateScript(record) : request.configDb->AddScript(record);
    if (!saved) {
        app->critical("Failed to save Script settings to the database at {}", __LINE__);
        return 500;
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", record.id, allocator);
    value.AddMember("status", 201, allocator);
    responseBody = valueEnvelope(std::move(value), allocator);
    const std::string path = ScriptFile::pathOf(instanceId, record.name);
    const std::string error = TEV::OpcUa::Utils::saveStringToFile(record.code, path);
    if (error.empty()) {
        app->debug("Saved Python Script [{}].", path);
    } else {
        app->error("Failed to save Python Script [{}] at {}, error: [{}].", path, __LINE__, error);
        app->flush();
    }
    if (const auto backEnd = request.session.getTsdbManager()) {
        backEnd->onConfigChanged();
    }
    return 201;
}
