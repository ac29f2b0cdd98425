/*
 * Checks how OPC UA structures become InfluxDB line protocol: one line per leaf member, with the
 * path to the member held in tag keys. The definitions feed TestTypes, which builds encoded values
 * from hex text; structureUnit wraps such a value for client handle 7, and structureBackend
 * prepares a backend that has names for the same handle. AddToBatch then expands the value, and
 * takeBatch hands out the text for comparison. The last test writes to a real server and reads the
 * members back with queries.
 */
#include "support/InfluxDbTestBackend.h"

#include "peers/InfluxDbServer.h"
#include "support/LogCapture.h"
#include "support/StructureDefinitions.h"

#include <opcua/types/ComplexTypeFilter.h>
#include <opcua/types/MonitoringFilter.h>

#include <gtest/gtest.h>

using quarvo::test::field;
using quarvo::test::InfluxDbServer;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::LogCapture;
using quarvo::test::secondAfterEpoch;
using quarvo::test::serverField;
using quarvo::test::structure;
using quarvo::test::TestTypes;
using TEV::kzl::StorageUnit;
using TEV::OpcUa::ComplexTypeFilter;
using TEV::OpcUa::DataChangeFilter;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

// Type indexes of the definitions below; NestedK is NestedType + K.
enum Type : uint32_t { PointType = 0, LineType = 1, OuterType = 2, NestedType = 3 };

// Point {x, y}; Line {name, start: Point, points: Point[], after}; Outer {line: Line, code};
// Nested0 {v} and NestedK {n: Nested(K-1)} for K = 1..11.
std::vector<TEV::OpcUa::StructuredTypeDefinitionPtr> definitions()
{
    // The position in this vector is the type index used by the Type enum, so the order here and
    // the enum values have to change together. The NestedK types follow Nested0 without a gap,
    // which makes NestedType + K work.
    std::vector<TEV::OpcUa::StructuredTypeDefinitionPtr> result{
        structure("Point", {field("x", "Double"), field("y", "Double")}),
        structure("Line", {field("name", "String"), serverField("start", "Point"),
                           serverField("points", "Point", "", 1), field("after", "Int32")}),
        structure("Outer", {serverField("line", "Line"), field("code", "Int32")}),
        structure("Nested0", {field("v", "Int32")}),
    };
    // Each type refers to the previous one by name. NestedK has K members called n above the final
    // v, so its leaf lies K + 1 levels deep: 10 levels for Nested9 and 11 for Nested10.
    for (int depth = 1; depth <= 11; ++depth) {
        result.push_back(
            structure("Nested" + std::to_string(depth), {serverField("n", "Nested" + std::to_string(depth - 1))}));
    }
    return result;
}

// Doubles 1 .. 6, little-endian.
const std::string one = "000000000000f03f";
const std::string two = "0000000000000040";
const std::string three = "0000000000000840";
const std::string four = "0000000000001040";
const std::string five = "0000000000001440";
const std::string six = "0000000000001840";

// A Line named "L1" from (1, 2) through (3, 4) and (5, 6), then 9.
std::string lineBody()
{
    // Members follow each other in definition order without names. The text and the array are each
    // preceded by their length, 2 in both cases, as a little-endian Int32. The explicit
    // std::string is needed because two string literals cannot be joined with +.
    return "02000000" + std::string("4c31") + one + two + "02000000" + three + four + five + six + "09000000";
}

// The handle must be the one given to setNames in structureBackend. The Good status and the
// timestamp of one second produce the "q=0i 1000" that ends the expected lines. A null set of
// changed fields means that no selection was made.
StorageUnit structureUnit(const Variant& value, std::shared_ptr<std::set<uint16_t>> changedFields = nullptr)
{
    StorageUnit unit;
    unit.data.clientHandle = 7;
    unit.data.dataValue.value = value;
    unit.data.dataValue.statusCode = StatusCode::Good;
    unit.data.dataValue.sourceTimestamp = secondAfterEpoch;
    unit.context.storageType = 1;
    unit.context.changedFields = std::move(changedFields);
    return unit;
}

std::unique_ptr<InfluxDbTestBackend> structureBackend(const TestTypes& types, const std::string& options)
{
    auto backend = std::make_unique<InfluxDbTestBackend>(influxSettings("127.0.0.1", 1, options));
    // Nothing answers on port 1, so the result is ignored; this call is here to read the options.
    backend->Init(true, true);
    backend->markInitialised();
    backend->setNames(7, "m", "n=temp");
    backend->namespaceManager = types.manager;
    // Whatever the batch holds at this point is thrown away, so that a test sees only the lines of
    // its own values.
    backend->takeBatch();
    return backend;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // For the last line find returns npos, which min cuts to the text's size. With "a\nb" the
        // second round has start 2 and end 3, adds "b" and sets start to 4, which ends the loop. A
        // final line break adds no empty entry, and an empty text gives no lines.
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool logged(const LogCapture& log, const std::string& part)
{
    for (const auto& line : log.lines()) {
        if (line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The text in reservedStr is what replaces the member's name in the tag, as "Label" does for
// "name". For a member that is itself a structure, the displayName of its ComplexTypeFilter plays
// this part.
Variant dataChangeFilterNamed(const std::string& text)
{
    auto filter = std::make_shared<DataChangeFilter>();
    filter->reservedStr = text;
    return Variant(filter);
}

std::shared_ptr<std::set<uint16_t>> fields(std::set<uint16_t> indexes)
{
    return std::make_shared<std::set<uint16_t>>(std::move(indexes));
}

TEST(InfluxDbStructureTest, TagHierarchiesFiltersAndChangedFields)
{
    TestTypes types(definitions());
    const std::string m = "m,n=temp,fieldKeyLevel1=";
    const std::string k2 = ",fieldKeyLevel2=";
    // The shared ending starts with a comma because it follows the value field. Text members put
    // their type, t=12, in front of it; numbers carry no type field.
    const std::string end = ",q=0i 1000";
    // Filters nest like the structure does: "start" becomes "Origin" and its "x" becomes "X0",
    // while "y" has no filter and keeps its name.
    auto startFilter = std::make_shared<ComplexTypeFilter>();
    startFilter->displayName = "Origin";
    startFilter->fieldFilters["x"] = dataChangeFilterNamed("X0");
    auto renaming = std::make_shared<ComplexTypeFilter>();
    renaming->fieldFilters["name"] = dataChangeFilterNamed("Label");
    renaming->fieldFilters["start"] = Variant(startFilter);

    struct Case {
        const char* name;
        Variant value;
        std::shared_ptr<ComplexTypeFilter> filter;
        std::shared_ptr<std::set<uint16_t>> changedFields;
        std::vector<std::string> lines;
    };
    // Changed fields are counted over leaves, not members. In a Line, name is 0, start.x and
    // start.y are 1 and 2, the four coordinates in points are 3 to 6, and after is 7, so {2, 5, 7}
    // picks the values 2, 5 and 9. Inside Outer, members of start use level 3 but those of points
    // use level 4, and the next member must return to level 2. An array at the top puts its index
    // on the node's own tag and starts its members at level 2.
    const std::vector<Case> cases{
        {"line",
         TestTypes::value(LineType, lineBody()),
         nullptr,
         nullptr,
         {m + "name sv=\"L1\",t=12" + end, m + "start" + k2 + "x v=1" + end, m + "start" + k2 + "y v=2" + end,
          m + "points,fieldKeyLevel1Index=[0]" + k2 + "x v=3" + end,
          m + "points,fieldKeyLevel1Index=[0]" + k2 + "y v=4" + end,
          m + "points,fieldKeyLevel1Index=[1]" + k2 + "x v=5" + end,
          m + "points,fieldKeyLevel1Index=[1]" + k2 + "y v=6" + end, m + "after v=9" + end}},
        {"nested line: members after the array keep their key",
         TestTypes::value(OuterType, lineBody() + "0b000000"),
         nullptr,
         nullptr,
         {m + "line" + k2 + "name sv=\"L1\",t=12" + end, m + "line" + k2 + "start,fieldKeyLevel3=x v=1" + end,
          m + "line" + k2 + "start,fieldKeyLevel3=y v=2" + end,
          m + "line" + k2 + "points,fieldKeyLevel2Index=[0],fieldKeyLevel4=x v=3" + end,
          m + "line" + k2 + "points,fieldKeyLevel2Index=[0],fieldKeyLevel4=y v=4" + end,
          m + "line" + k2 + "points,fieldKeyLevel2Index=[1],fieldKeyLevel4=x v=5" + end,
          m + "line" + k2 + "points,fieldKeyLevel2Index=[1],fieldKeyLevel4=y v=6" + end,
          m + "line" + k2 + "after v=9" + end, m + "code v=11" + end}},
        {"array of structures",
         Variant(std::vector<TEV::OpcUa::ExtensionObject::Ptr>{TestTypes::object(PointType, one + two),
                                                               TestTypes::object(PointType, three + four)}),
         nullptr,
         nullptr,
         {"m,n=temp,nIndex=[0]" + k2 + "x v=1" + end, "m,n=temp,nIndex=[0]" + k2 + "y v=2" + end,
          "m,n=temp,nIndex=[1]" + k2 + "x v=3" + end, "m,n=temp,nIndex=[1]" + k2 + "y v=4" + end}},
        {"member filters name the tags",
         TestTypes::value(LineType, lineBody()),
         renaming,
         fields({0, 1, 2}),
         {m + "Label sv=\"L1\",t=12" + end, m + "Origin" + k2 + "X0 v=1" + end, m + "Origin" + k2 + "y v=2" + end}},
        {"changed fields select leaves across the depths",
         TestTypes::value(LineType, lineBody()),
         nullptr,
         fields({2, 5, 7}),
         {m + "start" + k2 + "y v=2" + end, m + "points,fieldKeyLevel1Index=[1]" + k2 + "x v=5" + end,
          m + "after v=9" + end}},
        {"an empty set of changed fields selects every leaf",
         TestTypes::value(PointType, one + two),
         nullptr,
         fields({}),
         {m + "x v=1" + end, m + "y v=2" + end}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = structureBackend(types, R"({"version":"1.8"})");
        backend->memberFilters = c.filter;
        ASSERT_TRUE(backend->AddToBatch(structureUnit(c.value, c.changedFields)));
        EXPECT_EQ(linesOf(backend->takeBatch()), c.lines);
        // The first counter counts values and not lines, so it is 1 even for the nested line with
        // its nine lines. It is read after takeBatch, which leaves it untouched.
        EXPECT_EQ(backend->batchCounters().first, 1u);
        EXPECT_EQ(backend->getNumberOfLostValues(), 0u);
    }
}

TEST(InfluxDbStructureTest, TagKeysOfTheOptionsNameTheLevels)
{
    TestTypes types(definitions());
    // Only two keys are configured, so deeper levels keep their default names. The index tag is
    // built from the configured key, which turns "field" into "fieldIndex".
    auto backend = structureBackend(types, R"({"version":"1.8","complexTypeFieldTagKeys":["member","field"]})");
    ASSERT_TRUE(backend->AddToBatch(structureUnit(TestTypes::value(OuterType, lineBody() + "0b000000"))));
    const auto lines = linesOf(backend->takeBatch());
    ASSERT_EQ(lines.size(), 9u);
    // Index 3 is the first array element's x, after name, start.x and start.y. ASSERT on the size
    // above keeps this access in range.
    EXPECT_EQ(lines[3], "m,n=temp,member=line,field=points,fieldIndex=[0],fieldKeyLevel4=x v=3,q=0i 1000");
}

// Values that can never be written are counted lost and reported handled, so that they do not
// hold back the good values of their batch; what a walk wrote before it gave up is taken back.
TEST(InfluxDbStructureTest, UnwritableValuesAreGivenUpBetweenGoodOnes)
{
    TestTypes types(definitions());
    auto badFilter = std::make_shared<ComplexTypeFilter>();
    // An Int32 is no filter at all. It sits on the last member of Line, so seven lines have
    // already been written when the walk meets it, and all seven must disappear again.
    badFilter->fieldFilters["after"] = Variant(int32_t(1));
    struct Case {
        const char* name;
        StorageUnit unit;
        std::shared_ptr<ComplexTypeFilter> filter;
        std::string logged;
    };
    // Nested10 needs 11 levels but there are only ten keys; its body is a single Int32, since
    // nesting adds no bytes. The leaves of a Point are 0 and 1, so the set {5} selects nothing,
    // unlike an empty set, which selects everything.
    const std::vector<Case> cases{
        {"nested deeper than the tag keys", structureUnit(TestTypes::value(NestedType + 10, "05000000")), nullptr,
         "nested deeper than the 10 tag keys"},
        {"a member filter of another type after written members", structureUnit(TestTypes::value(LineType, lineBody())),
         badFilter, "neither a data change filter nor"},
        {"no leaf selected", structureUnit(TestTypes::value(PointType, one + two), fields({5})), nullptr,
         "no member of the structure was selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = structureBackend(types, R"({"version":"1.8"})");
        LogCapture log;
        ASSERT_TRUE(backend->AddToBatch(structureUnit(TestTypes::value(PointType, one + two))));
        // The filter is in place only for the middle value, so the good values before and after it
        // are walked without one.
        backend->memberFilters = c.filter;
        EXPECT_TRUE(backend->AddToBatch(c.unit));
        backend->memberFilters = nullptr;
        ASSERT_TRUE(backend->AddToBatch(structureUnit(TestTypes::value(PointType, three + four))));
        EXPECT_EQ(linesOf(backend->takeBatch()), (std::vector<std::string>{"m,n=temp,fieldKeyLevel1=x v=1,q=0i 1000",
                                                                           "m,n=temp,fieldKeyLevel1=y v=2,q=0i 1000",
                                                                           "m,n=temp,fieldKeyLevel1=x v=3,q=0i 1000",
                                                                           "m,n=temp,fieldKeyLevel1=y v=4,q=0i 1000"}));
        // Two values and four lines remain; the one given up appears in neither number, only among
        // the lost values.
        EXPECT_EQ(backend->batchCounters(), std::make_pair(2u, 4u));
        EXPECT_EQ(backend->getNumberOfLostValues(), 1u);
        EXPECT_TRUE(logged(log, c.logged)) << c.logged;
    }
    // One level less fits the ten keys.
    auto backend = structureBackend(types, R"({"version":"1.8"})");
    // Nine members called n and the final v fill the ten keys exactly.
    ASSERT_TRUE(backend->AddToBatch(structureUnit(TestTypes::value(NestedType + 9, "05000000"))));
    EXPECT_EQ(backend->takeBatch(), "m,n=temp,fieldKeyLevel1=n,fieldKeyLevel2=n,fieldKeyLevel3=n,fieldKeyLevel4=n,"
                                    "fieldKeyLevel5=n,fieldKeyLevel6=n,fieldKeyLevel7=n,fieldKeyLevel8=n,"
                                    "fieldKeyLevel9=n,fieldKeyLevel10=v v=5,q=0i 1000");
}

// A structure that cannot be expanded into members (a body that does not match its definition, a
// type without one, no namespace manager for a server's type) is written whole, as its JSON text
// with its encoding id and body; none is counted lost.
TEST(InfluxDbStructureTest, StructuresThatCannotBeExpandedAreWrittenWhole)
{
    TestTypes types(definitions());
    struct Case {
        const char* name;
        bool withManager;
        Variant value;
        std::string body;
    };
    // A Point needs 16 bytes, two Doubles, so the single byte in the first case cannot be decoded
    // into its members.
    const std::vector<Case> cases = {
        {"body shorter than its definition", true, TestTypes::value(PointType, "00"), "00"},
        {"no namespace manager", false, TestTypes::value(PointType, one), one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = structureBackend(types, R"({"version":"1.8"})");
        if (!c.withManager) {
            backend->namespaceManager = nullptr;
        }
        EXPECT_TRUE(backend->AddToBatch(structureUnit(c.value)));
        // One point: the JSON text's line breaks stay inside its quoted field.
        EXPECT_EQ(backend->takeBatch(),
                  "m,n=temp sv=\"{\n\t\\\"encodingId\\\":\t\\\"ns=2;i=2000\\\",\n\t\\\"encoding\\\":\t"
                  "\\\"binary\\\",\n\t\\\"body\\\":\t\\\"" +
                      c.body + "\\\"\n}\n\",t=12,q=0i 1000");

        EXPECT_EQ(backend->getNumberOfLostValues(), 0u);
    }
}

TEST(InfluxDbStructureTest, StructureLinesAreStoredAndReadBack)
{
    if (InfluxDbServer::skipHere()) {
        GTEST_SKIP() << "influxd is not installed";
    }
    TestTypes types(definitions());
    auto& server = InfluxDbServer::shared();
    const std::string database = "quarvo_structures";
    auto settings = influxSettings(server.host(), server.port(), R"({"version":"1.6"})");
    // The settings' path carries the database name, the same one the queries below are run
    // against.
    settings.path = database;
    settings.userName = server.user();
    settings.password = server.password();
    auto backend = std::make_unique<InfluxDbTestBackend>(settings);
    ASSERT_TRUE(backend->Init(true, false)) << backend->getLastError();
    backend->setNames(7, "lines", "n=temp");
    backend->namespaceManager = types.manager;
    ASSERT_TRUE(backend->AddToBatch(structureUnit(TestTypes::value(OuterType, lineBody() + "0b000000"))));
    ASSERT_TRUE(backend->WriteBatch()) << backend->getLastError();
    // Outer has nine leaves, but the name is stored under sv, so only eight lines have a v.
    EXPECT_EQ(server.scalar("SELECT count(v) FROM lines", database), "8");
    EXPECT_EQ(server.scalar("SELECT sv FROM lines WHERE fieldKeyLevel2='name'", database), "L1");
    EXPECT_EQ(server.scalar("SELECT v FROM lines WHERE fieldKeyLevel2Index='[1]' AND fieldKeyLevel4='y'", database),
              "6");
    EXPECT_EQ(server.scalar("SELECT v FROM lines WHERE fieldKeyLevel1='line' AND fieldKeyLevel2='after'", database),
              "9");
    // The line ends in 1000 and is found at one second, so the server must have taken the
    // timestamp as milliseconds.
    EXPECT_EQ(server.scalar("SELECT v FROM lines WHERE fieldKeyLevel1='code' AND time = 1s", database), "11");
}

} // namespace
