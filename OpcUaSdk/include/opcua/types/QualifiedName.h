#pragma once

#include <cstdint>
#include <string>

namespace TEV::OpcUa {

struct QualifiedName {
    QualifiedName() = default;
    QualifiedName(const char* name) : name(name ? name : "") {}
    QualifiedName(const std::string& name) : name(name) {}
    QualifiedName(const std::string& name, uint16_t namespaceIndex) : namespaceIndex(namespaceIndex), name(name) {}
    QualifiedName(const QualifiedName&) = default;
    QualifiedName(QualifiedName&&) noexcept = default;
    QualifiedName& operator=(const QualifiedName&) = default;
    QualifiedName& operator=(QualifiedName&&) noexcept = default;

    // Replaces the name only; the namespace index stays.
    QualifiedName& operator=(const char* newName)
    {
        name = newName ? newName : "";
        return *this;
    }

    bool operator==(const QualifiedName& other) const
    {
        return this == &other || (namespaceIndex == other.namespaceIndex && name == other.name);
    }
    bool operator!=(const QualifiedName& other) const { return !(*this == other); }
    // By namespace index, then by name as unsigned bytes.
    bool operator<(const QualifiedName& other) const;

    // "ns=2:Temperature", or the bare name in namespace 0.
    std::string toString() const;

    // Reads the text form. A ":" inside single quotes does not separate. Returns false, leaving
    // the object unchanged, for "a:b" without "ns=", for more than one separating ":" and for a
    // namespace index that is not a whole number up to 65535.
    bool parse(const std::string& text);

    uint16_t namespaceIndex = 0;
    std::string name;
};

} // namespace TEV::OpcUa
