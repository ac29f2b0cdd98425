// The type walks against canned server answers: each request a walk sends is recorded and answered
// at once by the next prepared response of its service.
#include <client/TypeDiscovery.h>

#include <opcua/messages/BinaryCodec.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/ExtensionObject.h>

#include <support/LogCapture.h>

#include <deque>
#include <optional>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using quarvo::test::LogCapture;

namespace {

// Namespace index of the types a test server adds itself; index 0 holds the standard ones. The
// dictionary tests set up their namespace list so that index 2 is "urn:test".
constexpr uint16_t vendor = 2;

// Plays one service of the server. Requests are kept in order of arrival and answers are used up
// from the front, so the nth request gets the nth prepared answer. The answer callback runs inside
// the call, which makes a whole walk synchronous.
template <typename Request, typename Response>
struct CannedService {
    std::vector<std::shared_ptr<Request>> requests;
    std::deque<std::shared_ptr<Response>> answers;

    bool operator()(std::shared_ptr<Request> request, std::function<void(std::shared_ptr<Response>)> answer)
    {
        // Copies: the walks reuse their request objects.
        requests.push_back(std::make_shared<Request>(*request));
        // A missing answer fails the test but is still answered, with BadTimeout, so that the walk
        // can end and run() gets its completion.
        if (answers.empty()) {
            ADD_FAILURE() << "no answer prepared for request " << requests.size();
            auto failed = std::make_shared<Response>();
            failed->header.serviceResult = StatusCode::BadTimeout;
            answer(failed);
            return true;
        }
        auto next = answers.front();
        // Removed from the queue before the callback runs: the callback may send the walk's next
        // request to this same object, and that nested call must find the following answer at the
        // front.
        answers.pop_front();
        answer(next);
        // True tells the walk that the request was taken. The shutdown test returns false instead
        // and expects BadShutdown.
        return true;
    }
};

// Bundles the three services behind the interface the walks use. The lambdas hold a pointer to
// this object, so it has to stay in place and outlive each walk started with its services.
class CannedServer {
public:
    CannedServer() : services(std::make_shared<TypeDiscoveryServices>())
    {
        services->connectionName = "canned";
        services->browse = [this](auto request, auto answer) { return browse(std::move(request), std::move(answer)); };
        services->read = [this](auto request, auto answer) { return read(std::move(request), std::move(answer)); };
        services->browseNext = [this](auto request, auto answer) {
            return browseNext(std::move(request), std::move(answer));
        };
    }

    std::shared_ptr<TypeDiscoveryServices> services;
    CannedService<BrowseRequest, BrowseResponse> browse;
    CannedService<ReadRequest, ReadResponse> read;
    CannedService<BrowseNextRequest, BrowseNextResponse> browseNext;
};

// The reference type is a numeric id in namespace 0. Fields not set here keep their defaults;
// describedBy() changes the direction afterwards.
ReferenceDesciption reference(uint32_t referenceType, const NodeId& target, const QualifiedName& browseName)
{
    ReferenceDesciption result;
    result.referenceTypeId = NodeId(referenceType, 0);
    result.nodeId = ExpandedNodeId(target);
    result.browseName = browseName;
    return result;
}

// Takes its name in the vendor namespace. Standard subtypes are therefore built with reference()
// directly where their browse name matters.
ReferenceDesciption subtype(const NodeId& target, const std::string& name = "Type")
{
    return reference(45, target, QualifiedName(name, vendor));
}

// Links a data type to its encoding node. The browse name belongs to namespace 0 even though the
// encoding node itself is a vendor node.
ReferenceDesciption defaultBinary(const NodeId& encoding)
{
    return reference(38, encoding, QualifiedName("Default Binary", 0));
}

BrowseResult browseResult(std::vector<ReferenceDesciption> references, const std::string& continuationPoint = "")
{
    BrowseResult result;
    result.statusCode = StatusCode::Good;
    result.references = std::move(references);
    // Without a continuation point the field stays untouched, which marks the list as complete;
    // otherwise the walk has to ask for the rest through BrowseNext.
    if (!continuationPoint.empty()) {
        result.continuationPoint = ByteString(continuationPoint.c_str());
    }
    return result;
}

// Browse and BrowseNext responses have the same shape here, so the response type is a parameter.
// The service status is separate from the status of each result, which lets a test fail the call
// as a whole.
template <typename Response = BrowseResponse>
std::shared_ptr<Response> browseResponse(std::vector<BrowseResult> results, StatusCode service = StatusCode::Good)
{
    auto response = std::make_shared<Response>();
    response->header.serviceResult = service;
    response->results = std::move(results);
    return response;
}

std::shared_ptr<ReadResponse> readResponse(std::vector<DataValue> results, StatusCode service = StatusCode::Good)
{
    auto response = std::make_shared<ReadResponse>();
    response->header.serviceResult = service;
    response->results = std::move(results);
    return response;
}

// Carries a status and no value, as for an attribute the server could not deliver.
DataValue badValue(StatusCode status)
{
    DataValue value;
    value.statusCode = status;
    return value;
}

struct Field {
    std::string name;
    NodeId dataType;
    // Stays at -1 for the scalar fields; the Samples field of the encoding test passes 1 and
    // expects to find it again.
    int32_t valueRank = -1;
};

// A DataTypeDefinition value as a server sends it: a StructureDefinition object in binary.
DataValue definition(const NodeId& defaultEncoding, std::vector<Field> fields, int32_t structureType = 0,
                     const NodeId& base = NodeId(22, 0))
{
    BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    // The binary form has no field names, so the order and width of these calls are the format.
    // Swapping two of them would shift whatever follows.
    codec.encode(buffer, defaultEncoding);
    codec.encode(buffer, base);
    codec.encode(buffer, structureType);
    // The number of fields goes ahead of them as a 32-bit integer; the cast picks that width
    // instead of the one of size_t.
    codec.encode(buffer, static_cast<int32_t>(fields.size()));
    for (const Field& field : fields) {
        codec.encode(buffer, field.name);
        codec.encode(buffer, LocalizedText());
        codec.encode(buffer, field.dataType);
        codec.encode(buffer, field.valueRank);
        // The last three values are the same for each field: array dimensions given as a null
        // array by the length -1, a maximum string length of 0, and not optional. Their explicit
        // types select the encoded width.
        codec.encode(buffer, int32_t(-1));
        codec.encode(buffer, uint32_t(0));
        codec.encode(buffer, false);
    }
    ByteString body;
    body = std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
    // The object stays encoded inside the variant, so a walk has to decode the body itself to
    // reach the fields.
    return DataValue(Variant(std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(122, 0)),
                                                                      ExtensibleParameterBodyType::ByteString, body)));
}

DataValue browseName(const std::string& name) { return DataValue(Variant(QualifiedName(name, vendor))); }

// The defaults let a walk go deep enough for these tests and tolerate unreadable definitions.
// Tests of the depth limit or of strict reading pass their own values.
std::shared_ptr<ClientConfiguration> configuration(uint16_t depth = 10, bool ignoreErrors = true)
{
    auto result = std::make_shared<ClientConfiguration>();
    result->maxSubtypeDepth = depth;
    result->ignoreTypeDefinitionReadErrors = ignoreErrors;
    return result;
}

// Runs a walk to its end; the canned services answer synchronously, so it has ended on return.
template <typename Walk>
OperationResult run(Walk walk)
{
    // The callback writes to this local by reference, so a walk must not keep the callback for use
    // after run() has returned.
    std::optional<OperationResult> result;
    walk([&result](OperationResult done) {
        EXPECT_FALSE(result) << "completed twice";
        result = std::move(done);
    });
    EXPECT_TRUE(result) << "the walk did not complete";
    // A walk that did not complete yields BadInternalError, so the caller's own checks fail in an
    // orderly way instead of reading an empty optional.
    return result.value_or(OperationResult(StatusCode::BadInternalError));
}

// Googletest builds a new fixture for each test, so queued answers, registered types and captured
// log lines do not carry over from one test to the next.
class TypeDiscoveryTest : public ::testing::Test {
protected:
    CannedServer server;
    std::shared_ptr<NamespaceManager> manager = std::make_shared<NamespaceManager>();
    LogCapture capture;

    // Starts at the standard Structure node with level 0. The default settings are built anew for
    // each call.
    OperationResult structures(std::shared_ptr<ClientConfiguration> settings = configuration())
    {
        return run([&](TypeWalkDone done) {
            TypeDiscovery::readDataTypeDefinitions(server.services, settings, manager, {NodeId(22, 0)}, 0, done);
        });
    }
};

// Shows that a subtype at any of the browsed depths is registered under the name of the start node
// it descends from, not under that of its direct parent.
TEST_F(TypeDiscoveryTest, PrimitiveSubtypesMapToTheirRootType)
{
    const NodeId firstVendor(100, vendor);
    const NodeId standardBetween(12879, 0);
    const NodeId deepVendor(101, vendor);
    const NodeId alreadyKnown(102, vendor);
    // Registered before the walk, so the last check can show that an existing name is kept and not
    // overwritten with "String".
    manager->addTypeNameIfAbsent(alreadyKnown, QualifiedName("Kept", vendor));
    // Level 1 browses the start nodes; String has a vendor subtype, a standard one and a known one.
    std::vector<BrowseResult> level1(6, browseResult({}));
    // Results match the request by position: index 5 answers the sixth start node, NodeId(12, 0),
    // which is String.
    level1[5] = browseResult({subtype(firstVendor), subtype(standardBetween), subtype(alreadyKnown)});
    server.browse.answers.push_back(browseResponse(level1));
    // One result for each of the three subtypes found. The middle one belongs to the standard
    // type, so the deeper vendor type is reachable only if the walk follows standard types too.
    server.browse.answers.push_back(
        browseResponse({browseResult({}), browseResult({subtype(deepVendor)}), browseResult({})}));
    // The third level finds nothing below the deep type, so no fourth browse follows; three
    // requests are expected in all.
    server.browse.answers.push_back(browseResponse({browseResult({})}));

    const OperationResult result = run([&](TypeWalkDone done) {
        TypeDiscovery::readPrimitiveSubtypes(
            server.services, configuration(), manager,
            {NodeId(1, 0), NodeId(15, 0), NodeId(23, 0), NodeId(13, 0), NodeId(26, 0), NodeId(12, 0)}, {}, 0, done);
    });

    EXPECT_TRUE(result.isGood()) << result.toString();
    ASSERT_EQ(server.browse.requests.size(), 3u);
    const BrowseDescription& first = server.browse.requests[0]->nodesToBrowse[0];
    EXPECT_EQ(first.referenceTypeId, NodeId(45, 0));
    EXPECT_EQ(first.resultMask.value, 9u);
    EXPECT_EQ(first.nodeClassMask.value, 255u);
    EXPECT_EQ(server.browse.requests[1]->nodesToBrowse.size(), 3u);
    EXPECT_EQ(manager->getTypeName(firstVendor), QualifiedName("String", 0));
    EXPECT_EQ(manager->getTypeName(standardBetween), QualifiedName("String", 0));
    EXPECT_EQ(manager->getTypeName(deepVendor), QualifiedName("String", 0));
    EXPECT_EQ(manager->getTypeName(alreadyKnown), QualifiedName("Kept", vendor));
}

// A Browse answer that does not fit its request is a failure of the walk, never a silent Good.
TEST_F(TypeDiscoveryTest, FailedBrowsesOfPrimitiveTypesAndEnumerationsFailTheWalk)
{
    struct Case {
        const char* name;
        std::shared_ptr<BrowseResponse> answer;
    };
    // One node is browsed in each case. The first answer reports success but holds no result for
    // that node; the second has a matching count but a failed service status. Both must end as
    // BadUnexpectedError.
    const std::vector<Case> cases = {
        {"results missing", browseResponse({})},
        {"service failed", browseResponse({browseResult({})}, StatusCode::BadTooManyOperations)},
    };
    for (const Case& c : cases) {
        for (const bool enumerations : {false, true}) {
            // A new server for each run, because an answer is consumed when used. The response
            // object itself is shared by the primitive and the enumeration run.
            CannedServer canned;
            canned.browse.answers.push_back(c.answer);
            LogCapture lines;
            const OperationResult result = run([&](TypeWalkDone done) {
                if (enumerations) {
                    TypeDiscovery::readEnumerations(canned.services, configuration(), manager, {NodeId(29, 0)}, 0,
                                                    done);
                } else {
                    TypeDiscovery::readPrimitiveSubtypes(canned.services, configuration(), manager, {NodeId(12, 0)}, {},
                                                         0, done);
                }
            });
            EXPECT_EQ(result.code, StatusCode::BadUnexpectedError) << c.name << enumerations;
            EXPECT_FALSE(lines.texts(spdlog::level::err).empty()) << c.name << enumerations;
        }
    }
}

// Follows an enumeration from its type node to its EnumStrings property and on to the property's
// value, whose texts become the fields.
TEST_F(TypeDiscoveryTest, EnumerationsGetTheirEnumStrings)
{
    const NodeId mode(300, vendor);
    const NodeId modeStrings(301, vendor);
    server.browse.answers.push_back(browseResponse({browseResult(
        {subtype(mode, "ModeEnum"), reference(45, NodeId(851, 0), QualifiedName("RedundancySupport", 0))})}));
    // A single result, since of the two enumerations found only the vendor one is browsed further.
    server.browse.answers.push_back(
        browseResponse({browseResult({reference(46, modeStrings, QualifiedName("EnumStrings", 0))})}));
    server.read.answers.push_back(
        readResponse({DataValue(Variant(std::vector<LocalizedText>{{"", "Off"}, {"", "On"}}))}));

    const OperationResult result = run([&](TypeWalkDone done) {
        TypeDiscovery::readEnumerations(server.services, configuration(), manager, {NodeId(29, 0)}, 0, done);
    });

    ASSERT_TRUE(result.isGood()) << result.toString();
    // The standard enumeration is neither registered nor followed.
    EXPECT_EQ(server.browse.requests.size(), 2u);
    EXPECT_EQ(server.browse.requests[1]->nodesToBrowse.size(), 1u);
    ASSERT_EQ(server.read.requests.size(), 1u);
    EXPECT_EQ(server.read.requests[0]->nodesToRead[0].nodeId, modeStrings);
    const auto modeDefinition = manager->getTypeDefinition(ExpandedNodeId(mode));
    ASSERT_TRUE(modeDefinition);
    EXPECT_EQ(modeDefinition->name, QualifiedName("ModeEnum", vendor));
    EXPECT_EQ(modeDefinition->type, StructuredTypeDefinition::EnumeratedType);
    ASSERT_EQ(modeDefinition->fields.size(), 2u);
    // A text's position is its numeric value: "Off" becomes 0 and "On" becomes 1.
    for (uint32_t index = 0; index < 2; ++index) {
        EXPECT_EQ(modeDefinition->fields[index].name, index == 0 ? "Off" : "On");
        EXPECT_EQ(modeDefinition->fields[index].value, index);
        EXPECT_EQ(modeDefinition->fields[index].typeName, QualifiedName("LocalizedText", 0));
    }
    // Passes when the standard type is absent and also when it is known as another kind; it fails
    // only if it is registered as an enumeration.
    EXPECT_FALSE(manager->getTypeDefinition(ExpandedNodeId(NodeId(851, 0))) &&
                 manager->getTypeDefinition(ExpandedNodeId(NodeId(851, 0)))->type ==
                     StructuredTypeDefinition::EnumeratedType);
}

// Level 1 browses Structure alone; level 2 reads the found type's name and definition together
// with its Browse and registers it under the browsed "Default Binary" node.
TEST_F(TypeDiscoveryTest, StructureRegisteredUnderItsBinaryEncoding)
{
    const NodeId point(10, vendor);
    const NodeId pointBinary(20, vendor);
    server.browse.answers.push_back(browseResponse(
        {browseResult({subtype(point, "Point"), reference(45, NodeId(310, 0), QualifiedName("x", 0))})}));
    server.browse.answers.push_back(browseResponse({browseResult({defaultBinary(pointBinary)})}));
    // Two values for the one vendor type, name first and definition second. The fields cover a
    // known scalar type, an array and a type id the manager has no name for.
    server.read.answers.push_back(readResponse(
        {browseName("Point"),
         definition(pointBinary, {{"X", NodeId(11, 0)}, {"Samples", NodeId(6, 0), 1}, {"Tag", NodeId(99, vendor)}})}));

    const OperationResult result = structures();

    ASSERT_TRUE(result.isGood()) << result.toString();
    ASSERT_EQ(server.read.requests.size(), 1u);
    const auto& reads = server.read.requests[0]->nodesToRead;
    // Two reads mean one type: the standard subtype returned beside Point gets no reads of its
    // own.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].attributeId, 3u);
    EXPECT_EQ(reads[1].attributeId, 23u);
    const auto registered = manager->getTypeDefinition(ExpandedNodeId(pointBinary));
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->name, QualifiedName("Point", vendor));
    EXPECT_EQ(registered->baseType, QualifiedName("Structure", 0));
    ASSERT_EQ(registered->fields.size(), 3u);
    EXPECT_EQ(registered->fields[0].typeName, QualifiedName("Double", 0));
    EXPECT_EQ(registered->fields[1].valueRank, 1);
    // The unresolved field is kept with its node id, so the definition still has three fields.
    EXPECT_EQ(registered->fields[2].dataTypeNodeId, NodeId(99, vendor));
    // The log counts fields from 1, so [3] is the entry at index 2.
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Failed to get type name for field [3] (Tag) of the data type"));
    EXPECT_EQ(manager->getTypeName(pointBinary), QualifiedName("Point", vendor));
}

// A level that fails keeps the walk Bad even when the level below it succeeds.
TEST_F(TypeDiscoveryTest, FailedLevelIsNotHiddenByAGoodLevelBelow)
{
    const NodeId parent(10, vendor);
    const NodeId child(11, vendor);
    server.browse.answers.push_back(browseResponse({browseResult({subtype(parent)})}));
    server.browse.answers.push_back(
        browseResponse({browseResult({subtype(child), defaultBinary(NodeId(20, vendor))})}));
    // Fails the reads that go with the second browse. Browse and read have separate queues, so
    // only the order within each service matters when answers are prepared.
    server.read.answers.push_back(readResponse({}, StatusCode::BadTooManyOperations));
    server.browse.answers.push_back(browseResponse({browseResult({defaultBinary(NodeId(21, vendor))})}));
    server.read.answers.push_back(readResponse({browseName("Child"), definition(NodeId(21, vendor), {})}));

    const OperationResult result = structures();

    EXPECT_EQ(result.code, StatusCode::BadUnexpectedError);
    // The 2 counts reads, not types: the single parent type is read for its name and its
    // definition.
    EXPECT_NE(result.toString().find("Failed to read DataTypeDefinition attributes for 2 nodes"), std::string::npos)
        << result.toString();
    // The level below was still explored.
    EXPECT_TRUE(manager->getTypeDefinition(ExpandedNodeId(NodeId(21, vendor))));
    EXPECT_TRUE(capture.contains(spdlog::level::err, "failed to read type definitions for subtypes at level 1"));
}

// Runs the same one-type walk with five kinds of definition value. None of them may register a
// type, but only a read error that is not ignored makes the walk fail.
TEST_F(TypeDiscoveryTest, UnreadableDefinitionsAndUnsupportedKinds)
{
    struct Case {
        const char* name;
        DataValue value;
        // Tells the two "not readable" rows apart: the same status ends Good with true and
        // BadUnexpectedError with false, and the warning is logged either way.
        bool ignoreErrors;
        StatusCode expected;
        spdlog::level::level_enum level;
        const char* line; // expected at that level; nullptr: nothing at warning or above
    };
    const std::vector<Case> cases = {
        {"attribute missing", badValue(StatusCode::BadAttributeIdInvalid), true, StatusCode::Good, spdlog::level::warn,
         nullptr},
        {"not readable", badValue(StatusCode::BadNotReadable), true, StatusCode::Good, spdlog::level::warn,
         "Reading attribute 'Data Type Definition' failed"},
        {"not readable, errors not ignored", badValue(StatusCode::BadNotReadable), false,
         StatusCode::BadUnexpectedError, spdlog::level::warn, "Reading attribute 'Data Type Definition' failed"},
        {"optional fields", definition(NodeId(20, vendor), {}, 1), true, StatusCode::Good, spdlog::level::err,
         "has un-supported Structure Type 1, skipped."},
        {"not a structure definition", DataValue(Variant(int32_t(5))), true, StatusCode::Good, spdlog::level::err,
         "is not supported, skipping it."},
    };
    for (const Case& c : cases) {
        CannedServer canned;
        // A manager of its own for each case, so the check for a missing registration cannot be
        // disturbed by another row.
        auto types = std::make_shared<NamespaceManager>();
        canned.browse.answers.push_back(browseResponse({browseResult({subtype(NodeId(10, vendor))})}));
        canned.browse.answers.push_back(browseResponse({browseResult({defaultBinary(NodeId(20, vendor))})}));
        canned.read.answers.push_back(readResponse({browseName("Odd"), c.value}));
        LogCapture lines;
        const OperationResult result = run([&](TypeWalkDone done) {
            TypeDiscovery::readDataTypeDefinitions(canned.services, configuration(10, c.ignoreErrors), types,
                                                   {NodeId(22, 0)}, 0, done);
        });
        EXPECT_EQ(result.code, c.expected) << c.name << ": " << result.toString();
        EXPECT_FALSE(types->getTypeDefinition(ExpandedNodeId(NodeId(20, vendor)))) << c.name;
        // A row without a line demands silence: an absent attribute is to be passed over with
        // neither a warning nor an error.
        if (c.line) {
            EXPECT_TRUE(lines.contains(c.level, c.line)) << c.name;
        } else {
            EXPECT_TRUE(lines.texts(spdlog::level::warn).empty()) << c.name;
            EXPECT_TRUE(lines.texts(spdlog::level::err).empty()) << c.name;
        }
    }
}

// A list split over three answers must be put together before the next level starts, with one
// BrowseNext for each continuation point.
TEST_F(TypeDiscoveryTest, ContinuationPointsAreFollowed)
{
    server.browse.answers.push_back(browseResponse({browseResult({subtype(NodeId(10, vendor))}, "cp-1")}));
    // Node 10 came with "cp-1"; this answer adds node 12 and "cp-2", and the next adds node 14
    // with no further point, which ends the chain.
    server.browseNext.answers.push_back(
        browseResponse<BrowseNextResponse>({browseResult({subtype(NodeId(12, vendor))}, "cp-2")}));
    server.browseNext.answers.push_back(
        browseResponse<BrowseNextResponse>({browseResult({subtype(NodeId(14, vendor))})}));
    server.browse.answers.push_back(browseResponse({browseResult({}), browseResult({}), browseResult({})}));
    // Six values are three types times two reads. The status is one the walk passes over, so the
    // result stays Good without a registered definition.
    server.read.answers.push_back(readResponse(std::vector<DataValue>(6, badValue(StatusCode::BadAttributeIdInvalid))));

    const OperationResult result = structures();

    EXPECT_TRUE(result.isGood()) << result.toString();
    ASSERT_EQ(server.browseNext.requests.size(), 2u);
    EXPECT_EQ(server.browseNext.requests[0]->continuationPoints, std::vector<ByteString>{ByteString("cp-1")});
    EXPECT_EQ(server.browseNext.requests[1]->continuationPoints, std::vector<ByteString>{ByteString("cp-2")});
    // False asks for the next part of the list; true would only have the server drop the point.
    EXPECT_FALSE(server.browseNext.requests[0]->releaseContinuationPoints);
    ASSERT_EQ(server.browse.requests.size(), 2u);
    const auto& level2 = server.browse.requests[1]->nodesToBrowse;
    ASSERT_EQ(level2.size(), 3u);
    // Continued results are appended, so the second level browses nodes 10, 12 and 14 in the order
    // in which they arrived.
    EXPECT_EQ(level2[1].nodeId, NodeId(12, vendor));
    EXPECT_EQ(level2[2].nodeId, NodeId(14, vendor));
}

TEST_F(TypeDiscoveryTest, AbstractStructureRegisteredWithoutEncoding)
{
    const NodeId base(10, vendor);
    server.browse.answers.push_back(browseResponse({browseResult({subtype(base, "AbstractBase")})}));
    server.browse.answers.push_back(browseResponse({browseResult({})}));
    // The definition names no encoding either: its default encoding is a null id, in line with the
    // empty browse result above.
    server.read.answers.push_back(
        readResponse({browseName("AbstractBase"), definition(NodeId(), {{"Id", NodeId(7, 0)}})}));

    const OperationResult result = structures();

    EXPECT_TRUE(result.isGood()) << result.toString();
    // Looked up by name, because without an encoding node there is no encoding id to look it up
    // by.
    const auto registered = manager->getTypeDefinition(QualifiedName("AbstractBase", vendor));
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->fields.size(), 1u);
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "OK if this is abstract data type."));
}

// Covers two ways to end before anything is sent: a depth limit of 0, which stops all three walks
// at their start, and services that refuse the request.
TEST_F(TypeDiscoveryTest, DepthLimitAndShutdownSendNothing)
{
    for (const int walk : {0, 1, 2}) {
        CannedServer canned;
        const OperationResult result = run([&](TypeWalkDone done) {
            if (walk == 0) {
                TypeDiscovery::readPrimitiveSubtypes(canned.services, configuration(0), manager, {NodeId(12, 0)}, {}, 0,
                                                     done);
            } else if (walk == 1) {
                TypeDiscovery::readEnumerations(canned.services, configuration(0), manager, {NodeId(29, 0)}, 0, done);
            } else {
                TypeDiscovery::readDataTypeDefinitions(canned.services, configuration(0), manager, {NodeId(22, 0)}, 0,
                                                       done);
            }
        });
        EXPECT_EQ(result.code, StatusCode::BadConfigurationError) << walk;
        EXPECT_NE(result.toString().find("Subtypes deeper then level 1 not supported."), std::string::npos)
            << result.toString();
        // No answers are prepared, so a request sent in spite of the limit would also be reported
        // by the canned service.
        EXPECT_TRUE(canned.browse.requests.empty());
    }

    auto gone = std::make_shared<TypeDiscoveryServices>();
    gone->connectionName = "gone";
    // Returns false and drops the answer callback. The walk can then complete only by reacting to
    // the return value, and run() would report it if it did not.
    gone->browse = [](auto, auto) { return false; };
    gone->read = [](auto, auto) { return false; };
    gone->browseNext = [](auto, auto) { return false; };
    const OperationResult primitive = run([&](TypeWalkDone done) {
        TypeDiscovery::readPrimitiveSubtypes(gone, configuration(), manager, {NodeId(12, 0)}, {}, 0, done);
    });
    const OperationResult structured = run([&](TypeWalkDone done) {
        TypeDiscovery::readDataTypeDefinitions(gone, configuration(), manager, {NodeId(22, 0)}, 0, done);
    });
    EXPECT_EQ(primitive.code, StatusCode::BadShutdown);
    EXPECT_EQ(structured.code, StatusCode::BadShutdown);
}

// ---- the server's OPC Binary type dictionaries

class TypeDictionaryTest : public TypeDiscoveryTest {
protected:
    const NodeId dictionary{7000, vendor};
    const NodeId description{7001, vendor};
    const NodeId namespaceUri{7002, vendor};
    const NodeId encoding{7003, vendor};

    // Wraps the text as a ByteString instead of a String, the form in which the dictionary
    // document is delivered here.
    static DataValue bytes(const std::string& text)
    {
        ByteString value;
        value = text;
        return DataValue(Variant(value));
    }

    // The type system holds one dictionary with one type description and its namespace property.
    void prepareDictionary()
    {
        // Puts "urn:test" at index 2, so the dictionary's target namespace resolves to the same
        // index as the vendor constant.
        manager->setSessionNamespaces({"http://opcfoundation.org/UA/", "urn:unused", "urn:test"});
        ReferenceDesciption entry = reference(47, dictionary, QualifiedName("Test", vendor));
        entry.displayName = LocalizedText("", "Test");
        server.browse.answers.push_back(browseResponse({browseResult({entry})}));
        server.read.answers.push_back(readResponse({bytes(
            "<opc:TypeDictionary xmlns:opc=\"http://opcfoundation.org/BinarySchema/\" TargetNamespace=\"urn:test\">"
            "<opc:StructuredType Name=\"Widget\"><opc:Field Name=\"Size\" TypeName=\"opc:Int32\"/>"
            "</opc:StructuredType></opc:TypeDictionary>")}));
        // The dictionary's two children: the description of Widget first, the namespace property
        // second. The reads below and the third browse, which each test prepares itself, follow
        // this order.
        server.browse.answers.push_back(
            browseResponse({browseResult({reference(47, description, QualifiedName("Widget", vendor)),
                                          reference(46, namespaceUri, QualifiedName("NamespaceUri", 0))})}));
        // Values of the two children just browsed: the name of the described type, then the
        // namespace it belongs to.
        server.read.answers.push_back(
            readResponse({DataValue(Variant(std::string("Widget"))), DataValue(Variant(std::string("urn:test")))}));
    }

    OperationResult dictionaries()
    {
        return run([&](TypeWalkDone done) {
            TypeDiscovery::readXmlTypeDictionaries(server.services, configuration(), manager, OperationResult(), done);
        });
    }

    static ReferenceDesciption describedBy(const NodeId& encodingNode)
    {
        ReferenceDesciption result = reference(39, encodingNode, QualifiedName("Default Binary", 0));
        // Seen from the description node, the reference comes in from the encoding, so it is
        // marked as inverse.
        result.isForward = false;
        return result;
    }
};

TEST_F(TypeDictionaryTest, MoreResultsThanRequestedNodesFail)
{
    prepareDictionary();
    // Three results for the two browsed children. The surplus one names an encoding that must not
    // be paired with a type.
    server.browse.answers.push_back(browseResponse(
        {browseResult({describedBy(encoding)}), browseResult({}), browseResult({describedBy(NodeId(9, vendor))})}));
    // The last queued read answer holds the children's values. It grows to three as well, so its
    // length agrees with the surplus browse results and only a comparison with the requested nodes
    // reveals the mismatch.
    server.read.answers.back()->results.push_back(DataValue(Variant(std::string("Extra"))));

    const OperationResult result = dictionaries();

    EXPECT_EQ(result.code, StatusCode::BadUnexpectedError);
    EXPECT_NE(result.toString().find("Inconsistency detected"), std::string::npos) << result.toString();
    // An empty name means nothing was registered for the surplus encoding.
    EXPECT_EQ(manager->getTypeName(NodeId(9, vendor)), QualifiedName());
    EXPECT_TRUE(capture.contains(spdlog::level::critical, "Inconsistency detected"));
}

TEST_F(TypeDictionaryTest, DictionaryBrowseWithMoreResultsFails)
{
    ReferenceDesciption entry = reference(47, dictionary, QualifiedName("Test", vendor));
    server.browse.answers.push_back(browseResponse({browseResult({entry})}));
    // This failure alone would leave the walk without a document. The browse answer below adds a
    // second fault, two results for one dictionary, and that is the one named in the final result.
    server.read.answers.push_back(readResponse({}, StatusCode::BadTooManyOperations));
    server.browse.answers.push_back(browseResponse({browseResult({}), browseResult({})}));

    const OperationResult result = dictionaries();

    EXPECT_EQ(result.code, StatusCode::BadUnexpectedError);
    EXPECT_NE(result.toString().find("Failed to browse child nodes of the OPC Binary node"), std::string::npos)
        << result.toString();
    // The failed dictionary read is logged, not dropped silently.
    EXPECT_TRUE(capture.contains(spdlog::level::err, "Failed to read the XML type dictionaries"));
}

TEST_F(TypeDictionaryTest, EncodingFoundAfterAContinuationPoint)
{
    prepareDictionary();
    // The description's result is empty but has a continuation point, while the namespace property
    // has neither references nor a point.
    server.browse.answers.push_back(browseResponse({browseResult({}, "more"), browseResult({})}));
    // Holds one result for the one open point, so it has to be credited to the description at
    // index 0 of the earlier browse.
    server.browseNext.answers.push_back(browseResponse<BrowseNextResponse>({browseResult({describedBy(encoding)})}));

    const OperationResult result = dictionaries();

    ASSERT_TRUE(result.isGood()) << result.toString();
    ASSERT_EQ(server.browseNext.requests.size(), 1u);
    EXPECT_EQ(server.browseNext.requests[0]->continuationPoints, std::vector<ByteString>{ByteString("more")});
    // The third browse, after the type system and the dictionary. It covers both children, and it
    // must look in both directions because the reference to the encoding is inverse.
    const auto& described = server.browse.requests[2]->nodesToBrowse;
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0].browseDirection, BrowseDirection::both);
    EXPECT_EQ(described[0].referenceTypeId, NodeId(39, 0));
    // Joins the two sources: the name comes from the dictionary's description, the node id from
    // the continued browse, and 2 is the index of "urn:test".
    EXPECT_EQ(manager->getTypeName(encoding), QualifiedName("Widget", 2));
    EXPECT_TRUE(manager->getTypeDefinition(QualifiedName("Widget", 2)));
    EXPECT_TRUE(capture.contains(spdlog::level::info, "Successfully processed 1 XML data type definitions."));
}

} // namespace
