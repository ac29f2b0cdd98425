/*
 * Manages the lifetime of a tagged union that holds either a scalar or an array of one of many
 * kinds. The pair of type and isArray names the one live union member; the visit functions turn
 * that pair into a member pointer, which copying, moving, comparing and destroying then use. Typed
 * constructors forward to typed assignments, which meet in assignValue(). A value is built first
 * and its tag written afterwards, so a failed copy does not leave a tag without a value. The
 * internal copy and move steps need a target that holds nothing.
 */
#include <opcua/types/Variant.h>

#include <opcua/types/ComplexTypeFilter.h>
#include <opcua/types/MonitoringFilter.h>
#include <opcua/types/OperationResult.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

namespace TEV::OpcUa {

namespace {

using VariantValue = Variant::VariantValue;

// Calls visit(pointer to the live member) for every kind that has storage and
// returns true; returns false for kinds without storage (empty, scalar nested
// Variant, DataValue, filter arrays, numbers without an enumerator).
template <typename Visit>
bool visitScalarMember(Variant::dataType type, Visit&& visit)
{
    switch (type) {
    case Variant::T_Boolean:
        visit(&VariantValue::Boolean);
        return true;
    case Variant::T_SByte:
        visit(&VariantValue::SByte);
        return true;
    case Variant::T_Byte:
        visit(&VariantValue::Byte);
        return true;
    case Variant::T_Int16:
        visit(&VariantValue::Int16);
        return true;
    case Variant::T_UInt16:
        visit(&VariantValue::UInt16);
        return true;
    case Variant::T_Int32:
        visit(&VariantValue::Int32);
        return true;
    case Variant::T_UInt32:
        visit(&VariantValue::UInt32);
        return true;
    case Variant::T_Int64:
        visit(&VariantValue::Int64);
        return true;
    case Variant::T_UInt64:
        visit(&VariantValue::UInt64);
        return true;
    case Variant::T_Float:
        visit(&VariantValue::Float);
        return true;
    case Variant::T_Double:
        visit(&VariantValue::Double);
        return true;
    case Variant::T_String:
        visit(&VariantValue::String);
        return true;
    case Variant::T_DateTime:
        visit(&VariantValue::dateTime);
        return true;
    case Variant::T_Guid:
        visit(&VariantValue::guid);
        return true;
    case Variant::T_ByteString:
        visit(&VariantValue::byteString);
        return true;
    case Variant::T_XmlElement:
        visit(&VariantValue::xml);
        return true;
    case Variant::T_NodeId:
        visit(&VariantValue::nodeId);
        return true;
    case Variant::T_ExpandedNodeId:
        visit(&VariantValue::expandenNodeId);
        return true;
    case Variant::T_StatusCode:
        visit(&VariantValue::statusCode);
        return true;
    case Variant::T_QualifiedName:
        visit(&VariantValue::qualifiedName);
        return true;
    case Variant::T_LocalizedText:
        visit(&VariantValue::localizedText);
        return true;
    case Variant::T_ExtensionObject:
        visit(&VariantValue::extensionObject);
        return true;
    case Variant::T_DiagnosticInfo:
        visit(&VariantValue::diagnosticInfo);
        return true;
    case Variant::T_ComplexValue:
        visit(&VariantValue::complexValue);
        return true;
    case Variant::T_DataChanfeFilter:
        visit(&VariantValue::dataChangeFilter);
        return true;
    case Variant::T_ComplexTypeFilter:
        visit(&VariantValue::complexTypeFilter);
        return true;
    default:
        return false;
    }
}

// Array counterpart of visitScalarMember(). It differs in more than the member names: T_Variant is
// valid here because an array may hold Variants, while the two filter kinds have no array form and
// return false, as does T_Empty.
template <typename Visit>
bool visitArrayMember(Variant::dataType type, Visit&& visit)
{
    switch (type) {
    case Variant::T_Boolean:
        visit(&VariantValue::BooleanArray);
        return true;
    case Variant::T_SByte:
        visit(&VariantValue::SByteArray);
        return true;
    case Variant::T_Byte:
        visit(&VariantValue::ByteArray);
        return true;
    case Variant::T_Int16:
        visit(&VariantValue::Int16Array);
        return true;
    case Variant::T_UInt16:
        visit(&VariantValue::UInt16Array);
        return true;
    case Variant::T_Int32:
        visit(&VariantValue::Int32Array);
        return true;
    case Variant::T_UInt32:
        visit(&VariantValue::UInt32Array);
        return true;
    case Variant::T_Int64:
        visit(&VariantValue::Int64Array);
        return true;
    case Variant::T_UInt64:
        visit(&VariantValue::UInt64Array);
        return true;
    case Variant::T_Float:
        visit(&VariantValue::FloatArray);
        return true;
    case Variant::T_Double:
        visit(&VariantValue::DoubleArray);
        return true;
    case Variant::T_String:
        visit(&VariantValue::StringArray);
        return true;
    case Variant::T_DateTime:
        visit(&VariantValue::dateTimeArray);
        return true;
    case Variant::T_Guid:
        visit(&VariantValue::guidArray);
        return true;
    case Variant::T_ByteString:
        visit(&VariantValue::byteStringArray);
        return true;
    case Variant::T_XmlElement:
        visit(&VariantValue::xmlArray);
        return true;
    case Variant::T_NodeId:
        visit(&VariantValue::nodeIdArray);
        return true;
    case Variant::T_ExpandedNodeId:
        visit(&VariantValue::expandenNodeIdArray);
        return true;
    case Variant::T_StatusCode:
        visit(&VariantValue::statusCodeArray);
        return true;
    case Variant::T_QualifiedName:
        visit(&VariantValue::qualifiedNameArray);
        return true;
    case Variant::T_LocalizedText:
        visit(&VariantValue::localizedTextArray);
        return true;
    case Variant::T_ExtensionObject:
        visit(&VariantValue::extensionObjectArray);
        return true;
    case Variant::T_Variant:
        visit(&VariantValue::variantArray);
        return true;
    case Variant::T_DiagnosticInfo:
        visit(&VariantValue::diagnosticInfoArray);
        return true;
    case Variant::T_ComplexValue:
        visit(&VariantValue::complexValueArray);
        return true;
    default:
        return false;
    }
}

// Both halves of the tag matter: T_Int32 alone could mean Int32 or Int32Array, and touching the
// one that is not live would treat vector internals as a number or the reverse.
template <typename Visit>
bool visitMember(Variant::dataType type, bool isArray, Visit&& visit)
{
    return isArray ? visitArrayMember(type, std::forward<Visit>(visit))
                   : visitScalarMember(type, std::forward<Visit>(visit));
}

// Must not be reached from a noexcept method, where the exception would end the program;
// destroyValue() and moveFrom() therefore ignore or carry over a kind without storage instead of
// reporting it.
[[noreturn]] void fail(const std::string& message) { throw OperationResult(StatusCode::BadInternalError, message); }

std::string typeNumber(Variant::dataType type) { return std::to_string(static_cast<unsigned>(type)); }

// Copy rules: everything is copied by value except extension objects, which
// are shared, and filters, of which every Variant keeps its own instance.
template <typename T>
void copyInto(T* target, const T& source)
{
    // Constructs instead of assigning, because the target is raw union storage: an assignment
    // would run on a string or vector that was never built.
    std::construct_at(target, source);
}

// Clones the filter, so changing it through one Variant does not show in the copy. A null pointer
// stays null. Being a non-template overload, it wins over the generic copyInto() for this exact
// pointer type.
void copyInto(std::shared_ptr<DataChangeFilter>* target, const std::shared_ptr<DataChangeFilter>& source)
{
    std::construct_at(target, source ? std::make_shared<DataChangeFilter>(*source) : nullptr);
}

void copyInto(std::shared_ptr<ComplexTypeFilter>* target, const std::shared_ptr<ComplexTypeFilter>& source)
{
    std::construct_at(target, source ? std::make_shared<ComplexTypeFilter>(*source) : nullptr);
}

// Equality rules per stored type.
template <typename T>
bool equalValues(const T& a, const T& b)
{
    return a == b;
}

bool equalValues(const ByteString& a, const ByteString& b)
{
    // The size test has to come first: std::equal with a single iterator for the second range
    // would read past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool equalValues(const XmlElement& a, const XmlElement& b)
{
    // Compares the raw text, so two elements that differ only in whitespace are unequal.
    return static_cast<const std::string&>(a) == static_cast<const std::string&>(b);
}

bool equalValues(const QualifiedName& a, const QualifiedName& b)
{
    return a.namespaceIndex == b.namespaceIndex && a.name == b.name;
}

bool equalValues(const LocalizedText& a, const LocalizedText& b) { return a.locale == b.locale && a.text == b.text; }

// Both null: equal; one null: not equal; else the objects' own comparison,
// which looks at their contents.
template <typename Pointer>
bool equalPointees(const Pointer& a, const Pointer& b)
{
    // Reached with at least one null pointer, so the result is true only when both are null; past
    // this point both can be dereferenced.
    if (!a || !b) {
        return !a && !b;
    }
    return *a == *b;
}

bool equalValues(const ExtensionObject::Ptr& a, const ExtensionObject::Ptr& b) { return equalPointees(a, b); }

bool equalValues(const std::shared_ptr<DataChangeFilter>& a, const std::shared_ptr<DataChangeFilter>& b)
{
    return equalPointees(a, b);
}

bool equalValues(const std::shared_ptr<ComplexTypeFilter>& a, const std::shared_ptr<ComplexTypeFilter>& b)
{
    return equalPointees(a, b);
}

// Numbers compare as a block (IEEE rules for the floating types).
template <typename T>
requires std::is_arithmetic_v<T>
bool equalValues(const std::vector<T>& a, const std::vector<T>& b) { return a == b; }

// Elements of an extension-object array compare by identity.
bool equalValues(const std::vector<ExtensionObject::Ptr>& a, const std::vector<ExtensionObject::Ptr>& b)
{
    return a == b;
}

// Used for arrays of non-arithmetic elements other than extension objects. The element overloads
// must stay declared above this template: they sit in an unnamed namespace, so a later one would
// not be found by the call in the loop, and the generic comparison would be taken instead.
template <typename T>
bool equalValues(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!equalValues(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Scalars held in at most the 64-bit word of the union.
bool isNumericScalar(Variant::dataType type)
{
    // The range test depends on the numeric enumerators lying together between T_Boolean and
    // T_Double. A kind inserted among them that owns memory would be copied as a bare word by
    // copyFrom().
    return (type >= Variant::T_Boolean && type <= Variant::T_Double) || type == Variant::T_StatusCode;
}

// Kinds that are dropped without running a destructor. The list is wider than isNumericScalar():
// it adds T_Empty, T_DateTime and T_Guid. Listing a kind that owns memory would leak it on move
// assignment, which only calls init() for these.
bool isPlainScalar(Variant::dataType type)
{
    switch (type) {
    case Variant::T_Empty:
    case Variant::T_Boolean:
    case Variant::T_SByte:
    case Variant::T_Byte:
    case Variant::T_Int16:
    case Variant::T_UInt16:
    case Variant::T_Int32:
    case Variant::T_UInt32:
    case Variant::T_Int64:
    case Variant::T_UInt64:
    case Variant::T_Float:
    case Variant::T_Double:
    case Variant::T_DateTime:
    case Variant::T_Guid:
    case Variant::T_StatusCode:
        return true;
    default:
        return false;
    }
}

// The vectors taken by value may carry spare capacity; a Variant keeps exactly its elements.
template <typename T>
std::vector<T> exactSize(std::vector<T>&& v)
{
    // A vector with 3 elements and room for 4 is copied into a new one; with 3 of 3 its buffer is
    // handed on without copying the elements.
    if (v.capacity() != v.size()) {
        return std::vector<T>(v.begin(), v.end());
    }
    return std::move(v);
}

} // namespace

// Throws OperationResult when other has a kind that copyFrom() cannot copy.
Variant::Variant(const Variant& other) { copyFrom(other); }

// Takes over the contents and leaves other as an empty scalar with no dimensions, ready for reuse.
Variant::Variant(Variant&& other) noexcept { moveFrom(other); }

Variant::~Variant()
{
    // Kinds without storage can only come from setting `type` directly; there
    // is nothing to destroy for them, and a destructor must not throw.
    destroyValue();
}

// Tells the assignment operators whether the source could live inside the current value. Any array
// with an element type counts, even one of plain numbers, since its elements are in a vector that
// must be destroyed.
bool Variant::ownsStorage() const { return isArray ? type != T_Empty : !isPlainScalar(type); }

// Ends the lifetime of the live member but leaves type and isArray as they were. Unless the object
// itself is going away, init() must follow, or the member would be destroyed a second time.
void Variant::destroyValue() noexcept
{
    if (type == T_Empty) {
        return;
    }
    visitMember(type, isArray, [this](auto member) { std::destroy_at(&(value.*member)); });
}

Variant& Variant::operator=(const Variant& other)
{
    // Without this test a self-assignment of a plain scalar would clear the value before copying
    // it.
    if (this == &other) {
        return *this;
    }
    if (ownsStorage()) {
        // other may live inside this value (an element of our array or a field
        // of our structure), so copy it out before our storage goes.
        Variant copy(other);
        // Only now is the old value dropped, so if the copy above throws, the Variant still has
        // its former contents.
        clear();
        moveFrom(copy);
        return *this;
    }
    // The current value is empty or a plain scalar, so other cannot lie inside it and no temporary
    // is needed. If copyFrom() throws here, this Variant is left empty.
    clear();
    copyFrom(other);
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept
{
    if (this != &other) {
        if (ownsStorage()) {
            // Same reasoning as for the copy: other may be part of our value.
            Variant taken(std::move(other));
            // Uses destroyValue() and not clear(), because clear() can throw and this operator is
            // noexcept. If other was an element of our array, it was already emptied by the move
            // above and now goes with the array.
            destroyValue();
            init();
            moveFrom(taken);
        } else {
            // A plain scalar is simply overwritten. The dimensions that init() leaves alone are
            // replaced by moveFrom().
            init();
            moveFrom(other);
        }
    }
    return *this;
}

// Builds a copy of other's live member in this Variant's storage. It does not destroy anything
// first, so calling it on a Variant that still holds a string or array would leak that value.
void Variant::copyFrom(const Variant& other)
{
    // Expects this Variant to hold nothing.
    if (!other.isArray && isNumericScalar(other.type)) {
        // The common case of collected values: one machine word, no dispatch.
        value.UInt64 = other.value.UInt64;
        // The whole 64-bit word was copied whatever the width of the type; an Int16 simply uses
        // part of it. The tag tells readers which part counts.
        type = other.type;
        isArray = false;
        arrayLength = other.arrayLength;
        arrayDimensions = other.arrayDimensions;
        return;
    }
    // Handled before the dispatch, because visitMember() returns false for T_Empty and the code
    // below would report that as an unsupported type.
    if (other.type == T_Empty) {
        // An empty Variant marked as array copies as an equally empty array.
        isArray = other.isArray;
        arrayLength = other.arrayLength;
        arrayDimensions = other.arrayDimensions;
        return;
    }
    // One member pointer is applied to both objects, so source and target are certain to use the
    // same union member.
    const bool supported = visitMember(
        other.type, other.isArray, [this, &other](auto member) { copyInto(&(value.*member), other.value.*member); });
    // Nothing has been constructed or changed at this point, so throwing leaves this Variant
    // empty.
    if (!supported) {
        if (other.isArray) {
            fail("Assignment to Variant of Array of type " + typeNumber(other.type) + " is not implemented yet.");
        }
        // A Variant may hold Variants only as array elements; a single nested one has no union
        // member.
        if (other.type == T_Variant) {
            fail("Assignment to Variant of invalid type (has nested value of Variant type, which is not allowed).");
        }
        fail("Assignment to Variant of type " + typeNumber(other.type) + " is not supported yet.");
    }
    // The tag is written only after the value exists. Had copyInto() thrown, type would still be
    // T_Empty and the destructor would not touch half-built storage.
    type = other.type;
    isArray = other.isArray;
    arrayLength = other.arrayLength;
    arrayDimensions = other.arrayDimensions;
}

// Moves the live member across and destroys the source's shell at once, so that resetting other
// afterwards does not leak. Cannot report an unsupported kind, so that one travels with its tag
// and raw word.
void Variant::moveFrom(Variant& other) noexcept
{
    // Expects this Variant to hold nothing; leaves other empty.
    const bool supported = other.type != T_Empty && visitMember(other.type, other.isArray, [this, &other](auto member) {
                               std::construct_at(&(value.*member), std::move(other.value.*member));
                               std::destroy_at(&(other.value.*member));
                           });
    if (!supported) {
        // Nothing is live: carry the raw numeric storage as it is.
        value.UInt64 = other.value.UInt64;
    }
    type = other.type;
    isArray = other.isArray;
    arrayLength = other.arrayLength;
    arrayDimensions = std::move(other.arrayDimensions);
    // The source's member is already destroyed, so only its tag is reset. init() does not touch
    // the dimensions, and a moved-from container is not guaranteed to be empty, hence the separate
    // clear.
    other.init();
    other.arrayDimensions.clear();
}

// Destroys the value and returns to the empty scalar state. Unlike destroyValue() it throws for a
// kind without storage, so it must stay out of destructors and noexcept methods.
void Variant::clear()
{
    // Nothing is live, so the method returns without touching isArray, arrayLength or
    // arrayDimensions. Callers that store a new value set these fields themselves.
    if (type == T_Empty) {
        return;
    }
    // On failure the tag is left unchanged, so the type number in the message is the one that
    // caused it.
    if (!visitMember(type, isArray, [this](auto member) { std::destroy_at(&(value.*member)); })) {
        if (isArray) {
            fail("Variant::clear() - array of data type " + typeNumber(type) + "is invalid or not supported.");
        }
        if (type == T_Variant) {
            fail("Variant::clear() - nested value is type of Variant, which is not allowed.");
        }
        fail("Variant::clear() - data type " + typeNumber(type) + "is invalid or not supported.");
    }
    // Makes the numeric word the live member again, in a known state, since moveFrom() copies this
    // word when the source is empty.
    value.UInt64 = 0;
    arrayLength = 0;
    type = T_Empty;
    isArray = false;
    arrayDimensions.clear();
}

// Resets the tag without destroying anything. Call it only when the live member is a plain scalar,
// has been moved out and destroyed, or was ended by destroyValue(); otherwise a string or vector
// would leak. arrayDimensions is left to the caller.
void Variant::init()
{
    arrayLength = 0;
    type = T_Empty;
    isArray = false;
    value.UInt64 = 0;
}

// Compares tag, length and contents without any conversion, so an Int32 of 5 and an Int64 of 5 are
// different. arrayDimensions takes no part.
bool Variant::operator==(const Variant& other) const
{
    if (this == &other) {
        // Identity settles the result before the contents are looked at: a Variant holding a
        // floating-point NaN equals itself, yet not a second Variant that also holds NaN.
        return true;
    }
    if (isArray != other.isArray || type != other.type) {
        return false;
    }
    if (isArray && arrayLength != other.arrayLength) {
        return false;
    }
    // Two empty scalars have no member to compare. An array marked T_Empty goes on and ends in the
    // array error below, unless it was compared with itself or with one of another length.
    if (!isArray && type == T_Empty) {
        return true;
    }
    bool equal = false;
    const bool supported = type != T_Empty && visitMember(type, isArray, [this, &other, &equal](auto member) {
                               equal = equalValues(value.*member, other.value.*member);
                           });
    // Both sides have the same tag here, so a kind without storage is missing on both and either
    // one can be named in the message.
    if (!supported) {
        if (isArray) {
            fail("Variant Equality operator for array of type " + typeNumber(type) + " is not supported.");
        }
        if (type == T_Variant) {
            fail("Variant Equality operator, invalid type " + typeNumber(type) + " (nested Variant) is not supported.");
        }
        fail("Variant Equality operator for type " + typeNumber(type) + " is not supported.");
    }
    return equal;
}

// Common end of the typed assignments. newType, member and array must describe the same union
// member: later copies and the destructor find the value only through the tag, so a mismatch would
// destroy the wrong type. An lvalue argument is copied, an rvalue is moved.
template <typename Member, typename Arg>
Variant& Variant::assignValue(dataType newType, Member VariantValue::*member, bool array, Arg&& arg)
{
    // For example, assigning an element of our own StringArray passes a reference into the vector
    // that clear() frees. Taking the copy first also keeps the old value if copying throws.
    if (ownsStorage()) {
        // The argument may be part of the value about to be destroyed.
        Member copy(std::forward<Arg>(arg));
        clear();
        std::construct_at(&(value.*member), std::move(copy));
    } else {
        clear();
        std::construct_at(&(value.*member), std::forward<Arg>(arg));
    }
    // All four bookkeeping fields are rewritten, because clear() returns early on an empty Variant
    // and may leave an array mark or dimensions behind. Dimensions of an earlier matrix do not
    // carry over to the new value.
    type = newType;
    isArray = array;
    arrayLength = 0;
    arrayDimensions.clear();
    // The requires test lets members without size(), such as StatusCode, compile. The array flag
    // is still needed because a string has size() too: the scalar "abc" keeps length 0, a vector
    // of three strings gets 3.
    if constexpr (requires(const Member& m) { m.size(); }) {
        if (array) {
            arrayLength = static_cast<uint32_t>((value.*member).size());
        }
    }
    return *this;
}

// Scalars.
Variant& Variant::operator=(const std::string& v) { return assignValue(T_String, &VariantValue::String, false, v); }
// A null pointer becomes an empty string of type T_String, not an empty Variant; building
// std::string from null would be undefined.
Variant& Variant::operator=(const char* v)
{
    return assignValue(T_String, &VariantValue::String, false, v ? std::string(v) : std::string());
}
Variant& Variant::operator=(const DateTime& v) { return assignValue(T_DateTime, &VariantValue::dateTime, false, v); }
Variant& Variant::operator=(const Guid& v) { return assignValue(T_Guid, &VariantValue::guid, false, v); }
Variant& Variant::operator=(const StatusCode& v)
{
    return assignValue(T_StatusCode, &VariantValue::statusCode, false, v);
}
// One byte string is a scalar, so arrayLength stays 0 however many bytes it holds.
Variant& Variant::operator=(const ByteString& v)
{
    return assignValue(T_ByteString, &VariantValue::byteString, false, v);
}
Variant& Variant::operator=(const XmlElement& v) { return assignValue(T_XmlElement, &VariantValue::xml, false, v); }
Variant& Variant::operator=(const NodeId& v) { return assignValue(T_NodeId, &VariantValue::nodeId, false, v); }
Variant& Variant::operator=(const ExpandedNodeId& v)
{
    return assignValue(T_ExpandedNodeId, &VariantValue::expandenNodeId, false, v);
}
Variant& Variant::operator=(const QualifiedName& v)
{
    return assignValue(T_QualifiedName, &VariantValue::qualifiedName, false, v);
}
Variant& Variant::operator=(const LocalizedText& v)
{
    return assignValue(T_LocalizedText, &VariantValue::localizedText, false, v);
}
// Only the pointer is stored: the Variant and the caller share one object, and changes made
// through either are seen by both. Null is accepted and still gives type T_ExtensionObject.
Variant& Variant::operator=(const ExtensionObject::Ptr& v)
{
    return assignValue(T_ExtensionObject, &VariantValue::extensionObject, false, v);
}
Variant& Variant::operator=(const DiagnosticInfo& v)
{
    return assignValue(T_DiagnosticInfo, &VariantValue::diagnosticInfo, false, v);
}
Variant& Variant::operator=(const ExpandedComplexValue& v)
{
    return assignValue(T_ComplexValue, &VariantValue::complexValue, false, v);
}
// The pairs are wrapped into a temporary before assignValue() runs, so they may even come from the
// complex value this Variant currently holds.
Variant& Variant::operator=(const std::vector<std::pair<std::string, Variant>>& v)
{
    return assignValue(T_ComplexValue, &VariantValue::complexValue, false, ExpandedComplexValue(v));
}
// Stores a clone, so the caller can go on editing its filter without affecting the Variant. Null
// is kept as a null pointer under the filter's type.
Variant& Variant::operator=(const std::shared_ptr<DataChangeFilter>& v)
{
    return assignValue(T_DataChanfeFilter, &VariantValue::dataChangeFilter, false,
                       v ? std::make_shared<DataChangeFilter>(*v) : nullptr);
}
Variant& Variant::operator=(const std::shared_ptr<ComplexTypeFilter>& v)
{
    return assignValue(T_ComplexTypeFilter, &VariantValue::complexTypeFilter, false,
                       v ? std::make_shared<ComplexTypeFilter>(*v) : nullptr);
}

// Arrays.
Variant& Variant::operator=(std::vector<bool> v)
{
    // The parameter is a separate vector by the time the body runs, so passing this Variant's own
    // array works. An empty vector still gives a typed array, with arrayLength 0, and not T_Empty.
    return assignValue(T_Boolean, &VariantValue::BooleanArray, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<int8_t> v)
{
    return assignValue(T_SByte, &VariantValue::SByteArray, true, exactSize(std::move(v)));
}
// A plain vector of bytes becomes an array of T_Byte. It does not equal a Variant made from a
// ByteString with the same bytes, because both type and isArray differ.
Variant& Variant::operator=(std::vector<uint8_t> v)
{
    return assignValue(T_Byte, &VariantValue::ByteArray, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<int16_t> v)
{
    return assignValue(T_Int16, &VariantValue::Int16Array, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<uint16_t> v)
{
    return assignValue(T_UInt16, &VariantValue::UInt16Array, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<int32_t> v)
{
    return assignValue(T_Int32, &VariantValue::Int32Array, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<uint32_t> v)
{
    return assignValue(T_UInt32, &VariantValue::UInt32Array, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<int64_t> v)
{
    return assignValue(T_Int64, &VariantValue::Int64Array, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<uint64_t> v)
{
    return assignValue(T_UInt64, &VariantValue::UInt64Array, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<float> v)
{
    return assignValue(T_Float, &VariantValue::FloatArray, true, exactSize(std::move(v)));
}
Variant& Variant::operator=(std::vector<double> v)
{
    return assignValue(T_Double, &VariantValue::DoubleArray, true, exactSize(std::move(v)));
}
// From here on arrays are taken by reference and copied element by element in assignValue(),
// without passing through exactSize().
Variant& Variant::operator=(const std::vector<std::string>& v)
{
    return assignValue(T_String, &VariantValue::StringArray, true, v);
}
Variant& Variant::operator=(const std::vector<DateTime>& v)
{
    return assignValue(T_DateTime, &VariantValue::dateTimeArray, true, v);
}
Variant& Variant::operator=(const std::vector<Guid>& v)
{
    return assignValue(T_Guid, &VariantValue::guidArray, true, v);
}
Variant& Variant::operator=(const std::vector<ByteString>& v)
{
    return assignValue(T_ByteString, &VariantValue::byteStringArray, true, v);
}
Variant& Variant::operator=(const std::vector<XmlElement>& v)
{
    return assignValue(T_XmlElement, &VariantValue::xmlArray, true, v);
}
Variant& Variant::operator=(const std::vector<NodeId>& v)
{
    return assignValue(T_NodeId, &VariantValue::nodeIdArray, true, v);
}
Variant& Variant::operator=(const std::vector<ExpandedNodeId>& v)
{
    return assignValue(T_ExpandedNodeId, &VariantValue::expandenNodeIdArray, true, v);
}
Variant& Variant::operator=(const std::vector<StatusCode>& v)
{
    return assignValue(T_StatusCode, &VariantValue::statusCodeArray, true, v);
}
Variant& Variant::operator=(const std::vector<QualifiedName>& v)
{
    return assignValue(T_QualifiedName, &VariantValue::qualifiedNameArray, true, v);
}
Variant& Variant::operator=(const std::vector<LocalizedText>& v)
{
    return assignValue(T_LocalizedText, &VariantValue::localizedTextArray, true, v);
}
Variant& Variant::operator=(const std::vector<DiagnosticInfo>& v)
{
    return assignValue(T_DiagnosticInfo, &VariantValue::diagnosticInfoArray, true, v);
}
// The elements are shared with the caller, not cloned. As array elements they compare by pointer:
// two arrays of one object each, with equal contents but separate objects, are unequal, while the
// same two objects held as scalars are equal.
Variant& Variant::operator=(const std::vector<ExtensionObject::Ptr>& v)
{
    return assignValue(T_ExtensionObject, &VariantValue::extensionObjectArray, true, v);
}
// Elements are copied with the Variant copy constructor, so they may be arrays or further nested
// values, and an element of a kind that cannot be copied makes the assignment throw.
Variant& Variant::operator=(const std::vector<Variant>& v)
{
    return assignValue(T_Variant, &VariantValue::variantArray, true, v);
}
// Needs its own overload since one complex value is a scalar; here arrayLength counts the
// structures, not their fields.
Variant& Variant::operator=(const std::vector<ExpandedComplexValue>& v)
{
    return assignValue(T_ComplexValue, &VariantValue::complexValueArray, true, v);
}

// Each constructor gives what the default constructor followed by the assignment gives.
Variant::Variant(const std::string& v) { *this = v; }
// Goes through the assignment for character pointers, so null gives an empty T_String here as
// well.
Variant::Variant(const char* v) { *this = v; }
Variant::Variant(const DateTime& v) { *this = v; }
Variant::Variant(const Guid& v) { *this = v; }
Variant::Variant(const StatusCode& v) { *this = v; }
Variant::Variant(const ByteString& v) { *this = v; }
Variant::Variant(const XmlElement& v) { *this = v; }
Variant::Variant(const NodeId& v) { *this = v; }
Variant::Variant(const ExpandedNodeId& v) { *this = v; }
Variant::Variant(const QualifiedName& v) { *this = v; }
Variant::Variant(const LocalizedText& v) { *this = v; }
// Shares the object with the caller, as the assignment does.
Variant::Variant(const ExtensionObject::Ptr& v) { *this = v; }
Variant::Variant(const DiagnosticInfo& v) { *this = v; }
Variant::Variant(const ExpandedComplexValue& v) { *this = v; }
Variant::Variant(const std::vector<std::pair<std::string, Variant>>& v) { *this = v; }
// Keeps a clone of the filter, not the caller's instance.
Variant::Variant(const std::shared_ptr<DataChangeFilter>& v) { *this = v; }
Variant::Variant(const std::shared_ptr<ComplexTypeFilter>& v) { *this = v; }
// A named parameter is an lvalue, so without std::move the by-value assignment would copy the
// whole vector once more. The same holds for the numeric vectors below.
Variant::Variant(std::vector<bool> v) { *this = std::move(v); }
Variant::Variant(std::vector<int8_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<uint8_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<int16_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<uint16_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<int32_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<uint32_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<int64_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<uint64_t> v) { *this = std::move(v); }
Variant::Variant(std::vector<float> v) { *this = std::move(v); }
Variant::Variant(std::vector<double> v) { *this = std::move(v); }
Variant::Variant(const std::vector<std::string>& v) { *this = v; }
Variant::Variant(const std::vector<DateTime>& v) { *this = v; }
Variant::Variant(const std::vector<Guid>& v) { *this = v; }
Variant::Variant(const std::vector<ByteString>& v) { *this = v; }
Variant::Variant(const std::vector<XmlElement>& v) { *this = v; }
Variant::Variant(const std::vector<NodeId>& v) { *this = v; }
Variant::Variant(const std::vector<ExpandedNodeId>& v) { *this = v; }
Variant::Variant(const std::vector<StatusCode>& v) { *this = v; }
Variant::Variant(const std::vector<QualifiedName>& v) { *this = v; }
Variant::Variant(const std::vector<LocalizedText>& v) { *this = v; }
Variant::Variant(const std::vector<DiagnosticInfo>& v) { *this = v; }
Variant::Variant(const std::vector<ExtensionObject::Ptr>& v) { *this = v; }
// Produces one Variant of type T_Variant whose elements are copies; it is not a copy of a single
// Variant.
Variant::Variant(const std::vector<Variant>& v) { *this = v; }
Variant::Variant(const std::vector<ExpandedComplexValue>& v) { *this = v; }

} // namespace TEV::OpcUa
