#include <opcua/types/QualifiedName.h>

#include <opcua/types/Utils.h>

#include "types/NumberText.h"

namespace TEV::OpcUa {

bool QualifiedName::operator<(const QualifiedName& other) const
{
    if (namespaceIndex != other.namespaceIndex) {
        return namespaceIndex < other.namespaceIndex;
    }
    // std::string compares char_traits<char>, which orders bytes as unsigned.
    return name < other.name;
}

std::string QualifiedName::toString() const
{
    if (namespaceIndex == 0) {
        return name;
    }
    return "ns=" + std::to_string(namespaceIndex) + ":" + name;
}

bool QualifiedName::parse(const std::string& text)
{
    auto parts = Utils::splitString(text, ':', 65535, '\0');
    if (parts.size() <= 1) {
        namespaceIndex = 0;
        name = text;
        return true;
    }
    if (parts.size() != 2 || parts[0].compare(0, 3, "ns=") != 0) {
        return false;
    }
    uint16_t index = 0;
    if (!parseWholeNumber(std::string_view(parts[0]).substr(3), index)) {
        return false;
    }
    namespaceIndex = index;
    name = std::move(parts[1]);
    return true;
}

} // namespace TEV::OpcUa
