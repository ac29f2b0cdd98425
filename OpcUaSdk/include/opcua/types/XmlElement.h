#pragma once

#include <string>

namespace TEV::OpcUa {

// XML text held unchanged; nothing checks that it is XML.
class XmlElement : public std::string {
public:
    XmlElement() = default;
    XmlElement(const std::string& text) : std::string(text) {}
    XmlElement(const XmlElement&) = default;
    XmlElement(XmlElement&&) noexcept = default;
    XmlElement& operator=(const XmlElement&) = default;
    XmlElement& operator=(XmlElement&&) noexcept = default;
    virtual ~XmlElement() = default;
};

} // namespace TEV::OpcUa
