/*
 * Tests the lookup tables of NamespaceManager: URI to index, alias to URI, text to qualified name,
 * and node id to type name. Many tests start from clearedManager(), which yields a manager whose
 * indexes come from the given server table alone, while others use a new manager that already has
 * the standard namespace at index 0. The expectations fix how duplicates, unknown keys and clear()
 * behave, since index 0 serves both as a real position and as the answer for something unknown.
 */
#include <gtest/gtest.h>

#include <opcua/messages/NamespaceManager.h>

using namespace TEV::OpcUa;

namespace {

const std::string UaUri = NamespaceManager::OpcUaNamespaceUri;

// clear() comes first so that the standard namespace a new manager starts with does not take part;
// a test that wants it at index 0 has to list it.
std::shared_ptr<NamespaceManager> clearedManager(const std::vector<std::string>& serverNamespaces)
{
    auto manager = std::make_shared<NamespaceManager>();
    manager->setName("conn1");
    manager->clear();
    manager->setSessionNamespaces(serverNamespaces);
    return manager;
}

} // namespace

TEST(NamespaceManager, NewManagerKnowsOnlyTheStandardNamespaceUntilCleared)
{
    NamespaceManager manager;
    EXPECT_EQ(manager.getIndexByUri(UaUri), 0);
    EXPECT_TRUE(manager.hasNamespaceUri(UaUri));
    EXPECT_EQ(manager.getSessionNamespaces(), std::vector<std::string>{UaUri});

    manager.addSessionNamespace("urn:first", "");
    EXPECT_EQ(manager.getIndexByUri("urn:first"), 1);

    manager.clear();
    EXPECT_EQ(manager.getIndexByUri(UaUri), 0);
    // The index is 0 before and after clear(), so hasNamespaceUri() is what tells a registered
    // standard namespace from an unknown URI.
    EXPECT_FALSE(manager.hasNamespaceUri(UaUri));
    EXPECT_TRUE(manager.getSessionNamespaces().empty());
    EXPECT_TRUE(manager.getUriToIndex().empty());
}

// The index must match the server's own numbering, because node ids carry the number and not the
// URI. Dropping a duplicate would shift what follows: in the second case "urn:c" has to stay at 4
// although it is the third distinct URI after the standard one.
TEST(NamespaceManager, IndexOfEveryUriIsItsPositionInTheServerTable)
{
    struct Case {
        const char* description;
        std::vector<std::string> serverNamespaces;
        std::map<std::string, uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"plain table", {UaUri, "urn:a", "urn:b"}, {{UaUri, 0}, {"urn:a", 1}, {"urn:b", 2}}},
        {"URI listed twice keeps its first position and does not shift later ones",
         {UaUri, "urn:a", "urn:b", "urn:a", "urn:c", "urn:d"},
         {{UaUri, 0}, {"urn:a", 1}, {"urn:b", 2}, {"urn:c", 4}, {"urn:d", 5}}},
        {"repeated first entry", {UaUri, UaUri, "urn:x"}, {{UaUri, 0}, {"urn:x", 2}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        auto manager = clearedManager(testCase.serverNamespaces);
        EXPECT_EQ(manager->getUriToIndex(), testCase.expected);
        EXPECT_EQ(manager->getSessionNamespaces(), testCase.serverNamespaces);
        for (const auto& [uri, index] : testCase.expected) {
            EXPECT_EQ(manager->getIndexByUri(uri), index) << uri;
        }
    }
}

TEST(NamespaceManager, NewSessionTableReplacesEarlierPositionsAndAliases)
{
    auto manager = clearedManager({UaUri, "urn:a", "urn:b"});
    // Gives the alias table an entry, so that the empty table expected below shows that setting a
    // new session table drops aliases too.
    manager->addSessionNamespace("urn:b", "bee");
    manager->setSessionNamespaces({UaUri, "urn:b", "urn:a"});

    EXPECT_EQ(manager->getIndexByUri("urn:b"), 1);
    EXPECT_EQ(manager->getIndexByUri("urn:a"), 2);
    EXPECT_EQ(manager->getSessionNamespaces(), (std::vector<std::string>{UaUri, "urn:b", "urn:a"}));
    EXPECT_TRUE(manager->getAliasToUri().empty());
}

TEST(NamespaceManager, AddedNamespacesTakeTheNextFreeIndex)
{
    // With a duplicate in the table the next index is the table size 3, not the number of distinct
    // URIs, which is 2.
    auto manager = clearedManager({UaUri, "urn:a", "urn:a"});
    manager->addSessionNamespace("urn:dictionary", "tns");
    EXPECT_EQ(manager->getIndexByUri("urn:dictionary"), 3);
    EXPECT_EQ(manager->getSessionNamespaces().at(3), "urn:dictionary");

    // A registered URI only gains the alias; an empty alias changes nothing.
    manager->addSessionNamespace("urn:a", "first");
    manager->addSessionNamespace("urn:a", "");
    EXPECT_EQ(manager->getSessionNamespaces().size(), 4u);
    EXPECT_EQ(manager->getIndexByUri("urn:a"), 1);
    EXPECT_EQ(manager->getIndexByAlias("first"), 1);

    // An alias is moved to the URI given last.
    manager->addSessionNamespace("urn:dictionary", "first");
    EXPECT_EQ(manager->getIndexByAlias("first"), 3);
}

TEST(NamespaceManager, UnknownUrisAndAliasesGiveNamespaceZero)
{
    auto manager = clearedManager({UaUri, "urn:a"});
    EXPECT_EQ(manager->getIndexByUri("urn:unknown"), 0);
    EXPECT_FALSE(manager->hasNamespaceUri("urn:unknown"));
    EXPECT_EQ(manager->getIndexByAlias("nope"), 0);
    EXPECT_EQ(manager->getAliasByUri("urn:a"), "");

    // Two aliases may point to one URI; the reverse lookup returns a single one of them.
    manager->addSessionNamespace("urn:a", "zeta");
    manager->addSessionNamespace("urn:a", "alpha");
    EXPECT_EQ(manager->getAliasByUri("urn:a"), "alpha");
}

// Text is split when it holds exactly one colon and is not quoted. The part before the colon is
// then looked up as an alias, and an unknown or empty alias gives namespace 0 rather than the
// default. Text with no colon, two colons or quotes is kept whole and takes the default index.
TEST(NamespaceManager, ToQualifiedNameResolvesTheAliasBeforeTheColon)
{
    // "tns" lands on index 3 while the default used below is 7, so the expected index shows which
    // of the two paths was taken.
    auto manager = clearedManager({UaUri, "urn:1", "urn:2", "urn:3"});
    manager->addSessionNamespace("urn:3", "tns");

    struct Case {
        std::string text;
        uint16_t defaultIndex;
        QualifiedName expected;
    };
    const std::vector<Case> cases = {
        {"tns:Point", 7, QualifiedName("Point", 3)},
        {"Point", 7, QualifiedName("Point", 7)},
        {"tns:a:b", 7, QualifiedName("tns:a:b", 7)},
        {"unknown:Point", 7, QualifiedName("Point", 0)},
        {"'tns:Point'", 7, QualifiedName("'tns:Point'", 7)},
        {":Point", 7, QualifiedName("Point", 0)},
        {"tns:", 7, QualifiedName("", 3)},
        {"", 5, QualifiedName("", 5)},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(manager->toQualifiedName(testCase.text, testCase.defaultIndex), testCase.expected) << testCase.text;
    }
}

TEST(NamespaceManager, TypeNamesComeFromTheTableBeforeTheBuiltInNames)
{
    NamespaceManager manager;
    struct Case {
        NodeId nodeId;
        QualifiedName expected;
    };
    // Built-in names apply to numeric ids in namespace 0. The same number in namespace 2, or a
    // string id that spells the name, finds nothing, and some low numbers such as 15 and 19 have
    // no built-in name either.
    const std::vector<Case> builtIn = {
        {NodeId(1, 0), QualifiedName("Boolean", 0)},
        {NodeId(21, 0), QualifiedName("LocalizedText", 0)},
        {NodeId(12756, 0), QualifiedName("Union", 0)},
        {NodeId(15, 0), QualifiedName()},
        {NodeId(19, 0), QualifiedName()},
        {NodeId(1, 2), QualifiedName()},
        {NodeId(std::string("Boolean"), 0), QualifiedName()},
    };
    for (const Case& testCase : builtIn) {
        EXPECT_EQ(manager.getTypeName(testCase.nodeId), testCase.expected) << testCase.nodeId.toString(false);
    }

    manager.addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(NodeId(15, 0)), QualifiedName("Blob", 2));
    // Registers a name for an id that already has a built-in one, to show that the table is asked
    // first.
    manager.addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(NodeId(1, 0)), QualifiedName("MyBool", 2));
    EXPECT_EQ(manager.getTypeName(NodeId(15, 0)), QualifiedName("Blob", 2));
    EXPECT_EQ(manager.getTypeName(NodeId(1, 0)), QualifiedName("MyBool", 2));
}

// Names by data type id live in a table of their own that clear() leaves alone, unlike the
// definitions by name and by encoding id. A registered name also wins over the built-in one for
// the same id, as 310 shows.
TEST(NamespaceManager, TypeNamesByDataTypeIdSurviveClear)
{
    NamespaceManager manager;
    EXPECT_EQ(manager.getTypeNameByTypeDefNodeId(NodeId(310, 0)), QualifiedName("ApplicationDescription", 0));
    EXPECT_EQ(manager.getTypeNameByTypeDefNodeId(NodeId(311, 0)), QualifiedName());

    auto point = std::make_shared<StructuredTypeDefinition>(QualifiedName("Point", 2), QualifiedName());
    manager.addTypeDefinition(point->name, NodeId(3001, 2), ExpandedNodeId(NodeId(5001, 2)), point);
    auto shadow = std::make_shared<StructuredTypeDefinition>(QualifiedName("Mine", 2), QualifiedName());
    manager.addTypeDefinition(shadow->name, NodeId(310, 0), ExpandedNodeId(), shadow);
    manager.clear();

    EXPECT_EQ(manager.getTypeNameByTypeDefNodeId(NodeId(3001, 2)), QualifiedName("Point", 2));
    EXPECT_EQ(manager.getTypeNameByTypeDefNodeId(NodeId(310, 0)), QualifiedName("Mine", 2));
    // The definition tables by name and by encoding id are gone.
    EXPECT_EQ(manager.getTypeDefinition(QualifiedName("Point", 2)), nullptr);
    EXPECT_EQ(manager.getTypeName(NodeId(5001, 2)), QualifiedName());
}

TEST(NamespaceManager, MutexIsSharedAndRecursive)
{
    NamespaceManager manager;
    auto mutex = manager.getMutex();
    ASSERT_TRUE(mutex);
    EXPECT_EQ(mutex, manager.getMutex());
    // Holds the mutex while calling methods of the manager on the same thread. Callers may do this
    // to group several calls, which would deadlock on a plain mutex once a method locks it again.
    std::lock_guard<std::recursive_mutex> hold(*mutex);
    manager.addSessionNamespace("urn:held", "held");
    EXPECT_EQ(manager.getIndexByAlias("held"), 1);
}
