// JSON text of Variants, as the back ends store structured values and arrays and the REST API
// shows them. Stored values keep being read, so the layout (tabs, line breaks, member order)
// does not change; the text is valid JSON: quoted text is escaped, numbers that JSON cannot
// hold are null, and floating-point numbers read back to the very same value.
#include <opcua/messages/NamespaceManager.h>
#include <opcua/types/Utils.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>

#include <utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace TEV::OpcUa {

namespace {

// ExtensionObjects nest inside the Variants of other ExtensionObjects' bodies without a bound
// of their own; past this many expansions in one rendering an object is shown as not expanded.
constexpr int maxNestedExpansions = 32;

class ExpansionDepth {
public:
    ExpansionDepth() { ++depth(); }
    ~ExpansionDepth() { --depth(); }
    ExpansionDepth(const ExpansionDepth&) = delete;
    ExpansionDepth& operator=(const ExpansionDepth&) = delete;
    bool exceeded() const { return depth() > maxNestedExpansions; }

private:
    static int& depth()
    {
        thread_local int level = 0;
        return level;
    }
};

void appendTabs(std::string& out, int count)
{
    if (count > 0) {
        out.append(static_cast<size_t>(count), '\t');
    }
}

void appendEscapedValid(std::string& out, std::string_view text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hexDigits[(static_cast<unsigned char>(c) >> 4) & 0x0f];
                out += hexDigits[static_cast<unsigned char>(c) & 0x0f];
            } else {
                out += c;
            }
        }
    }
}

// JSON text is UTF-8: bytes that are not are replaced by U+FFFD, so that a reader does not
// refuse the whole value because of one bad string.
void appendEscaped(std::string& out, std::string_view text)
{
    if (utf8::find_invalid(text.begin(), text.end()) == text.end()) {
        appendEscapedValid(out, text);
        return;
    }
    std::string repaired;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired));
    appendEscapedValid(out, repaired);
}

void appendQuoted(std::string& out, std::string_view text)
{
    out += '"';
    appendEscaped(out, text);
    out += '"';
}

template <typename T>
void appendInteger(std::string& out, T value)
{
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

// The shortest text that reads back to the same value: a Float as the float it is, not as the
// longer double it widens to.
template <typename T>
void appendFloating(std::string& out, T value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

void appendLocalizedText(std::string& out, const LocalizedText& text)
{
    out += "{\"locale\": ";
    appendQuoted(out, text.locale);
    out += ", \"text\": ";
    appendQuoted(out, text.text);
    out += '}';
}

void appendDateTime(std::string& out, const DateTime& time) { appendQuoted(out, time.toString()); }

// The code itself, exact, with its text beside it: two codes of the same text stay apart.
void appendStatusCode(std::string& out, StatusCode code)
{
    out += "{\"Code\":";
    appendInteger(out, static_cast<uint32_t>(code));
    out += ",\"Symbol\":";
    appendQuoted(out, StatusCodeUtil::toString(code, false));
    out += '}';
}

void appendMemberName(std::string& out, const char* name, int indent)
{
    appendTabs(out, indent);
    out += '"';
    out += name;
    out += "\":";
    appendTabs(out, indent);
}

// A DiagnosticInfo as an object of the layout of a structure, its members named as the standard
// names them; the inner one is the last member, null at the end of the chain. The chain is
// written level by level, without recursion, so no length of it can exhaust the stack.
void appendDiagnosticInfo(std::string& out, const DiagnosticInfo& info, int indent)
{
    int depth = 0;
    for (const DiagnosticInfo* level = &info; level != nullptr; level = level->innerDiagnosticInfo.get()) {
        const int members = indent + depth + 1;
        out += "{\n";
        const std::pair<const char*, int32_t> indices[] = {{"SymbolicId", level->symbolicId},
                                                           {"NamespaceUri", level->namespaceUri},
                                                           {"Locale", level->locale},
                                                           {"LocalizedText", level->localizedText}};
        for (const auto& [name, index] : indices) {
            appendMemberName(out, name, members);
            appendInteger(out, index);
            out += ",\n";
        }
        appendMemberName(out, "AdditionalInfo", members);
        appendQuoted(out, level->additionalInfo);
        out += ",\n";
        appendMemberName(out, "InnerStatusCode", members);
        appendStatusCode(out, level->innerStatusCode);
        out += ",\n";
        appendMemberName(out, "InnerDiagnosticInfo", members);
        if (!level->innerDiagnosticInfo) {
            out += "null\n";
        }
        ++depth;
    }
    while (depth-- > 0) {
        appendTabs(out, indent + depth);
        out += "}\n";
    }
}

void appendByteString(std::string& out, const ByteString& bytes)
{
    out += '"';
    out += Utils::toHex(bytes.data(), bytes.size());
    out += '"';
}

void appendVariant(std::string& out, const Variant& value, const std::shared_ptr<NamespaceManager>& manager,
                   int indent);

// One pair per line: the name and the value each after the line's indent.
void appendFields(std::string& out, const ExpandedComplexValue& object,
                  const std::shared_ptr<NamespaceManager>& manager, int indent)
{
    const size_t count = object.fieldValues.size();
    for (size_t i = 0; i < count; ++i) {
        const auto& [name, fieldValue] = object.fieldValues[i];
        appendTabs(out, indent + 1);
        appendQuoted(out, name);
        out += ':';
        appendTabs(out, indent + 1);
        appendVariant(out, fieldValue, manager, indent + 1);
        if (i + 1 < count) {
            out += ',';
        }
        out += '\n';
    }
}

void appendObject(std::string& out, const ExpandedComplexValue& object,
                  const std::shared_ptr<NamespaceManager>& manager, int indent)
{
    out += "{\n";
    appendFields(out, object, manager, indent);
    appendTabs(out, indent);
    out += "}\n";
}

const char* bodyEncodingName(ExtensibleParameterBodyType bodyType)
{
    switch (bodyType) {
    case ExtensibleParameterBodyType::ByteString:
        return "binary";
    case ExtensibleParameterBodyType::Xml:
        return "xml";
    case ExtensibleParameterBodyType::Json:
        return "json";
    default:
        return "none";
    }
}

// A structure that cannot be expanded (its type has no definition, its body does not match it)
// keeps its content rather than a placeholder: the id of its encoding, how its body is encoded
// and the body's bytes in hexadecimal, as members of an object like an expanded structure's.
ExpandedComplexValue encodedMembers(const ExtensionObject& object)
{
    ExpandedComplexValue members;
    members.fieldValues.emplace_back("encodingId", Variant(object.typeId.toString()));
    const auto* encoded = dynamic_cast<const EncodedExtensionObject*>(&object);
    members.fieldValues.emplace_back(
        "encoding", Variant(bodyEncodingName(encoded ? encoded->bodyType : ExtensibleParameterBodyType::None)));
    members.fieldValues.emplace_back("body", Variant(encoded ? encoded->body : ByteString()));
    return members;
}

// Null past the nesting bound. The caller keeps `level` while it renders what was expanded, since
// the nesting happens in that rendering.
std::shared_ptr<ExpandedComplexValue>
expandNested(const Variant& value, const std::shared_ptr<NamespaceManager>& manager, const ExpansionDepth& level)
{
    if (level.exceeded()) {
        return nullptr;
    }
    return value.expand(manager);
}

void appendScalar(std::string& out, const Variant& value, const std::shared_ptr<NamespaceManager>& manager, int indent)
{
    const auto& v = value.value;
    switch (value.type) {
    case Variant::T_Boolean:
        out += v.Boolean ? '1' : '0';
        return;
    case Variant::T_SByte:
        appendInteger(out, v.SByte);
        return;
    case Variant::T_Byte:
        appendInteger(out, v.Byte);
        return;
    case Variant::T_Int16:
        appendInteger(out, v.Int16);
        return;
    case Variant::T_UInt16:
        appendInteger(out, v.UInt16);
        return;
    case Variant::T_Int32:
        appendInteger(out, v.Int32);
        return;
    case Variant::T_UInt32:
        appendInteger(out, v.UInt32);
        return;
    case Variant::T_Int64:
        appendInteger(out, v.Int64);
        return;
    case Variant::T_UInt64:
        appendInteger(out, v.UInt64);
        return;
    case Variant::T_Float:
        appendFloating(out, v.Float);
        return;
    case Variant::T_Double:
        appendFloating(out, v.Double);
        return;
    case Variant::T_String:
        appendQuoted(out, v.String);
        return;
    case Variant::T_DateTime:
        appendDateTime(out, v.dateTime);
        return;
    case Variant::T_ByteString:
        appendByteString(out, v.byteString);
        return;
    case Variant::T_LocalizedText:
        appendLocalizedText(out, v.localizedText);
        return;
    case Variant::T_ExtensionObject: {
        if (!v.extensionObject) {
            // An object without a body is the standard's null structure.
            out += "null";
            return;
        }
        const ExpansionDepth level;
        auto expanded = expandNested(value, manager, level);
        if (!expanded) {
            appendObject(out, encodedMembers(*v.extensionObject), manager, indent);
        } else {
            appendObject(out, *expanded, manager, indent);
        }
        return;
    }
    case Variant::T_ComplexValue:
        appendObject(out, v.complexValue, manager, indent);
        return;
    case Variant::T_StatusCode:
        appendStatusCode(out, v.statusCode);
        return;
    case Variant::T_DiagnosticInfo:
        appendDiagnosticInfo(out, v.diagnosticInfo, indent);
        return;
    default:
        appendQuoted(out, value.toString(256));
        return;
    }
}

// Element `i` of an array of type 1 to 13, 15 or 21, written as the scalar of that type.
void appendSimpleElement(std::string& out, const Variant& value, size_t i)
{
    const auto& v = value.value;
    switch (value.type) {
    case Variant::T_Boolean:
        out += v.BooleanArray[i] ? '1' : '0';
        return;
    case Variant::T_SByte:
        appendInteger(out, v.SByteArray[i]);
        return;
    case Variant::T_Byte:
        appendInteger(out, v.ByteArray[i]);
        return;
    case Variant::T_Int16:
        appendInteger(out, v.Int16Array[i]);
        return;
    case Variant::T_UInt16:
        appendInteger(out, v.UInt16Array[i]);
        return;
    case Variant::T_Int32:
        appendInteger(out, v.Int32Array[i]);
        return;
    case Variant::T_UInt32:
        appendInteger(out, v.UInt32Array[i]);
        return;
    case Variant::T_Int64:
        appendInteger(out, v.Int64Array[i]);
        return;
    case Variant::T_UInt64:
        appendInteger(out, v.UInt64Array[i]);
        return;
    case Variant::T_Float:
        appendFloating(out, v.FloatArray[i]);
        return;
    case Variant::T_Double:
        appendFloating(out, v.DoubleArray[i]);
        return;
    case Variant::T_String:
        appendQuoted(out, v.StringArray[i]);
        return;
    case Variant::T_DateTime:
        appendDateTime(out, v.dateTimeArray[i]);
        return;
    case Variant::T_ByteString:
        appendByteString(out, v.byteStringArray[i]);
        return;
    case Variant::T_LocalizedText:
        appendLocalizedText(out, v.localizedTextArray[i]);
        return;
    default:
        return;
    }
}

bool isSimpleElementType(Variant::dataType type)
{
    return (type >= Variant::T_Boolean && type <= Variant::T_DateTime) || type == Variant::T_ByteString ||
           type == Variant::T_LocalizedText;
}

// Each element by itself: one that cannot be expanded keeps its content beside the others.
void appendExtensionObjectArray(std::string& out, const Variant& value,
                                const std::shared_ptr<NamespaceManager>& manager, int indent)
{
    const ExpansionDepth level;
    const auto& objects = value.value.extensionObjectArray;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i]) {
            out += "null";
        } else {
            auto expanded = expandNested(Variant(objects[i]), manager, level);
            out += "{\n";
            if (expanded) {
                appendFields(out, *expanded, manager, indent);
            } else {
                appendFields(out, encodedMembers(*objects[i]), manager, indent);
            }
            out += "\n}";
        }
        if (i + 1 < objects.size()) {
            out += ',';
        }
    }
    appendTabs(out, indent);
    out += "]\n";
}

void appendArray(std::string& out, const Variant& value, const std::shared_ptr<NamespaceManager>& manager, int indent)
{
    out += "[\n";
    if (value.type == Variant::T_ExtensionObject) {
        appendExtensionObjectArray(out, value, manager, indent);
        return;
    }
    const size_t count = value.storedArraySize();
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += ",\n";
        }
        if (isSimpleElementType(value.type)) {
            appendSimpleElement(out, value, i);
        } else if (value.type == Variant::T_Variant) {
            appendVariant(out, value.value.variantArray[i], manager, indent);
        } else if (value.type == Variant::T_ComplexValue) {
            appendTabs(out, indent);
            appendObject(out, value.value.complexValueArray[i], manager, indent);
        } else if (value.type == Variant::T_StatusCode) {
            appendStatusCode(out, value.value.statusCodeArray[i]);
        } else if (value.type == Variant::T_DiagnosticInfo) {
            appendDiagnosticInfo(out, value.value.diagnosticInfoArray[i], indent);
        } else {
            appendQuoted(out, value.elementToString(static_cast<int>(i)));
        }
    }
    out += "]\n";
}

void appendVariant(std::string& out, const Variant& value, const std::shared_ptr<NamespaceManager>& manager, int indent)
{
    if (value.isArray) {
        appendArray(out, value, manager, indent);
    } else {
        appendScalar(out, value, manager, indent);
    }
}

} // namespace

std::string Variant::toJson(std::shared_ptr<NamespaceManager> manager, int indent) const
{
    std::string out;
    appendVariant(out, *this, manager, indent);
    return out;
}

} // namespace TEV::OpcUa
