/*
 * Exercises Variant as a value type: building it, copying, moving, assigning, comparing and
 * clearing it, and the errors it raises for types it cannot hold. Small builder functions make the
 * sample values, and everyKind() collects them in a table that one test drives through the whole
 * life cycle. The later tests take up rules the table cannot express: IEEE comparison, array
 * dimensions, shared versus owned pointers, and assignment from a Variant's own contents. The
 * tests share no mutable state, so they can run in any order.
 */
#include <opcua/types/ComplexTypeFilter.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/MonitoringFilter.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/Variant.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;

namespace {

// Appends value by value, so an empty list gives a ByteString without bytes. The ByteString array
// row uses that for its middle element.
ByteString bytes(std::initializer_list<uint8_t> values)
{
    ByteString result;
    for (uint8_t value : values) {
        result.push_back(value);
    }
    return result;
}

// Two results differ only in Data1. The mark in the last byte of Data4 puts a non-zero value at
// the far end of the Guid as well.
Guid guid(uint32_t first)
{
    Guid result;
    result.Data1 = first;
    result.Data4[7] = 0x5A;
    return result;
}

// Sets both members because both count in equality: the scalar row of the table varies only the
// locale, the array row only the text.
LocalizedText text(const std::string& locale, const std::string& content)
{
    LocalizedText result;
    result.locale = locale;
    result.text = content;
    return result;
}

// The scalar row varies only the info text and the array row only the symbolic id, so a comparison
// that skipped either member would fail one of them.
DiagnosticInfo diagnostic(int32_t symbolicId, const std::string& info)
{
    DiagnosticInfo result;
    result.symbolicId = symbolicId;
    result.additionalInfo = info;
    return result;
}

// Each call allocates a new object. Two calls with equal arguments therefore give equal content
// behind different pointers, which the tests use to tell comparison by content from comparison by
// identity.
ExtensionObject::Ptr encoded(uint32_t type, std::initializer_list<uint8_t> body)
{
    return std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(type, 0)),
                                                    ExtensibleParameterBodyType::ByteString, bytes(body));
}

// Sets only the deadband type and value and leaves the other parameters at their defaults, so that
// a test can alter one parameter at a time. Each call returns a separate filter.
std::shared_ptr<DataChangeFilter> deadband(double value)
{
    auto filter = std::make_shared<DataChangeFilter>();
    filter->deadbandType = DataChangeFilter::DadbandType_Absolute_1;
    filter->deadbandValue = value;
    return filter;
}

// Puts a DataChangeFilter inside a Variant inside the outer filter, which makes copying and
// comparing recurse. The ownership test looks the field up again by the key "Temperature", so the
// two must stay in step.
std::shared_ptr<ComplexTypeFilter> fieldFilter(double deadbandValue)
{
    std::map<std::string, Variant> fields;
    fields["Temperature"] = Variant(deadband(deadbandValue));
    return std::make_shared<ComplexTypeFilter>(fields);
}

// The order of the fields matters: tests reach the pressure as fieldValues[1], with the name at
// index 0.
ExpandedComplexValue pumpStructure(int32_t pressure)
{
    return ExpandedComplexValue({{"Name", Variant(std::string("pump"))}, {"Pressure", Variant(pressure)}});
}

// One kind of value: how to make it, what the Variant must report, and a
// different value of the same kind.
struct Kind {
    // Goes into the trace of the test loop, so a failure names the row it came from.
    const char* name;
    // A function and not a stored Variant, so that every call builds the value anew. The test
    // compares results of separate calls, which a Variant kept in the table and copied would not
    // prove as well.
    std::function<Variant()> make;
    // For array kinds the other value also has the same length, so the inequality must come from
    // an element and not from the length check.
    std::function<Variant()> makeOther;
    Variant::dataType type;
    bool isArray;
    // Number of elements for an array and 0 for a scalar, even where the scalar itself has a
    // length, such as a String or ByteString.
    uint32_t arrayLength;
};

// Scalars come first, then arrays. The two filter types appear only as scalars and T_Variant only
// as an array, because the opposite forms have no storage; the test of kinds without storage
// covers T_Variant as a scalar and an array of filters. A new type that Variant can hold needs a
// row here to be covered by the life cycle test.
std::vector<Kind> everyKind()
{
    return {
        {"Boolean", [] { return Variant(true); }, [] { return Variant(false); }, Variant::T_Boolean, false, 0},
        {"SByte", [] { return Variant(int8_t(-1)); }, [] { return Variant(int8_t(1)); }, Variant::T_SByte, false, 0},
        {"Byte", [] { return Variant(uint8_t(255)); }, [] { return Variant(uint8_t(0)); }, Variant::T_Byte, false, 0},
        {"Int16", [] { return Variant(int16_t(-300)); }, [] { return Variant(int16_t(300)); }, Variant::T_Int16, false,
         0},
        {"UInt16", [] { return Variant(uint16_t(65535)); }, [] { return Variant(uint16_t(1)); }, Variant::T_UInt16,
         false, 0},
        {"Int32", [] { return Variant(int32_t(-5)); }, [] { return Variant(int32_t(5)); }, Variant::T_Int32, false, 0},
        {"UInt32", [] { return Variant(uint32_t(5)); }, [] { return Variant(uint32_t(6)); }, Variant::T_UInt32, false,
         0},
        {"Int64", [] { return Variant(int64_t(-1099511627776)); }, [] { return Variant(int64_t(5)); }, Variant::T_Int64,
         false, 0},
        {"UInt64", [] { return Variant(uint64_t(1) << 63); }, [] { return Variant(uint64_t(5)); }, Variant::T_UInt64,
         false, 0},
        {"Float", [] { return Variant(1.5f); }, [] { return Variant(2.5f); }, Variant::T_Float, false, 0},
        {"Double", [] { return Variant(-2.25); }, [] { return Variant(2.25); }, Variant::T_Double, false, 0},
        {"String", [] { return Variant(std::string("a long enough text to leave the small buffer")); },
         [] { return Variant(std::string("b")); }, Variant::T_String, false, 0},
        {"DateTime", [] { return Variant(DateTime(int64_t(133000000000000000))); },
         [] { return Variant(DateTime(int64_t(1))); }, Variant::T_DateTime, false, 0},
        {"Guid", [] { return Variant(guid(1)); }, [] { return Variant(guid(2)); }, Variant::T_Guid, false, 0},
        {"ByteString",
         [] {
             // The other value is a prefix of this one, so a comparison that looked only at the
             // common bytes would take {1, 2, 3} and {1, 2} for equal.
             return Variant(bytes({1, 2, 3}));
         },
         [] {
             return Variant(bytes({1, 2}));
         },
         Variant::T_ByteString, false, 0},
        {"XmlElement", [] { return Variant(XmlElement("<a/>")); }, [] { return Variant(XmlElement("<b/>")); },
         Variant::T_XmlElement, false, 0},
        {"NodeId", [] { return Variant(NodeId(std::string("Pump.Speed"), 3)); },
         [] { return Variant(NodeId(std::string("Pump.Speed"), 2)); }, Variant::T_NodeId, false, 0},
        {"ExpandedNodeId", [] { return Variant(ExpandedNodeId(NodeId(85, 0))); },
         [] { return Variant(ExpandedNodeId(NodeId(84, 0))); }, Variant::T_ExpandedNodeId, false, 0},
        {"StatusCode", [] { return Variant(StatusCode::BadTimeout); }, [] { return Variant(StatusCode::Good); },
         Variant::T_StatusCode, false, 0},
        {"QualifiedName", [] { return Variant(QualifiedName("Temperature", 2)); },
         [] { return Variant(QualifiedName("Temperature", 1)); }, Variant::T_QualifiedName, false, 0},
        {"LocalizedText", [] { return Variant(text("en", "Pump")); }, [] { return Variant(text("de", "Pump")); },
         Variant::T_LocalizedText, false, 0},
        {"ExtensionObject",
         [] {
             // Both bodies have the type id 811 and two bytes and differ only in the last one, so
             // the comparison has to read the body to its end.
             return Variant(encoded(811, {1, 2}));
         },
         [] {
             return Variant(encoded(811, {1, 3}));
         },
         Variant::T_ExtensionObject, false, 0},
        {"DiagnosticInfo", [] { return Variant(diagnostic(4, "inner")); },
         [] { return Variant(diagnostic(4, "other")); }, Variant::T_DiagnosticInfo, false, 0},
        {"ComplexValue", [] { return Variant(pumpStructure(7)); }, [] { return Variant(pumpStructure(8)); },
         Variant::T_ComplexValue, false, 0},
        {"DataChangeFilter", [] { return Variant(deadband(0.5)); }, [] { return Variant(deadband(0.25)); },
         Variant::T_DataChanfeFilter, false, 0},
        {"ComplexTypeFilter", [] { return Variant(fieldFilter(0.5)); }, [] { return Variant(fieldFilter(1.0)); },
         Variant::T_ComplexTypeFilter, false, 0},

        {"Boolean array",
         [] {
             // Only the middle element differs from the other value, so looking at the first and
             // last elements is not enough.
             return Variant(std::vector<bool>{true, false, true});
         },
         [] {
             return Variant(std::vector<bool>{true, true, true});
         },
         Variant::T_Boolean, true, 3},
        {"SByte array",
         [] {
             return Variant(std::vector<int8_t>{-1, 2});
         },
         [] {
             return Variant(std::vector<int8_t>{-1, 3});
         },
         Variant::T_SByte, true, 2},
        {"Byte array",
         [] {
             return Variant(std::vector<uint8_t>{1, 2});
         },
         [] {
             return Variant(std::vector<uint8_t>{1, 3});
         },
         Variant::T_Byte, true, 2},
        {"Int16 array",
         [] {
             return Variant(std::vector<int16_t>{1, 2});
         },
         [] {
             return Variant(std::vector<int16_t>{1, 3});
         },
         Variant::T_Int16, true, 2},
        {"UInt16 array",
         [] {
             return Variant(std::vector<uint16_t>{1, 2});
         },
         [] {
             return Variant(std::vector<uint16_t>{1, 3});
         },
         Variant::T_UInt16, true, 2},
        {"Int32 array",
         [] {
             return Variant(std::vector<int32_t>{1, 2, 3, 4});
         },
         [] {
             return Variant(std::vector<int32_t>{1, 2, 3, 5});
         },
         Variant::T_Int32, true, 4},
        {"UInt32 array",
         [] {
             return Variant(std::vector<uint32_t>{1, 2});
         },
         [] {
             return Variant(std::vector<uint32_t>{1, 3});
         },
         Variant::T_UInt32, true, 2},
        {"Int64 array",
         [] {
             return Variant(std::vector<int64_t>{1, 2});
         },
         [] {
             return Variant(std::vector<int64_t>{1, 3});
         },
         Variant::T_Int64, true, 2},
        {"UInt64 array",
         [] {
             return Variant(std::vector<uint64_t>{1, 2});
         },
         [] {
             return Variant(std::vector<uint64_t>{1, 3});
         },
         Variant::T_UInt64, true, 2},
        {"Float array",
         [] {
             return Variant(std::vector<float>{1.5f, 2.0f});
         },
         [] {
             return Variant(std::vector<float>{1.5f, 2.5f});
         },
         Variant::T_Float, true, 2},
        {"Double array",
         [] {
             // The difference sits in the last element, 0.0 against 1.0, so all three elements
             // have to be compared.
             return Variant(std::vector<double>{1.5, 2.0, 0.0});
         },
         [] {
             return Variant(std::vector<double>{1.5, 2.0, 1.0});
         },
         Variant::T_Double, true, 3},
        {"String array",
         [] {
             return Variant(std::vector<std::string>{"a", "b"});
         },
         [] {
             return Variant(std::vector<std::string>{"a", "c"});
         },
         Variant::T_String, true, 2},
        {"DateTime array",
         [] {
             return Variant(std::vector<DateTime>{DateTime(int64_t(1)), DateTime(int64_t(2))});
         },
         [] {
             return Variant(std::vector<DateTime>{DateTime(int64_t(1)), DateTime(int64_t(3))});
         },
         Variant::T_DateTime, true, 2},
        {"Guid array", [] { return Variant(std::vector<Guid>{guid(1)}); },
         [] { return Variant(std::vector<Guid>{guid(3)}); }, Variant::T_Guid, true, 1},
        {"ByteString array",
         [] {
             // The empty element in the middle must survive copying as an element of its own;
             // dropping it would give a length of 2 where 3 is expected.
             return Variant(std::vector<ByteString>{bytes({1}), bytes({}), bytes({2, 3})});
         },
         [] {
             return Variant(std::vector<ByteString>{bytes({1}), bytes({}), bytes({2, 4})});
         },
         Variant::T_ByteString, true, 3},
        {"XmlElement array", [] { return Variant(std::vector<XmlElement>{XmlElement("<a/>")}); },
         [] { return Variant(std::vector<XmlElement>{XmlElement("<c/>")}); }, Variant::T_XmlElement, true, 1},
        {"NodeId array",
         [] {
             // Mixes a numeric and a string identifier in one array, so the elements differ in
             // kind as well as in value.
             return Variant(std::vector<NodeId>{NodeId(1, 0), NodeId(std::string("x"), 1)});
         },
         [] {
             return Variant(std::vector<NodeId>{NodeId(1, 0), NodeId(std::string("y"), 1)});
         },
         Variant::T_NodeId, true, 2},
        {"ExpandedNodeId array", [] { return Variant(std::vector<ExpandedNodeId>{ExpandedNodeId(NodeId(1, 0))}); },
         [] { return Variant(std::vector<ExpandedNodeId>{ExpandedNodeId(NodeId(2, 0))}); }, Variant::T_ExpandedNodeId,
         true, 1},
        {"StatusCode array",
         [] {
             return Variant(std::vector<StatusCode>{StatusCode::Good, StatusCode::BadTimeout});
         },
         [] {
             return Variant(std::vector<StatusCode>{StatusCode::Good, StatusCode::Good});
         },
         Variant::T_StatusCode, true, 2},
        {"QualifiedName array", [] { return Variant(std::vector<QualifiedName>{QualifiedName("a", 1)}); },
         [] { return Variant(std::vector<QualifiedName>{QualifiedName("b", 1)}); }, Variant::T_QualifiedName, true, 1},
        {"LocalizedText array", [] { return Variant(std::vector<LocalizedText>{text("en", "a")}); },
         [] { return Variant(std::vector<LocalizedText>{text("en", "b")}); }, Variant::T_LocalizedText, true, 1},
        {"ExtensionObject array",
         [] {
             // Static, so that every call hands out the same object. Elements of an
             // ExtensionObject array compare by pointer, and a fresh object per call would make
             // two results of make() unequal.
             static const auto shared = encoded(811, {1});
             return Variant(std::vector<ExtensionObject::Ptr>{shared, nullptr});
         },
         [] {
             // The content equals that of the shared object, but the object is new, and this alone
             // makes the arrays unequal. The null element checks that arrays with gaps can be
             // copied and compared.
             return Variant(std::vector<ExtensionObject::Ptr>{encoded(811, {1}), nullptr});
         },
         Variant::T_ExtensionObject, true, 2},
        {"Variant array",
         [] {
             // The elements have different types, so each one has to carry its own type through
             // copy and comparison.
             return Variant(std::vector<Variant>{Variant(int32_t(1)), Variant(std::string("x"))});
         },
         [] {
             return Variant(std::vector<Variant>{Variant(int32_t(1)), Variant(std::string("y"))});
         },
         Variant::T_Variant, true, 2},
        {"DiagnosticInfo array", [] { return Variant(std::vector<DiagnosticInfo>{diagnostic(1, "a")}); },
         [] { return Variant(std::vector<DiagnosticInfo>{diagnostic(2, "a")}); }, Variant::T_DiagnosticInfo, true, 1},
        {"ComplexValue array",
         [] {
             return Variant(std::vector<ExpandedComplexValue>{pumpStructure(1), pumpStructure(2)});
         },
         [] {
             return Variant(std::vector<ExpandedComplexValue>{pumpStructure(1), pumpStructure(3)});
         },
         Variant::T_ComplexValue, true, 2},
    };
}

// Runs the operation and requires an OperationResult with BadInternalError and exactly this
// message. An exception of another type is not caught here; it leaves the function and fails the
// calling test.
void expectInternalError(const std::function<void()>& operation, const std::string& message)
{
    try {
        operation();
        // Reached only when the operation returned normally. The failure is not fatal, so the
        // remaining checks of the caller still run.
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const OperationResult& result) {
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        EXPECT_EQ(result.text.text, message);
    }
}

} // namespace

// Fixes the state that clear() has to restore for every kind and that a moved-from Variant reports
// as its type.
TEST(VariantTest, DefaultIsEmptyScalar)
{
    const Variant empty;
    EXPECT_EQ(empty.type, Variant::T_Empty);
    EXPECT_FALSE(empty.isArray);
    EXPECT_EQ(empty.arrayLength, 0u);
    EXPECT_TRUE(empty.arrayDimensions.empty());
    EXPECT_EQ(empty, Variant());
}

// Takes each row of the table through the same steps. The original is const and stays the
// reference value, so every later step is judged against something that the step itself cannot
// have changed.
TEST(VariantTest, EveryKindConstructsCopiesAssignsComparesAndClears)
{
    // Serves twice: as a value that no row equals, and as the old content of an assignment target.
    // Its length makes the string allocate, so the assignment has real storage to give up.
    const Variant unrelated(std::string("something else entirely, long enough to allocate"));
    for (const Kind& kind : everyKind()) {
        SCOPED_TRACE(kind.name);
        const Variant original = kind.make();
        EXPECT_EQ(original.type, kind.type);
        EXPECT_EQ(original.isArray, kind.isArray);
        EXPECT_EQ(original.arrayLength, kind.arrayLength);

        // Compares two values built separately, so equality cannot come from comparing an object
        // with itself. Both operators are called because == and != are separate functions that
        // could disagree.
        EXPECT_EQ(original, kind.make());
        EXPECT_FALSE(original != kind.make());
        EXPECT_NE(original, kind.makeOther());
        EXPECT_NE(original, Variant());
        EXPECT_NE(original, unrelated);

        const Variant copy(original);
        EXPECT_EQ(copy, original);
        EXPECT_EQ(copy.arrayLength, kind.arrayLength);

        // Starts as a String, so for most rows the assignment must also switch the type and not
        // merely overwrite a value.
        Variant assigned = unrelated;
        assigned = original;
        EXPECT_EQ(assigned, original);
        // Self-assignment must keep the value. An operator that cleared the target before reading
        // the source would leave it empty here.
        assigned = assigned;
        EXPECT_EQ(assigned, original);
        // Replaces the content once more. If the earlier assignment had tied the target to the
        // original's storage, the original would change too and the two would still compare equal.
        assigned = kind.makeOther();
        EXPECT_NE(assigned, original);

        // Uses a fresh value because the original is const and could only be copied.
        Variant moved = kind.make();
        Variant target(std::move(moved));
        EXPECT_EQ(target, original);
        EXPECT_EQ(moved.type, Variant::T_Empty); // NOLINT(bugprone-use-after-move): a moved-from Variant is empty

        // Clearing must reset the type, the array flag and the length together; a leftover flag or
        // length would make the result differ from a default Variant.
        target.clear();
        EXPECT_EQ(target.type, Variant::T_Empty);
        EXPECT_FALSE(target.isArray);
        EXPECT_EQ(target.arrayLength, 0u);
        EXPECT_EQ(target, Variant());
    }
}

// Two Variants are equal only if type, array flag, length and contents agree; there is no numeric
// conversion between types. Floating-point contents follow ==, so a Variant holding NaN is not
// equal even to its exact copy.
TEST(VariantTest, NumbersCompareByTypeAndIeeeRules)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Variant a;
        Variant b;
        bool equal;
    };
    // A bytewise comparison would fail here in both directions: two NaN with the same bits would
    // be equal, and 0.0 and -0.0, which differ in the sign bit, would not. The 70 Booleans need
    // more than one 64-bit word if the vector packs them as bits, so the comparison has to go past
    // the first word.
    const std::vector<Case> cases = {
        {"double NaN", Variant(nan), Variant(nan), false},
        {"float NaN", Variant(nanf), Variant(nanf), false},
        {"double zero signs", Variant(0.0), Variant(-0.0), true},
        {"float zero signs", Variant(0.0f), Variant(-0.0f), true},
        {"NaN in an array", Variant(std::vector<double>{1.0, nan}), Variant(std::vector<double>{1.0, nan}), false},
        {"zero signs in an array", Variant(std::vector<float>{0.0f}), Variant(std::vector<float>{-0.0f}), true},
        {"Int32 against Int64", Variant(int32_t(5)), Variant(int64_t(5)), false},
        {"Int32 against UInt32", Variant(int32_t(5)), Variant(uint32_t(5)), false},
        {"Float against Double", Variant(1.0f), Variant(1.0), false},
        {"scalar against one-element array", Variant(int32_t(5)), Variant(std::vector<int32_t>{5}), false},
        {"arrays of different length", Variant(std::vector<int32_t>{5}), Variant(std::vector<int32_t>{5, 5}), false},
        {"Boolean bits", Variant(std::vector<bool>(70, true)), Variant(std::vector<bool>(70, true)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected value for != is the negation of that for ==, for NaN as well.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

// The 8-bit types are character types in C++, so overload resolution decides between them. If 255
// were taken for an SByte, it would read back as -1.
TEST(VariantTest, SmallIntegerTypesAreKeptApart)
{
    EXPECT_EQ(Variant(int8_t(-1)).value.SByte, -1);
    EXPECT_EQ(Variant(uint8_t(255)).value.Byte, 255);
    EXPECT_EQ(Variant(uint8_t(255)).type, Variant::T_Byte);
    EXPECT_EQ(Variant(static_cast<signed char>(-1)).type, Variant::T_SByte);
}

TEST(VariantTest, TextAssignments)
{
    // Starts as a number, so the assignment has to change the type as well. A null pointer becomes
    // an empty String and not an empty Variant.
    Variant fromNull(int32_t(3));
    fromNull = static_cast<const char*>(nullptr);
    EXPECT_EQ(fromNull.type, Variant::T_String);
    EXPECT_EQ(fromNull.value.String, "");

    // A string literal converts to bool more readily than to std::string under the overload rules,
    // so without a const char* constructor a Variant that also accepts bool would store true here.
    const Variant literal("text");
    EXPECT_EQ(literal.type, Variant::T_String);
    EXPECT_EQ(literal.value.String, "text");
}

// arrayDimensions is kept beside the flat element list, so each way of copying has to carry it
// along explicitly.
TEST(VariantTest, CopyKeepsArrayDimensions)
{
    // Six elements with dimensions {2, 3}: the product of the dimensions matches the array length.
    Variant matrix(std::vector<int32_t>{1, 2, 3, 4, 5, 6});
    matrix.arrayDimensions = {2, 3};

    const Variant copy(matrix);
    EXPECT_EQ(copy.arrayDimensions, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(copy, matrix);

    // The target has dimensions of its own, {1, 1}, so the assignment must replace them and not
    // just fill in missing ones.
    Variant assigned(std::vector<int32_t>{9});
    assigned.arrayDimensions = {1, 1};
    assigned = matrix;
    EXPECT_EQ(assigned.arrayDimensions, (std::vector<uint32_t>{2, 3}));

    // Nested copies keep them too.
    const Variant outer(std::vector<Variant>{matrix});
    const Variant outerCopy(outer);
    EXPECT_EQ(outerCopy.value.variantArray[0].arrayDimensions, (std::vector<uint32_t>{2, 3}));

    // Dimensions describe the layout and do not take part in equality.
    Variant flat(std::vector<int32_t>{1, 2, 3, 4, 5, 6});
    // One side has no dimensions and the other has {2, 3}; the same six elements are enough for
    // equality.
    EXPECT_EQ(flat, matrix);

    // A new value brings no dimensions of its own.
    assigned = int32_t(1);
    EXPECT_TRUE(assigned.arrayDimensions.empty());
}

// Copies share one object, while comparison looks at the content for a scalar and at the pointer
// for array elements. Anyone changing one of the two comparisons should keep this difference in
// mind, since the table in everyKind() depends on it too.
TEST(VariantTest, ExtensionObjectsAreSharedAndCompareByContent)
{
    const auto first = encoded(811, {1, 2});
    const auto sameContent = encoded(811, {1, 2});
    const auto otherBody = encoded(811, {9});
    const auto otherType = encoded(812, {1, 2});

    const Variant held(first);
    const Variant copy(held);
    // Compares the pointers themselves: the copy of a copy still refers to the object passed in.
    EXPECT_EQ(copy.value.extensionObject, first);

    struct Case {
        const char* name;
        Variant a;
        Variant b;
        bool equal;
    };
    // Type id and body both count: 811 with {1, 2} equals another 811 with {1, 2}, but neither 811
    // with {9} nor 812 with {1, 2}. A null pointer equals only another null pointer.
    const std::vector<Case> cases = {
        {"same object", Variant(first), Variant(first), true},
        {"distinct objects, same content", Variant(first), Variant(sameContent), true},
        {"same type, different body", Variant(first), Variant(otherBody), false},
        {"different type", Variant(first), Variant(otherType), false},
        {"both null", Variant(ExtensionObject::Ptr()), Variant(ExtensionObject::Ptr()), true},
        {"one null", Variant(ExtensionObject::Ptr()), Variant(first), false},
        // Array elements compare by identity.
        {"arrays of the same objects", Variant(std::vector<ExtensionObject::Ptr>{first, nullptr}),
         Variant(std::vector<ExtensionObject::Ptr>{first, nullptr}), true},
        {"arrays of distinct objects", Variant(std::vector<ExtensionObject::Ptr>{first}),
         Variant(std::vector<ExtensionObject::Ptr>{sameContent}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Repeats the comparison with the operands swapped, so in the row with one null the null
        // pointer stands once on each side.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// Unlike extension objects, filters are copied whenever a Variant is built or copied, so no two
// Variants share one. Equality therefore has to compare the parameters and cannot rely on the
// pointer.
TEST(VariantTest, FiltersAreOwnedPerVariantAndCompareEveryParameter)
{
    const auto filter = deadband(0.5);
    const Variant held(filter);
    // Stops the test at once on a null pointer, because the lines below dereference it.
    ASSERT_NE(held.value.dataChangeFilter, nullptr);
    EXPECT_NE(held.value.dataChangeFilter, filter);
    const Variant copy(held);
    EXPECT_NE(copy.value.dataChangeFilter, held.value.dataChangeFilter);
    EXPECT_EQ(copy, held);
    // The caller changes its own filter after handing it over. The Variant took a copy, so it
    // still holds 0.5.
    filter->deadbandValue = 0.75;
    EXPECT_EQ(held.value.dataChangeFilter->deadbandValue, 0.5);

    using Change = std::function<void(DataChangeFilter&)>;
    // Each entry changes one parameter to something other than its value in deadband(0.5). A
    // parameter added to the filter needs an entry here, or a comparison that ignores it would go
    // unnoticed.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"trigger", [](DataChangeFilter& f) { f.trigger = DataChangeFilter::STATUS_VALUE_TIMESTAMP_2; }},
        {"deadband type", [](DataChangeFilter& f) { f.deadbandType = DataChangeFilter::DadbandType_Percent_2; }},
        {"deadband value", [](DataChangeFilter& f) { f.deadbandValue = 0.25; }},
        {"EU range", [](DataChangeFilter& f) { f.euRange = 100.0; }},
        {"log flag", [](DataChangeFilter& f) { f.reserved = 1; }},
        {"display name", [](DataChangeFilter& f) { f.reservedStr = "Pressure"; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // A new filter per round, so that changes do not add up and each inequality comes from a
        // single parameter.
        auto changed = deadband(0.5);
        change(*changed);
        EXPECT_NE(Variant(changed), held);
        EXPECT_NE(*changed, *deadband(0.5));
    }

    EXPECT_EQ(Variant(std::shared_ptr<DataChangeFilter>()), Variant(std::shared_ptr<DataChangeFilter>()));
    EXPECT_NE(Variant(std::shared_ptr<DataChangeFilter>()), held);
    // Two NaN deadbands count as equal, unlike two Double Variants that hold NaN.
    EXPECT_EQ(Variant(deadband(std::nan(""))), Variant(deadband(std::nan(""))));

    // A nested filter follows the same rule, and a copy of the outer filter
    // owns copies of the nested ones.
    const Variant structured(fieldFilter(0.5));
    const Variant structuredCopy(structured);
    EXPECT_EQ(structuredCopy, structured);
    // Compares pointers, not contents: the nested filters are equal, yet each outer copy must have
    // its own. at() throws if the field is missing, so a lost field also fails the test.
    EXPECT_NE(structuredCopy.value.complexTypeFilter->fieldFilters.at("Temperature").value.dataChangeFilter,
              structured.value.complexTypeFilter->fieldFilters.at("Temperature").value.dataChangeFilter);
    EXPECT_NE(Variant(fieldFilter(0.5)), Variant(fieldFilter(0.6)));
}

TEST(VariantTest, ComplexValuesCompareFieldByField)
{
    const Variant a(std::vector<ExpandedComplexValue>{pumpStructure(7)});
    Variant b(std::vector<ExpandedComplexValue>{pumpStructure(7)});
    EXPECT_EQ(a, b);
    // Changes only the pressure, from 7 to 8, in the stored element. The name stays equal, so the
    // comparison has to reach the second field.
    b.value.complexValueArray[0].fieldValues[1].second = int32_t(8);
    EXPECT_NE(a, b);

    // A list of name and value pairs also builds a T_ComplexValue. The values match those of
    // pumpStructure(7) and only the second name differs, so field names take part in equality.
    const Variant renamed(std::vector<std::pair<std::string, Variant>>{{"Name", Variant(std::string("pump"))},
                                                                       {"Level", Variant(int32_t(7))}});
    EXPECT_EQ(renamed.type, Variant::T_ComplexValue);
    EXPECT_NE(renamed, Variant(pumpStructure(7)));

    // The structure goes in twice, once directly as a field and once inside an array of Variants,
    // so the copy has to descend through both.
    const Variant nested(pumpStructure(7));
    Variant outer(ExpandedComplexValue({{"Inner", nested}, {"Values", Variant(std::vector<Variant>{nested})}}));
    const Variant outerCopy(outer);
    EXPECT_EQ(outerCopy, outer);
    // Alters an element two levels down in the original. The copy differs afterwards only if it
    // owns its nested values.
    outer.value.complexValue.fieldValues[1].second.value.variantArray[0] = int32_t(1);
    EXPECT_NE(outerCopy, outer);
}

// The source of each assignment lives inside the storage that the target is about to release. The
// operator must take the new value out before it frees the old one, or it would read destroyed
// memory.
TEST(VariantTest, AssigningAPartOfItselfIsSafe)
{
    Variant list(
        std::vector<Variant>{Variant(std::string("first element, long enough to allocate")), Variant(int32_t(2))});
    list = list.value.variantArray[0];
    EXPECT_EQ(list, Variant(std::string("first element, long enough to allocate")));

    // The same situation for the assignment from std::string, where the argument refers to the
    // Variant's own text.
    Variant text(std::string("a text long enough to live on the heap"));
    text = text.value.String;
    EXPECT_EQ(text.value.String, "a text long enough to live on the heap");

    Variant structured(pumpStructure(4));
    // Index 1 is the pressure field, so the structure is replaced by its own Int32 value 4.
    structured = structured.value.complexValue.fieldValues[1].second;
    EXPECT_EQ(structured, Variant(int32_t(4)));

    Variant nested(std::vector<Variant>{Variant(std::vector<std::string>{"x", "y"})});
    // The move form has the same problem: the element must be moved out before the array that
    // contains it goes away.
    nested = std::move(nested.value.variantArray[0]);
    EXPECT_EQ(nested, Variant(std::vector<std::string>{"x", "y"}));
}

// clear() does nothing when the type is already T_Empty, so an array flag or dimensions set by
// hand stay. Copying keeps the flag too; only a new value resets it.
TEST(VariantTest, ClearOfEmptyChangesNothing)
{
    Variant emptyArray;
    emptyArray.isArray = true;
    emptyArray.arrayDimensions = {0};
    emptyArray.clear();
    EXPECT_TRUE(emptyArray.isArray);
    EXPECT_EQ(emptyArray.arrayDimensions, (std::vector<uint32_t>{0}));

    const Variant copy(emptyArray);
    EXPECT_EQ(copy.type, Variant::T_Empty);
    EXPECT_TRUE(copy.isArray);

    emptyArray = int32_t(1);
    EXPECT_FALSE(emptyArray.isArray);
    EXPECT_EQ(emptyArray, Variant(int32_t(1)));
}

// Covers type and array combinations for which Variant has no storage. Copying, clearing and
// comparing must each throw with their own text.
TEST(VariantTest, KindsWithoutStorageFailWithTheirTexts)
{
    // Sets the tag and the flag by hand on an empty Variant, since no constructor used in these
    // tests produces such combinations. No value stands behind the tag.
    auto kind = [](Variant::dataType type, bool isArray) {
        Variant v;
        v.type = type;
        v.isArray = isArray;
        return v;
    };
    struct Case {
        const char* name;
        Variant::dataType type;
        bool isArray;
        const char* copyError;
        const char* clearError;
        const char* compareError;
    };
    // The texts are compared character by character, spacing included, and contain the numeric
    // type, so renumbering the enumeration would change them. The value 27 stands for a type
    // number that has no enumerator.
    const std::vector<Case> cases = {
        {"nested Variant scalar", Variant::T_Variant, false,
         "Assignment to Variant of invalid type (has nested value of Variant type, which is not allowed).",
         "Variant::clear() - nested value is type of Variant, which is not allowed.",
         "Variant Equality operator, invalid type 24 (nested Variant) is not supported."},
        {"DataValue scalar", Variant::T_DataValue, false, "Assignment to Variant of type 23 is not supported yet.",
         "Variant::clear() - data type 23is invalid or not supported.",
         "Variant Equality operator for type 23 is not supported."},
        {"number without enumerator", static_cast<Variant::dataType>(27), false,
         "Assignment to Variant of type 27 is not supported yet.",
         "Variant::clear() - data type 27is invalid or not supported.",
         "Variant Equality operator for type 27 is not supported."},
        {"DataValue array", Variant::T_DataValue, true,
         "Assignment to Variant of Array of type 23 is not implemented yet.",
         "Variant::clear() - array of data type 23is invalid or not supported.",
         "Variant Equality operator for array of type 23 is not supported."},
        {"filter array", Variant::T_DataChanfeFilter, true,
         "Assignment to Variant of Array of type 31 is not implemented yet.",
         "Variant::clear() - array of data type 31is invalid or not supported.",
         "Variant Equality operator for array of type 31 is not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Variant broken = kind(c.type, c.isArray);
        // A second object with the same tag and flag, so that the comparison gets past the check
        // for different types and reaches the part that depends on the type.
        const Variant other = kind(c.type, c.isArray);
        Variant target(std::string("kept long enough to need the heap, kept long enough"));
        expectInternalError([&] { target = broken; }, c.copyError);
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what fails
        expectInternalError([&] { Variant copy(broken); }, c.copyError);
        // A failing clear() must leave type and flag as they were, because the comparisons below
        // still expect messages with the original type number.
        expectInternalError([&] { broken.clear(); }, c.clearError);
        expectInternalError([&] { (void)(broken == other); }, c.compareError);
        expectInternalError([&] { (void)(broken != other); }, c.compareError);
        // Comparing an object with itself gives true without an error, so identity has to be
        // checked before the type is looked at.
        EXPECT_TRUE(broken == broken);
    }

    // An empty Variant flagged as an array can be copied but not compared. The comparison uses a
    // copy because the object itself would be equal by identity and raise nothing.
    Variant emptyArray;
    emptyArray.isArray = true;
    expectInternalError([&] { (void)(emptyArray == Variant(emptyArray)); },
                        "Variant Equality operator for array of type 0 is not supported.");
}
