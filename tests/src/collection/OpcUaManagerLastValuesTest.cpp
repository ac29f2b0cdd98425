/*
 * Checks how OpcUaManager::updateLastValues compares incoming notifications with the last value
 * kept per client handle and marks in a DataChangeContext what is to be stored. Most tests push
 * one value at a time through stored, so the order of calls on one manager matters: each result
 * depends on the values before it. The tests cover deadbands, empty values with a bad status,
 * server status, unknown ids, and structures whose members are compared one by one.
 */
#include "collection/OpcUaManager.h"

#include "support/TestBackend.h"
#include "support/LogCapture.h"
#include "support/StructureDefinitions.h"

#include <gtest/gtest.h>

#include <opcua/types/StatusCode.h>

#include <set>
#include <string>
#include <vector>

using TEV::kzl::DataChangeContext;
using TEV::OpcUa::DataChangeFilter;
using TEV::OpcUa::DataValue;
using TEV::OpcUa::MonitoredItemNotification;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

// The handle is also the key in lastValues, so a filter placed at lastValues[4] applies to
// notifications made with handle 4.
MonitoredItemNotification notification(uint32_t handle, Variant value, StatusCode status = StatusCode::Good)
{
    MonitoredItemNotification result;
    result.clientHandle = handle;
    result.dataValue.value = std::move(value);
    result.dataValue.statusCode = status;
    return result;
}

// Passes one value through the cache and tells whether it is to be stored.
bool stored(OpcUaManager& manager, MonitoredItemNotification value,
            std::shared_ptr<TEV::OpcUa::NamespaceManager> nsManager = nullptr, DataChangeContext* context = nullptr)
{
    // The batch is local, so changes that updateLastValues makes to the notification are not seen
    // by the caller. Tests that need them call updateLastValues themselves or ask getLastValue.
    std::vector<MonitoredItemNotification> batch{std::move(value)};
    std::vector<DataChangeContext> contexts;
    EXPECT_TRUE(manager.updateLastValues(batch, contexts, nsManager, 1));
    EXPECT_EQ(contexts.size(), 1u);
    if (context) {
        *context = contexts[0];
    }
    return contexts[0].isUpdated;
}

std::shared_ptr<DataChangeFilter> deadband(DataChangeFilter::DeadbandType type, double value, double euRange = 0)
{
    auto filter = std::make_shared<DataChangeFilter>();
    filter->deadbandType = type;
    filter->deadbandValue = value;
    filter->euRange = euRange;
    return filter;
}

// The pairs of one case form a sequence: each value is judged against the state left by the ones
// before it.
struct DeadbandCase {
    const char* name;
    std::shared_ptr<DataChangeFilter> filter;
    std::vector<std::pair<MonitoredItemNotification, bool>> values;
};

TEST(OpcUaManagerLastValuesTest, ClientSideDeadband)
{
    const auto absolute = deadband(DataChangeFilter::DadbandType_Absolute_1, 0.5);
    // Ten percent of the range 200 gives a band of 20, so going from 0.0 to 20.0 is dropped and
    // 20.01 is stored.
    const auto percent = deadband(DataChangeFilter::DadbandType_Percent_2, 10, 200);
    // In the first case 10.51 is stored because it is 0.51 away from 10.0. The dropped 10.8 does
    // not move the reference, so 11.2 is 0.69 away from 10.51 and passes, though it is only 0.4
    // away from 10.8. Arrays work the same way: 2.6 is compared with the stored 2.0, not with the
    // dropped 2.4, and a changed length is stored as well.
    const std::vector<DeadbandCase> cases = {
        {"absolute band is strictly greater and measured from the last stored value",
         absolute,
         {{notification(1, Variant(10.0)), true},
          {notification(1, Variant(10.5)), false},
          {notification(1, Variant(10.51)), true},
          {notification(1, Variant(10.8)), false},
          {notification(1, Variant(11.2)), true}}},
        {"percent band of the engineering range",
         percent,
         {{notification(1, Variant(0.0)), true},
          {notification(1, Variant(20.0)), false},
          {notification(1, Variant(20.01)), true}}},
        {"percent band with a zero range drops only equal values",
         deadband(DataChangeFilter::DadbandType_Percent_2, 10, 0),
         {{notification(1, Variant(1.0)), true},
          {notification(1, Variant(1.0)), false},
          {notification(1, Variant(1.0001)), true}}},
        {"a status change with the same value is stored",
         absolute,
         {{notification(1, Variant(10.0)), true},
          {notification(1, Variant(10.0), StatusCode::BadSensorFailure), true},
          {notification(1, Variant(10.0), StatusCode::BadSensorFailure), false},
          {notification(1, Variant(10.0)), true}}},
        {"arrays are compared element by element",
         absolute,
         {{notification(1, Variant(std::vector<double>{1.0, 2.0})), true},
          {notification(1, Variant(std::vector<double>{1.2, 2.4})), false},
          {notification(1, Variant(std::vector<double>{1.2, 2.6})), true},
          {notification(1, Variant(std::vector<double>{1.2, 2.6, 3.0})), true}}},
        {"an integer value is converted",
         absolute,
         {{notification(1, Variant(int32_t(3))), true}, {notification(1, Variant(int32_t(4))), true}}},
        {"an unknown deadband type drops every value",
         deadband(static_cast<DataChangeFilter::DeadbandType>(7), 1),
         {{notification(1, Variant(1.0)), false}, {notification(1, Variant(5.0)), false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use handle 1, so each needs a new manager; otherwise the last value of one
        // case would decide the first step of the next.
        OpcUaManager manager;
        // The filter has to be in place before the first value. The index operator creates the
        // entry.
        manager.lastValues[1].dataChangeFilter = c.filter;
        size_t step = 0;
        for (const auto& [value, expected] : c.values) {
            SCOPED_TRACE(step++);
            EXPECT_EQ(stored(manager, value), expected);
        }
    }
}

// A first value has nothing to be compared with and is stored even if it is no number. The second
// one needs the conversion, fails and is dropped, so node id 1 stays the last value.
TEST(OpcUaManagerLastValuesTest, ValueThatIsNoNumberUnderDeadbandIsDroppedWithError)
{
    quarvo::test::LogCapture log;
    OpcUaManager manager;
    manager.lastValues[4].dataChangeFilter = deadband(DataChangeFilter::DadbandType_Absolute_1, 1);
    EXPECT_TRUE(stored(manager, notification(4, Variant(TEV::OpcUa::NodeId(1, 0)))));
    EXPECT_FALSE(stored(manager, notification(4, Variant(TEV::OpcUa::NodeId(2, 0)))));
    EXPECT_EQ(log.count("OpcUaManager: Variable with handle 4: failed convert value to double type."), 1u);
    EXPECT_TRUE(TEV::OpcUa::NodeId(manager.getLastValue(4).dataValue.value) == TEV::OpcUa::NodeId(1, 0));
}

TEST(OpcUaManagerLastValuesTest, RepeatedEmptyBadValuesAreStoredOnceWithTheLastValue)
{
    quarvo::test::LogCapture log;
    auto backend = std::make_shared<quarvo::test::TestBackend>(
        quarvo::test::backendSettings("PostgreSQL", R"({"replaceEmptyValueWithLastValue": true})"));
    ASSERT_TRUE(backend->Init(false, false));
    ASSERT_TRUE(backend->getOptionReplaceEmptyValueWithLastValue());
    OpcUaManager manager;
    manager.setTimeSeriesDb(backend);
    // Starts as Disconnected so that the check further down can show that incoming notifications
    // set the status to Connected and Good.
    manager.mapServerStatuses[1].state = TEV::OpcUa::ConnectionState::Disconnected;

    // One good value is followed by three equal empty ones and an empty one with another status.
    // Only a change of status gets an empty value stored, hence the expected result true, true,
    // false, false, true.
    std::vector<MonitoredItemNotification> batch{notification(9, Variant(42.5))};
    for (int i = 0; i < 3; ++i) {
        batch.push_back(notification(9, Variant(), StatusCode::BadNoCommunication));
    }
    batch.push_back(notification(9, Variant(), StatusCode::BadTimeout));
    // The list starts with one old entry to show that updateLastValues brings it to the size of
    // the batch.
    std::vector<DataChangeContext> contexts{DataChangeContext{}};
    ASSERT_TRUE(manager.updateLastValues(batch, contexts, nullptr, 1));
    ASSERT_EQ(contexts.size(), batch.size());
    const std::vector<bool> expected{true, true, false, false, true};
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(contexts[i].isUpdated, expected[i]) << i;
    }
    // The stored empty value is replaced in the batch itself, while the dropped repeat after it
    // stays empty.
    EXPECT_EQ(double(batch[1].dataValue.value), 42.5);
    EXPECT_EQ(batch[2].dataValue.value.type, Variant::T_Empty);
    EXPECT_EQ(batch[4].dataValue.statusCode, StatusCode::BadTimeout);
    // The cache joins both parts: the last value that was not empty and the newest status.
    EXPECT_EQ(double(manager.getLastValue(9).dataValue.value), 42.5);
    EXPECT_EQ(manager.getLastValue(9).dataValue.statusCode, StatusCode::BadTimeout);
    // Two messages, one for each empty value that is stored (entries 1 and 4); the dropped repeats
    // log nothing.
    EXPECT_EQ(log.count("OpcUaManager::updateLastValues: received empty value for variable with Id 9, will be "
                        "replaced by last not-empty value."),
              2u);
    EXPECT_EQ(manager.getServerStatus(1).state, TEV::OpcUa::ConnectionState::Connected);
    EXPECT_EQ(manager.getServerStatus(1).result.code, StatusCode::Good);

    // The server state variable reads as Unknown, without a warning.
    manager.lastValues[10].nodeId = TEV::OpcUa::NodeId(2259, 0);
    std::vector<MonitoredItemNotification> state{notification(10, Variant(), StatusCode::BadNoCommunication)};
    // The replacements above may have logged warnings already, so the count is taken here and only
    // its growth is checked.
    const size_t warnings = log.texts(spdlog::level::warn).size();
    ASSERT_TRUE(manager.updateLastValues(state, contexts, nullptr, 1));
    EXPECT_TRUE(contexts[0].isUpdated);
    EXPECT_EQ(state[0].dataValue.value.type, Variant::T_Int32);
    EXPECT_EQ(int32_t(state[0].dataValue.value), 7);
    EXPECT_EQ(log.texts(spdlog::level::warn).size(), warnings);

    // With the back end gone the last known option stays.
    backend.reset();
    // Handle 9 was left with BadTimeout, so BadNoCommunication is a change of status again and the
    // value is replaced, not dropped as a repeat.
    std::vector<MonitoredItemNotification> again{notification(9, Variant(), StatusCode::BadNoCommunication)};
    ASSERT_TRUE(manager.updateLastValues(again, contexts, nullptr, 1));
    EXPECT_EQ(double(again[0].dataValue.value), 42.5);
}

// Without a back end there is no replacement: the first empty value is stored as it is. Server 5
// has no status entry, and an update must not add one.
TEST(OpcUaManagerLastValuesTest, EmptyValuesWithoutReplacementAndUnknownHandles)
{
    OpcUaManager manager;
    std::vector<MonitoredItemNotification> batch{notification(3, Variant(), StatusCode::BadNoCommunication),
                                                 notification(3, Variant(1.0), StatusCode::BadSensorFailure)};
    std::vector<DataChangeContext> contexts;
    ASSERT_TRUE(manager.updateLastValues(batch, contexts, nullptr, 5));
    EXPECT_TRUE(contexts[0].isUpdated);
    EXPECT_EQ(batch[0].dataValue.value.type, Variant::T_Empty);
    EXPECT_TRUE(contexts[1].isUpdated);
    EXPECT_EQ(contexts[1].storageType, 1);
    EXPECT_TRUE(manager.mapServerStatuses.empty()) << "no status entry is created";

    // The contexts still hold two entries from the batch before; an empty batch has to clear them
    // so that no old result is taken for a new one.
    std::vector<MonitoredItemNotification> none;
    ASSERT_TRUE(manager.updateLastValues(none, contexts, nullptr, 5));
    EXPECT_TRUE(contexts.empty());
}

// Asking for an unknown id must not add it to lastValues. The caller gets a default entry that can
// be told by its status BadInvalidState.
TEST(OpcUaManagerLastValuesTest, UnknownIdGivesTheDefaultEntry)
{
    OpcUaManager manager;
    const auto& entry = manager.getLastValue(77);
    EXPECT_EQ(entry.dataValue.statusCode, StatusCode::BadInvalidState);
    EXPECT_EQ(entry.dataValue.value.type, Variant::T_String);
    EXPECT_EQ(std::string(entry.dataValue.value), "");
    EXPECT_TRUE(manager.lastValues.empty());
}

// Point {X Int32, Y Int32}; Line {Start Point, Width Double}.
class StructuredValuesTest : public ::testing::Test {
protected:
    // The position in this list is the index given to TestTypes::value: 0 for Point, 1 for Line.
    StructuredValuesTest()
        : types(
              {quarvo::test::structure("Point", {quarvo::test::field("X", "Int32"), quarvo::test::field("Y", "Int32")}),
               quarvo::test::structure(
                   "Line", {quarvo::test::serverField("Start", "Point"), quarvo::test::field("Width", "Double")})})
    {}

    // Writes the lowest byte first, as the OPC UA binary encoding wants it, with the high digit of
    // each byte in front: 50 (0x32) becomes "32000000". The cast to unsigned keeps the shifts well
    // defined for negative values.
    static std::string int32Hex(int32_t value)
    {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        auto bits = static_cast<uint32_t>(value);
        for (int i = 0; i < 4; ++i, bits >>= 8) {
            hex += digits[(bits >> 4) & 0xF];
            hex += digits[bits & 0xF];
        }
        return hex;
    }
    MonitoredItemNotification point(int32_t x, int32_t y)
    {
        // The members follow each other without padding, so point(1, 2) has the body
        // "0100000002000000".
        return notification(1, quarvo::test::TestTypes::value(0, int32Hex(x) + int32Hex(y)));
    }

    quarvo::test::TestTypes types;
    OpcUaManager manager;
};

// changedFields holds member positions, X being 0 and Y being 1. A first value reports both, an
// equal one is not stored, and going from (1, 2) to (1, 5) reports only 1.
TEST_F(StructuredValuesTest, OnlyChangedMembersAreStored)
{
    DataChangeContext context;
    ASSERT_TRUE(stored(manager, point(1, 2), types.manager, &context));
    ASSERT_TRUE(context.changedFields);
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{0, 1}));
    EXPECT_FALSE(stored(manager, point(1, 2), types.manager, &context));
    EXPECT_TRUE(stored(manager, point(1, 5), types.manager, &context));
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{1}));
}

TEST_F(StructuredValuesTest, MemberFiltersSkipAndBandMembers)
{
    auto band = deadband(DataChangeFilter::DadbandType_Absolute_1, 5);
    // For member filters, reserved tells whether the member is logged at all; deadband does not
    // set it, so it is done here.
    band->reserved = 1;
    auto notLogged = std::make_shared<DataChangeFilter>();
    notLogged->reserved = 0;
    manager.lastValues[1].memberFilters = std::make_shared<TEV::OpcUa::ComplexTypeFilter>(
        std::map<std::string, Variant>{{"X", Variant(notLogged)}, {"Y", Variant(band)}});
    DataChangeContext context;
    ASSERT_TRUE(stored(manager, point(1, 10), types.manager, &context));
    // X is missing even from the first value, because a member that is not logged never counts as
    // changed.
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{1}));
    EXPECT_FALSE(stored(manager, point(50, 14), types.manager)) << "X is not logged, Y stays in its band";
    // The band is measured from the member value that last counted as a change (10), not from 14.
    EXPECT_TRUE(stored(manager, point(50, 16), types.manager, &context));
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{1}));
}

// A null changedFields stands for a value stored as a whole, and the cached status tells why it
// could not be expanded. The body "0100" has two bytes where Point needs eight.
TEST_F(StructuredValuesTest, StructureThatCannotBeExpandedIsStoredWhole)
{
    DataChangeContext context;
    ASSERT_TRUE(stored(manager, point(1, 2), types.manager, &context));
    // Too short a body: the decoder fails, the value is kept whole.
    EXPECT_TRUE(stored(manager, notification(1, quarvo::test::TestTypes::value(0, "0100")), types.manager, &context));
    EXPECT_FALSE(context.changedFields);
    EXPECT_EQ(manager.getLastValue(1).dataValue.statusCode, StatusCode::BadDataEncodingUnsupported);
    // The next one that can be expanded counts as a first value.
    ASSERT_TRUE(stored(manager, point(1, 2), types.manager, &context));
    // Both members are reported although (1, 2) was also the last point that could be expanded:
    // the failure in between removed the basis for comparison.
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{0, 1}));
}

// Only leaves get a position: Start.X is 0, Start.Y is 1 and Width is 2, while Start itself has
// none. A change inside the nested structure is therefore reported as its leaf, as the last step
// shows with X going from 1 to 3.
TEST_F(StructuredValuesTest, NestedStructureLeavesAreCountedDepthFirst)
{
    auto line = [](int32_t x, int32_t y, double width) {
        std::string hex = int32Hex(x) + int32Hex(y);
        // The bytes of the double are taken in memory order, which matches the encoding on a
        // little-endian host. With the two integers the body is 16 bytes long.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&width);
        static const char* digits = "0123456789abcdef";
        for (size_t i = 0; i < sizeof(width); ++i) {
            hex += digits[bytes[i] >> 4];
            hex += digits[bytes[i] & 0xF];
        }
        return notification(1, quarvo::test::TestTypes::value(1, hex));
    };
    DataChangeContext context;
    ASSERT_TRUE(stored(manager, line(1, 2, 0.5), types.manager, &context));
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{0, 1, 2}));
    ASSERT_TRUE(stored(manager, line(1, 2, 0.75), types.manager, &context));
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{2}));
    ASSERT_TRUE(stored(manager, line(3, 2, 0.75), types.manager, &context));
    EXPECT_EQ(*context.changedFields, (std::set<uint16_t>{0}));
}

} // namespace
