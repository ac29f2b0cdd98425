// GET "ping": a fixed record that tells the GUI the API answers.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"

unsigned getPing(EntityRequest&, std::string& responseBody)
{
    // The key and the query options are ignored: one record, whatever the page.
    ListEnvelope list(0, 0);
    rapidjson::Value record(rapidjson::kObjectType);
    record.AddMember("id", 1, list.allocator());
    record.AddMember("status", "OK", list.allocator());
    list.append(std::move(record));
    responseBody = list.text();
    return 200;
}
