// Feeds arbitrary request targets through the router's decoding and splitting and the entity
// API's query and key readers: none may crash, hang or read past its input, and the numeric key
// scan must find what the key pattern captures.
#include "http/HttpServerQuery.h"

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

namespace {

// Longer elements are left to the scan alone: the pattern engine recurses per character.
constexpr size_t patternCheckLimit = 256;

void checkKeys(const std::string& element)
{
    const std::string_view digits = findNumericKey(element);
    if (element.size() <= patternCheckLimit) {
        static const std::regex pattern("^.*?\\([^\\d]*(\\d+)[^\\d]*\\).*$");
        std::smatch match;
        const std::string expected = std::regex_match(element, match, pattern) ? match[1].str() : std::string();
        if (expected != digits) {
            std::abort();
        }
    }
    (void)getEntityKey(element, false);
    std::string quoted = getEntityKey(element, true);
    remove_quotes(quoted);
    (void)parseNodeId(getEntityKey(element, false));
    (void)parseNodeId(element);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The target as it arrives, and as the text of a key or a query on its own.
    RequestTarget target;
    if (splitRequestTarget(text, target)) {
        std::map<std::string, std::string> fields;
        (void)parseArguments(target.arguments, fields);
        std::map<std::string, std::string> filters;
        (void)getFilters(fields, filters);
        for (const auto& element : target.pathElements) {
            checkKeys(element);
        }
        (void)compileString(target.pathElements, "/", true, false);
    }
    checkKeys(text);
    std::map<std::string, std::string> fields;
    (void)parseArguments(text, fields);
    fields["$node_id"] = text.substr(0, text.size() / 2);
    fields["$filter"] = text;
    std::map<std::string, std::string> filters;
    (void)getFilters(fields, filters);
    return 0;
}
