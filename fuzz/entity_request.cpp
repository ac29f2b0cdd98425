// Feeds arbitrary text to the request parsing of the REST entity API: the keys of path element 0
// for GET and POST, the page options, the query text with its filter, the POST body reader and the
// multipart reader of the uploads.
// None may crash, hang or read past the input. The first byte chooses the parser, the rest is the
// text.
#include "api/EntityKeys.h"
#include "api/MultipartUpload.h"
#include "api/RequestBody.h"
#include "http/HttpServerQuery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: {
        const GetEntityKey key = readGetEntityKey(text);
        if (key.entitySet.size() > text.size() || key.keyText.size() > text.size()) {
            std::abort();
        }
        break;
    }
    case 1: {
        const PostEntityKey key = readPostEntityKey(text);
        if (key.keyText.size() > text.size() || key.key < 0) {
            std::abort();
        }
        break;
    }
    case 2: {
        (void)readPageCount(text);
        std::map<std::string, std::string> fields;
        std::map<std::string, std::string> filters;
        (void)parseArguments(text, fields);
        (void)getFilters(fields, filters);
        break;
    }
    case 3: {
        const MultipartUpload::Result upload = MultipartUpload::read(text);
        // The content lies inside the body and is never empty when it is given.
        const bool inside = upload.content.data() >= text.data() &&
                            upload.content.data() + upload.content.size() <= text.data() + text.size();
        if (upload.refusal.has_value() == !upload.content.empty() || (!upload.content.empty() && !inside) ||
            (text.size() > MultipartUpload::maximumSize && upload.refusal != MultipartUpload::Refusal::TooLarge)) {
            std::abort();
        }
        break;
    }
    default: {
        static const std::vector<BodyMember> members = {
            {"name", JsonType::String}, {"id", JsonType::Integer},  {"rate", JsonType::Number},
            {"on", JsonType::Boolean},  {"opts", JsonType::Object}, {"list", JsonType::Array},
        };
        rapidjson::Document document;
        std::string responseBody;
        const auto status = RequestBody::read(text, members, document, responseBody);
        if (status.has_value() != !responseBody.empty()) {
            std::abort();
        }
        break;
    }
    }
    return 0;
}
