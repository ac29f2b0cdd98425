/*
 * Checks NodeId, a namespace index with a numeric, string, Guid or opaque identifier, and
 * ExpandedNodeId, which adds a server index and a namespace URI. Tables cover toString and parse
 * apart, then a round trip shows that they fit together. The other tests cover ordering, copying,
 * replacing the identifier and comparison with plain numbers.
 */
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/NodeId.h>

#include <map>

#include <gtest/gtest.h>

#include <support/ByteSequences.h>

using namespace TEV::OpcUa;
using quarvo::test::sequence;

namespace {

Guid parsedExampleGuid()
{
    Guid guid;
    // A failed parse is reported but does not stop the test, which would go on with whatever parse
    // left in guid.
    EXPECT_TRUE(guid.parse("{01234567-89ab-cdef-0123-456789abcdef}"));
    return guid;
}

} // namespace

TEST(NodeIdTest, NullIsNumericZeroInNamespaceZero)
{
    // Null needs all three: numeric kind, value 0 and namespace 0. A string identifier without
    // characters is not null.
    EXPECT_TRUE(NodeId().isNull());
    EXPECT_TRUE(NodeId(0u, 0).isNull());
    EXPECT_TRUE(NodeId(Ids::Empty).isNull());
    EXPECT_FALSE(NodeId(0u, 1).isNull());
    EXPECT_FALSE(NodeId(std::string(), 0).isNull());
    NodeId id("Pump", 3);
    id.clear();
    EXPECT_TRUE(id.isNull());
    EXPECT_EQ(id, NodeId());
}

TEST(NodeIdTest, TextFormByKind)
{
    struct Case {
        NodeId id;
        bool omitNamespace;
        std::string text;
    };
    // Namespace 0 prints no ns= part, and the flag drops it for other namespaces as well.
    // 4294967295 and 65535 are the largest unsigned 32-bit and 16-bit values.
    const std::vector<Case> cases = {
        {NodeId(85u, 0), false, "i=85"},
        {NodeId(Ids::RootFolder), false, "i=84"},
        {NodeId(ObjectId::Server, 0), false, "i=2253"},
        {NodeId(4294967295u, 65535), false, "ns=65535;i=4294967295"},
        {NodeId("Pump.Speed", 3), false, "ns=3;s=Pump.Speed"},
        {NodeId("Pump.Speed", 3), true, "s=Pump.Speed"},
        {NodeId(parsedExampleGuid(), 1), false, "ns=1;g={01234567-89ab-cdef-0123-456789abcdef}"},
        {NodeId(ByteString{0x01, 0xab, 0xff}, 2), false, "ns=2;o=[01 ab ff]"},
        {NodeId(ByteString{}, 0), false, "o=[]"},
        // Opaque ids are written in full so that the text reads back.
        {NodeId(sequence(12), 0), false, "o=[00 01 02 03 04 05 06 07 08 09 0a 0b]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id.toString(c.omitNamespace), c.text);
    }
}

TEST(NodeIdTest, ParseAcceptsTheTextForms)
{
    struct Case {
        std::string text;
        NodeId id;
    };
    const std::string uaUri = "http://opcfoundation.org/UA/";
    // After s= the whole rest is the identifier, so s=x=1;y=2 holds x=1;y=2 and nothing in it is
    // read as a further part. The URI in uaUri stands for namespace 0, and with no identifier
    // after it the result is the null id.
    const std::vector<Case> cases = {
        {"", NodeId()},
        {"i=85", NodeId(85u, 0)},
        {"ns=0;i=85", NodeId(85u, 0)},
        {"i=4294967295", NodeId(4294967295u, 0)},
        {"ns=65535;i=1", NodeId(1u, 65535)},
        {"ns=3;s=Pump.Speed", NodeId("Pump.Speed", 3)},
        {"ns=3;s=a;b", NodeId("a;b", 3)},
        // A string identifier keeps its ";" in namespace 0 as well.
        {"s=a;b", NodeId("a;b", 0)},
        {"s=x=1;y=2", NodeId("x=1;y=2", 0)},
        {"uri=" + uaUri + ";s=Foo", NodeId("Foo", 0)},
        {"uri=" + uaUri + ";", NodeId()},
        {"ns=1;g={01234567-89ab-cdef-0123-456789abcdef}", NodeId(parsedExampleGuid(), 1)},
        {"g=01234567-89AB-cdef-0123-456789abcdef", NodeId(parsedExampleGuid(), 0)},
        {"ns=2;o=[01 ab ff]", NodeId(ByteString{0x01, 0xab, 0xff}, 2)},
        {"o=[]", NodeId(ByteString{}, 0)},
    };
    for (const auto& c : cases) {
        // The value 7 and namespace 7 appear in no expected id, so a part that parse leaves
        // untouched shows up.
        NodeId id(7u, 7);
        EXPECT_TRUE(id.parse(c.text)) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_EQ(id.getIdentifierType(), c.id.getIdentifierType()) << c.text;
    }
}

TEST(NodeIdTest, ParseRejectsMalformedTextAndKeepsTheValue)
{
    // Some rows sit just past a limit: 4294967296 is one above the 32-bit range, and o=[012] has
    // an odd digit count. A good start does not help either: ns=4;x has a valid namespace, yet
    // namespace 5 must stay in place.
    for (const std::string text : {
             "ns=4;",
             "ns=4;x",
             "s=",
             "i",
             "i=",
             "x=1",
             "svr=1;i=5",
             "ns=4",
             "uri=urn:other;i=1",
             "o=0102",
             // Numbers must be whole and fit their field.
             "i=abc",
             "i=12abc",
             "i=-1",
             "i= 5",
             "i=99999999999",
             "i=4294967296",
             "ns=x;i=7",
             "ns=70000;i=1",
             "ns=;i=1",
             "ns=-1;i=1",
             "i=5;garbage",
             // Bad hex is refused instead of throwing.
             "g={0123456-89ab-cdef-0123-456789abcdef}",
             "g={0123456g-89ab-cdef-0123-456789abcdef}",
             "g={}",
             "o=[0g]",
             "o=[012]",
             "o=[00 01 (2/3)]",
         }) {
        NodeId id("previous", 5);
        bool parsed = true;
        EXPECT_NO_THROW(parsed = id.parse(text)) << text;
        EXPECT_FALSE(parsed) << text;
        EXPECT_EQ(id, NodeId("previous", 5)) << text;
    }
}

TEST(NodeIdTest, TextReadsBackToTheSameNodeId)
{
    // The string id ns=1;i=5 prints as s=ns=1;i=5 and must come back as a string in namespace 0,
    // not as number 5 in namespace 1.
    const std::vector<NodeId> ids = {
        NodeId(0u, 0),     NodeId(2253u, 0),        NodeId(4294967295u, 65535), NodeId("Pump.Speed", 3),
        NodeId("a;b", 0),  NodeId("ns=1;i=5", 0),   NodeId("x y\tz", 9),        NodeId(parsedExampleGuid(), 1),
        NodeId(Guid(), 0), NodeId(ByteString{}, 2), NodeId(sequence(12), 0),    NodeId(sequence(256), 4),
    };
    for (const auto& id : ids) {
        NodeId parsed;
        ASSERT_TRUE(parsed.parse(id.toString())) << id.toString();
        EXPECT_EQ(parsed, id) << id.toString();
    }
}

// The namespace decides first, then the kind in the order numeric, string, Guid, opaque, then the
// value. \xff after b and 0x80 after 0x00 hold only if bytes compare as unsigned.
TEST(NodeIdTest, OrderingByNamespaceKindThenValue)
{
    // Ascending order.
    const std::vector<NodeId> ordered = {
        NodeId(0u, 0),
        NodeId(4294967295u, 0),
        NodeId("", 0),
        NodeId("a", 0),
        NodeId("ab", 0),
        NodeId("b", 0),
        NodeId("\xff", 0),
        NodeId(Guid(), 0),
        NodeId(parsedExampleGuid(), 0),
        NodeId(ByteString{}, 0),
        NodeId(ByteString{0x00}, 0),
        NodeId(ByteString{0x80}, 0),
        NodeId(0u, 1),
    };
    // Comparing each pair in both directions, not just neighbours, shows that the order is
    // consistent over the whole list, as std::map needs.
    for (size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_FALSE(ordered[i] < ordered[i]) << i;
        for (size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_TRUE(ordered[i] < ordered[j]) << i << " < " << j;
            EXPECT_FALSE(ordered[j] < ordered[i]) << j << " < " << i;
            EXPECT_NE(ordered[i], ordered[j]) << i << " != " << j;
        }
    }
    std::map<NodeId, int> byId;
    for (size_t i = 0; i < ordered.size(); ++i) {
        // Keys go in from largest to smallest, so the map has to reorder them; a full size means
        // that no two ids count as the same key.
        byId[ordered[ordered.size() - 1 - i]] = static_cast<int>(i);
    }
    EXPECT_EQ(byId.size(), ordered.size());
    EXPECT_EQ(byId.begin()->first, NodeId(0u, 0));
}

TEST(NodeIdTest, CopiesAreDeepAndSettersReplaceTheKind)
{
    NodeId original("Pump", 2);
    NodeId copy(original);
    // Changing the kind of original must leave the string held by copy intact.
    original.setOpaqueIdentifier(ByteString{0x01}, 4);
    EXPECT_EQ(copy, NodeId("Pump", 2));
    EXPECT_EQ(original, NodeId(ByteString{0x01}, 4));

    copy = original;
    EXPECT_EQ(copy, original);
    const NodeId& self = copy;
    copy = self;
    EXPECT_EQ(copy, original);

    NodeId moved(std::move(copy));
    EXPECT_EQ(moved, original);
    moved.setGuidIdentifier(parsedExampleGuid(), 1);
    EXPECT_EQ(moved.getIdentifierType(), IdentifierType::Guid);
    moved.setNumericIdentifier(9, 0);
    EXPECT_EQ(moved, NodeId(9u, 0));
    moved.setNamespaceIndex(6);
    EXPECT_EQ(moved, NodeId(9u, 6));
}

TEST(NodeIdTest, SettingFromItsOwnIdentifierKeepsIt)
{
    NodeId text("Pump.Speed", 2);
    // The argument comes from the id being changed, so a setter that released the old identifier
    // before taking the new one could lose the text.
    text.setStringIdentifier(text.getIdentifier().stringValue, 5);
    EXPECT_EQ(text, NodeId("Pump.Speed", 5));

    NodeId opaque(ByteString{0x01, 0x02}, 2);
    opaque.setOpaqueIdentifier(opaque.getIdentifier().opaqueValue, 3);
    EXPECT_EQ(opaque, NodeId(ByteString{0x01, 0x02}, 3));

    NodeId guid(parsedExampleGuid(), 2);
    guid.setGuidIdentifier(guid.getIdentifier().guidValue, 1);
    EXPECT_EQ(guid, NodeId(parsedExampleGuid(), 1));
}

TEST(ExpandedNodeIdTest, TextFormPutsServerAndUriFirst)
{
    ExpandedNodeId id(NodeId(5u, 2));
    EXPECT_EQ(id.toString(), "ns=2;i=5");
    id.serverIndex = 1;
    EXPECT_EQ(id.toString(), "svr=1;ns=2;i=5");
    id.namespaceURI = "urn:demo:ns";
    // The URI takes the place of ns=2, and a server index of 0 prints no svr= part.
    EXPECT_EQ(id.toString(), "svr=1;uri=urn:demo:ns;i=5");
    id.serverIndex = 0;
    EXPECT_EQ(id.toString(), "uri=urn:demo:ns;i=5");
}

TEST(ExpandedNodeIdTest, EqualityWithNumbersOnlyForLocalNamespaceZero)
{
    // A plain number matches only a numeric id in namespace 0 with server index 0 and no URI; the
    // failing comparisons with 631u each break one of these conditions.
    EXPECT_TRUE(ExpandedNodeId(NodeId(631u, 0)) == 631u);
    EXPECT_FALSE(ExpandedNodeId(NodeId(631u, 2)) == 631u);
    EXPECT_FALSE(ExpandedNodeId(NodeId("631", 0)) == 631u);
    EXPECT_TRUE(ExpandedNodeId(Ids::ServerStatus) == Ids::ServerStatus);
    ExpandedNodeId remote(NodeId(631u, 0));
    remote.serverIndex = 1;
    EXPECT_FALSE(remote == 631u);
    ExpandedNodeId withUri(NodeId(631u, 0));
    withUri.namespaceURI = "urn:x";
    EXPECT_FALSE(withUri == 631u);
    EXPECT_FALSE(withUri == ExpandedNodeId(NodeId(631u, 0)));
    EXPECT_TRUE(withUri == ExpandedNodeId(withUri));
}
