/*
 * Splits path element 0 into an entity-set name and a key for GET, reads only the key for POST,
 * and turns the text of a paging option into a count. The functions keep no state between calls
 * and scan character by character with bounds checks. GET and POST share the reading of quoted
 * keys but look for numeric keys in different ways, so a change to one does not carry over to the
 * other.
 */
#include "api/EntityKeys.h"

#include "core/Helper.h"
#include "http/HttpServerQuery.h"

#include <cctype>
#include <limits>

namespace {

bool isDigit(char character) { return character >= '0' && character <= '9'; }

// The text of a quoted key: from after "('" up to the last two characters.
std::optional<std::string_view> quotedKey(std::string_view element, size_t& position)
{
    // `position` is of use only when a value is returned: scripts('abc') gives position 7, start 9
    // and 14 - 9 - 2 = 3 characters. An element too short to hold the last two characters gives an
    // empty key instead of an out-of-range length.
    position = element.find("('");
    if (position == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t start = position + 2;
    return element.size() >= start + 2 ? element.substr(start, element.size() - start - 2) : std::string_view();
}

} // namespace

GetEntityKey readGetEntityKey(std::string_view element)
{
    GetEntityKey result;
    result.entitySet = std::string(element);
    std::optional<std::string_view> digits;
    if (element.find_first_of("\r\n") == std::string_view::npos) {
        for (size_t open = element.find('('); open != std::string_view::npos; open = element.find('(', open + 1)) {
            size_t end = open + 1;
            while (end < element.size() && isDigit(element[end])) {
                ++end;
            }
            if (end > open + 1 && end < element.size() && element[end] == ')') {
                digits = element.substr(open + 1, end - open - 1);
                break;
            }
        }
    }
    size_t position = 0;
    if (digits) {
        result.keyText = std::string(*digits);
        if (element.back() == ')') {
            result.entitySet.resize(element.size() - digits->size() - 2);
        }
    } else if (const auto quoted = quotedKey(element, position)) {
        result.keyText = std::string(*quoted);
        result.entitySet.resize(position);
    }
    result.key = TEV::kzl::Helper::toUInt32(result.keyText);
    return result;
}

PostEntityKey readPostEntityKey(std::string_view element)
{
    PostEntityKey result;
    const std::string_view digits = findNumericKey(element);
    if (!digits.empty()) {
        int64_t value = 0;
        for (const char digit : digits) {
            value = value * 10 + (digit - '0');
            // Checked after each digit, so the 64-bit value cannot overflow however long the run
            // is. 2147483648 already gives key 0, while the key text still keeps its digits.
            if (value > std::numeric_limits<int32_t>::max()) {
                value = 0;
                break;
            }
        }
        result.key = static_cast<int32_t>(value);
    }
    size_t position = 0;
    if (const auto quoted = quotedKey(element, position)) {
        result.keyText = std::string(*quoted);
    } else {
        result.keyText = std::string(digits);
    }
    return result;
}

std::optional<uint64_t> readPageCount(std::string_view text)
{
    size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])) != 0) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    const size_t first = position;
    int64_t value = 0;
    while (position < text.size() && isDigit(text[position])) {
        value = value * 10 + (text[position] - '0');
        // One more than the largest signed value passes here because the sign is applied later:
        // "-2147483648" is accepted, "+2147483648" fails the check below.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
            return std::nullopt;
        }
        ++position;
    }
    if (position == first) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}
