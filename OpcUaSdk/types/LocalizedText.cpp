#include <opcua/types/LocalizedText.h>

namespace TEV::OpcUa {

LocalizedText& LocalizedText::operator=(const std::string& plainText)
{
    text = plainText;
    locale = "en";
    return *this;
}

LocalizedText& LocalizedText::operator=(const char* plainText)
{
    text = plainText ? plainText : "";
    locale = "en";
    return *this;
}

std::string LocalizedText::toString() const
{
    std::string result;
    result.reserve(locale.size() + text.size() + 5);
    result += '"';
    result += locale;
    result += "\":\"";
    result += text;
    result += '"';
    return result;
}

} // namespace TEV::OpcUa
