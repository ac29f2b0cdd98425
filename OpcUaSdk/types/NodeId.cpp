#include <opcua/types/NodeId.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "types/NumberText.h"

namespace TEV::OpcUa {

namespace {

constexpr std::string_view opcUaNamespaceUri = "http://opcfoundation.org/UA/";

void appendNumber(std::string& out, uint32_t value)
{
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

// Byte-wise comparison as unsigned bytes; the shorter is less when one is a prefix of the other.
template <typename Bytes>
int compareBytes(const Bytes& left, const Bytes& right)
{
    const size_t common = std::min(left.size(), right.size());
    if (common > 0) {
        if (const int order = std::memcmp(left.data(), right.data(), common); order != 0) {
            return order;
        }
    }
    return left.size() < right.size() ? -1 : (left.size() > right.size() ? 1 : 0);
}

// Constructs in `target`, which holds no live member, the member of kind `type` from the one in
// `source`: copied from an lvalue, moved from an rvalue.
template <typename Source>
void placeIdentifier(NodeIdIdentifier& target, IdentifierType type, Source&& source)
{
    switch (type) {
    case IdentifierType::String:
        new (&target.stringValue) std::string(std::forward<Source>(source).stringValue);
        break;
    case IdentifierType::Opaque:
        new (&target.opaqueValue) ByteString(std::forward<Source>(source).opaqueValue);
        break;
    case IdentifierType::Guid:
        new (&target.guidValue) Guid(source.guidValue);
        break;
    case IdentifierType::Numeric:
        target.numericValue = source.numericValue;
        break;
    }
}

} // namespace

NodeId::NodeId(uint32_t value, uint16_t namespaceIndex) : namespaceIndex(namespaceIndex)
{
    identifier.numericValue = value;
}

NodeId::NodeId(Ids::NumericNodeId value) { identifier.numericValue = static_cast<uint32_t>(value); }

NodeId::NodeId(ObjectId value, uint16_t namespaceIndex) : namespaceIndex(namespaceIndex)
{
    identifier.numericValue = static_cast<uint32_t>(value);
}

NodeId::NodeId(const std::string& value, uint16_t namespaceIndex) { setStringIdentifier(value, namespaceIndex); }

NodeId::NodeId(const char* value, uint16_t namespaceIndex) { setStringIdentifier(std::string(value), namespaceIndex); }

NodeId::NodeId(const Guid& value, uint16_t namespaceIndex) { setGuidIdentifier(value, namespaceIndex); }

NodeId::NodeId(const ByteString& value, uint16_t namespaceIndex) { setOpaqueIdentifier(value, namespaceIndex); }

NodeId::NodeId(const NodeId& other) : namespaceIndex(other.namespaceIndex) { copyIdentifierFrom(other); }

NodeId::NodeId(NodeId&& other) noexcept : namespaceIndex(other.namespaceIndex) { moveIdentifierFrom(other); }

NodeId& NodeId::operator=(const NodeId& other)
{
    if (this != &other) {
        NodeId copy(other);
        *this = std::move(copy);
    }
    return *this;
}

NodeId& NodeId::operator=(NodeId&& other) noexcept
{
    if (this != &other) {
        release();
        namespaceIndex = other.namespaceIndex;
        moveIdentifierFrom(other);
    }
    return *this;
}

NodeId::~NodeId() { release(); }

void NodeId::release() noexcept
{
    switch (identifierType) {
    case IdentifierType::String:
        identifier.stringValue.~basic_string();
        break;
    case IdentifierType::Opaque:
        identifier.opaqueValue.~ByteString();
        break;
    case IdentifierType::Guid:
    case IdentifierType::Numeric:
        break;
    }
    identifierType = IdentifierType::Numeric;
    identifier.numericValue = 0;
}

void NodeId::copyIdentifierFrom(const NodeId& other)
{
    placeIdentifier(identifier, other.identifierType, other.identifier);
    identifierType = other.identifierType;
}

void NodeId::moveIdentifierFrom(NodeId& other) noexcept
{
    placeIdentifier(identifier, other.identifierType, std::move(other.identifier));
    identifierType = other.identifierType;
    other.clear();
}

void NodeId::setNumericIdentifier(uint32_t value, uint16_t index)
{
    release();
    namespaceIndex = index;
    identifier.numericValue = value;
}

void NodeId::setStringIdentifier(const std::string& value, uint16_t index)
{
    // Copy before releasing: the value may be this NodeId's own identifier.
    setStringIdentifier(std::string(value), index);
}

void NodeId::setStringIdentifier(std::string&& value, uint16_t index)
{
    std::string taken(std::move(value));
    release();
    new (&identifier.stringValue) std::string(std::move(taken));
    identifierType = IdentifierType::String;
    namespaceIndex = index;
}

void NodeId::setGuidIdentifier(const Guid& value, uint16_t index)
{
    const Guid copy(value);
    release();
    new (&identifier.guidValue) Guid(copy);
    identifierType = IdentifierType::Guid;
    namespaceIndex = index;
}

void NodeId::setOpaqueIdentifier(const ByteString& value, uint16_t index)
{
    setOpaqueIdentifier(ByteString(value), index);
}

void NodeId::setOpaqueIdentifier(ByteString&& value, uint16_t index)
{
    ByteString taken(std::move(value));
    release();
    new (&identifier.opaqueValue) ByteString(std::move(taken));
    identifierType = IdentifierType::Opaque;
    namespaceIndex = index;
}

void NodeId::clear()
{
    release();
    namespaceIndex = 0;
}

bool NodeId::operator==(const NodeId& other) const
{
    if (this == &other) {
        return true;
    }
    if (identifierType != other.identifierType || namespaceIndex != other.namespaceIndex) {
        return false;
    }
    switch (identifierType) {
    case IdentifierType::Numeric:
        return identifier.numericValue == other.identifier.numericValue;
    case IdentifierType::String:
        return identifier.stringValue == other.identifier.stringValue;
    case IdentifierType::Guid:
        return identifier.guidValue == other.identifier.guidValue;
    case IdentifierType::Opaque:
        return identifier.opaqueValue == other.identifier.opaqueValue;
    }
    return false;
}

bool NodeId::operator<(const NodeId& other) const
{
    if (this == &other) {
        return false;
    }
    if (namespaceIndex != other.namespaceIndex) {
        return namespaceIndex < other.namespaceIndex;
    }
    if (identifierType != other.identifierType) {
        return identifierType < other.identifierType;
    }
    switch (identifierType) {
    case IdentifierType::Numeric:
        return identifier.numericValue < other.identifier.numericValue;
    case IdentifierType::String:
        return compareBytes(identifier.stringValue, other.identifier.stringValue) < 0;
    case IdentifierType::Guid:
        return identifier.guidValue < other.identifier.guidValue;
    case IdentifierType::Opaque:
        return compareBytes(identifier.opaqueValue, other.identifier.opaqueValue) < 0;
    }
    return false;
}

std::string NodeId::toString(bool omitNamespace) const
{
    std::string text;
    switch (identifierType) {
    case IdentifierType::Numeric:
        text.reserve(24);
        break;
    case IdentifierType::String:
        text.reserve(identifier.stringValue.size() + 12);
        break;
    case IdentifierType::Guid:
        text.reserve(50);
        break;
    case IdentifierType::Opaque:
        text.reserve(identifier.opaqueValue.size() * 3 + 12);
        break;
    }
    if (namespaceIndex != 0 && !omitNamespace) {
        text += "ns=";
        appendNumber(text, namespaceIndex);
        text += ';';
    }
    switch (identifierType) {
    case IdentifierType::Numeric:
        text += "i=";
        appendNumber(text, identifier.numericValue);
        break;
    case IdentifierType::String:
        text += "s=";
        text += identifier.stringValue;
        break;
    case IdentifierType::Guid:
        text += "g=";
        text += identifier.guidValue.toString();
        break;
    case IdentifierType::Opaque:
        // Node ids are stored as text, so every byte is written.
        text += "o=";
        text += identifier.opaqueValue.toString(std::numeric_limits<size_t>::max());
        break;
    }
    return text;
}

bool NodeId::parse(const std::string& text)
{
    const std::string_view whole(text);
    std::string_view identifierPart = whole;
    uint16_t index = 0;

    if (const size_t separator = whole.find(';'); separator != std::string_view::npos) {
        const bool namespacePrefix = separator + 1 < whole.size() && whole.starts_with("ns=");
        const bool uriPrefix = whole.starts_with("uri=");
        if (namespacePrefix || uriPrefix) {
            const std::string_view prefix = whole.substr(0, separator);
            identifierPart = whole.substr(separator + 1);
            if (namespacePrefix) {
                if (!parseWholeNumber(prefix.substr(3), index)) {
                    return false;
                }
            } else if (prefix.substr(4) != opcUaNamespaceUri) {
                return false;
            }
        }
        // Without a namespace part the whole text is the identifier, so a string identifier
        // of namespace 0 keeps its ";" as it does in every other namespace.
    }

    if (identifierPart.empty()) {
        setNumericIdentifier(0, index);
        return true;
    }
    if (identifierPart.size() <= 2 || identifierPart[1] != '=') {
        return false;
    }
    const std::string_view value = identifierPart.substr(2);
    switch (identifierPart[0]) {
    case 'i': {
        uint32_t number = 0;
        if (!parseWholeNumber(value, number)) {
            return false;
        }
        setNumericIdentifier(number, index);
        return true;
    }
    case 's':
        setStringIdentifier(std::string(value), index);
        return true;
    case 'g': {
        Guid guid;
        if (!guid.parse(std::string(value))) {
            return false;
        }
        setGuidIdentifier(guid, index);
        return true;
    }
    case 'o': {
        ByteString bytes;
        if (!bytes.parse(std::string(value))) {
            return false;
        }
        setOpaqueIdentifier(std::move(bytes), index);
        return true;
    }
    default:
        return false;
    }
}

} // namespace TEV::OpcUa
