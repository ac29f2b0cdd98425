// Text forms of a Variant: printing for logs, back ends and the REST API, and parsing of a
// user's text into a value of a type chosen beforehand.
#include <opcua/types/Variant.h>

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace TEV::OpcUa {

namespace {

// Every route that has no text form for a type returns this as ordinary text, so a caller gets no
// separate error signal.
constexpr const char* notImplemented = "not implemented";

// Numbers print in the classic locale with 20 significant digits, whatever the process locale.
class NumberStream {
public:
    // The classic locale keeps digit grouping and decimal commas out of the output. With 20 digits
    // the stored binary value shows through: the double 0.1 prints as 0.10000000000000000555.
    NumberStream()
    {
        stream.imbue(std::locale::classic());
        stream.precision(20);
    }
    template <typename T>
    std::string operator()(T number)
    {
        // Emptying the buffer first keeps the previous number out of this one; the locale and the
        // precision survive, so one object can serve a whole array.
        stream.str(std::string());
        stream << number;
        return stream.str();
    }

private:
    std::ostringstream stream;
};

std::string dateTimeText(const DateTime& time) { return time.toString(); }

std::string extensionObjectText(const ExtensionObject::Ptr& object)
{
    // A null pointer gives an empty text here, while elementToString prints "null" for a null
    // array element.
    return object ? object->toString() : std::string();
}

// The text of one array element as toString prints it; elements print like scalars except
// Booleans (1 and 0), ByteStrings (at most 10 bytes) and nested Variants.
std::string arrayElementText(const Variant& variant, size_t i, NumberStream& number)
{
    // The index is not checked here. Both callers first compare it with arrayLength and
    // storedArraySize().
    const Variant::VariantValue& v = variant.value;
    switch (variant.type) {
    case Variant::T_Boolean:
        return v.BooleanArray[i] ? "1" : "0";
    case Variant::T_SByte:
        // Without the widening the stream would take the 8-bit type as a character and print 65 as
        // "A". The same holds for Byte and for the scalar cases in toString.
        return number(static_cast<int>(v.SByteArray[i]));
    case Variant::T_Byte:
        return number(static_cast<unsigned>(v.ByteArray[i]));
    case Variant::T_Int16:
        return number(v.Int16Array[i]);
    case Variant::T_UInt16:
        return number(v.UInt16Array[i]);
    case Variant::T_Int32:
        return number(v.Int32Array[i]);
    case Variant::T_UInt32:
        return number(v.UInt32Array[i]);
    case Variant::T_Int64:
        return number(v.Int64Array[i]);
    case Variant::T_UInt64:
        return number(v.UInt64Array[i]);
    case Variant::T_Float:
        // Widening to double exposes the rounding of the float: 0.1f prints as
        // 0.10000000149011611938.
        return number(static_cast<double>(v.FloatArray[i]));
    case Variant::T_Double:
        return number(v.DoubleArray[i]);
    case Variant::T_String:
        return v.StringArray[i];
    case Variant::T_DateTime:
        return dateTimeText(v.dateTimeArray[i]);
    case Variant::T_Guid:
        return v.guidArray[i].toString();
    case Variant::T_ByteString:
        return v.byteStringArray[i].toString(10);
    case Variant::T_XmlElement:
        return v.xmlArray[i];
    case Variant::T_NodeId:
        return v.nodeIdArray[i].toString(false);
    case Variant::T_ExpandedNodeId:
        return v.expandenNodeIdArray[i].toString();
    case Variant::T_StatusCode:
        return StatusCodeUtil::toString(v.statusCodeArray[i], false);
    case Variant::T_QualifiedName:
        return v.qualifiedNameArray[i].toString();
    case Variant::T_LocalizedText:
        return v.localizedTextArray[i].toString();
    case Variant::T_Variant:
        // This recurses into toString, so a nested Variant may itself be an array. The 256 limits
        // only a scalar ByteString inside it; a nested array of ByteStrings goes back to 10 bytes
        // per element.
        return v.variantArray[i].toString(256);
    default:
        return notImplemented;
    }
}

} // namespace

// maxLength affects only a scalar ByteString. Numbers, strings and arrays ignore it and print in
// full, apart from the fixed limits in arrayElementText.
std::string Variant::toString(size_t maxLength) const
{
    NumberStream number;
    if (isArray) {
        // Types without a per-element text leave here, before storedArraySize() is consulted. An
        // Empty array prints "[]" whatever its arrayLength.
        switch (type) {
        case T_Empty:
            return "[]";
        case T_ExtensionObject:
            return fmt::format("[ExtensionObject array of {} elements]", arrayLength);
        case T_DataValue:
        case T_ComplexValue:
        case T_DataChanfeFilter:
        case T_ComplexTypeFilter:
            return "[not implemented]";
        default:
            break;
        }
        // Taking the smaller of the declared length and the number of elements stored keeps the
        // loop inside both: with arrayLength 5 and 3 stored elements, 3 are printed.
        const size_t count = std::min<size_t>(arrayLength, storedArraySize());
        std::string text = "[";
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) {
                text += ',';
            }
            // Elements are joined as they are, without quotes or escapes, so Int16 values 1 and 2
            // give "[1,2]". DiagnosticInfo has no case in the helper and contributes "not
            // implemented" for each element.
            text += arrayElementText(*this, i, number);
        }
        text += ']';
        return text;
    }

    switch (type) {
    case T_Empty:
        return std::string();
    case T_Boolean:
        return value.Boolean ? "true" : "false";
    case T_SByte:
        return number(static_cast<int>(value.SByte));
    case T_Byte:
        return number(static_cast<unsigned>(value.Byte));
    case T_Int16:
        return number(value.Int16);
    case T_UInt16:
        return number(value.UInt16);
    case T_Int32:
        return number(value.Int32);
    case T_UInt32:
        return number(value.UInt32);
    case T_Int64:
        return number(value.Int64);
    case T_UInt64:
        return number(value.UInt64);
    case T_Float:
        return number(static_cast<double>(value.Float));
    case T_Double:
        return number(value.Double);
    case T_String:
        return value.String;
    case T_DateTime:
        return dateTimeText(value.dateTime);
    case T_Guid:
        return value.guid.toString();
    case T_ByteString:
        // The limit is cut to the actual size, so a large maxLength never asks for more bytes than
        // the value holds.
        return value.byteString.toString(std::min(maxLength, value.byteString.size()));
    case T_XmlElement:
        return value.xml;
    case T_NodeId:
        return value.nodeId.toString(false);
    case T_ExpandedNodeId:
        return value.expandenNodeId.toString();
    case T_StatusCode:
        return StatusCodeUtil::toString(value.statusCode, false);
    case T_QualifiedName:
        return value.qualifiedName.toString();
    case T_LocalizedText:
        return value.localizedText.toString();
    case T_ExtensionObject:
        return extensionObjectText(value.extensionObject);
    case T_DiagnosticInfo:
        return value.diagnosticInfo.toString();
    default:
        return notImplemented;
    }
}

// Out-of-range indexes and non-array variants are reported in the returned text, not by an
// exception. Formats differ from toString on purpose of the cases below: Booleans read "true" or
// "false", and floating-point numbers use fmt's shortest form.
std::string Variant::elementToString(int index) const
{
    if (!isArray) {
        return "not array";
    }
    // A negative index turns into a huge unsigned number, -1 into 4294967295, so the upper bound
    // check rejects it too. The message still prints the index as the caller passed it.
    const auto position = static_cast<uint32_t>(index);
    // An Empty array is judged by arrayLength alone, and its elements all read "null". Other types
    // must also have the element in storage.
    if (position >= arrayLength || (type != T_Empty && position >= storedArraySize())) {
        return fmt::format("index {} is out of bound", index);
    }
    switch (type) {
    case T_Empty:
        return "null";
    case T_Boolean:
        return value.BooleanArray[position] ? "true" : "false";
    case T_SByte:
        // fmt prints 8-bit integers as numbers, so the widening that NumberStream needs is not
        // required here.
        return fmt::format("{}", value.SByteArray[position]);
    case T_Byte:
        return fmt::format("{}", value.ByteArray[position]);
    case T_Int16:
        return fmt::format("{}", value.Int16Array[position]);
    case T_UInt16:
        return fmt::format("{}", value.UInt16Array[position]);
    case T_Int32:
        return fmt::format("{}", value.Int32Array[position]);
    case T_UInt32:
        return fmt::format("{}", value.UInt32Array[position]);
    case T_Int64:
        return fmt::format("{}", value.Int64Array[position]);
    case T_UInt64:
        return fmt::format("{}", value.UInt64Array[position]);
    case T_Float:
        // fmt writes the shortest digits that read back to the same float, so 0.1f gives "0.1"
        // where toString gives 20 digits.
        return fmt::format("{}", value.FloatArray[position]);
    case T_Double:
        return fmt::format("{}", value.DoubleArray[position]);
    case T_ByteString:
        return value.byteStringArray[position].toString(10);
    case T_ExtensionObject: {
        const ExtensionObject::Ptr& object = value.extensionObjectArray[position];
        return object ? object->toString() : "null";
    }
    case T_DiagnosticInfo:
        return notImplemented;
    case T_String:
    case T_XmlElement:
    case T_DateTime:
    case T_Guid:
    case T_NodeId:
    case T_ExpandedNodeId:
    case T_StatusCode:
    case T_QualifiedName:
    case T_LocalizedText:
    // These types share the text that toString gives an array element. The number stream is needed
    // only to satisfy the helper's signature, so it is built in this branch alone.
    case T_Variant: {
        NumberStream number;
        return arrayElementText(*this, position, number);
    }
    default:
        return fmt::format("Converting variant of type {} to string is not supported", static_cast<unsigned>(type));
    }
}

// The match is exact and case-sensitive. An unknown name gives T_Empty, so the caller cannot tell
// it from an Empty type, and parse() on such a variant accepts any text.
Variant::dataType Variant::typeFromString(std::string name)
{
    // Built once, on the first call, and only read afterwards. T_ComplexValue and
    // T_DataChanfeFilter have no entry, so no name leads to them.
    static const std::unordered_map<std::string, dataType> dataTypes = {
        {"Boolean", T_Boolean},
        {"SByte", T_SByte},
        {"Byte", T_Byte},
        {"Int16", T_Int16},
        {"UInt16", T_UInt16},
        {"Int32", T_Int32},
        {"UInt32", T_UInt32},
        {"Int64", T_Int64},
        {"UInt64", T_UInt64},
        {"Float", T_Float},
        {"Double", T_Double},
        {"String", T_String},
        {"DateTime", T_DateTime},
        {"Guid", T_Guid},
        {"ByteString", T_ByteString},
        {"XmlElement", T_XmlElement},
        {"NodeId", T_NodeId},
        {"ExpandedNodeId", T_ExpandedNodeId},
        {"StatusCode", T_StatusCode},
        {"QualifiedName", T_QualifiedName},
        {"LocalizedText", T_LocalizedText},
        {"ExtensionObject", T_ExtensionObject},
        {"DataValue", T_DataValue},
        {"Variant", T_Variant},
        {"DiagnosticInfo", T_DiagnosticInfo},
        {"ComplexTypeFilter", T_ComplexTypeFilter},
    };
    const auto found = dataTypes.find(name);
    return found == dataTypes.end() ? T_Empty : found->second;
}

// These are display labels, not the names typeFromString reads: T_Boolean gives "Bool", which the
// lookup would turn into T_Empty.
std::string Variant::toString(Variant::dataType type)
{
    switch (type) {
    case T_Empty:
        return "empty";
    case T_Boolean:
        return "Bool";
    case T_UInt32:
        return "UInt32";
    default:
        return "unknown";
    }
}

namespace {

// The result is a view into the caller's characters, not a copy, so it must not outlive them. Text
// made only of blanks yields an empty view, which both number parsers refuse.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // For " 42\n" the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1 =
    // 2 and "42" remains.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Reads the whole text as an integer of type T: decimal (with an optional sign), or "0x"
// followed by hexadecimal digits giving the bit pattern of T. Anything else, and any number
// that does not fit T, is refused, so no wrapped, clamped or zero value passes as parsed.
template <typename T>
bool parseInteger(std::string_view text, T& result)
{
    text = trimmed(text);
    // For unsigned types "min" is 0; for SByte it is -128.
    if (text == "min") {
        result = std::numeric_limits<T>::min();
        return true;
    }
    if (text == "max") {
        result = std::numeric_limits<T>::max();
        return true;
    }
    using Unsigned = std::make_unsigned_t<T>;
    // Only a lower-case "0x" without a sign counts as a prefix. A bare "0x" falls through to the
    // decimal branch, which stops at the 'x' and refuses it.
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
        // Reading into the unsigned twin lets the top bit be set: "0xFF" for SByte reads as 255
        // and becomes -1, whereas a signed read would report overflow. "0x100" does not fit and
        // fails.
        Unsigned bits = 0;
        const char* end = text.data() + text.size();
        // from_chars does not accept a "0x" prefix itself, hence the start two characters in.
        const auto [stop, error] = std::from_chars(text.data() + 2, end, bits, 16);
        if (error != std::errc() || stop != end) {
            return false;
        }
        result = static_cast<T>(bits);
        return true;
    }
    // from_chars knows no leading plus, so it is removed here. The check for a following minus
    // stops "+-5" from passing as -5.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (text.empty() || text[0] == '-') {
            return false;
        }
    }
    T number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number, 10);
    // Both tests are needed: the error code catches "300" for a Byte, and the stop position
    // catches "12abc", where 12 was read successfully. The result is written only after both pass.
    if (text.empty() || error != std::errc() || stop != end) {
        return false;
    }
    result = number;
    return true;
}

// "min" is the smallest positive normal value, as the configuration texts use it.
template <typename T>
bool parseFloating(std::string_view text, T& result)
{
    text = trimmed(text);
    using Limits = std::numeric_limits<T>;
    if (text == "min") {
        result = Limits::min();
        return true;
    }
    if (text == "max") {
        result = Limits::max();
        return true;
    }
    // "-min" is the negative normal value nearest to zero, and "-max" is the most negative finite
    // one.
    if (text == "-min") {
        result = -Limits::min();
        return true;
    }
    if (text == "-max") {
        result = Limits::lowest();
        return true;
    }
    if (text == "inf") {
        result = Limits::infinity();
        return true;
    }
    if (text == "-inf") {
        result = -Limits::infinity();
        return true;
    }
    if (text == "nan") {
        result = Limits::quiet_NaN();
        return true;
    }
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    }
    T number = 0;
    const char* end = text.data() + text.size();
    // from_chars ignores the process locale, so the decimal separator is a point everywhere. The
    // general format takes both "1000" and "1e3"; "1e39" is beyond a Float and is refused, yet
    // fits a Double.
    const auto [stop, error] = std::from_chars(text.data(), end, number, std::chars_format::general);
    if (text.empty() || error != std::errc() || stop != end) {
        return false;
    }
    result = number;
    return true;
}

} // namespace

// The variant's current type decides how the text is read. On false the old value stays, because
// each branch writes only after its input has been accepted.
bool Variant::parse(const std::string& text)
{
    // The branches below fill scalar members only, so the bracketed text that toString prints for
    // an array cannot be read back.
    if (isArray) {
        return false;
    }
    switch (type) {
    // With no type to convert to, the variant takes the text by assignment and the call cannot
    // fail.
    case T_Empty:
        *this = text;
        return true;
    case T_Boolean:
        // Booleans are compared without trimming or case folding, so " true" and "True" are
        // refused, although numbers may have blanks around them.
        if (text == "true" || text == "1") {
            value.Boolean = true;
            return true;
        }
        if (text == "false" || text == "0") {
            value.Boolean = false;
            return true;
        }
        return false;
    case T_SByte:
        return parseInteger(text, value.SByte);
    case T_Byte:
        return parseInteger(text, value.Byte);
    case T_Int16:
        return parseInteger(text, value.Int16);
    case T_UInt16:
        return parseInteger(text, value.UInt16);
    case T_Int32:
        return parseInteger(text, value.Int32);
    case T_UInt32:
        return parseInteger(text, value.UInt32);
    case T_Int64:
        return parseInteger(text, value.Int64);
    case T_UInt64:
        return parseInteger(text, value.UInt64);
    case T_Float:
        return parseFloating(text, value.Float);
    case T_Double:
        return parseFloating(text, value.Double);
    case T_String:
        // Strings are kept verbatim, surrounding blanks included.
        value.String = text;
        return true;
    case T_Guid: {
        // Parsing goes into a local first, so a failed attempt leaves the stored Guid as it was.
        Guid parsed;
        if (!parsed.parse(text)) {
            return false;
        }
        value.guid = parsed;
        return true;
    }
    // DateTime, ByteString, NodeId and the other remaining types can be printed but not parsed.
    default:
        return false;
    }
}

} // namespace TEV::OpcUa
