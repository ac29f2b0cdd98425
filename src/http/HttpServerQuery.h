#pragma once

#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Query options and keys of the REST entity API: stateless, lock-free, callable from any thread,
// and none of them throws on any input.

// A tree-node key ("svr=3;ns=2;s=Line1.Speed") read into its server id and node id.
struct ParseResult {
    uint32_t serverId = 0;
    TEV::OpcUa::NodeId nodeId;
    TEV::OpcUa::OperationResult result{TEV::OpcUa::StatusCode::BadInternalError};
};

// Fills `queryFields` from the query text (already URL-decoded by the router): pieces at "&"
// outside single quotes, each "name=value" with exactly one "=" outside quotes; a later name
// overwrites an earlier one. 400 at the first malformed piece (the pieces before it stay stored),
// else 200. An empty text is 200 and changes nothing.
unsigned parseArguments(const std::string& options, std::map<std::string, std::string>& queryFields);

// Clears `filters` and fills it from the "$filter" option: terms joined by " or " (or, when there is
// none, by " and "), each "name eq value" with its quotes kept; a term in parentheses loses them.
// A "$node_id" value found inside the filter text stays in one term even when it holds the
// connectives. Always 200.
unsigned getFilters(const std::map<std::string, std::string>& queryFields, std::map<std::string, std::string>& filters);

// The first two pieces of `arg` cut at every `delimiter` (no quote handling), padded with empty texts.
std::pair<std::string, std::string> getKeyValuePair(const std::string& arg, const std::string& delimiter);

// Removes a leading and, independently, a trailing single quote from a text of two or more characters.
void remove_quotes(std::string& str);

// Each element followed by the delimiter, optionally led by it; without `endWithDelimiter` a
// one-character delimiter at the end is dropped again.
std::string compileString(const std::vector<std::string>& elements, const std::string& delimiter,
                          bool startWithDelimiter, bool endWithDelimiter);

// Reads a tree-node key. A key without "svr=" is Good with server 0 and a null node id; a bad server
// id gives BadInvalidArgument "Invalid server id", a bad node part BadInvalidArgument "Failed to
// parse node id" (with the server id kept). "svr=N" alone names the server's "i=84"; anything from
// the first "_#" on is ignored.
ParseResult parseNodeId(std::string idString);

// Makes `value` a string holding a copy of `text` (embedded zero bytes included), allocated from
// `allocator`, and returns it.
rapidjson::Value& assignString(rapidjson::Value& value, const std::string& text,
                               rapidjson::MemoryPoolAllocator<>& allocator);

// The digits that the first parentheses of an entity element hold as its numeric key: the first
// "(" after which, past any non-digits, one run of digits is followed by a ")" before the next
// digit; nothing before that "(" and nothing after the ")" may be a line break ("\n" or "\r").
// Empty when there is none. This is what the pattern ^.*?\([^\d]*(\d+)[^\d]*\).*$ captures, found
// in one pass without the pattern engine's recursion per character.
std::string_view findNumericKey(std::string_view element);

// The key of the entity element of a DELETE request (servers(5), users('operator')): the numeric
// key when there is one, else the text between "('" and the last two characters. For sets keyed
// by text (`textKey`) the quoted text wins whenever the element holds "('".
std::string getEntityKey(const std::string& element, bool textKey);

// A request target as the router reads it.
struct RequestTarget {
    // The whole target, URL-decoded exactly once.
    std::string decoded;
    // Before the first "?" outside single quotes.
    std::string path;
    // The query text: up to a second such "?" if there is one.
    std::string arguments;
    // The path cut at "/" (outside single quotes), without up to two leading empty elements.
    std::vector<std::string> pathElements;
};

// Checks the raw target (not empty, starting with "/", no ".."), decodes it once and splits it;
// false for an illegal target: one that does not decode, holds a zero byte, or has a "." or ".."
// element or a backslash in an element after decoding.
bool splitRequestTarget(const std::string& rawTarget, RequestTarget& target);
