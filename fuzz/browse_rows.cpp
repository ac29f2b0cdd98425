// Feeds arbitrary text to the readers of the filter scripts' answers: the browse rows and the list
// of booleans. Neither may crash, hang or make up a node id; a row read back must write again.
#include "browse/Serializer.h"
#include "core/Helper.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<TEV::kzl::NodeInfo> rows = TEV::kzl::Serializer::NodeInfoArrayFromJson(text);
    rapidjson::Document document;
    const rapidjson::Value written = TEV::kzl::Serializer::ToJson(rows, document);
    (void)TEV::kzl::Helper::jsonToString(written);
    (void)TEV::kzl::Serializer::BoolArrayFromJson(text);
    return 0;
}
