/*
 * Checks how NamespaceManager turns XML type dictionaries into type definitions and finds them
 * again by name, data type id or encoding id. A test sets the server's namespace list first,
 * because new URIs get the indexes after it; then it parses dictionaries or adds definitions by
 * hand, and the parser stores names under the index of their namespace. Where definitions came
 * with node ids instead of names, revise() fills in the names afterwards and logs what it couldn't
 * resolve. Each test works on managers of its own, so no registrations carry over.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <opcua/messages/NamespaceManager.h>

#include <support/LogCapture.h>

using namespace TEV::OpcUa;

namespace {

using quarvo::test::logged;

const std::string SchemaUri = NamespaceManager::BinarySchemaNamespaceUri;

// A server dictionary with every shape the decoders meet: a structure with a
// base type, an enumeration, a union, a structure with a counted array and a
// bit field, and an opaque type.
const std::string DemoDictionary = R"(<?xml version="1.0" encoding="utf-8"?>
<opc:TypeDictionary
  xmlns:opc="http://opcfoundation.org/BinarySchema/"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xmlns:ua="http://opcfoundation.org/UA/"
  xmlns:tns="urn:demo:types"
  DefaultByteOrder="LittleEndian"
  TargetNamespace="urn:demo:types">
  <opc:Import Namespace="http://opcfoundation.org/UA/" Location="Opc.Ua.BinarySchema.bsd"/>
  <opc:OpaqueType Name="Blob" LengthInBits="64"/>
  <opc:EnumeratedType Name="Mode" LengthInBits="32">
    <opc:Documentation>Operating mode</opc:Documentation>
    <opc:EnumeratedValue Name="Off" Value="0"/>
    <opc:EnumeratedValue Name="Manual" Value="1"/>
    <opc:EnumeratedValue Name="Auto" Value="7"/>
  </opc:EnumeratedType>
  <opc:StructuredType Name="Point" BaseType="ua:ExtensionObject">
    <opc:Field Name="X" TypeName="opc:Double"/>
    <opc:Field Name="Y" TypeName="opc:Double"/>
  </opc:StructuredType>
  <opc:StructuredType Name="Reading" BaseType="ua:Union">
    <opc:Field Name="SwitchField" TypeName="opc:UInt32"/>
    <opc:Field Name="Celsius" TypeName="opc:Double" SwitchField="SwitchField" SwitchValue="1"/>
    <opc:Field Name="Label" TypeName="opc:String" SwitchField="SwitchField" SwitchValue="2"/>
  </opc:StructuredType>
  <opc:StructuredType Name="Path" BaseType="tns:Point">
    <opc:Field Name="Flags" TypeName="opc:Bit" Length="3" IsLengthInBytes="false"/>
    <opc:Field Name="Reserved" TypeName="opc:Bit" Length="5"/>
    <opc:Field Name="Mode" TypeName="tns:Mode"/>
    <opc:Field Name="NoOfPoints" TypeName="opc:Int32"/>
    <opc:Field Name="Points" TypeName="tns:Point" LengthField="NoOfPoints"/>
  </opc:StructuredType>
</opc:TypeDictionary>
)";

// The position in the list is the namespace index: 0 for OPC UA, 1 for urn:other and 2 for
// urn:demo:types. A URI that a dictionary adds therefore starts at 3, which the index checks below
// rely on.
std::shared_ptr<NamespaceManager> connectionManager()
{
    auto manager = std::make_shared<NamespaceManager>();
    manager->setName("conn1");
    manager->clear();
    manager->setSessionNamespaces({std::string(NamespaceManager::OpcUaNamespaceUri), "urn:other", "urn:demo:types"});
    return manager;
}

// Sets only name and type and leaves the rest at its defaults, so comparing with such a field also
// checks that the parser left the other attributes alone.
FieldType qualifiedField(const std::string& name, const QualifiedName& typeName)
{
    FieldType result;
    result.name = name;
    result.typeName = typeName;
    return result;
}

// Returns the whole file unchanged, line ends included. A file that can't be opened gives an empty
// string and no error, so callers have to check the result.
std::string readFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

} // namespace

// Compares whole definitions, so a wrong default in a parsed field fails as well. Prefixes are
// resolved through the declared aliases: opc:Double becomes Double in index 3, ua:ExtensionObject
// lands in 0 and tns:Mode in 2.
TEST(TypeDictionary, ServerDictionaryRegistersEveryTypeUnderItsNamespace)
{
    auto manager = connectionManager();
    ASSERT_TRUE(manager->parseXmlTypeDefinition(DemoDictionary, false).isGood());

    // The target namespace keeps its server index; the schema and xsi
    // namespaces, which the server table lacks, take the next free indexes.
    const uint16_t target = 2;
    const uint16_t schema = manager->getIndexByUri(SchemaUri);
    EXPECT_EQ(schema, 3);
    EXPECT_EQ(manager->getIndexByUri("http://www.w3.org/2001/XMLSchema-instance"), 4);
    EXPECT_EQ(manager->getAliasToUri(),
              (std::map<std::string, std::string>{{"opc", SchemaUri},
                                                  {"tns", "urn:demo:types"},
                                                  {"ua", std::string(NamespaceManager::OpcUaNamespaceUri)},
                                                  {"xsi", "http://www.w3.org/2001/XMLSchema-instance"}}));

    auto dictionary = manager->getTypeDictionary();
    // The names are compared as a complete set, which also shows that the opaque type Blob gets no
    // entry.
    std::set<QualifiedName> names;
    for (const auto& entry : dictionary) {
        names.insert(entry.first);
    }
    EXPECT_EQ(names, (std::set<QualifiedName>{QualifiedName("Mode", target), QualifiedName("Point", target),
                                              QualifiedName("Reading", target), QualifiedName("Path", target)}));

    StructuredTypeDefinition point(QualifiedName("Point", target), QualifiedName("ExtensionObject", 0));
    point.fields = {qualifiedField("X", QualifiedName("Double", schema)),
                    qualifiedField("Y", QualifiedName("Double", schema))};
    EXPECT_EQ(*manager->getTypeDefinition(QualifiedName("Point", target)), point);

    // Mode has no BaseType attribute, so its base is an empty name in the target namespace, not in
    // namespace 0.
    StructuredTypeDefinition mode(QualifiedName("Mode", target), QualifiedName("", target));
    mode.type = StructuredTypeDefinition::EnumeratedType;
    mode.lenghInBits = 32;
    // The values come from the Value attributes and not from the position: Auto is the third entry
    // but has 7.
    for (auto [name, value] : std::vector<std::pair<std::string, uint32_t>>{{"Off", 0}, {"Manual", 1}, {"Auto", 7}}) {
        FieldType enumValue;
        enumValue.name = name;
        enumValue.value = value;
        mode.fields.push_back(enumValue);
    }
    EXPECT_EQ(*manager->getTypeDefinition(QualifiedName("Mode", target)), mode);

    StructuredTypeDefinition reading(QualifiedName("Reading", target), QualifiedName("Union", 0));
    reading.fields = {qualifiedField("SwitchField", QualifiedName("UInt32", schema)),
                      qualifiedField("Celsius", QualifiedName("Double", schema)),
                      qualifiedField("Label", QualifiedName("String", schema))};
    EXPECT_EQ(*manager->getTypeDefinition(QualifiedName("Reading", target)), reading);

    StructuredTypeDefinition path(QualifiedName("Path", target), QualifiedName("Point", target));
    path.fields = {qualifiedField("Flags", QualifiedName("Bit", schema)),
                   qualifiedField("Reserved", QualifiedName("Bit", schema)),
                   qualifiedField("Mode", QualifiedName("Mode", target)),
                   qualifiedField("NoOfPoints", QualifiedName("Int32", schema)),
                   qualifiedField("Points", QualifiedName("Point", target))};
    // Flags states IsLengthInBytes="false", so its 3 counts bits. Reserved doesn't state it and
    // keeps the default of true with length 5. Points has no fixed length but names the field that
    // holds its count.
    path.fields[0].lengh = 3;
    path.fields[0].isLengthInBytes = false;
    path.fields[1].lengh = 5;
    path.fields[4].lengthField = "NoOfPoints";
    EXPECT_EQ(*manager->getTypeDefinition(QualifiedName("Path", target)), path);

    // Dictionaries register names only; encoding ids come from type discovery.
    EXPECT_TRUE(manager->getObjectTypeIdToTypeName().empty());
    EXPECT_TRUE(manager->getObjectTypeIdToTypeDefinition().empty());
}

// A default xmlns declares no alias, so the schema URI isn't registered and urn:plain takes the
// first free index, 3. Names without a prefix, such as Int32, then fall into the target namespace
// instead of the schema's.
TEST(TypeDictionary, DictionaryWithoutElementPrefixesIsReadToo)
{
    const std::string dictionary = R"(<TypeDictionary xmlns="http://opcfoundation.org/BinarySchema/"
        xmlns:tns="urn:plain" TargetNamespace="urn:plain">
      <StructuredType Name="Pair">
        <Field Name="Left" TypeName="Int32"/>
        <Field Name="Right" TypeName="tns:Pair" IsLengthInBytes="false"/>
      </StructuredType>
      <EnumeratedType Name="Colour"><EnumeratedValue Name="Red"/></EnumeratedType>
    </TypeDictionary>)";
    auto manager = connectionManager();
    ASSERT_TRUE(manager->parseXmlTypeDefinition(dictionary, false).isGood());
    const uint16_t target = manager->getIndexByUri("urn:plain");
    EXPECT_EQ(target, 3);
    EXPECT_FALSE(manager->hasNamespaceUri(SchemaUri));

    auto pair = manager->getTypeDefinition(QualifiedName("Pair", target));
    ASSERT_TRUE(pair);
    // Without a base type the name is empty in the target namespace, which
    // revise() leaves alone.
    EXPECT_EQ(pair->baseType, QualifiedName("", target));
    ASSERT_EQ(pair->fields.size(), 2u);
    EXPECT_EQ(pair->fields[0].typeName, QualifiedName("Int32", target));
    EXPECT_TRUE(pair->fields[0].isLengthInBytes);
    EXPECT_EQ(pair->fields[0].lengh, 0u);
    EXPECT_FALSE(pair->fields[1].isLengthInBytes);

    auto colour = manager->getTypeDefinition(QualifiedName("Colour", target));
    ASSERT_TRUE(colour);
    // Missing numbers read as 0: the enumeration has no LengthInBits, and its only value has no
    // Value attribute.
    EXPECT_EQ(colour->lenghInBits, 0);
    ASSERT_EQ(colour->fields.size(), 1u);
    EXPECT_EQ(colour->fields[0].value, 0u);
}

// Aliases belong to the dictionary read last, so tns, ua and xsi are gone after the second one.
// Indexes are kept, because names already stored refer to them: xsi stays at 4 and urn:second gets
// the next one, 5.
TEST(TypeDictionary, LaterDictionariesReplaceAliasesButKeepIndexesAndNames)
{
    auto manager = connectionManager();
    ASSERT_TRUE(manager->parseXmlTypeDefinition(DemoDictionary, false).isGood());
    const std::string second = R"(<opc:TypeDictionary xmlns:opc="http://opcfoundation.org/BinarySchema/"
        xmlns:s2="urn:second" TargetNamespace="urn:demo:types">
      <opc:StructuredType Name="Point"><opc:Field Name="Only" TypeName="opc:Float"/></opc:StructuredType>
    </opc:TypeDictionary>)";
    ASSERT_TRUE(manager->parseXmlTypeDefinition(second, false).isGood());

    EXPECT_EQ(manager->getAliasToUri(), (std::map<std::string, std::string>{{"opc", SchemaUri}, {"s2", "urn:second"}}));
    EXPECT_EQ(manager->getIndexByUri("http://www.w3.org/2001/XMLSchema-instance"), 4);
    EXPECT_EQ(manager->getIndexByUri("urn:second"), 5);
    auto point = manager->getTypeDefinition(QualifiedName("Point", 2));
    ASSERT_TRUE(point);
    // The second Point replaced the first, which had two fields X and Y. Path was not in the
    // second dictionary and is still there.
    ASSERT_EQ(point->fields.size(), 1u);
    EXPECT_EQ(point->fields[0].name, "Only");
    EXPECT_TRUE(manager->getTypeDefinition(QualifiedName("Path", 2)));
}

// A failed parse must report where and why, and must leave the manager as it was. The first text
// has 39 characters, so offset 38 is its last one, where the missing end tags are noticed.
TEST(TypeDictionary, BrokenDictionariesChangeNothing)
{
    struct Case {
        const char* description;
        std::string input;
        bool isFile;
        std::string expectedText;
    };
    const std::vector<Case> cases = {
        {"unclosed element", "<opc:TypeDictionary xmlns:a=\"urn:a\"><x>", false,
         "Failed to parse XML structure at offset 38, error: [Start-end tags mismatch]"},
        {"empty text", "", false, "Failed to parse XML structure at offset 0, error: [No document element found]"},
        {"missing file", "/nonexistent/dictionary.bsd", true,
         "Failed to parse XML structure at offset 0, error: [File was not found]"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        auto manager = connectionManager();
        OperationResult result = manager->parseXmlTypeDefinition(testCase.input, testCase.isFile);
        EXPECT_EQ(result.code, StatusCode::BadInternalError);
        EXPECT_EQ(result.text.text, testCase.expectedText);
        // Only the three session namespaces are there; urn:a from the broken text must not have
        // been registered.
        EXPECT_EQ(manager->getUriToIndex().size(), 3u);

        std::string text = testCase.input;
        // The namespace reader takes the dictionary text itself, so a path would be parsed as XML.
        // The missing-file case is therefore left out here.
        if (!testCase.isFile) {
            OperationResult namespacesResult = manager->parseNamespacesFromXmlTypeDefinition(text);
            EXPECT_EQ(namespacesResult.code, StatusCode::BadInternalError);
            EXPECT_EQ(namespacesResult.text.text, testCase.expectedText);
            EXPECT_EQ(manager->getUriToIndex().size(), 3u);
        }
    }
}

// Reads just the root element's declarations. The prefixed URIs and the target namespace are
// registered, in the order 3 and 4, while urn:demo:types keeps its index. The default xmlns, the
// empty declaration and unrelated attributes such as Other are passed over, and the structure
// inside isn't stored.
TEST(TypeDictionary, NamespaceDeclarationsAreRegisteredWithoutReadingTypes)
{
    auto manager = connectionManager();
    std::string dictionary = R"(<d:TypeDictionary xmlns="urn:default" xmlns:d="http://opcfoundation.org/BinarySchema/"
        xmlns:empty="" xmlns:t="urn:demo:types" TargetNamespace="urn:target" Other="urn:ignored">
      <d:StructuredType Name="Ignored"/></d:TypeDictionary>)";
    ASSERT_TRUE(manager->parseNamespacesFromXmlTypeDefinition(dictionary).isGood());
    EXPECT_EQ(manager->getIndexByUri(SchemaUri), 3);
    EXPECT_EQ(manager->getIndexByUri("urn:target"), 4);
    EXPECT_FALSE(manager->hasNamespaceUri("urn:default"));
    EXPECT_FALSE(manager->hasNamespaceUri("urn:ignored"));
    EXPECT_EQ(manager->getAliasToUri(),
              (std::map<std::string, std::string>{{"d", SchemaUri}, {"t", "urn:demo:types"}}));
    EXPECT_TRUE(manager->getTypeDictionary().empty());
}

// The same dictionary is read once as text and once as a file. Only the file fills the map from
// ids to names, and it enters each structure under two ids: 338 and 340 for BuildInfo, 884 and 886
// for Range.
TEST(TypeDictionary, LocalFilesOfTheStandardNamespaceMapTheStandardEncodings)
{
    const std::string dictionary = R"(<opc:TypeDictionary xmlns:opc="http://opcfoundation.org/BinarySchema/"
        xmlns:ua="http://opcfoundation.org/UA/" TargetNamespace="http://opcfoundation.org/UA/">
      <opc:StructuredType Name="BuildInfo"><opc:Field Name="ProductUri" TypeName="opc:String"/></opc:StructuredType>
      <opc:StructuredType Name="Range"><opc:Field Name="Low" TypeName="opc:Double"/></opc:StructuredType>
    </opc:TypeDictionary>)";

    auto fromText = connectionManager();
    ASSERT_TRUE(fromText->parseXmlTypeDefinition(dictionary, false).isGood());
    EXPECT_TRUE(fromText->getObjectTypeIdToTypeName().empty());

    const std::string path = ::testing::TempDir() + "namespace-standard-dictionary.bsd";
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // its content is complete before it is parsed.
    std::ofstream(path) << dictionary;
    auto fromFile = connectionManager();
    // An entry that is already there gets the new name but keeps its namespace index: Old in 4
    // becomes Range in 4, while the new entry 886 gets Range in 0.
    fromFile->addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(NodeId(884, 0)), QualifiedName("Old", 4));
    ASSERT_TRUE(fromFile->parseXmlTypeDefinition(path, true).isGood());
    EXPECT_EQ(fromFile->getObjectTypeIdToTypeName(),
              (std::map<NodeId, QualifiedName>{{NodeId(338, 0), QualifiedName("BuildInfo", 0)},
                                               {NodeId(340, 0), QualifiedName("BuildInfo", 0)},
                                               {NodeId(884, 0), QualifiedName("Range", 4)},
                                               {NodeId(886, 0), QualifiedName("Range", 0)}}));
}

// The arguments are the name, the data type id, the encoding id and the definition. One call must
// make the definition reachable by all three keys.
TEST(TypeDictionary, AddTypeDefinitionRegistersNameTypeIdAndEncoding)
{
    auto manager = connectionManager();
    auto point = std::make_shared<StructuredTypeDefinition>(QualifiedName("Point", 2), QualifiedName());
    manager->addTypeDefinition(point->name, NodeId(3001, 2), ExpandedNodeId(NodeId(5001, 2)), point);
    // This compares pointers, so the lookup must return the very object that was added, not an
    // equal copy.
    EXPECT_EQ(manager->getTypeDefinition(ExpandedNodeId(NodeId(5001, 2))), point);
    EXPECT_EQ(manager->getTypeDefinition(QualifiedName("Point", 2)), point);
    EXPECT_EQ(manager->getTypeName(NodeId(5001, 2)), QualifiedName("Point", 2));
    // Found through the data type id as well.
    EXPECT_EQ(manager->getTypeDefinition(ExpandedNodeId(NodeId(3001, 2))), point);

    auto noEncoding = std::make_shared<StructuredTypeDefinition>(QualifiedName("Bare", 2), QualifiedName());
    manager->addTypeDefinition(noEncoding->name, NodeId(3002, 2), ExpandedNodeId(), noEncoding);
    // Both maps still hold only Point: an empty encoding id makes no entry. Bare can be found by
    // its name and by its data type id.
    EXPECT_EQ(manager->getObjectTypeIdToTypeDefinition().size(), 1u);
    EXPECT_EQ(manager->getObjectTypeIdToTypeName().size(), 1u);
    EXPECT_EQ(manager->getTypeDefinition(QualifiedName("Bare", 2)), noEncoding);
    EXPECT_EQ(manager->getTypeNameByTypeDefNodeId(NodeId(3002, 2)), QualifiedName("Bare", 2));

    // An empty definition counts as absent.
    manager->addTypeDefinition(QualifiedName("Hole", 2), NodeId(3003, 2), ExpandedNodeId(NodeId(5003, 2)), nullptr);
    EXPECT_EQ(manager->getTypeDefinition(ExpandedNodeId(NodeId(5003, 2))), nullptr);
    // A null definition doesn't leave its name behind under the data type id either.
    EXPECT_EQ(manager->getTypeNameByTypeDefNodeId(NodeId(3003, 2)), QualifiedName());
}

// Lookups of these structures work without a parsed dictionary, as long as the numeric id is in
// namespace 0. Comparing the pointers shows that data type id and encoding id lead to one shared
// definition.
TEST(TypeDictionary, StandardStructuresWithoutDictionaryAreKnownByTypeAndEncodingId)
{
    quarvo::test::LogCapture log;
    auto manager = connectionManager();
    // EUInformation by its data type id and by its binary encoding id: one definition.
    auto byType = manager->getTypeDefinition(ExpandedNodeId(NodeId(887, 0)));
    auto byEncoding = manager->getTypeDefinition(ExpandedNodeId(NodeId(889, 0)));
    ASSERT_TRUE(byType && byEncoding);
    EXPECT_EQ(byType, byEncoding);
    EXPECT_EQ(byType->name, QualifiedName("EUInformation", 0));
    ASSERT_EQ(byType->fields.size(), 4u);
    EXPECT_EQ(byType->fields[1].name, "UnitId");
    EXPECT_EQ(byType->fields[1].typeName, QualifiedName("Int32", 0));

    for (const uint32_t id : {8912u, 8917u}) {
        auto timeZone = manager->getTypeDefinition(ExpandedNodeId(NodeId(id, 0)));
        ASSERT_TRUE(timeZone) << id;
        EXPECT_EQ(timeZone->fields.size(), 2u) << id;
    }
    // The lookups must succeed silently. The capture was started before the first of them, so any
    // message would be seen.
    EXPECT_TRUE(logged(log).empty());

    // The same numbers in another namespace, or a text id, name no standard structure.
    EXPECT_EQ(manager->getTypeDefinition(ExpandedNodeId(NodeId(8912, 2))), nullptr);
    EXPECT_EQ(manager->getTypeDefinition(ExpandedNodeId(NodeId(std::string("x"), 0))), nullptr);
}

// The name and the namespace decide together: Int32 in 0 has no fields, but Int32 in 2 is
// somebody's own type and may have some. LocalizedText counts as having fields even in namespace
// 0.
TEST(TypeDictionary, OnlyNamespaceZeroBuiltInNamesHaveNoFields)
{
    struct Case {
        QualifiedName name;
        bool expected;
    };
    const std::vector<Case> cases = {
        {QualifiedName("Int32", 0), false},        {QualifiedName("ExtensionObject", 0), false},
        {QualifiedName("Bit", 0), false},          {QualifiedName("Structure", 0), false},
        {QualifiedName("Int32", 2), true},         {QualifiedName("Point", 0), true},
        {QualifiedName("LocalizedText", 0), true},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(NamespaceManager::canHaveFields(testCase.name), testCase.expected) << testCase.name.toString();
    }
}

// Resolves names from node ids in four ways at once: a built-in type, an id from the map, an id
// nobody knows and a field that has its name already. An unknown id is counted and logged, yet
// revise() still returns a good result.
TEST(TypeDictionary, ReviseFillsNamesFromNodeIdsAndCountsWhatStaysUnresolved)
{
    quarvo::test::LogCapture log;
    auto manager = connectionManager();
    // Gives revise() the link from node id 7001 to the name Mode, which the second field below
    // depends on.
    manager->addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(NodeId(7001, 2)), QualifiedName("Mode", 2));
    auto point = std::make_shared<StructuredTypeDefinition>(QualifiedName("Point", 2), QualifiedName());
    manager->addTypeDefinition(point->name, NodeId(3001, 2), ExpandedNodeId(NodeId(5001, 2)), point);

    // Built from the server's nodes: names are missing, node ids are known.
    auto machine = std::make_shared<StructuredTypeDefinition>();
    machine->name = QualifiedName("Machine", 2);
    machine->baseTypeId = NodeId(3001, 2);
    FieldType speed;
    speed.name = "Speed";
    speed.typeNodeId = NodeId(11, 0);
    FieldType mode;
    mode.name = "Mode";
    mode.typeNodeId = NodeId(7001, 2);
    FieldType vendor;
    vendor.name = "Vendor";
    // Nothing maps this text id to a name, so it is the one reference that must stay unresolved.
    vendor.typeNodeId = NodeId(std::string("VendorBlob"), 2);
    FieldType named = qualifiedField("Position", QualifiedName("Point", 2));
    // An id that can't be resolved, on a field that already has a type name. The name must be kept
    // and no error counted, so revise() looks at ids only where a name is missing.
    named.typeNodeId = NodeId(9999, 2);
    machine->fields = {speed, mode, vendor, named};
    manager->addTypeDefinition(machine->name, NodeId(3002, 2), ExpandedNodeId(NodeId(5002, 2)), machine);
    // A copy by value, because comparing through the pointer later would hide a change made in
    // place.
    const StructuredTypeDefinition before = *machine;

    ASSERT_TRUE(manager->revise().isGood());

    // The object a decoder may be holding is left as it was.
    EXPECT_EQ(*machine, before);
    auto revised = manager->getTypeDefinition(QualifiedName("Machine", 2));
    ASSERT_TRUE(revised);
    // revise() stores a changed copy instead of editing the object, and the lookups by name, by
    // encoding id and by data type id must all give that new copy. Updating only one of them would
    // leave old and new definitions in use side by side.
    EXPECT_NE(revised, machine);
    EXPECT_EQ(manager->getTypeDefinition(ExpandedNodeId(NodeId(5002, 2))), revised);
    EXPECT_EQ(manager->getTypeDefNodeIdToTypeDefinition().at(NodeId(3002, 2)), revised);
    EXPECT_EQ(revised->baseType, QualifiedName("Point", 2));
    EXPECT_EQ(revised->fields[0].typeName, QualifiedName("Double", 0));
    EXPECT_EQ(revised->fields[1].typeName, QualifiedName("Mode", 2));
    EXPECT_EQ(revised->fields[2].typeName, QualifiedName());
    EXPECT_EQ(revised->fields[3].typeName, QualifiedName("Point", 2));
    // Definitions that needed nothing stay the same objects.
    EXPECT_EQ(manager->getTypeDefinition(QualifiedName("Point", 2)), point);

    // The capture began before the definitions were added, so the first two lines come from
    // addTypeDefinition() and the rest from revise(). Lines and order must match exactly; Point
    // and Machine are the 2 records.
    EXPECT_EQ(logged(log),
              (std::vector<std::string>{
                  "trace|conn1: Updating mapObjectTypeIdToTypeDefinition[ns=2;i=5001] = ns=2:Point.",
                  "trace|conn1: Updating mapObjectTypeIdToTypeDefinition[ns=2;i=5002] = ns=2:Machine.",
                  "trace|conn1: revising type dictionary table that has 2 records.",
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line of the log in two parts
                  "error|conn1: detected unresolved field type name for field Vendor with id = [ns=2;s=VendorBlob] "
                  "of the type ns=2:Machine in line 938, node id = ns=2;s=VendorBlob.",
                  "error|conn1: detected in total 1 unresolved references in type definitions.",
                  "trace|conn1: done revising type dictionary table.",
              }));
}

TEST(TypeDictionary, ReviseOfCompleteDefinitionsReportsSuccess)
{
    auto manager = connectionManager();
    ASSERT_TRUE(manager->parseXmlTypeDefinition(DemoDictionary, false).isGood());
    auto unresolvedBase = std::make_shared<StructuredTypeDefinition>();
    unresolvedBase->name = QualifiedName("Orphan", 2);
    // No definition has this id, and the base type name is empty, so the base can't be resolved.
    unresolvedBase->baseTypeId = NodeId(4711, 2);
    manager->addTypeDefinition(unresolvedBase->name, NodeId(3005, 2), ExpandedNodeId(), unresolvedBase);
    // An enumeration with unresolved parts is not revised.
    auto enumeration = std::make_shared<StructuredTypeDefinition>();
    enumeration->type = StructuredTypeDefinition::EnumeratedType;
    enumeration->name = QualifiedName("Level", 2);
    enumeration->baseTypeId = NodeId(4712, 2);
    enumeration->fields.push_back(FieldType());
    manager->addTypeDefinition(enumeration->name, NodeId(3006, 2), ExpandedNodeId(), enumeration);

    {
        // The capture lives only in this block, after the definitions were added and before the
        // second manager is used, so it sees the messages of one revise() run.
        quarvo::test::LogCapture log;
        manager->revise();
        // The 6 records are the 4 types of the demo dictionary plus Orphan and Level. The total of
        // 1 counts Orphan's base; Level has an unresolved base and field too, but adds nothing
        // because it is an enumeration.
        EXPECT_EQ(logged(log),
                  (std::vector<std::string>{
                      "trace|conn1: revising type dictionary table that has 6 records.",
                      "error|conn1: detected unresolved base type name for type ns=2:Orphan in line 921, nodeid = "
                      "ns=2;i=4711.",
                      "error|conn1: detected in total 1 unresolved references in type definitions.",
                      "trace|conn1: done revising type dictionary table.",
                  }));
    }

    // With nothing unresolved, the error lines give way to the message that the definitions were
    // read successfully.
    auto complete = connectionManager();
    ASSERT_TRUE(complete->parseXmlTypeDefinition(DemoDictionary, false).isGood());
    quarvo::test::LogCapture log;
    complete->revise();
    EXPECT_EQ(logged(log), (std::vector<std::string>{
                               "trace|conn1: revising type dictionary table that has 4 records.",
                               "info|conn1: type definitions successfully read from the server.",
                               "trace|conn1: done revising type dictionary table.",
                           }));
}

// Two node ids look alike but differ in weight: dataTypeNodeId is ignored when fields are
// compared, while typeNodeId counts.
TEST(TypeDictionary, FieldEqualityIgnoresTheDataTypeHint)
{
    FieldType base = qualifiedField("X", QualifiedName("Double", 3));
    FieldType hinted = base;
    hinted.dataTypeNodeId = NodeId(11, 0);
    EXPECT_EQ(base, hinted);
    EXPECT_EQ(base, base);

    // Six copies of the same field, each changed in one member, so a member that equality forgets
    // shows up by itself. A new member that should count needs its own copy here.
    std::vector<FieldType> different(6, base);
    different[0].typeNodeId = NodeId(11, 0);
    different[1].valueRank = 1;
    different[2].switchField = "S";
    different[3].isLengthInBytes = false;
    different[4].lengh = 1;
    different[5].value = 1;
    for (const FieldType& other : different) {
        EXPECT_NE(base, other);
    }

    StructuredTypeDefinition definition(QualifiedName("P", 2), QualifiedName("B", 2));
    definition.fields = {base};
    StructuredTypeDefinition withHint = definition;
    // Definitions compare their fields with the same rule, so the hint makes no difference here
    // either. An additional field or another base type id does.
    withHint.fields = {hinted};
    EXPECT_EQ(definition, withHint);
    StructuredTypeDefinition longer = definition;
    longer.fields.push_back(base);
    EXPECT_NE(definition, longer);
    StructuredTypeDefinition otherBaseId = definition;
    otherBaseId.baseTypeId = NodeId(1, 2);
    EXPECT_NE(definition, otherBaseId);
}

// The dictionaries node-opcua's server serves with its standard and DI nodesets
// and its demo address space, and its namespace array
// (tests/fixtures/typedictionary, made by the script there).
TEST(TypeDictionary, NodeOpcuaDictionariesParseWithoutUnresolvedReferences)
{
    const std::string folder = std::string(QUARVO_TESTS_DIR) + "/fixtures/typedictionary/";
    auto manager = std::make_shared<NamespaceManager>();
    manager->setName("node-opcua");
    manager->clear();
    std::vector<std::string> serverNamespaces;
    std::istringstream namespaceLines(readFile(folder + "node-opcua-namespaces.txt"));
    for (std::string line; std::getline(namespaceLines, line);) {
        serverNamespaces.push_back(line);
    }
    // The number of namespaces fixes the indexes checked below: with 0 to 3 taken by the server,
    // the schema gets 4.
    ASSERT_EQ(serverNamespaces.size(), 4u);
    manager->setSessionNamespaces(serverNamespaces);

    std::set<std::string> opaqueNames;
    for (const char* file : {"node-opcua-Opc.Ua.bsd", "node-opcua-Opc.Ua.Di.bsd"}) {
        std::string text = readFile(folder + file);
        ASSERT_FALSE(text.empty()) << file;
        // Both readers run on the same text, so this also shows that registering the namespaces
        // first doesn't disturb the full parse.
        ASSERT_TRUE(manager->parseNamespacesFromXmlTypeDefinition(text).isGood()) << file;
        ASSERT_TRUE(manager->parseXmlTypeDefinition(text, false).isGood()) << file;
        // Opaque types are not registered; collect their names to tell them
        // apart from references to nothing.
        for (size_t at = text.find("OpaqueType Name=\""); at != std::string::npos;
             at = text.find("OpaqueType Name=\"", at + 1)) {
            // The search text has 17 characters: 10 for the element name, 1 blank, 5 for Name= and
            // 1 quote. The type name starts right after it and ends before the next quote.
            const size_t start = at + 17;
            opaqueNames.insert(text.substr(start, text.find('"', start) - start));
        }
    }

    const uint16_t schema = manager->getIndexByUri(SchemaUri);
    auto dictionary = manager->getTypeDictionary();
    // Lower bounds instead of exact numbers let the fixtures be made again with a few more or
    // fewer types.
    EXPECT_GT(dictionary.size(), 300u);
    EXPECT_TRUE(dictionary.count(QualifiedName("BuildInfo", 0)));
    EXPECT_TRUE(dictionary.count(QualifiedName("DeviceHealthEnumeration", 2)));
    EXPECT_EQ(manager->getIndexByUri("http://opcfoundation.org/UA/DI/"), 2);
    EXPECT_EQ(schema, 4);
    size_t fieldCount = 0;
    for (const auto& [name, definition] : dictionary) {
        ASSERT_TRUE(definition);
        EXPECT_EQ(definition->name, name);
        // The fields of an enumeration are its values and have no type name to resolve.
        if (definition->type != StructuredTypeDefinition::StructuredType) {
            continue;
        }
        for (const FieldType& member : definition->fields) {
            ++fieldCount;
            const QualifiedName& typeName = member.typeName;
            // A type name is resolved if it belongs to the schema namespace, is registered in the
            // dictionary, or is one of the opaque types collected above. The last case is limited
            // to namespace 0, since the names were collected without their namespace.
            const bool resolved = typeName.namespaceIndex == schema || dictionary.count(typeName) != 0 ||
                                  (typeName.namespaceIndex == 0 && opaqueNames.count(typeName.name) != 0);
            EXPECT_TRUE(resolved) << name.toString() << "." << member.name << " -> " << typeName.toString();
        }
    }
    // Shows that the loop really checked fields; with no fields it would have passed without
    // testing anything.
    EXPECT_GT(fieldCount, 1000u);

    quarvo::test::LogCapture log;
    manager->revise();
    // revise() logs this message only when it counted no unresolved reference, so finding it once
    // confirms the result of the loop above from the manager's side.
    EXPECT_EQ(log.count("node-opcua: type definitions successfully read from the server."), 1u);
}
