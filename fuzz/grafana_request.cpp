// Feeds arbitrary bodies to the readers of the Grafana data source's search and query requests.
// None may crash, hang or read past the input, and every target kept must name a variable. The
// first byte chooses the reader, the rest is the body.
#include "http/GrafanaRequest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        bool keyValue = false;
        (void)GrafanaRequest::readSearch(body, keyValue);
        return 0;
    }
    GrafanaRequest::Query query;
    if (GrafanaRequest::readQuery(body, query) == GrafanaRequest::Outcome::Ok) {
        for (const auto& target : query.targets) {
            if (target.variableId == 0 || target.text.size() > body.size() ||
                target.text.find('~') != std::string::npos) {
                std::abort();
            }
        }
    }
    return 0;
}
