// GET "logLevels": the numbers of the log levels with the names the GUI shows for them.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"

#include <map>

unsigned getLogLevels(EntityRequest& request, std::string& responseBody)
{
    // The levels trace (0) to critical (5); "off" (6) is not offered.
    std::map<uint32_t, std::string> levels{{0, "Trace"},   {1, "Debug"},  {2, "Info"},
                                           {3, "Warning"}, {4, "Errors"}, {5, "Critical Errors"}};
    // The page options are ignored: the table is short and fixed.
    ListEnvelope list(0, 0);
    const auto entity = [&list](uint32_t id, const std::string& name) {
        rapidjson::Value record(rapidjson::kObjectType);
        record.AddMember("id", id, list.allocator());
        record.AddMember("name", rapidjson::Value(name.c_str(), list.allocator()), list.allocator());
        list.append(std::move(record));
    };
    if (request.keyText.empty()) {
        for (const auto& [id, name] : levels) {
            entity(id, name);
        }
    } else {
        // A number outside the table is looked up as a level without a name, and counted.
        const auto id = static_cast<uint32_t>(request.key);
        entity(id, levels[id]);
    }
    responseBody = list.text(levels.size());
    return 200;
}
