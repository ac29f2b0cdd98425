#pragma once

#include <charconv>
#include <string_view>

namespace TEV::OpcUa {

// Reads an unsigned decimal number that must fill the whole text and fit the type: no sign, no
// white space, no trailing characters. Text parsers never take "12abc" as 12 or 70000 as 65535.
template <typename Unsigned>
bool parseWholeNumber(std::string_view text, Unsigned& value)
{
    if (text.empty()) {
        return false;
    }
    Unsigned parsed{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
    if (error != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace TEV::OpcUa
