/*
 * Takes request text apart: the target of a URL, its options and filter, entity keys and node ids.
 * splitRequestTarget yields path elements and an argument string; parseArguments turns such a
 * string into a map, and getFilters reads the filter from that map. The functions keep no state
 * between calls and report bad input through an HTTP status, a bool or an OperationResult.
 */
#include "http/HttpServerQuery.h"

#include "core/Helper.h"

#include <opcua/types/Utils.h>

#include <array>
#include <charconv>
#include <limits>

using TEV::kzl::Helper;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// Stand-ins for the connectives while a filter text is cut into terms.
constexpr const char* orMarker = " [#$OR$#] ";
constexpr const char* andMarker = " [#$AND$#] ";
constexpr const char* eqMarker = " [#$EQ$#] ";

// Only lower-case connectives with a space on each side are replaced: "s=a or b" becomes "s=a
// [#$OR$#] b", while "order" stays. unmaskOperators must cover the same three pairs.
std::string maskOperators(std::string text)
{
    Helper::replaceAll(text, " or ", orMarker);
    Helper::replaceAll(text, " and ", andMarker);
    Helper::replaceAll(text, " eq ", eqMarker);
    return text;
}

std::string unmaskOperators(std::string text)
{
    Helper::replaceAll(text, orMarker, " or ");
    Helper::replaceAll(text, andMarker, " and ");
    Helper::replaceAll(text, eqMarker, " eq ");
    return text;
}

// The text of an option, empty when it is absent; never adds an entry.
std::string option(const std::map<std::string, std::string>& queryFields, const std::string& name)
{
    const auto found = queryFields.find(name);
    return found == queryFields.end() ? std::string() : found->second;
}

} // namespace

// "a=1&b=2" gives two entries, and a repeated name keeps its last value. Entries stored before a
// malformed piece stay in the map, so a caller should not use it after a 400.
unsigned parseArguments(const std::string& options, std::map<std::string, std::string>& queryFields)
{
    if (options.empty()) {
        return 200;
    }
    for (const std::string& piece : Helper::splitString(options, '&', 0)) {
        std::vector<std::string> pair = Helper::splitString(piece, '=', 0);
        if (pair.size() != 2) {
            return 400;
        }
        queryFields[pair[0]] = std::move(pair[1]);
    }
    return 200;
}

// Cuts at " or " and tries " and " only if that gave a single term. "Name eq 'x' and Id eq 5"
// yields Name with 'x', quotes included, and Id with 5.
unsigned getFilters(const std::map<std::string, std::string>& queryFields, std::map<std::string, std::string>& filters)
{
    filters.clear();
    std::string filter = option(queryFields, "$filter");
    if (filter.empty()) {
        return 200;
    }
    // A node id given on its own is also protected inside the filter: its text may hold the
    // connectives ("s=a or b") without being cut.
    const std::string nodeId = option(queryFields, "$node_id");
    if (!nodeId.empty()) {
        Helper::replaceAll(filter, nodeId, maskOperators(nodeId));
    }
    std::vector<std::string> terms = Helper::splitString(filter, std::string(" or "));
    if (terms.size() == 1) {
        terms = Helper::splitString(filter, std::string(" and "));
    }
    for (std::string& term : terms) {
        // "(Id eq 5)" becomes "Id eq 5". The size test keeps the length from wrapping around for a
        // lone "(".
        if (!term.empty() && term.front() == '(') {
            term = term.size() >= 2 ? term.substr(1, term.size() - 2) : std::string();
        }
        auto [name, value] = getKeyValuePair(term, " eq ");
        // The connectives may come back only now, after the last cut; restored earlier, they would
        // split the value.
        filters[name] = unmaskOperators(std::move(value));
    }
    return 200;
}

// The resize guarantees two pieces, so "Id" without a delimiter gives an empty value. Pieces after
// the second are dropped.
std::pair<std::string, std::string> getKeyValuePair(const std::string& arg, const std::string& delimiter)
{
    std::vector<std::string> pieces = Helper::splitString(arg, delimiter);
    pieces.resize(std::max<size_t>(pieces.size(), 2));
    return {std::move(pieces[0]), std::move(pieces[1])};
}

void remove_quotes(std::string& str)
{
    if (str.size() < 2) {
        return;
    }
    if (str.front() == '\'') {
        str.erase(0, 1);
    }
    if (!str.empty() && str.back() == '\'') {
        str.pop_back();
    }
}

// Adds the delimiter after each element and then takes the last one off again: "a" and "b" with
// ";" grow to "a;b;" and end as "a;b".
std::string compileString(const std::vector<std::string>& elements, const std::string& delimiter,
                          bool startWithDelimiter, bool endWithDelimiter)
{
    std::string result;
    if (!delimiter.empty() && startWithDelimiter) {
        result = delimiter;
    }
    for (const std::string& element : elements) {
        result += element;
        result += delimiter;
    }
    if (!endWithDelimiter && delimiter.size() == 1 && result.size() >= 2 && result.back() == delimiter.front()) {
        result.pop_back();
    }
    return result;
}

// "svr=3;ns=2;s=a_#5" gives server 3 and node id "ns=2;s=a", as the text from "_#" on is cut off.
// "svr=3" alone stands for the server's root folder, i=84.
ParseResult parseNodeId(std::string idString)
{
    ParseResult parsed;
    parsed.result = OperationResult(StatusCode::Good);
    std::vector<std::string> pieces = TEV::OpcUa::Utils::splitString(idString, ';', 0);
    std::string first = pieces.front();
    remove_quotes(first);
    // Text without the prefix is no error: the result is Good and the ids keep their defaults.
    if (first.compare(0, 4, "svr=") != 0) {
        return parsed;
    }
    // Leading decimal digits; what follows them is ignored. Server ids are never negative.
    int32_t serverId = 0;
    const char* begin = first.data() + 4;
    const char* end = first.data() + first.size();
    const auto [stop, error] = std::from_chars(begin, end, serverId);
    // std::from_chars accepts a minus sign, so -1 is caught by the second test; 3000000000 does
    // not fit into int32_t and sets the error.
    if (error != std::errc() || serverId < 0) {
        parsed.result = OperationResult(StatusCode::BadInvalidArgument, "Invalid server id");
        return parsed;
    }
    parsed.serverId = static_cast<uint32_t>(serverId);

    pieces.erase(pieces.begin());
    if (pieces.empty()) {
        pieces.emplace_back("i=84");
    }
    // The node id's own ";" separators come back.
    std::string nodeText = compileString(pieces, ";", false, false);
    const size_t suffix = nodeText.find("_#");
    if (suffix != std::string::npos) {
        nodeText.resize(suffix);
    }
    if (!parsed.nodeId.parse(nodeText)) {
        parsed.result = OperationResult(StatusCode::BadInvalidArgument, "Failed to parse node id");
    }
    return parsed;
}

// Passing the allocator makes RapidJSON copy the characters, so the text may go away afterwards,
// but the allocator must outlive the value.
rapidjson::Value& assignString(rapidjson::Value& value, const std::string& text,
                               rapidjson::MemoryPoolAllocator<>& allocator)
{
    value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    return value;
}

// Finds the first run of digits after a "(" that has a ")" before the next digit: "Servers(12)"
// gives 12, "f(1,2)" nothing. Line breaks may stand only between the parentheses. The result
// points into the argument and must not outlive it.
std::string_view findNumericKey(std::string_view element)
{
    constexpr size_t none = std::string_view::npos;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t firstBreak = element.find_first_of("\n\r");
    const size_t lastBreak = element.find_last_of("\n\r");
    for (size_t open = element.find('('); open != none && (firstBreak == none || open < firstBreak);
         open = element.find('(', open + 1)) {
        size_t digits = open + 1;
        while (digits < element.size() && !isDigit(element[digits])) {
            ++digits;
        }
        if (digits == element.size()) {
            return {};
        }
        size_t digitsEnd = digits;
        while (digitsEnd < element.size() && isDigit(element[digitsEnd])) {
            ++digitsEnd;
        }
        size_t nextDigit = digitsEnd;
        size_t close = none;
        for (; nextDigit < element.size() && !isDigit(element[nextDigit]); ++nextDigit) {
            if (element[nextDigit] == ')') {
                close = nextDigit;
            }
        }
        if (close != none && (lastBreak == none || close > lastBreak)) {
            return element.substr(digits, digitsEnd - digits);
        }
        // Every "(" before the next run of digits leads to the same run: continue after it.
        open = digitsEnd - 1;
    }
    return {};
}

// With textKey, "Users('bob7')" gives bob7; without it the digits win and give 7. "Users('bob')"
// gives bob either way, because no digits are found. The quoted form takes the last two characters
// to be the closing quote and parenthesis.
std::string getEntityKey(const std::string& element, bool textKey)
{
    const size_t quoted = element.find("('");
    if (!textKey || quoted == std::string::npos) {
        const std::string_view digits = findNumericKey(element);
        if (!digits.empty() || quoted == std::string::npos) {
            return std::string(digits);
        }
    }
    const size_t begin = quoted + 2;
    const size_t end = element.size() >= 2 ? element.size() - 2 : 0;
    return end > begin ? element.substr(begin, end - begin) : std::string();
}

bool splitRequestTarget(const std::string& rawTarget, RequestTarget& target)
{
    // The target is checked raw, decoded exactly once, and checked again after decoding.
    if (rawTarget.empty() || rawTarget.front() != '/' || rawTarget.find("..") != std::string::npos) {
        return false;
    }
    // Decoding comes before the split, so an encoded "/" or "?" separates like a plain one.
    if (!Helper::urlDecode(rawTarget, target.decoded) || target.decoded.find('\0') != std::string::npos) {
        return false;
    }
    std::vector<std::string> parts = Helper::splitString(target.decoded, '?', 65535);
    target.path = parts.empty() ? std::string() : std::move(parts[0]);
    target.arguments = parts.size() > 1 ? std::move(parts[1]) : std::string();
    target.pathElements = Helper::splitString(target.path, '/', 65535);
    // "/a/b" starts with one empty element and "//a/b" with two; both end up as a and b.
    for (int drop = 0; drop < 2; ++drop) {
        if (!target.pathElements.empty() && target.pathElements.front().empty()) {
            target.pathElements.erase(target.pathElements.begin());
        }
    }
    for (const auto& element : target.pathElements) {
        if (element == "." || element == ".." || element.find('\\') != std::string::npos) {
            return false;
        }
    }
    return true;
}
