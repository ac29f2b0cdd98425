// Strict conversions of a Variant back to plain types, and its numeric views.
#include <opcua/types/Variant.h>

#include <opcua/types/ExpandedComplexValue.h>

#include <fmt/format.h>

namespace TEV::OpcUa {

namespace {

// Shared by all the conversions generated below, so the message does not name the wanted type.
constexpr const char* cannotConvert = "Cannot be converted to this type";

// Gives the encoded size in bytes, the number that stands for an extension object in the numeric
// views. A null pointer or an object of another class fails the dynamic_cast and counts as 0.
double bodyLength(const ExtensionObject::Ptr& object)
{
    const auto* encoded = dynamic_cast<const EncodedExtensionObject*>(object.get());
    return encoded ? static_cast<double>(encoded->body.size()) : 0.0;
}

} // namespace

// Each strict conversion accepts exactly one scalar type and nothing else: no widening,
// narrowing or parsing, so a caller never gets a silently reinterpreted value.
#define QUARVO_STRICT_CONVERSION(Target, Tag, Member)                                                                  \
    Variant::operator Target() const                                                                                   \
    {                                                                                                                  \
        if (isArray || type != Tag) {                                                                                  \
            throw ConversionException(cannotConvert);                                                                  \
        }                                                                                                              \
        return value.Member;                                                                                           \
    }

// The isArray test is needed besides the tag, because arrays use the same type numbers: for an
// Int32 array, value.Int32 is not the live member. A scalar Int32 of 5 converts to int32_t only;
// asking for int64_t throws. Strings and structures come back as copies, whereas an extension
// object comes back as a pointer to the shared object.
QUARVO_STRICT_CONVERSION(bool, T_Boolean, Boolean)
QUARVO_STRICT_CONVERSION(int8_t, T_SByte, SByte)
QUARVO_STRICT_CONVERSION(uint8_t, T_Byte, Byte)
QUARVO_STRICT_CONVERSION(int16_t, T_Int16, Int16)
QUARVO_STRICT_CONVERSION(uint16_t, T_UInt16, UInt16)
QUARVO_STRICT_CONVERSION(int32_t, T_Int32, Int32)
QUARVO_STRICT_CONVERSION(uint32_t, T_UInt32, UInt32)
QUARVO_STRICT_CONVERSION(int64_t, T_Int64, Int64)
QUARVO_STRICT_CONVERSION(uint64_t, T_UInt64, UInt64)
QUARVO_STRICT_CONVERSION(float, T_Float, Float)
QUARVO_STRICT_CONVERSION(double, T_Double, Double)
QUARVO_STRICT_CONVERSION(std::string, T_String, String)
QUARVO_STRICT_CONVERSION(DateTime, T_DateTime, dateTime)
QUARVO_STRICT_CONVERSION(Guid, T_Guid, guid)
QUARVO_STRICT_CONVERSION(ByteString, T_ByteString, byteString)
QUARVO_STRICT_CONVERSION(XmlElement, T_XmlElement, xml)
QUARVO_STRICT_CONVERSION(NodeId, T_NodeId, nodeId)
QUARVO_STRICT_CONVERSION(ExpandedNodeId, T_ExpandedNodeId, expandenNodeId)
QUARVO_STRICT_CONVERSION(StatusCode, T_StatusCode, statusCode)
QUARVO_STRICT_CONVERSION(QualifiedName, T_QualifiedName, qualifiedName)
QUARVO_STRICT_CONVERSION(LocalizedText, T_LocalizedText, localizedText)
QUARVO_STRICT_CONVERSION(ExtensionObject::Ptr, T_ExtensionObject, extensionObject)
QUARVO_STRICT_CONVERSION(DiagnosticInfo, T_DiagnosticInfo, diagnosticInfo)

#undef QUARVO_STRICT_CONVERSION

Variant::operator std::vector<std::pair<std::string, Variant>>() const
{
    // An array of complex values is refused as well, since its live member is complexValueArray
    // and there is no single list of fields to return.
    if (isArray || type != T_ComplexValue) {
        throw ConversionException("Cannot be converted to expanded complex value.");
    }
    // Returned by value, so editing the list does not change the Variant.
    return value.complexValue.fieldValues;
}

bool Variant::isNumeric() const { return type <= T_Double; }

// True for a single structure and for an array of them; the conversion to a list of fields accepts
// only the former, so check isArray too before using it.
bool Variant::isComplexValue() const { return type == T_ComplexValue; }

bool Variant::isExtensionObject() const { return type == T_ExtensionObject; }

namespace {

// The numeric value of a scalar in the precision of Number; false for a non-numeric type.
template <typename Number>
bool scalarToNumber(const Variant& variant, Number& result)
{
    // Reads scalar members only, so callers must have ruled out arrays. On false, result is left
    // as it was.
    const Variant::VariantValue& v = variant.value;
    switch (variant.type) {
    // An empty value counts as 0 and does not raise an error.
    case Variant::T_Empty:
        result = 0;
        return true;
    case Variant::T_Boolean:
        result = v.Boolean ? 1 : 0;
        return true;
    case Variant::T_SByte:
        result = static_cast<Number>(v.SByte);
        return true;
    case Variant::T_Byte:
        result = static_cast<Number>(v.Byte);
        return true;
    case Variant::T_Int16:
        result = static_cast<Number>(v.Int16);
        return true;
    case Variant::T_UInt16:
        result = static_cast<Number>(v.UInt16);
        return true;
    case Variant::T_Int32:
        result = static_cast<Number>(v.Int32);
        return true;
    case Variant::T_UInt32:
        result = static_cast<Number>(v.UInt32);
        return true;
    // Large 64-bit integers are rounded to what Number can represent: as a double,
    // 9007199254740993 becomes 9007199254740992.
    case Variant::T_Int64:
        result = static_cast<Number>(v.Int64);
        return true;
    case Variant::T_UInt64:
        result = static_cast<Number>(v.UInt64);
        return true;
    case Variant::T_Float:
        result = static_cast<Number>(v.Float);
        return true;
    case Variant::T_Double:
        result = static_cast<Number>(v.Double);
        return true;
    // The length of the text in bytes, not a parsed number: "12.5" gives 4.
    case Variant::T_String:
        result = static_cast<Number>(v.String.size());
        return true;
    case Variant::T_DateTime:
        result = static_cast<Number>(v.dateTime.value);
        return true;
    case Variant::T_ExtensionObject:
        result = static_cast<Number>(bodyLength(v.extensionObject));
        return true;
    default:
        return false;
    }
}

// Number of elements actually stored; no index may reach past it, whatever arrayLength says.
size_t storedElementCount(const Variant& variant)
{
    // Valid only when isArray is true, because it reads the vector members; both callers check
    // that first. A new array kind needs a case here, or elementToDouble() would reject each of
    // its indexes.
    const Variant::VariantValue& v = variant.value;
    switch (variant.type) {
    case Variant::T_Boolean:
        return v.BooleanArray.size();
    case Variant::T_SByte:
        return v.SByteArray.size();
    case Variant::T_Byte:
        return v.ByteArray.size();
    case Variant::T_Int16:
        return v.Int16Array.size();
    case Variant::T_UInt16:
        return v.UInt16Array.size();
    case Variant::T_Int32:
        return v.Int32Array.size();
    case Variant::T_UInt32:
        return v.UInt32Array.size();
    case Variant::T_Int64:
        return v.Int64Array.size();
    case Variant::T_UInt64:
        return v.UInt64Array.size();
    case Variant::T_Float:
        return v.FloatArray.size();
    case Variant::T_Double:
        return v.DoubleArray.size();
    case Variant::T_String:
        return v.StringArray.size();
    case Variant::T_DateTime:
        return v.dateTimeArray.size();
    case Variant::T_Guid:
        return v.guidArray.size();
    case Variant::T_ByteString:
        return v.byteStringArray.size();
    case Variant::T_XmlElement:
        return v.xmlArray.size();
    case Variant::T_NodeId:
        return v.nodeIdArray.size();
    case Variant::T_ExpandedNodeId:
        return v.expandenNodeIdArray.size();
    case Variant::T_StatusCode:
        return v.statusCodeArray.size();
    case Variant::T_QualifiedName:
        return v.qualifiedNameArray.size();
    case Variant::T_LocalizedText:
        return v.localizedTextArray.size();
    case Variant::T_ExtensionObject:
        return v.extensionObjectArray.size();
    case Variant::T_Variant:
        return v.variantArray.size();
    case Variant::T_DiagnosticInfo:
        return v.diagnosticInfoArray.size();
    case Variant::T_ComplexValue:
        return v.complexValueArray.size();
    // Includes T_Empty: such an array has no vector behind it, whatever its arrayLength says.
    default:
        return 0;
    }
}

} // namespace

// Counts real elements and can differ from arrayLength, which is a separate field. A scalar gives
// 0, even a string.
size_t Variant::storedArraySize() const { return isArray ? storedElementCount(*this) : 0; }

double Variant::toDouble() const
{
    // Extension objects are the one array kind with a single numeric value: the total of their
    // body sizes. Bodies of 10 and 20 bytes plus a null pointer give 30, and an empty array gives
    // 0.
    if (isArray) {
        if (type != T_ExtensionObject) {
            throw ConversionException("Attempt to convert array to double.");
        }
        double sum = 0;
        for (const auto& element : value.extensionObjectArray) {
            sum += bodyLength(element);
        }
        return sum;
    }
    double result = 0;
    // Covers more than true numbers: strings and extension objects yield their length, as
    // scalarToNumber() defines.
    if (!scalarToNumber(*this, result)) {
        throw ConversionException("Attempt to convert value of non-numeric type to double.");
    }
    return result;
}

float Variant::toFloat() const
{
    if (isArray) {
        if (type != T_ExtensionObject) {
            throw ConversionException("Attempt to convert array to float.");
        }
        float sum = 0;
        for (const auto& element : value.extensionObjectArray) {
            // The running total is a float, so above 16777216 small bodies can vanish in rounding:
            // adding 1 to that value leaves it unchanged.
            sum += static_cast<float>(bodyLength(element));
        }
        return sum;
    }
    float result = 0;
    if (!scalarToNumber(*this, result)) {
        throw ConversionException("Attempt to convert value of non-numeric type to float.");
    }
    return result;
}

// Reads one element without converting the whole array. Throws for scalars, for indexes out of
// range and for element types without a numeric reading.
double Variant::elementToDouble(int32_t index) const
{
    if (!isArray) {
        throw ConversionException("Variant::elementToDouble is called for scalar type value.");
    }
    // The unsigned cast folds the negative check into the upper bound: -1 becomes 4294967295,
    // which is not below any possible arrayLength.
    const auto position = static_cast<uint32_t>(index);
    // Both limits must hold. With arrayLength 5 but 3 stored elements, index 3 passes the first
    // test and is stopped by the second. A T_Empty array stores no elements, so only arrayLength
    // bounds it.
    if (position >= arrayLength || (type != T_Empty && position >= storedElementCount(*this))) {
        throw ConversionException(fmt::format("Index {} is out of array size {}", index, arrayLength));
    }
    switch (type) {
    // Each position within arrayLength reads as 0, although nothing is stored for it.
    case T_Empty:
        return 0;
    case T_Boolean:
        return value.BooleanArray[position] ? 1 : 0;
    case T_SByte:
        return value.SByteArray[position];
    case T_Byte:
        return value.ByteArray[position];
    case T_Int16:
        return value.Int16Array[position];
    case T_UInt16:
        return value.UInt16Array[position];
    case T_Int32:
        return value.Int32Array[position];
    case T_UInt32:
        return value.UInt32Array[position];
    case T_Int64:
        return static_cast<double>(value.Int64Array[position]);
    case T_UInt64:
        return static_cast<double>(value.UInt64Array[position]);
    case T_Float:
        return value.FloatArray[position];
    case T_Double:
        return value.DoubleArray[position];
    // Converted as unsigned, so the code 0x80000000 reads as 2147483648 and not as a negative
    // number.
    case T_StatusCode:
        return static_cast<uint32_t>(value.statusCodeArray[position]);
    case T_DateTime:
        return static_cast<double>(value.dateTimeArray[position].toMillisecondsSinceUnixEpoch());
    // The element follows the scalar rules: a string gives its length, while a nested array throws
    // unless it holds extension objects.
    case T_Variant:
        return value.variantArray[position].toDouble();
    default:
        throw ConversionException(fmt::format("Variant array: cannot convert element[{}] of type {} to double type.",
                                              index, static_cast<unsigned>(type)));
    }
}

std::vector<double> Variant::toDoubleArray() const
{
    if (!isArray) {
        throw ConversionException("Attempt to convert scalar value to double array.");
    }
    // Applies one function to each stored element. The result has as many entries as the vector,
    // since arrayLength is not consulted.
    auto convert = [](const auto& elements, auto&& toNumber) {
        std::vector<double> result;
        result.reserve(elements.size());
        for (const auto& element : elements) {
            result.push_back(toNumber(element));
        }
        return result;
    };
    auto plain = [](auto element) { return static_cast<double>(element); };
    switch (type) {
    // Returns no entries even if arrayLength is above 0, unlike elementToDouble(), which answers 0
    // for those positions.
    case T_Empty:
        return {};
    case T_Boolean:
        return convert(value.BooleanArray, [](bool bit) { return bit ? 1.0 : 0.0; });
    case T_SByte:
        return convert(value.SByteArray, plain);
    case T_Byte:
        return convert(value.ByteArray, plain);
    case T_Int16:
        return convert(value.Int16Array, plain);
    case T_UInt16:
        return convert(value.UInt16Array, plain);
    case T_Int32:
        return convert(value.Int32Array, plain);
    case T_UInt32:
        return convert(value.UInt32Array, plain);
    case T_Int64:
        return convert(value.Int64Array, plain);
    case T_UInt64:
        return convert(value.UInt64Array, plain);
    case T_Float:
        return convert(value.FloatArray, plain);
    case T_Double:
        // Already the wanted type, so the vector is copied as a whole.
        return value.DoubleArray;
    // Lengths again, not parsed numbers: "a" and "abc" give 1 and 3.
    case T_String:
        return convert(value.StringArray, [](const std::string& text) { return static_cast<double>(text.size()); });
    case T_DateTime:
        return convert(value.dateTimeArray,
                       [](const DateTime& time) { return static_cast<double>(time.toMillisecondsSinceUnixEpoch()); });
    case T_ExtensionObject:
        return convert(value.extensionObjectArray, bodyLength);
    // Arrays of T_StatusCode and T_Variant are refused here, while elementToDouble() can read them
    // one by one.
    default:
        throw ConversionException("Attempt to convert value of non-numeric type to double array.");
    }
}

} // namespace TEV::OpcUa
