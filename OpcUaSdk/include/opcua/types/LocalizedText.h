#pragma once

#include <string>

namespace TEV::OpcUa {

class LocalizedText {
public:
    LocalizedText() = default;
    LocalizedText(std::string locale, std::string text) : locale(std::move(locale)), text(std::move(text)) {}
    LocalizedText(const LocalizedText&) = default;
    LocalizedText(LocalizedText&&) noexcept = default;
    LocalizedText& operator=(const LocalizedText&) = default;
    LocalizedText& operator=(LocalizedText&&) noexcept = default;

    // Plain text is English text.
    LocalizedText& operator=(const std::string& plainText);
    LocalizedText& operator=(const char* plainText);

    bool operator==(const LocalizedText&) const = default;

    // "locale":"text" with both in double quotes, nothing escaped.
    std::string toString() const;

    std::string locale;
    std::string text;
};

} // namespace TEV::OpcUa
