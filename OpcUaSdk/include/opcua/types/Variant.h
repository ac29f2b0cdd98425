#pragma once

#include <opcua/types/ByteString.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Guid.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/XmlElement.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace TEV::OpcUa {

class DataChangeFilter;
class ComplexTypeFilter;
class DataBuffer;
class BinaryCodec;
class NamespaceManager;
class StructuredTypeDefinition;
class FieldType;
class StructureDefinition;

// The library's tagged value: one value of any OPC UA built-in type, scalar or
// array, or one of the library's own structure and filter kinds.
//
// The storage is a raw union whose live member follows from `type` and
// `isArray`; the Variant constructs that member in place and destroys it in
// clear(). The fields are public because the codecs, conversions, text forms
// and JSON rendering (each in its own source file) read and fill them directly.
class Variant {
public:
    // The values 0 to 25 are the OPC UA built-in type ids; 30 to 32 are the library's own.
    enum dataType : uint8_t {
        T_Empty = 0,
        T_Boolean = 1,
        T_SByte = 2,
        T_Byte = 3,
        T_Int16 = 4,
        T_UInt16 = 5,
        T_Int32 = 6,
        T_UInt32 = 7,
        T_Int64 = 8,
        T_UInt64 = 9,
        T_Float = 10,
        T_Double = 11,
        T_String = 12,
        T_DateTime = 13,
        T_Guid = 14,
        T_ByteString = 15,
        T_XmlElement = 16,
        T_NodeId = 17,
        T_ExpandedNodeId = 18,
        T_StatusCode = 19,
        T_QualifiedName = 20,
        T_LocalizedText = 21,
        T_ExtensionObject = 22,
        T_DataValue = 23,
        T_Variant = 24,
        T_DiagnosticInfo = 25,
        T_ComplexValue = 30,
        T_DataChanfeFilter = 31,
        T_ComplexTypeFilter = 32,
    };

    // Thrown by the strict conversions back to plain types.
    class ConversionException : public std::runtime_error {
    public:
        explicit ConversionException(const std::string& message) : std::runtime_error(message) {}
    };

    union VariantValue {
        // Every numeric member of a fresh union reads 0.
        VariantValue() : UInt64(0) {}
        // The owning Variant destroys the live member.
        ~VariantValue() {}
        VariantValue(const VariantValue&) = delete;
        VariantValue& operator=(const VariantValue&) = delete;

        bool Boolean;
        int8_t SByte;
        uint8_t Byte;
        int16_t Int16;
        uint16_t UInt16;
        int32_t Int32;
        uint32_t UInt32;
        int64_t Int64;
        uint64_t UInt64;
        float Float;
        double Double;
        std::string String;
        DateTime dateTime;
        Guid guid;
        ByteString byteString;
        XmlElement xml;
        NodeId nodeId;
        ExpandedNodeId expandenNodeId;
        StatusCode statusCode;
        QualifiedName qualifiedName;
        LocalizedText localizedText;
        ExtensionObject::Ptr extensionObject;
        DiagnosticInfo diagnosticInfo;

        std::vector<bool> BooleanArray;
        std::vector<int8_t> SByteArray;
        std::vector<uint8_t> ByteArray;
        std::vector<int16_t> Int16Array;
        std::vector<uint16_t> UInt16Array;
        std::vector<int32_t> Int32Array;
        std::vector<uint32_t> UInt32Array;
        std::vector<int64_t> Int64Array;
        std::vector<uint64_t> UInt64Array;
        std::vector<float> FloatArray;
        std::vector<double> DoubleArray;
        std::vector<std::string> StringArray;
        std::vector<DateTime> dateTimeArray;
        std::vector<Guid> guidArray;
        std::vector<ByteString> byteStringArray;
        std::vector<XmlElement> xmlArray;
        std::vector<NodeId> nodeIdArray;
        std::vector<ExpandedNodeId> expandenNodeIdArray;
        std::vector<StatusCode> statusCodeArray;
        std::vector<QualifiedName> qualifiedNameArray;
        std::vector<LocalizedText> localizedTextArray;
        std::vector<ExtensionObject::Ptr> extensionObjectArray;
        std::vector<DiagnosticInfo> diagnosticInfoArray;

        std::vector<Variant> variantArray;
        ExpandedComplexValue complexValue;
        std::vector<ExpandedComplexValue> complexValueArray;
        std::shared_ptr<DataChangeFilter> dataChangeFilter;
        std::shared_ptr<ComplexTypeFilter> complexTypeFilter;
    };

    Variant() = default;
    Variant(const Variant& other);
    // Takes over the value; the source is left empty.
    Variant(Variant&& other) noexcept;
    ~Variant();

    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;

    // Scalars.
    Variant(bool v) { setNumeric(T_Boolean, &VariantValue::Boolean, v); }
    Variant(int8_t v) { setNumeric(T_SByte, &VariantValue::SByte, v); }
    Variant(uint8_t v) { setNumeric(T_Byte, &VariantValue::Byte, v); }
    Variant(int16_t v) { setNumeric(T_Int16, &VariantValue::Int16, v); }
    Variant(uint16_t v) { setNumeric(T_UInt16, &VariantValue::UInt16, v); }
    Variant(int32_t v) { setNumeric(T_Int32, &VariantValue::Int32, v); }
    Variant(uint32_t v) { setNumeric(T_UInt32, &VariantValue::UInt32, v); }
    Variant(int64_t v) { setNumeric(T_Int64, &VariantValue::Int64, v); }
    Variant(uint64_t v) { setNumeric(T_UInt64, &VariantValue::UInt64, v); }
    Variant(float v) { setNumeric(T_Float, &VariantValue::Float, v); }
    Variant(double v) { setNumeric(T_Double, &VariantValue::Double, v); }
    Variant(const std::string& v);
    // Without it a string literal would silently become a Boolean.
    Variant(const char* v);
    Variant(const DateTime& v);
    Variant(const Guid& v);
    Variant(const StatusCode& v);
    Variant(const ByteString& v);
    Variant(const XmlElement& v);
    Variant(const NodeId& v);
    Variant(const ExpandedNodeId& v);
    Variant(const QualifiedName& v);
    Variant(const LocalizedText& v);
    Variant(const ExtensionObject::Ptr& v);
    Variant(const DiagnosticInfo& v);
    Variant(const ExpandedComplexValue& v);
    Variant(const std::vector<std::pair<std::string, Variant>>& v);
    Variant(const std::shared_ptr<DataChangeFilter>& v);
    Variant(const std::shared_ptr<ComplexTypeFilter>& v);

    // Arrays.
    Variant(std::vector<bool> v);
    Variant(std::vector<int8_t> v);
    Variant(std::vector<uint8_t> v);
    Variant(std::vector<int16_t> v);
    Variant(std::vector<uint16_t> v);
    Variant(std::vector<int32_t> v);
    Variant(std::vector<uint32_t> v);
    Variant(std::vector<int64_t> v);
    Variant(std::vector<uint64_t> v);
    Variant(std::vector<float> v);
    Variant(std::vector<double> v);
    Variant(const std::vector<std::string>& v);
    Variant(const std::vector<DateTime>& v);
    Variant(const std::vector<Guid>& v);
    Variant(const std::vector<ByteString>& v);
    Variant(const std::vector<XmlElement>& v);
    Variant(const std::vector<NodeId>& v);
    Variant(const std::vector<ExpandedNodeId>& v);
    Variant(const std::vector<StatusCode>& v);
    Variant(const std::vector<QualifiedName>& v);
    Variant(const std::vector<LocalizedText>& v);
    Variant(const std::vector<DiagnosticInfo>& v);
    Variant(const std::vector<ExtensionObject::Ptr>& v);
    Variant(const std::vector<Variant>& v);
    Variant(const std::vector<ExpandedComplexValue>& v);

    Variant& operator=(bool v) { return setNumeric(T_Boolean, &VariantValue::Boolean, v); }
    Variant& operator=(int8_t v) { return setNumeric(T_SByte, &VariantValue::SByte, v); }
    Variant& operator=(uint8_t v) { return setNumeric(T_Byte, &VariantValue::Byte, v); }
    Variant& operator=(int16_t v) { return setNumeric(T_Int16, &VariantValue::Int16, v); }
    Variant& operator=(uint16_t v) { return setNumeric(T_UInt16, &VariantValue::UInt16, v); }
    Variant& operator=(int32_t v) { return setNumeric(T_Int32, &VariantValue::Int32, v); }
    Variant& operator=(uint32_t v) { return setNumeric(T_UInt32, &VariantValue::UInt32, v); }
    Variant& operator=(int64_t v) { return setNumeric(T_Int64, &VariantValue::Int64, v); }
    Variant& operator=(uint64_t v) { return setNumeric(T_UInt64, &VariantValue::UInt64, v); }
    Variant& operator=(float v) { return setNumeric(T_Float, &VariantValue::Float, v); }
    Variant& operator=(double v) { return setNumeric(T_Double, &VariantValue::Double, v); }
    Variant& operator=(const std::string& v);
    // A null pointer gives an empty string.
    Variant& operator=(const char* v);
    Variant& operator=(const DateTime& v);
    Variant& operator=(const Guid& v);
    Variant& operator=(const StatusCode& v);
    Variant& operator=(const ByteString& v);
    Variant& operator=(const XmlElement& v);
    Variant& operator=(const NodeId& v);
    Variant& operator=(const ExpandedNodeId& v);
    Variant& operator=(const QualifiedName& v);
    Variant& operator=(const LocalizedText& v);
    // The object is shared, not copied.
    Variant& operator=(const ExtensionObject::Ptr& v);
    Variant& operator=(const DiagnosticInfo& v);
    Variant& operator=(const ExpandedComplexValue& v);
    Variant& operator=(const std::vector<std::pair<std::string, Variant>>& v);
    // The Variant keeps a copy of the filter of its own.
    Variant& operator=(const std::shared_ptr<DataChangeFilter>& v);
    Variant& operator=(const std::shared_ptr<ComplexTypeFilter>& v);

    Variant& operator=(std::vector<bool> v);
    Variant& operator=(std::vector<int8_t> v);
    Variant& operator=(std::vector<uint8_t> v);
    Variant& operator=(std::vector<int16_t> v);
    Variant& operator=(std::vector<uint16_t> v);
    Variant& operator=(std::vector<int32_t> v);
    Variant& operator=(std::vector<uint32_t> v);
    Variant& operator=(std::vector<int64_t> v);
    Variant& operator=(std::vector<uint64_t> v);
    Variant& operator=(std::vector<float> v);
    Variant& operator=(std::vector<double> v);
    Variant& operator=(const std::vector<std::string>& v);
    Variant& operator=(const std::vector<DateTime>& v);
    Variant& operator=(const std::vector<Guid>& v);
    Variant& operator=(const std::vector<ByteString>& v);
    Variant& operator=(const std::vector<XmlElement>& v);
    Variant& operator=(const std::vector<NodeId>& v);
    Variant& operator=(const std::vector<ExpandedNodeId>& v);
    Variant& operator=(const std::vector<StatusCode>& v);
    Variant& operator=(const std::vector<QualifiedName>& v);
    Variant& operator=(const std::vector<LocalizedText>& v);
    Variant& operator=(const std::vector<DiagnosticInfo>& v);
    Variant& operator=(const std::vector<ExtensionObject::Ptr>& v);
    Variant& operator=(const std::vector<Variant>& v);
    Variant& operator=(const std::vector<ExpandedComplexValue>& v);

    // Destroys the value and leaves the Variant empty; an empty Variant is left untouched.
    void clear();
    // Forgets the value without destroying it; only for storage already handed elsewhere.
    void init();

    // Structured values (ComplexValueDecoding.cpp). The decoders read a server's structure
    // bodies with the type definitions of its namespace manager. A body that does not fit its
    // definition, or a definition that nests or repeats without end, fails within fixed bounds.
    //
    // The fields of an ExtensionObject value (an array gives one pair with an empty name that
    // holds the array of structures whose decoding succeeded); null for any other value and
    // for a structure that could not be decoded. Never throws.
    std::shared_ptr<ExpandedComplexValue> expand(std::shared_ptr<NamespaceManager> manager) const;
    bool expand(std::shared_ptr<NamespaceManager> manager, std::shared_ptr<BinaryCodec> codec,
                const ExtensionObject::Ptr& object, ExpandedComplexValue& out) const;
    // Appends the fields of one structure, inherited fields first.
    bool decodeFields(std::shared_ptr<NamespaceManager>& manager, std::shared_ptr<BinaryCodec>& codec,
                      std::shared_ptr<DataBuffer>& buffer, std::shared_ptr<StructuredTypeDefinition>& definition,
                      ExpandedComplexValue& out) const;
    // One value of the field's type; `out` is left as it was on failure.
    bool decode(std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<NamespaceManager>& manager,
                std::shared_ptr<DataBuffer>& buffer, FieldType& field, Variant& out) const;
    // A scalar StructureDefinition (i=122) object, as a data type's definition attribute holds it.
    bool isStructureDefinition() const;
    std::shared_ptr<StructureDefinition> toStructureDefinition() const;

    // JSON text of the value (VariantJson.cpp); nested levels are indented by tabs. The
    // manager expands ExtensionObjects; one that cannot be expanded shows as a failure text.
    std::string toJson(std::shared_ptr<NamespaceManager> manager, int indent) const;

    // Same kind and same value; there is no comparison across types and the
    // array dimensions do not take part.
    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

    // Strict conversions back to plain types: each accepts exactly one scalar type and throws
    // ConversionException for anything else (VariantConversions.cpp).
    operator bool() const;
    operator int8_t() const;
    operator uint8_t() const;
    operator int16_t() const;
    operator uint16_t() const;
    operator int32_t() const;
    operator uint32_t() const;
    operator int64_t() const;
    operator uint64_t() const;
    operator float() const;
    operator double() const;
    operator std::string() const;
    operator DateTime() const;
    operator Guid() const;
    operator ByteString() const;
    operator XmlElement() const;
    operator NodeId() const;
    operator ExpandedNodeId() const;
    operator StatusCode() const;
    operator QualifiedName() const;
    operator LocalizedText() const;
    operator ExtensionObject::Ptr() const;
    operator DiagnosticInfo() const;
    operator std::vector<std::pair<std::string, Variant>>() const;

    // Numeric views by fixed per-type rules, for numeric columns and change detection.
    double toDouble() const;
    float toFloat() const;
    double elementToDouble(int32_t index) const;
    std::vector<double> toDoubleArray() const;
    // T_Empty, T_Boolean and the number types, scalar or array.
    bool isNumeric() const;
    bool isComplexValue() const;
    bool isExtensionObject() const;

    // Text forms (VariantText.cpp). maxLength limits only a scalar ByteString.
    std::string toString(size_t maxLength) const;
    std::string elementToString(int index) const;
    // The type named exactly so ("Boolean", "Int32", ...); T_Empty for any other text.
    static dataType typeFromString(std::string name);
    // Sets the value from text according to the current type; false, leaving the value as it
    // was, for text that is not a value of that type or does not fit it.
    bool parse(const std::string& text);
    static std::string toString(dataType type);

    VariantValue value;
    dataType type = T_Empty;
    bool isArray = false;
    uint32_t arrayLength = 0;
    std::vector<uint32_t> arrayDimensions;

    // Number of elements the live array vector holds (0 for a scalar): no index may reach past it,
    // whatever arrayLength says.
    size_t storedArraySize() const;

private:
    // True when the live member owns something that clear() must destroy, so
    // that an argument may live inside it.
    bool ownsStorage() const;

    template <typename T>
    Variant& setNumeric(dataType newType, T VariantValue::*member, T v)
    {
        if (type != T_Empty) {
            clear();
        }
        value.*member = v;
        type = newType;
        isArray = false;
        arrayLength = 0;
        arrayDimensions.clear();
        return *this;
    }

    template <typename Member, typename Arg>
    Variant& assignValue(dataType newType, Member VariantValue::*member, bool array, Arg&& arg);

    void copyFrom(const Variant& other);
    void moveFrom(Variant& other) noexcept;
    void destroyValue() noexcept;
};

} // namespace TEV::OpcUa
