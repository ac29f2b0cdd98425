/*
 * Tests how NamespaceManager saves its tables as XML text and reads them back. filledManager()
 * builds a manager with awkward characters and extreme numbers, serializeToString() writes it, and
 * expectSameTables() compares the restored tables by value. Other tests feed hand-written text to
 * deserializeFromString() to fix what happens with missing sections, malformed ids and names
 * without a definition. The text holds several top-level elements, one for the save time and one
 * for each table, and the definitions by encoding id are not stored but linked again after
 * reading.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <opcua/messages/NamespaceManager.h>
#include <opcua/types/ByteString.h>

#include <support/LogCapture.h>

using namespace TEV::OpcUa;

namespace {

using quarvo::test::logged;

// The text has several elements side by side without a common root, which pugixml accepts. Its
// default parse options leave the XML declaration out of the children, so the declaration does not
// show up among the names.
std::vector<std::string> topLevelNames(const std::string& text)
{
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(text.c_str()));
    std::vector<std::string> names;
    for (const pugi::xml_node& node : document.children()) {
        names.push_back(node.name());
    }
    return names;
}

// Definitions are compared by value, since a restored manager owns different objects. The size
// check comes before the loop so that an extra type in the actual table is noticed as well. A
// failed ASSERT leaves just this helper, not the calling test.
void expectSameTables(NamespaceManager& expected, NamespaceManager& actual)
{
    EXPECT_EQ(actual.getAliasToUri(), expected.getAliasToUri());
    EXPECT_EQ(actual.getUriToIndex(), expected.getUriToIndex());
    EXPECT_EQ(actual.getSessionNamespaces(), expected.getSessionNamespaces());
    EXPECT_EQ(actual.getPersistentNamespaces(), expected.getPersistentNamespaces());
    EXPECT_EQ(actual.getObjectTypeIdToTypeName(), expected.getObjectTypeIdToTypeName());
    auto expectedTypes = expected.getTypeDictionary();
    auto actualTypes = actual.getTypeDictionary();
    ASSERT_EQ(actualTypes.size(), expectedTypes.size());
    for (const auto& [name, definition] : expectedTypes) {
        ASSERT_TRUE(actualTypes.count(name)) << name.toString();
        EXPECT_EQ(*actualTypes.at(name), *definition) << name.toString();
    }
}

// A manager filled the way type discovery fills it, with only the members the
// text carries set.
std::shared_ptr<NamespaceManager> filledManager()
{
    auto manager = std::make_shared<NamespaceManager>();
    manager->setName("conn1");
    manager->clear();
    // The ampersand here, and the quotes and angle brackets in the persistent namespaces below,
    // must be escaped in attributes and come back unchanged.
    manager->setSessionNamespaces({std::string(NamespaceManager::OpcUaNamespaceUri), "urn:a&b", "urn:demo:types"});
    manager->setPersistentNamespaces({"urn:kept\"one\"", "urn:kept<two>"});
    manager->addSessionNamespace("urn:demo:types", "tns");

    // The base type has a namespace but an empty name. It is written as "ns=2:" and must not be
    // mistaken for a base type that is missing altogether.
    auto mode = std::make_shared<StructuredTypeDefinition>(QualifiedName("Mode", 2), QualifiedName("", 2));
    mode->type = StructuredTypeDefinition::EnumeratedType;
    mode->lenghInBits = 32;
    // 0xFFFFFFFF is the largest 32-bit value and would come back wrong if it were written or read
    // as a signed number.
    for (uint32_t value : {0u, 1u, 0xFFFFFFFFu}) {
        FieldType entry;
        entry.name = "V" + std::to_string(value);
        entry.value = value;
        mode->fields.push_back(entry);
    }
    manager->addTypeDefinition(mode->name, NodeId(), ExpandedNodeId(NodeId(6001, 2)), mode);

    auto path = std::make_shared<StructuredTypeDefinition>(QualifiedName("Path", 2), QualifiedName("Point", 3));
    FieldType flags;
    flags.name = "Flags";
    flags.typeName = QualifiedName("Bit", 3);
    // 0x100000003 is 4294967299, which does not fit into 32 bits; a length cut to 32 bits would
    // come back as 3.
    flags.lengh = 0x1'0000'0003ull;
    flags.isLengthInBytes = false;
    FieldType points;
    points.name = "Points <&>";
    points.typeName = QualifiedName("Point", 2);
    points.lengthField = "NoOfPoints";
    points.switchField = "Switch";
    path->fields = {flags, points};
    manager->addTypeDefinition(path->name, NodeId(), ExpandedNodeId(NodeId(std::string("Path.Encoding"), 2)), path);
    // An encoding id in namespace 0 whose type name has no definition in this manager. It is
    // stored as a name, but there is nothing to link it to after reading.
    manager->addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(NodeId(5, 0)), QualifiedName("Standard", 0));
    return manager;
}

} // namespace

// Fixes the order of the sections and the exact layout of an empty and a filled table. The manager
// is not cleared, so the standard namespace is the one entry in both namespace tables.
TEST(NamespacePersistence, NewManagerWritesEveryTableInOrder)
{
    NamespaceManager manager;
    std::string text;
    ASSERT_TRUE(manager.serializeToString(text).isGood());

    // rfind() with position 0 can match at the very start only, so this is a prefix test that
    // stops before the changing time.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<savedAt time=\"", 0), 0u) << text;
    EXPECT_EQ(topLevelNames(text),
              (std::vector<std::string>{"savedAt", "aliasToUri", "objectTypeIdToTypeName", "typeDictionary",
                                        "uriToIndex", "persistentNamespaces", "sessionNamespaces"}));
    EXPECT_NE(text.find("<aliasToUri />\n"), std::string::npos);
    EXPECT_NE(text.find("<uriToIndex>\n\t<element uri=\"http://opcfoundation.org/UA/\" index=\"0\" />\n</uriToIndex>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<sessionNamespaces>\n\t<element value=\"http://opcfoundation.org/UA/\" />\n"),
              std::string::npos);

    pugi::xml_document document;
    document.load_string(text.c_str());
    // "yyyy-mm-dd hh:mm:ss.mmm.uuu.h" in UTC.
    const std::string savedAt = document.child("savedAt").attribute("time").value();
    // Date 10, space 1 and time 8 make 19 characters; ".mmm" and ".uuu" add 8 and the last dot
    // with its single digit 2, which gives 29. The second dot is therefore at offset 23.
    EXPECT_EQ(savedAt.size(), 29u) << savedAt;
    EXPECT_EQ(savedAt[10], ' ');
    EXPECT_EQ(savedAt[23], '.');
}

TEST(NamespacePersistence, DefinitionsAreWrittenWithTheirNumbersAndFields)
{
    auto manager = filledManager();
    std::string text;
    manager->serializeToString(text);
    EXPECT_NE(text.find("<element typeName=\"ns=2:Mode\" name=\"ns=2:Mode\" type=\"1\" baseType=\"ns=2:\" "
                        "lenghInBits=\"32\">"),
              std::string::npos)
        << text;
    // Empty and zero members are written out as well. The length is the 64-bit number from
    // filledManager() in decimal.
    EXPECT_NE(text.find("<element isLengthInBytes=\"false\" length=\"4294967299\" lengthField=\"\" name=\"Flags\" "
                        "switchField=\"\" typeName=\"ns=3:Bit\" value=\"0\" />"),
              std::string::npos)
        << text;
    // String identifiers keep their namespace and their dot in the node id's text form.
    EXPECT_NE(text.find("<element nodeId=\"ns=2;s=Path.Encoding\" typeName=\"ns=2:Path\" />"), std::string::npos);
}

TEST(NamespacePersistence, WrittenTextReadsBackIntoEqualTables)
{
    auto original = filledManager();
    std::string text;
    ASSERT_TRUE(original->serializeToString(text).isGood());

    NamespaceManager restored;
    restored.setName("restored");
    OperationResult result = restored.deserializeFromString(text);
    EXPECT_TRUE(result.isGood()) << result.toString();
    expectSameTables(*original, restored);

    // Encoding ids are linked again to the definitions their names have; the
    // standard entry without a definition is skipped.
    auto linked = restored.getObjectTypeIdToTypeDefinition();
    // filledManager() stores three encoding ids, but "Standard" has no definition, so two links
    // remain.
    EXPECT_EQ(linked.size(), 2u);
    // Both lookups must return the same object, so that a definition reached by encoding id is the
    // one found by name.
    EXPECT_EQ(restored.getTypeDefinition(ExpandedNodeId(NodeId(6001, 2))),
              restored.getTypeDefinition(QualifiedName("Mode", 2)));

    std::string again;
    restored.serializeToString(again);
    // The comparison starts at the first table, because the save time in front of it differs
    // between the two texts.
    EXPECT_EQ(again.substr(again.find("<aliasToUri")), text.substr(text.find("<aliasToUri")));
}

// Node ids and the value rank are not part of the text. After reading they hold their defaults, a
// null id and rank -1, while the type name that is stored survives. Whoever needs the ids has to
// get them from somewhere other than the saved text.
TEST(NamespacePersistence, MembersOutsideTheTextComeBackAsDefaults)
{
    auto manager = std::make_shared<NamespaceManager>();
    auto definition = std::make_shared<StructuredTypeDefinition>(QualifiedName("Node", 2), QualifiedName());
    definition->baseTypeId = NodeId(3000, 2);
    FieldType member;
    member.name = "Values";
    member.typeName = QualifiedName("Double", 0);
    member.typeNodeId = NodeId(11, 0);
    member.dataTypeNodeId = NodeId(11, 0);
    member.valueRank = 1;
    definition->fields = {member};
    manager->addTypeDefinition(definition->name, NodeId(3001, 2), ExpandedNodeId(NodeId(5001, 2)), definition);

    std::string text;
    manager->serializeToString(text);
    NamespaceManager restored;
    ASSERT_TRUE(restored.deserializeFromString(text).isGood());
    auto back = restored.getTypeDefinition(QualifiedName("Node", 2));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->baseTypeId.isNull());
    ASSERT_EQ(back->fields.size(), 1u);
    EXPECT_EQ(back->fields[0].valueRank, -1);
    EXPECT_TRUE(back->fields[0].typeNodeId.isNull());
    EXPECT_TRUE(back->fields[0].dataTypeNodeId.isNull());
    EXPECT_EQ(back->fields[0].typeName, QualifiedName("Double", 0));
    EXPECT_EQ(restored.getTypeDefinition(ExpandedNodeId(NodeId(5001, 2))), back);
}

// Identifiers whose usual text form is cut off or ambiguous still read back.
TEST(NamespacePersistence, IdentifiersAreSavedWithoutLoss)
{
    // Twelve bytes are more than the usual text form of an opaque id shows; that form stops after
    // ten and ends in "(10/12)", from which the id cannot be restored.
    ByteString twelveBytes;
    for (uint8_t byte = 0; byte < 12; ++byte) {
        twelveBytes.push_back(byte);
    }
    // Each entry has a text form that could be read as something else: a semicolon inside the
    // identifier, an empty identifier with and without a namespace, a string that looks like a
    // numeric id with a prefix, and type names with colons. "ns=5:x" in namespace 0 must not come
    // back as "x" in namespace 5.
    const std::vector<std::pair<NodeId, QualifiedName>> entries = {
        {NodeId(twelveBytes, 0), QualifiedName("Long", 2)},
        {NodeId(ByteString(), 4), QualifiedName("EmptyOpaque", 2)},
        {NodeId(std::string("a;b"), 0), QualifiedName("Semicolon", 2)},
        {NodeId(std::string(""), 0), QualifiedName("EmptyString", 2)},
        {NodeId(std::string(""), 7), QualifiedName("EmptyStringNs7", 2)},
        {NodeId(std::string("ns=1;i=5"), 0), QualifiedName("LooksPrefixed", 2)},
        {NodeId(42, 3), QualifiedName("a:b", 2)},
        {NodeId(43, 3), QualifiedName("ns=5:x", 0)},
        {NodeId(44, 3), QualifiedName("tns:x:y", 0)},
    };
    NamespaceManager manager;
    for (const auto& [nodeId, typeName] : entries) {
        manager.addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(nodeId), typeName);
        // The awkward name serves as the definition's key and as its base type, so it is tested in
        // both places where the type dictionary writes it.
        manager.addTypeDefinition(typeName, NodeId(), ExpandedNodeId(),
                                  std::make_shared<StructuredTypeDefinition>(typeName, typeName));
    }
    // Field types are a further place where a qualified name is written, hence one more definition
    // that has the colon in a field.
    auto withColonField = std::make_shared<StructuredTypeDefinition>(QualifiedName("Holder", 2), QualifiedName());
    FieldType colonField;
    colonField.name = "f";
    colonField.typeName = QualifiedName("x:y", 3);
    withColonField->fields = {colonField};
    manager.addTypeDefinition(withColonField->name, NodeId(), ExpandedNodeId(), withColonField);

    std::string text;
    manager.serializeToString(text);
    NamespaceManager restored;
    OperationResult result = restored.deserializeFromString(text);
    EXPECT_TRUE(result.isGood()) << result.toString() << "\n" << text;
    expectSameTables(manager, restored);
    // Each of the nine encoding ids finds its definition again by name, which works only if both
    // sides read back to the same qualified name.
    EXPECT_EQ(restored.getObjectTypeIdToTypeDefinition().size(), entries.size());
}

// Text that is not XML is refused before the manager is touched, so the earlier namespace is still
// there. Bad content is noticed after the old tables were dropped, so the earlier namespace is
// gone although the call failed. In the second case the error offset 20 is the last character of a
// text of 21.
TEST(NamespacePersistence, TextsThatDoNotReadFailWithBadInternalError)
{
    struct Case {
        const char* description;
        std::string text;
        std::string expectedText;
        bool managerUnchanged;
    };
    const std::vector<Case> cases = {
        {"empty text", "", "Failed to parse XML content, error: [No document element found] at offset 0", true},
        {"not XML", "<aliasToUri><element>",
         "Failed to parse XML content, error: [Start-end tags mismatch] at offset 20", true},
        {"type name with a colon but no namespace",
         "<objectTypeIdToTypeName><element nodeId=\"i=1\" typeName=\"a:b\"/></objectTypeIdToTypeName>", "", false},
        {"node id that is no node id",
         "<objectTypeIdToTypeName><element nodeId=\"x=1\" typeName=\"T\"/></objectTypeIdToTypeName>", "", false},
        {"cut-off opaque node id",
         "<objectTypeIdToTypeName><element nodeId=\"o=[00 01 02 03 04 05 06 07 08 09 (10/12)]\" "
         "typeName=\"T\"/></objectTypeIdToTypeName>",
         "", false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        NamespaceManager manager;
        manager.addSessionNamespace("urn:before", "b");
        OperationResult result;
        // Failures must arrive as a returned result; an exception from parsing an id must not
        // escape to the caller.
        ASSERT_NO_THROW(result = manager.deserializeFromString(testCase.text));
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        EXPECT_EQ(result.text.text, testCase.expectedText);
        EXPECT_EQ(manager.hasNamespaceUri("urn:before"), testCase.managerUnchanged);
    }
}

TEST(NamespacePersistence, MissingDefinitionsAreReportedButTheRestIsRead)
{
    // The sections stand in another order than the writer uses, which the reader has to accept.
    // The text also holds an element with an unexpected name, an entry without attributes and two
    // type names that lack a definition, one in namespace 2 and one in namespace 0.
    const std::string text = R"(<?xml version="1.0"?>
<sessionNamespaces><element value="urn:s"/><other value="skipped"/></sessionNamespaces>
<typeDictionary>
	<element typeName="ns=2:Known" name="ns=2:Known" type="2" baseType="" lenghInBits="0">
		<fields><element name="A" typeName="ns=2:Known"/></fields>
	</element>
</typeDictionary>
<objectTypeIdToTypeName>
	<element nodeId="ns=2;i=1" typeName="ns=2:Missing"/>
	<element nodeId="ns=2;i=2" typeName="ns=2:Known"/>
	<element nodeId="i=3" typeName="MissingStandard"/>
</objectTypeIdToTypeName>
<uriToIndex><element uri="urn:s" index="9"/><element/></uriToIndex>
)";
    quarvo::test::LogCapture log;
    NamespaceManager manager;
    manager.setName("conn1");
    OperationResult result = manager.deserializeFromString(text);
    EXPECT_EQ(result.code, StatusCode::BadUnexpectedError);
    EXPECT_EQ(result.text.text, "Could not find type definition for type [ns=2:Missing].");
    // Exactly one line is expected: the missing type in namespace 2 is reported under the
    // connection's name, while the missing one in namespace 0 is passed over.
    EXPECT_EQ(logged(log), std::vector<std::string>{"critical|conn1: " + result.toString()});

    EXPECT_EQ(manager.getSessionNamespaces(), std::vector<std::string>{"urn:s"});
    // The stored index 9 is taken as it is and not derived from the position in the session table.
    // The entry without attributes becomes an empty URI with index 0.
    EXPECT_EQ(manager.getUriToIndex(), (std::map<std::string, uint32_t>{{"", 0}, {"urn:s", 9}}));
    // Both entries without a definition are left out of the links, while the entry for "Known" is
    // still linked.
    EXPECT_EQ(manager.getObjectTypeIdToTypeDefinition().size(), 1u);
    auto known = manager.getTypeDefinition(ExpandedNodeId(NodeId(2, 2)));
    ASSERT_TRUE(known);
    ASSERT_EQ(known->fields.size(), 1u);
    // Absent attributes read as false and 0, not as the FieldType defaults.
    EXPECT_FALSE(known->fields[0].isLengthInBytes);
    EXPECT_EQ(known->fields[0].lengh, 0u);
    EXPECT_EQ(known->baseType, QualifiedName());
}

// A section that is absent reads as an empty table and does not keep what the manager had. Even
// the standard namespace of a new manager is gone afterwards.
TEST(NamespacePersistence, TextWithOnlyTheTimeReadsAsAnEmptyManager)
{
    NamespaceManager manager;
    manager.addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(NodeId(1, 2)), QualifiedName("Gone", 2));
    OperationResult result = manager.deserializeFromString("<savedAt time=\"2026-01-01 00:00:00.000.000.0\"/>");
    EXPECT_TRUE(result.isGood());
    EXPECT_TRUE(manager.getSessionNamespaces().empty());
    EXPECT_TRUE(manager.getUriToIndex().empty());
    EXPECT_TRUE(manager.getObjectTypeIdToTypeName().empty());
}
