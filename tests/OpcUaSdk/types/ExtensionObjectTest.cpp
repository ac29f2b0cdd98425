/*
 * Checks the text form and equality of ExtensionObject and its derived filters, how an
 * EncodedExtensionObject takes its body from bytes or a DataBuffer, and the copies of
 * ComplexTypeFilter and DataValue. The equality table compares through base-class pointers, so the
 * outcome has to depend on the actual class of each object. Small helpers build the type ids, in
 * namespace 0, and the bodies.
 */
#include <opcua/types/ComplexTypeFilter.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/MonitoringFilter.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;

namespace {

ExpandedNodeId numericId(uint32_t id) { return ExpandedNodeId(NodeId(id, 0)); }

ByteString bodyBytes(std::initializer_list<uint8_t> values)
{
    ByteString result;
    for (uint8_t value : values) {
        result.push_back(value);
    }
    return result;
}

} // namespace

TEST(ExtensionObjectTest, TextNamesOnlyTheType)
{
    const EncodedExtensionObject object(numericId(811), ExtensibleParameterBodyType::ByteString, bodyBytes({1, 2, 3}));
    // The three body bytes do not show in the text; it holds the type id and a fixed ending, and
    // the derived filter below prints the same way.
    EXPECT_EQ(object.toString(), numericId(811).toString() + " type ExtensionObject");
    const DataChangeFilter filter;
    EXPECT_EQ(filter.toString(), numericId(722).toString() + " type ExtensionObject");
}

TEST(ExtensionObjectTest, EqualityLooksAtClassTypeAndContent)
{
    using Body = ExtensibleParameterBodyType;
    struct Case {
        const char* name;
        std::shared_ptr<ExtensionObject> a;
        std::shared_ptr<ExtensionObject> b;
        bool equal;
    };
    auto body = [](uint32_t type, Body kind, std::initializer_list<uint8_t> content) {
        return std::make_shared<EncodedExtensionObject>(numericId(type), kind, bodyBytes(content));
    };
    auto plain = [](uint32_t type) { return std::make_shared<ExtensionObject>(numericId(type)); };
    // Has the type id of a DataChangeFilter, 722, but another class, so equal ids alone must not
    // make the two equal.
    auto filterAsEncoded = std::make_shared<EncodedExtensionObject>(numericId(722), Body::None, ByteString());
    // {1, 2} against {1, 2, 0} makes sure that the length counts and not just the common bytes.
    // The Xml and Json pair has the same type and byte, so only the encoding can tell the two
    // apart.
    const std::vector<Case> cases = {
        {"same body", body(811, Body::ByteString, {1, 2}), body(811, Body::ByteString, {1, 2}), true},
        {"different body", body(811, Body::ByteString, {1, 2}), body(811, Body::ByteString, {1, 3}), false},
        {"longer body", body(811, Body::ByteString, {1, 2}), body(811, Body::ByteString, {1, 2, 0}), false},
        {"different body encoding", body(811, Body::Xml, {1}), body(811, Body::Json, {1}), false},
        {"different type", body(811, Body::ByteString, {1}), body(812, Body::ByteString, {1}), false},
        {"plain objects of one type", plain(811), plain(811), true},
        {"plain objects of two types", plain(811), plain(812), false},
        {"different classes, same type id", std::make_shared<DataChangeFilter>(), filterAsEncoded, false},
        {"plain against encoded", plain(811), body(811, Body::None, {}), false},
        {"default filters", std::make_shared<DataChangeFilter>(), std::make_shared<DataChangeFilter>(), true},
        {"bare monitoring filters", std::make_shared<MonitoringFilter>(), std::make_shared<MonitoringFilter>(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Running both directions catches a comparison that looks at the class or length from the
        // left side only.
        EXPECT_EQ(*c.a == *c.b, c.equal);
        EXPECT_EQ(*c.b == *c.a, c.equal);
        EXPECT_EQ(*c.a != *c.b, !c.equal);
        EXPECT_TRUE(*c.a == *c.a);
    }
}

TEST(ExtensionObjectTest, BodyFromBufferTakesEveryByteAndRewinds)
{
    DataBuffer buffer;
    buffer = std::vector<uint8_t>{5, 6, 7};
    // The position stands at the end, where a read from the current position would find nothing.
    // The constructor must still take all three bytes, and it leaves the caller's buffer at
    // position 0.
    buffer.setPosition(3);
    const EncodedExtensionObject object(numericId(811), ExtensibleParameterBodyType::ByteString, buffer);
    EXPECT_EQ(object.body, bodyBytes({5, 6, 7}));
    EXPECT_EQ(object.bodyType, ExtensibleParameterBodyType::ByteString);
    EXPECT_EQ(buffer.getPosition(), 0u);

    const EncodedExtensionObject empty;
    EXPECT_EQ(empty.bodyType, ExtensibleParameterBodyType::None);
    EXPECT_TRUE(empty.body.empty());
}

TEST(ExtensionObjectTest, DataChangeFilterDefaults)
{
    const DataChangeFilter filter;
    EXPECT_TRUE(filter.typeId == numericId(722));
    EXPECT_EQ(filter.trigger, DataChangeFilter::STATUS_VALUE_1);
    EXPECT_EQ(filter.deadbandType, DataChangeFilter::DadbandType_None_0);
    EXPECT_EQ(filter.deadbandValue, 0.0);
    EXPECT_EQ(filter.euRange, 0.0);
    EXPECT_EQ(filter.reserved, 0);
    EXPECT_TRUE(filter.reservedStr.empty());
}

TEST(ExtensionObjectTest, ComplexTypeFilterIgnoresDisplayNameOnly)
{
    auto leaf = std::make_shared<DataChangeFilter>();
    leaf->reserved = 1;
    ComplexTypeFilter a({{"Pressure", Variant(leaf)}});
    ComplexTypeFilter b(a);
    a.displayName = "Pump";
    b.displayName = "Pumpe";
    EXPECT_EQ(a, b);

    // The write must reach b alone. If the copy shared its DataChangeFilter with a, both would
    // change and still compare equal.
    b.fieldFilters["Pressure"].value.dataChangeFilter->reserved = 0;
    EXPECT_NE(a, b);

    // The same filter under another field name, so the key has to take part in the comparison.
    ComplexTypeFilter c({{"Level", Variant(leaf)}});
    EXPECT_NE(a, c);
    EXPECT_NE(a, ComplexTypeFilter());
}

TEST(DataValueTest, DefaultsAndCopies)
{
    const DataValue empty;
    EXPECT_EQ(empty.value.type, Variant::T_Empty);
    EXPECT_EQ(empty.statusCode, StatusCode::Good);
    EXPECT_EQ(empty.sourceTimestamp.value, 0);
    EXPECT_EQ(empty.serverTimestamp.value, 0);
    EXPECT_EQ(empty.clientTimestamp.value, 0);
    EXPECT_EQ(empty.sourcePicoSeconds, 0);
    EXPECT_EQ(empty.serverPicoSeconds, 0);

    // The timestamps and picoseconds get the different numbers 1 to 5, so a copy that mixes up two
    // of these fields fails below.
    DataValue full(Variant(std::vector<double>{1.5, 2.5}));
    full.value.arrayDimensions = {2};
    full.statusCode = StatusCode::BadTimeout;
    full.sourceTimestamp = DateTime(int64_t(1));
    full.sourcePicoSeconds = 2;
    full.serverTimestamp = DateTime(int64_t(3));
    full.serverPicoSeconds = 4;
    full.clientTimestamp = DateTime(int64_t(5));

    DataValue copy;
    copy = full;
    const DataValue constructed(full);
    // Assignment and copy construction can go wrong separately, so both results go through the
    // same checks.
    for (const DataValue* value : std::vector<const DataValue*>{&copy, &constructed}) {
        EXPECT_EQ(value->value, full.value);
        // Compared on their own, so the check does not rely on Variant equality looking at the
        // dimensions.
        EXPECT_EQ(value->value.arrayDimensions, (std::vector<uint32_t>{2}));
        EXPECT_EQ(value->statusCode, StatusCode::BadTimeout);
        EXPECT_EQ(value->sourceTimestamp.value, 1);
        EXPECT_EQ(value->sourcePicoSeconds, 2);
        EXPECT_EQ(value->serverTimestamp.value, 3);
        EXPECT_EQ(value->serverPicoSeconds, 4);
        EXPECT_EQ(value->clientTimestamp.value, 5);
    }
}
