/*
 * Keeps a namespace table and the type definitions by which a structure is found through its
 * encoding id, its data type id or its name. Content comes from XML dictionaries, from registered
 * definitions or from saved text; linkEncodingsToDefinitions then joins ids to definitions by
 * name, and revise fills in type names that are known only as node ids. Definition lookups try the
 * manager's own tables first and the standard's types of namespace 0 after them. One mutex guards
 * the tables; it is recursive because methods call each other while holding it.
 */
#include <opcua/messages/NamespaceManager.h>

#include "messages/StandardTypes.h"

#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include <opcua/types/Utils.h>
#include <opcua/types/DateTime.h>

namespace TEV::OpcUa {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The number tables below apply to numeric ids of namespace 0 alone. Without this test ns=2;i=11
// would be taken for the standard's Double.
bool isNumericInNamespaceZero(const NodeId& nodeId)
{
    return nodeId.getNamespaceIndex() == 0 && nodeId.getIdentifierType() == IdentifierType::Numeric;
}

// Lookups return a default QualifiedName for an unknown id, and revise recognises that answer with
// this test. An empty name in another namespace does not count as empty.
bool isEmptyName(const QualifiedName& name) { return name.namespaceIndex == 0 && name.name.empty(); }

OperationResult dictionaryParseError(const pugi::xml_parse_result& result)
{
    return OperationResult(
        StatusCode::BadInternalError,
        fmt::format("Failed to parse XML structure at offset {}, error: [{}]", result.offset, result.description()));
}

// Gives every namespace a dictionary's root element declares (prefixed xmlns
// declarations and the target namespace) an index and its alias; returns the
// index of the target namespace, 0 without one.
uint16_t registerDeclaredNamespaces(NamespaceManager& manager, const pugi::xml_node& root)
{
    const std::string xmlnsPrefix = "xmlns:";
    uint16_t targetIndex = 0;
    for (const pugi::xml_attribute& attribute : root.attributes()) {
        const std::string attributeName = attribute.name();
        const std::string value = attribute.value();
        // "xmlns:tns" gives the alias "tns". A plain "xmlns" is shorter than the prefix, so it
        // compares unequal and is passed over.
        if (attributeName.compare(0, xmlnsPrefix.size(), xmlnsPrefix) == 0) {
            if (!value.empty()) {
                manager.addSessionNamespace(value, attributeName.substr(xmlnsPrefix.size()));
            }
        } else if (attributeName == "TargetNamespace") {
            // The empty alias adds the URI alone. A URI that is already in the table keeps its
            // index, which is why the index is read back afterwards and not assumed to be the last
            // position.
            manager.addSessionNamespace(value, "");
            targetIndex = manager.getIndexByUri(value);
        }
    }
    return targetIndex;
}

// The standard's data type id and default binary encoding id of the namespace-0
// structures that local dictionary files describe; servers do not always list
// the encodings of their own standard types.
struct StandardEncoding {
    const char* name;
    uint32_t dataTypeId;
    uint32_t encodingId;
};

constexpr StandardEncoding standardEncodings[] = {
    {"Range", 886, 884},
    {"BuildInfo", 338, 340},
    {"ServerStatusDataType", 862, 864},
    {"ServerDiagnosticsSummaryDataType", 859, 861},
    {"SamplingIntervalDiagnosticsDataType", 856, 858},
    {"SessionDiagnosticsDataType", 865, 867},
    {"StructureDefinition", 99, 122},
    {"StructureField", 101, 14844},
};

// Reads a NodeId text as the writer below produces it. Besides every text that
// NodeId::parse accepts, an empty string identifier ("ns=<index>;s="), which
// has no text form of its own, is read back.
bool readNodeIdText(const std::string& text, NodeId& result)
{
    try {
        // Parsing goes into a local, so result keeps its old value when the text cannot be read.
        NodeId parsed;
        if (parsed.parse(text)) {
            result = parsed;
            return true;
        }
    } catch (const std::exception&) {
        // Malformed hexadecimal digits inside a GUID or byte string.
        return false;
    }
    const std::string namespacePrefix = "ns=";
    const std::string emptyString = ";s=";
    // The two markers take 6 characters, so a longer text has something between them. "ns=3;s="
    // has 7 characters and leaves the digits "3".
    if (text.size() > namespacePrefix.size() + emptyString.size() && text.compare(0, 3, namespacePrefix) == 0 &&
        text.compare(text.size() - emptyString.size(), emptyString.size(), emptyString) == 0) {
        std::string digits = text.substr(3, text.size() - 3 - emptyString.size());
        // The limit of five digits keeps std::stoul from running out of range. Five digits still
        // reach 99999, so the value is compared with the 16-bit maximum afterwards.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        unsigned long index = std::stoul(digits);
        if (index > 0xFFFF) {
            return false;
        }
        result = NodeId(std::string(), static_cast<uint16_t>(index));
        return true;
    }
    return false;
}

// The usual text form cuts long opaque identifiers and cannot carry a string
// identifier with ";" in namespace 0; the saved text must read back to the same
// NodeId, so these are written in a complete form NodeId::parse still reads.
std::string nodeIdText(const NodeId& nodeId)
{
    const uint16_t namespaceIndex = nodeId.getNamespaceIndex();
    const std::string namespacePart = namespaceIndex != 0 ? fmt::format("ns={};", namespaceIndex) : std::string();
    std::string text;
    if (nodeId.getIdentifierType() == IdentifierType::Opaque) {
        const ByteString& bytes = nodeId.getIdentifier().opaqueValue;
        // Passing the full size as the length keeps a long identifier from being cut.
        text = namespacePart + "o=" + bytes.toString(bytes.size());
    } else {
        text = nodeId.toString(false);
    }
    NodeId check;
    // The text is read back and compared, so the explicit form below serves only ids whose usual
    // text does not survive. A string id "a;b" in namespace 0 is then written as "ns=0;s=a;b".
    if (readNodeIdText(text, check) && check == nodeId) {
        return text;
    }
    if (nodeId.getIdentifierType() == IdentifierType::String) {
        return fmt::format("ns={};s={}", namespaceIndex, nodeId.getIdentifier().stringValue);
    }
    return text;
}

// A name with ":" in it has no text form that QualifiedName::parse reads back;
// such a name keeps its usual text for readers and gets its index and its name
// as two more attributes next to it.
void writeQualifiedName(pugi::xml_node& element, const std::string& attribute, const QualifiedName& value)
{
    const std::string text = value.toString();
    element.append_attribute(attribute.c_str()).set_value(text.c_str());
    QualifiedName check;
    if (check.parse(text) && check == value) {
        return;
    }
    // For the attribute "typeName" the two extra ones are "typeNameIndex" and "typeNameText".
    // readQualifiedName builds the same names, so the suffixes must be changed in both places
    // together.
    element.append_attribute((attribute + "Index").c_str()).set_value(static_cast<unsigned>(value.namespaceIndex));
    element.append_attribute((attribute + "Text").c_str()).set_value(value.name.c_str());
}

bool readQualifiedName(const pugi::xml_node& element, const std::string& attribute, QualifiedName& result)
{
    // The exact name is written only when the plain text does not read back, so it takes
    // precedence here. The test asks whether the attribute exists, not whether it has content, so
    // an empty exact name is accepted too.
    pugi::xml_attribute exactName = element.attribute((attribute + "Text").c_str());
    if (exactName) {
        const unsigned index = element.attribute((attribute + "Index").c_str()).as_uint(0);
        if (index > 0xFFFF) {
            return false;
        }
        result = QualifiedName(exactName.value(), static_cast<uint16_t>(index));
        return true;
    }
    QualifiedName parsed;
    if (!parsed.parse(element.attribute(attribute.c_str()).value())) {
        // The caller's value stays as it was, so deserializeFromString ends up with an empty name
        // when it ignores this failure.
        return false;
    }
    result = parsed;
    return true;
}

} // namespace

// Index 0 belongs to the OPC UA namespace from the start, in the list and in the map alike. The
// mutex sits in a shared pointer, so whoever obtained it through getMutex can still hold it when
// the manager is gone.
NamespaceManager::NamespaceManager()
    : sessionNamespaces{OpcUaNamespaceUri}, mapUriToIndex{{OpcUaNamespaceUri, 0}},
      typeDictionaryMutex(std::make_shared<std::recursive_mutex>())
{}

NamespaceManager::~NamespaceManager() = default;

// The entry for the OPC UA namespace that the constructor made goes as well, so the first URI
// added afterwards gets index 0. Definitions that a caller already holds stay alive through their
// shared pointers.
void NamespaceManager::clear()
{
    Lock lock(*typeDictionaryMutex);
    resetAliases();
    mapUriToIndex.clear();
    persistentNamespaces.clear();
    sessionNamespaces.clear();
    mapObjectTypeIdToTypeName.clear();
    mapObjectTypeIdToTypeDefinition.clear();
    mapTypeDictionary.clear();
    reportedMissingDefinitions.clear();
    // mapTypeDefNodeIdToTypeDefinition is kept on purpose: names of data types
    // registered earlier stay resolvable while a manager is refilled.
}

// Callers such as clear and parseXmlTypeDefinition already hold the lock, which the recursive
// mutex permits. Only the aliases go; the URIs keep their indexes.
void NamespaceManager::resetAliases()
{
    Lock lock(*typeDictionaryMutex);
    mapAliasToUri.clear();
}

void NamespaceManager::setName(const std::string& newName) { name = newName; }

std::string NamespaceManager::getName() const { return name; }

// A caller can hold this lock over several calls, so that the tables do not change between them.
std::shared_ptr<std::recursive_mutex> NamespaceManager::getMutex() const { return typeDictionaryMutex; }

// The list is replaced as a whole and saved with the tables, but no index is derived from it,
// unlike with the session namespaces.
void NamespaceManager::setPersistentNamespaces(const std::vector<std::string>& namespaces)
{
    Lock lock(*typeDictionaryMutex);
    persistentNamespaces = namespaces;
}

// A new URI goes to the end of the list and its position becomes its index: with two URIs present,
// the next one gets index 2. A known URI keeps its index. An alias that is already in use is
// redirected to the URI given here.
void NamespaceManager::addSessionNamespace(const std::string& uri, const std::string& alias)
{
    Lock lock(*typeDictionaryMutex);
    if (mapUriToIndex.find(uri) == mapUriToIndex.end()) {
        sessionNamespaces.push_back(uri);
        mapUriToIndex[uri] = static_cast<uint16_t>(sessionNamespaces.size() - 1);
    }
    if (!alias.empty()) {
        mapAliasToUri[alias] = uri;
    }
}

void NamespaceManager::setSessionNamespaces(const std::vector<std::string>& namespaces)
{
    Lock lock(*typeDictionaryMutex);
    resetAliases();
    // The table mirrors the server's namespace array one to one, so the index of
    // every URI is its position there. A URI the server lists twice resolves to
    // its first position; it must not shift the URIs behind it.
    sessionNamespaces = namespaces;
    std::unordered_set<std::string> seen;
    for (size_t position = 0; position < namespaces.size(); ++position) {
        const std::string& uri = namespaces[position];
        // insert reports false for a URI met earlier in this list. For the list A, B, A, C the
        // indexes are 0 for A, 1 for B and 3 for C.
        if (seen.insert(uri).second) {
            mapUriToIndex[uri] = static_cast<uint16_t>(position);
        }
    }
}

// An unknown URI gives 0, which is also the index of the OPC UA namespace. Where the difference
// matters, hasNamespaceUri has to be asked as well.
uint16_t NamespaceManager::getIndexByUri(const std::string& uri)
{
    Lock lock(*typeDictionaryMutex);
    auto found = mapUriToIndex.find(uri);
    return found == mapUriToIndex.end() ? 0 : static_cast<uint16_t>(found->second);
}

bool NamespaceManager::hasNamespaceUri(const std::string& uri)
{
    Lock lock(*typeDictionaryMutex);
    return mapUriToIndex.find(uri) != mapUriToIndex.end();
}

// The map is keyed by alias, so this walks it by value. If several aliases stand for the URI, the
// first in the map's sorted order is returned; an empty result means that there is none.
std::string NamespaceManager::getAliasByUri(const std::string& uri)
{
    Lock lock(*typeDictionaryMutex);
    for (const auto& [alias, aliasUri] : mapAliasToUri) {
        if (aliasUri == uri) {
            return alias;
        }
    }
    return {};
}

// Resolves in two steps, alias to URI and URI to index, and either step gives 0 when it finds
// nothing.
uint16_t NamespaceManager::getIndexByAlias(const std::string& alias)
{
    Lock lock(*typeDictionaryMutex);
    auto found = mapAliasToUri.find(alias);
    if (found == mapAliasToUri.end()) {
        return 0;
    }
    return getIndexByUri(found->second);
}

// With the alias "tns" standing for namespace 2, "tns:Point" becomes Point in namespace 2, while
// "Point" takes the default index. An unknown alias leads to namespace 0 and not to the default,
// so the aliases of a document must be registered before its names are converted.
QualifiedName NamespaceManager::toQualifiedName(const std::string& text, uint16_t defaultNamespaceIndex)
{
    Lock lock(*typeDictionaryMutex);
    std::vector<std::string> parts = Utils::splitString(text, ':', 2, '\0');
    if (parts.size() == 2) {
        return QualifiedName(parts[1], getIndexByAlias(parts[0]));
    }
    return QualifiedName(text, defaultNamespaceIndex);
}

QualifiedName NamespaceManager::getTypeName(const NodeId& nodeId) const
{
    static const std::unordered_map<uint32_t, const char*> builtInTypes = {
        {1, "Boolean"},        {2, "SByte"},          {3, "Byte"},       {4, "Int16"},     {5, "UInt16"},
        {6, "Int32"},          {7, "UInt32"},         {8, "Int64"},      {9, "UInt64"},    {10, "Float"},
        {11, "Double"},        {12, "String"},        {13, "DateTime"},  {14, "Guid"},     {17, "NodeId"},
        {20, "QualifiedName"}, {21, "LocalizedText"}, {22, "Structure"}, {12756, "Union"},
    };
    Lock lock(*typeDictionaryMutex);
    // The manager's own table comes before the built-in names, so a name registered for an id
    // overrides the standard one.
    auto found = mapObjectTypeIdToTypeName.find(nodeId);
    if (found != mapObjectTypeIdToTypeName.end()) {
        return found->second;
    }
    if (isNumericInNamespaceZero(nodeId)) {
        auto builtIn = builtInTypes.find(nodeId.getIdentifier().numericValue);
        if (builtIn != builtInTypes.end()) {
            return QualifiedName(builtIn->second, 0);
        }
    }
    return QualifiedName();
}

// Works on data type ids, where getTypeName works on the ids in the name table. A registered
// definition supplies its own name first, then the short list here is tried, and StandardTypes
// answers for the other numbers of namespace 0. A null definition counts as not registered.
QualifiedName NamespaceManager::getTypeNameByTypeDefNodeId(const NodeId& nodeId) const
{
    static const std::unordered_map<uint32_t, const char*> standardStructures = {
        {22, "Structure"},
        {310, "ApplicationDescription"},
        {858, "SamplingIntervalDiagnosticsDataType"},
        {867, "SessionDiagnosticsDataType"},
        {876, "SubscriptionDiagnosticsDataType"},
        {899, "SemanticChangeStructureDataType"},
        {950, "AggregateConfiguration"},
        {12756, "Union"},
    };
    Lock lock(*typeDictionaryMutex);
    auto found = mapTypeDefNodeIdToTypeDefinition.find(nodeId);
    if (found != mapTypeDefNodeIdToTypeDefinition.end() && found->second) {
        return found->second->name;
    }
    if (isNumericInNamespaceZero(nodeId)) {
        const uint32_t numericId = nodeId.getIdentifier().numericValue;
        auto standard = standardStructures.find(numericId);
        if (standard != standardStructures.end()) {
            return QualifiedName(standard->second, 0);
        }
        return StandardTypes::nameOfDataType(numericId);
    }
    return QualifiedName();
}

// Registers URIs and aliases without reading any types. Aliases from dictionaries handled before
// are kept, whereas parseXmlTypeDefinition drops them first.
OperationResult NamespaceManager::parseNamespacesFromXmlTypeDefinition(std::string& dictionary)
{
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(dictionary.data(), dictionary.size());
    if (!parsed) {
        return dictionaryParseError(parsed);
    }
    Lock lock(*typeDictionaryMutex);
    registerDeclaredNamespaces(*this, document.document_element());
    return OperationResult(StatusCode::Good);
}

// Enumerations and structures both go into mapTypeDictionary under their qualified names, and a
// type of the same name replaces the earlier one. Encoding ids are not linked here; that is left
// to linkEncodingsToDefinitions.
OperationResult NamespaceManager::parseXmlTypeDefinition(const std::string& pathOrText, bool isFile)
{
    pugi::xml_document document;
    pugi::xml_parse_result parsed =
        isFile ? document.load_file(pathOrText.c_str()) : document.load_buffer(pathOrText.data(), pathOrText.size());
    if (!parsed) {
        return dictionaryParseError(parsed);
    }

    // Parsing needs only local data, so other threads are not held up while a large document
    // loads. A document that fails to parse has returned by now without changing a table.
    Lock lock(*typeDictionaryMutex);
    // Prefixes hold for one document only. An alias left from an earlier dictionary could send a
    // name to the wrong namespace, so the old ones must go before this root's declarations are
    // registered.
    resetAliases();

    pugi::xml_node root = document.document_element();
    const uint16_t targetIndex = registerDeclaredNamespaces(*this, root);

    // pugixml treats a prefix as part of the element name, so the search names are built from
    // whatever prefix this document uses. With the alias "opc" the structures are found as
    // "opc:StructuredType", and without an alias as "StructuredType".
    std::string prefix = getAliasByUri(BinarySchemaNamespaceUri);
    if (!prefix.empty()) {
        prefix += ":";
    }
    const std::string enumeratedTypeName = prefix + "EnumeratedType";
    const std::string enumeratedValueName = prefix + "EnumeratedValue";
    const std::string structuredTypeName = prefix + "StructuredType";
    const std::string fieldName = prefix + "Field";

    for (const pugi::xml_node& element : root.children(enumeratedTypeName.c_str())) {
        auto definition = std::make_shared<StructuredTypeDefinition>();
        definition->type = StructuredTypeDefinition::EnumeratedType;
        definition->name = toQualifiedName(element.attribute("Name").value(), targetIndex);
        definition->baseType = toQualifiedName(element.attribute("BaseType").value(), targetIndex);
        definition->lenghInBits = static_cast<uint16_t>(element.attribute("LengthInBits").as_uint(0));
        for (const pugi::xml_node& valueElement : element.children(enumeratedValueName.c_str())) {
            FieldType value;
            value.name = valueElement.attribute("Name").value();
            value.value = valueElement.attribute("Value").as_uint(0);
            definition->fields.push_back(std::move(value));
        }
        mapTypeDictionary[definition->name] = definition;
    }

    for (const pugi::xml_node& element : root.children(structuredTypeName.c_str())) {
        auto definition = std::make_shared<StructuredTypeDefinition>();
        definition->type = StructuredTypeDefinition::StructuredType;
        definition->name = toQualifiedName(element.attribute("Name").value(), targetIndex);
        definition->baseType = toQualifiedName(element.attribute("BaseType").value(), targetIndex);
        for (const pugi::xml_node& fieldElement : element.children(fieldName.c_str())) {
            FieldType field;
            field.name = fieldElement.attribute("Name").value();
            field.typeName = toQualifiedName(fieldElement.attribute("TypeName").value(), targetIndex);
            field.lengh = fieldElement.attribute("Length").as_ullong(0);
            field.lengthField = fieldElement.attribute("LengthField").value();
            // Without the attribute a length counts as bytes. The reader of saved text falls back
            // to false instead, but serializeToString writes the flag for each field.
            field.isLengthInBytes = fieldElement.attribute("IsLengthInBytes").as_bool(true);
            definition->fields.push_back(std::move(field));
        }
        mapTypeDictionary[definition->name] = definition;

        // Gives both ids of a standard structure its name: after "Range" has been read, i=886 and
        // i=884 both lead to "Range". This is limited to local files, and to namespace 0 because
        // the ids in the table hold only there.
        if (isFile && definition->name.namespaceIndex == 0) {
            for (const StandardEncoding& standard : standardEncodings) {
                if (definition->name.name == standard.name) {
                    // Only the name part is set. A new entry starts from a default QualifiedName,
                    // and an existing one keeps its namespace index.
                    mapObjectTypeIdToTypeName[NodeId(standard.dataTypeId, 0)].name = definition->name.name;
                    mapObjectTypeIdToTypeName[NodeId(standard.encodingId, 0)].name = definition->name.name;
                }
            }
        }
    }
    return OperationResult(StatusCode::Good);
}

// The same definition object is entered under its encoding id, its name and its data type id, and
// earlier entries are replaced. A null encoding id skips the first part, so a type without one is
// still found by name and by data type id.
bool NamespaceManager::addTypeDefinition(QualifiedName typeName, NodeId typeNodeId, ExpandedNodeId encodingId,
                                         StructuredTypeDefinitionPtr definition)
{
    Lock lock(*typeDictionaryMutex);
    const NodeId& encodingNodeId = encodingId.nodeId;
    if (!encodingNodeId.isNull()) {
        if (mapObjectTypeIdToTypeDefinition.find(encodingNodeId) == mapObjectTypeIdToTypeDefinition.end()) {
            spdlog::trace("{}: Updating mapObjectTypeIdToTypeDefinition[{}] = {}.", name,
                          encodingNodeId.toString(false), typeName.toString());
        }
        mapObjectTypeIdToTypeDefinition[encodingNodeId] = definition;
        if (mapObjectTypeIdToTypeName.find(encodingNodeId) != mapObjectTypeIdToTypeName.end()) {
            spdlog::trace("{}: Updating mapObjectTypeIdToTypeName[{}] = {}.", name, encodingNodeId.toString(false),
                          typeName.toString());
        }
        mapObjectTypeIdToTypeName[encodingNodeId] = typeName;
    }
    if (mapTypeDictionary.find(typeName) != mapTypeDictionary.end()) {
        spdlog::trace("{}: Updating mapTypeDictionary[{}].", name, typeName.toString());
    }
    mapTypeDictionary[typeName] = definition;
    if (mapTypeDefNodeIdToTypeDefinition.find(typeNodeId) != mapTypeDefNodeIdToTypeDefinition.end()) {
        spdlog::trace("{}: Updating mapTypeDefNodeIdToTypeDefinition[{}].", name, typeName.toString());
    }
    mapTypeDefNodeIdToTypeDefinition[typeNodeId] = definition;
    return true;
}

// Only the nodeId part of the expanded id serves as the key, and an existing name is overwritten.
void NamespaceManager::addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId id, QualifiedName typeName)
{
    Lock lock(*typeDictionaryMutex);
    mapObjectTypeIdToTypeName[id.nodeId] = std::move(typeName);
}

// emplace leaves an existing name alone, unlike the method above, and the result tells whether the
// entry was new.
bool NamespaceManager::addTypeNameIfAbsent(const NodeId& id, const QualifiedName& typeName)
{
    Lock lock(*typeDictionaryMutex);
    return mapObjectTypeIdToTypeName.emplace(id, typeName).second;
}

// Joins two tables by type name, so the names of the ids and the definitions must both be in place
// before the call. Names of namespace 0 are not reported, since getTypeDefinition can turn to
// StandardTypes for them. A type that has two ids but no definition appears twice in the result.
std::vector<QualifiedName> NamespaceManager::linkEncodingsToDefinitions()
{
    Lock lock(*typeDictionaryMutex);
    std::vector<QualifiedName> missing;
    for (const auto& [encodingId, typeName] : mapObjectTypeIdToTypeName) {
        const auto definition = mapTypeDictionary.find(typeName);
        if (definition != mapTypeDictionary.end()) {
            mapObjectTypeIdToTypeDefinition[encodingId] = definition->second;
        } else if (typeName.namespaceIndex != 0) {
            missing.push_back(typeName);
        }
    }
    return missing;
}

StructuredTypeDefinitionPtr NamespaceManager::getTypeDefinition(const QualifiedName& typeName)
{
    Lock lock(*typeDictionaryMutex);
    auto found = mapTypeDictionary.find(typeName);
    if (found != mapTypeDictionary.end()) {
        return found->second;
    }
    // The standard's own types, which a server does not have to describe.
    return typeName.namespaceIndex == 0 ? StandardTypes::byName(typeName.name) : nullptr;
}

// Accepts an encoding id as well as a data type id. The encoding table is asked first, then the id
// is turned into a type name and looked up by that name, and the standard's encoding ids come
// last.
StructuredTypeDefinitionPtr NamespaceManager::getTypeDefinition(const ExpandedNodeId& typeId)
{
    Lock lock(*typeDictionaryMutex);
    const NodeId& nodeId = typeId.nodeId;
    auto byEncoding = mapObjectTypeIdToTypeDefinition.find(nodeId);
    if (byEncoding != mapObjectTypeIdToTypeDefinition.end() && byEncoding->second) {
        return byEncoding->second;
    }
    // Only the name is taken from the data type table. The definition comes from the lookup by
    // name, which also covers the standard's own types.
    if (StructuredTypeDefinitionPtr byName = getTypeDefinition(getTypeNameByTypeDefNodeId(nodeId))) {
        return byName;
    }
    if (!isNumericInNamespaceZero(nodeId)) {
        return nullptr;
    }

    // The standard's structures that servers send without describing them.
    return StandardTypes::byEncodingId(nodeId.getIdentifier().numericValue);
}

// True for the first report of an id since the last clear, so a caller can limit itself to one
// message per type. The size limit keeps the set from growing without bound; once it is reached,
// new ids give false too.
bool NamespaceManager::reportMissingDefinition(const NodeId& typeId)
{
    Lock lock(*typeDictionaryMutex);
    if (reportedMissingDefinitions.size() >= maxReportedMissingDefinitions) {
        return false;
    }
    return reportedMissingDefinitions.insert(typeId).second;
}

// One instance is created on the first call and then shared. Callers get the same modifiable
// object, so a type added through one pointer is visible through the others.
std::shared_ptr<NamespaceManager> NamespaceManager::standardTypesOnly()
{
    static const std::shared_ptr<NamespaceManager> manager = std::make_shared<NamespaceManager>();
    return manager;
}

// Decides by name alone and needs no definition. "Structure" in namespace 0 gives false, but a
// type called "Structure" in namespace 3 gives true, and so does a namespace-0 name outside the
// list, such as "LocalizedText".
bool NamespaceManager::canHaveFields(const QualifiedName& typeName)
{
    static const std::set<std::string> builtInNames = {
        "Bit",        "Boolean", "SByte",     "Byte",      "Int16",  "UInt16",          "Int32",      "UInt32",
        "Int64",      "UInt64",  "Float",     "Double",    "Char",   "String",          "WideString", "DateTime",
        "ByteString", "Guid",    "DataValue", "Structure", "Number", "ExtensionObject",
    };
    return typeName.namespaceIndex != 0 || builtInNames.count(typeName.name) == 0;
}

// Fills in base type and field type names that definitions hold only as node ids. The names come
// from the tables, so the types must be registered before the call. A name that cannot be resolved
// is logged and counted, but the result is Good all the same.
OperationResult NamespaceManager::revise()
{
    // The whole walk runs under the lock, and a definition that needs a name is
    // completed on a copy that then replaces it in every table: a decoder that
    // already holds the old definition keeps reading an object nobody writes.
    Lock lock(*typeDictionaryMutex);
    spdlog::trace("{}: revising type dictionary table that has {} records.", name, mapTypeDictionary.size());

    // Keyed by the address of the old definition, because one object can stand in several tables
    // and under several names. The tables keep the old objects alive during the walk, so an
    // address cannot be reused for another definition.
    std::unordered_map<const StructuredTypeDefinition*, StructuredTypeDefinitionPtr> replacements;
    size_t unresolved = 0;

    // An id may be known as an encoding or built-in type, or only as a data type, so the second
    // lookup runs when the first gives an empty name.
    auto resolveName = [this](const NodeId& nodeId) {
        QualifiedName resolved = getTypeName(nodeId);
        if (isEmptyName(resolved)) {
            resolved = getTypeNameByTypeDefNodeId(nodeId);
        }
        return resolved;
    };

    for (auto& [key, registered] : mapTypeDictionary) {
        if (!registered) {
            continue;
        }
        // A definition registered under two names is met twice. The second visit continues from
        // the copy made on the first, so names already filled in are not lost.
        auto replaced = replacements.find(registered.get());
        const StructuredTypeDefinitionPtr& current = replaced == replacements.end() ? registered : replaced->second;
        if (current->type != StructuredTypeDefinition::StructuredType) {
            continue;
        }

        StructuredTypeDefinitionPtr revised;
        // The copy is made at the first write and reused for later ones. A definition that needs
        // no change is never copied, and revised then stays null.
        auto writable = [&]() -> StructuredTypeDefinition& {
            if (!revised) {
                revised = std::make_shared<StructuredTypeDefinition>(*current);
            }
            return *revised;
        };

        // A type with neither a base type name nor a base type id simply has no base, so it is not
        // counted as unresolved.
        if (isEmptyName(current->baseType) && !current->baseTypeId.isNull()) {
            QualifiedName baseType = resolveName(current->baseTypeId);
            if (isEmptyName(baseType)) {
                spdlog::error("{}: detected unresolved base type name for type {} in line {}, nodeid = {}.", name,
                              current->name.toString(), 921, current->baseTypeId.toString(false));
                ++unresolved;
            } else {
                writable().baseType = baseType;
            }
        }
        // The loop reads the current definition while changes go to the copy. Both have the same
        // fields in the same order, so one index fits both, and the reference to the field stays
        // valid.
        for (size_t index = 0; index < current->fields.size(); ++index) {
            const FieldType& field = current->fields[index];
            if (!isEmptyName(field.typeName)) {
                continue;
            }
            // Here a null id is looked up as well, unlike with the base type.
            QualifiedName typeName = resolveName(field.typeNodeId);
            if (isEmptyName(typeName)) {
                spdlog::error("{}: detected unresolved field type name for field {} with id = [{}] of the type {} in "
                              "line {}, node id = {}.",
                              name, field.name, field.typeNodeId.toString(false), current->name.toString(), 938,
                              field.typeNodeId.toString(false));
                ++unresolved;
            } else {
                writable().fields[index].typeName = typeName;
            }
        }
        if (revised) {
            replacements[registered.get()] = revised;
        }
    }

    if (!replacements.empty()) {
        // The parameter is generic because the tables have different key types. Only the pointers
        // are exchanged, so no key moves and iteration stays valid.
        auto swapIn = [&replacements](auto& table) {
            for (auto& entry : table) {
                if (!entry.second) {
                    continue;
                }
                auto replaced = replacements.find(entry.second.get());
                if (replaced != replacements.end()) {
                    entry.second = replaced->second;
                }
            }
        };
        // The tables have to change together. If one were left out, a lookup by id would still
        // return the old definition while a lookup by name returns the completed one.
        swapIn(mapTypeDictionary);
        swapIn(mapObjectTypeIdToTypeDefinition);
        swapIn(mapTypeDefNodeIdToTypeDefinition);
    }

    if (unresolved != 0) {
        spdlog::error("{}: detected in total {} unresolved references in type definitions.", name, unresolved);
    } else {
        spdlog::info("{}: type definitions successfully read from the server.", name);
    }
    spdlog::trace("{}: done revising type dictionary table.", name);
    return OperationResult(StatusCode::Good);
}

// The sections stand side by side directly under the document, and deserializeFromString finds
// them there by name, so section and attribute names are part of the saved format. The table from
// encoding ids to definitions is not written, because loading rebuilds it from the names.
OperationResult NamespaceManager::serializeToString(std::string& text)
{
    Lock lock(*typeDictionaryMutex);
    pugi::xml_document document;

    DateTime savedAt;
    savedAt.now();
    // The time is for readers of the text; loading does not evaluate it.
    document.append_child("savedAt").append_attribute("time").set_value(
        savedAt.toString(false, true, ' ', 0, DateTime::Precision::HundredNanoseconds).c_str());

    pugi::xml_node aliases = document.append_child("aliasToUri");
    for (const auto& [alias, uri] : mapAliasToUri) {
        pugi::xml_node element = aliases.append_child("element");
        element.append_attribute("alias").set_value(alias.c_str());
        element.append_attribute("uri").set_value(uri.c_str());
    }

    pugi::xml_node typeNames = document.append_child("objectTypeIdToTypeName");
    for (const auto& [nodeId, typeName] : mapObjectTypeIdToTypeName) {
        pugi::xml_node element = typeNames.append_child("element");
        element.append_attribute("nodeId").set_value(nodeIdText(nodeId).c_str());
        writeQualifiedName(element, "typeName", typeName);
    }

    pugi::xml_node dictionary = document.append_child("typeDictionary");
    for (const auto& [typeName, definition] : mapTypeDictionary) {
        if (!definition) {
            continue;
        }
        pugi::xml_node element = dictionary.append_child("element");
        // The table key and the definition's own name are stored separately, so that an entry
        // filed under another name reads back under the same key.
        writeQualifiedName(element, "typeName", typeName);
        writeQualifiedName(element, "name", definition->name);
        element.append_attribute("type").set_value(static_cast<unsigned>(definition->type));
        writeQualifiedName(element, "baseType", definition->baseType);
        element.append_attribute("lenghInBits").set_value(static_cast<unsigned>(definition->lenghInBits));
        pugi::xml_node fields = element.append_child("fields");
        // Type names are saved but not the node ids behind them. A name that is still empty cannot
        // be resolved after loading, so revise belongs before saving.
        for (const FieldType& field : definition->fields) {
            pugi::xml_node fieldElement = fields.append_child("element");
            fieldElement.append_attribute("isLengthInBytes").set_value(field.isLengthInBytes);
            fieldElement.append_attribute("length").set_value(static_cast<unsigned long long>(field.lengh));
            fieldElement.append_attribute("lengthField").set_value(field.lengthField.c_str());
            fieldElement.append_attribute("name").set_value(field.name.c_str());
            fieldElement.append_attribute("switchField").set_value(field.switchField.c_str());
            writeQualifiedName(fieldElement, "typeName", field.typeName);
            fieldElement.append_attribute("value").set_value(field.value);
        }
    }

    pugi::xml_node uris = document.append_child("uriToIndex");
    for (const auto& [uri, index] : mapUriToIndex) {
        pugi::xml_node element = uris.append_child("element");
        element.append_attribute("uri").set_value(uri.c_str());
        element.append_attribute("index").set_value(index);
    }

    pugi::xml_node persistent = document.append_child("persistentNamespaces");
    for (const std::string& uri : persistentNamespaces) {
        persistent.append_child("element").append_attribute("value").set_value(uri.c_str());
    }

    pugi::xml_node session = document.append_child("sessionNamespaces");
    for (const std::string& uri : sessionNamespaces) {
        session.append_child("element").append_attribute("value").set_value(uri.c_str());
    }

    std::ostringstream stream;
    document.save(stream, "\t", pugi::format_default, pugi::encoding_auto);
    text = stream.str();
    return OperationResult(StatusCode::Good);
}

// Replaces the manager's content with the saved tables. After a failure past the XML parsing, the
// tables hold what was read up to that point.
OperationResult NamespaceManager::deserializeFromString(const std::string& text)
{
    Lock lock(*typeDictionaryMutex);
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed) {
        return OperationResult(
            StatusCode::BadInternalError,
            fmt::format("Failed to parse XML content, error: [{}] at offset {}", parsed.description(), parsed.offset));
    }

    // Clearing waits until the text has parsed, so malformed XML leaves the present content
    // untouched.
    clear();

    for (const pugi::xml_node& element : document.child("aliasToUri").children("element")) {
        mapAliasToUri[element.attribute("alias").value()] = element.attribute("uri").value();
    }

    for (const pugi::xml_node& element : document.child("objectTypeIdToTypeName").children("element")) {
        NodeId nodeId;
        QualifiedName typeName;
        // An unreadable id or name ends the load here, whereas the type dictionary below tolerates
        // unreadable names.
        if (!readNodeIdText(element.attribute("nodeId").value(), nodeId) ||
            !readQualifiedName(element, "typeName", typeName)) {
            return OperationResult(StatusCode::BadInternalError);
        }
        mapObjectTypeIdToTypeName[nodeId] = typeName;
    }

    for (const pugi::xml_node& element : document.child("typeDictionary").children("element")) {
        auto definition = std::make_shared<StructuredTypeDefinition>();
        QualifiedName key;
        // A name that does not read stays empty; the entry is kept all the same.
        readQualifiedName(element, "name", definition->name);
        readQualifiedName(element, "typeName", key);
        // The type is stored as its plain number, so renumbering the values of Types would change
        // the meaning of text saved before.
        definition->type =
            static_cast<StructuredTypeDefinition::Types>(static_cast<uint8_t>(element.attribute("type").as_uint(0)));
        readQualifiedName(element, "baseType", definition->baseType);
        definition->lenghInBits = static_cast<uint16_t>(element.attribute("lenghInBits").as_uint(0));
        for (const pugi::xml_node& fieldElement : element.child("fields").children("element")) {
            FieldType field;
            field.isLengthInBytes = fieldElement.attribute("isLengthInBytes").as_bool(false);
            field.lengh = fieldElement.attribute("length").as_ullong(0);
            field.lengthField = fieldElement.attribute("lengthField").value();
            field.name = fieldElement.attribute("name").value();
            field.switchField = fieldElement.attribute("switchField").value();
            readQualifiedName(fieldElement, "typeName", field.typeName);
            field.value = fieldElement.attribute("value").as_uint(0);
            definition->fields.push_back(std::move(field));
        }
        mapTypeDictionary[key] = definition;
    }

    for (const pugi::xml_node& element : document.child("uriToIndex").children("element")) {
        // The index is taken as saved and not counted anew from the session list, so a URI that
        // was listed twice keeps the index of its first position.
        mapUriToIndex[element.attribute("uri").value()] = element.attribute("index").as_uint(0);
    }
    for (const pugi::xml_node& element : document.child("persistentNamespaces").children("element")) {
        persistentNamespaces.push_back(element.attribute("value").value());
    }
    for (const pugi::xml_node& element : document.child("sessionNamespaces").children("element")) {
        sessionNamespaces.push_back(element.attribute("value").value());
    }

    OperationResult result(StatusCode::Good);
    // Rebuilds the links from ids to definitions, which needs both tables filled and therefore
    // comes last. A missing definition outside namespace 0 turns the result into
    // BadUnexpectedError, yet the loop goes on and the other types are still linked. If several
    // are missing, each is logged and the result names the last one.
    for (const auto& [nodeId, typeName] : mapObjectTypeIdToTypeName) {
        auto found = mapTypeDictionary.find(typeName);
        if (found != mapTypeDictionary.end() && found->second) {
            mapObjectTypeIdToTypeDefinition[nodeId] = found->second;
        } else if (typeName.namespaceIndex != 0) {
            result = OperationResult(StatusCode::BadUnexpectedError,
                                     fmt::format("Could not find type definition for type [{}].", typeName.toString()));
            spdlog::critical("{}: {}", name, result.toString());
        }
    }
    return result;
}

// Returns a copy made under the lock, so the caller can walk the list without holding the mutex,
// and changes to the copy do not reach the manager.
std::vector<std::string> NamespaceManager::getPersistentNamespaces() const
{
    Lock lock(*typeDictionaryMutex);
    return persistentNamespaces;
}

std::vector<std::string> NamespaceManager::getSessionNamespaces() const
{
    Lock lock(*typeDictionaryMutex);
    return sessionNamespaces;
}

std::map<std::string, std::string> NamespaceManager::getAliasToUri() const
{
    Lock lock(*typeDictionaryMutex);
    return mapAliasToUri;
}

// Indexes are stored here as 32-bit values; getIndexByUri narrows them to the 16 bits of a
// namespace index.
std::map<std::string, uint32_t> NamespaceManager::getUriToIndex() const
{
    Lock lock(*typeDictionaryMutex);
    return mapUriToIndex;
}

// Besides encoding ids the keys can include data type ids, since reading a standard structure from
// a file enters both.
std::map<NodeId, QualifiedName> NamespaceManager::getObjectTypeIdToTypeName() const
{
    Lock lock(*typeDictionaryMutex);
    return mapObjectTypeIdToTypeName;
}

// The map is a copy, but its pointers lead to the same definition objects that the manager uses.
// They should be treated as read-only, because revise relies on nobody writing to a published
// definition.
std::map<QualifiedName, StructuredTypeDefinitionPtr> NamespaceManager::getTypeDictionary() const
{
    Lock lock(*typeDictionaryMutex);
    return mapTypeDictionary;
}

// Parsing a dictionary alone adds nothing here; entries come from addTypeDefinition,
// linkEncodingsToDefinitions or loading saved text.
std::map<NodeId, StructuredTypeDefinitionPtr> NamespaceManager::getObjectTypeIdToTypeDefinition() const
{
    Lock lock(*typeDictionaryMutex);
    return mapObjectTypeIdToTypeDefinition;
}

// This table survives clear and is not part of the saved text, so it can hold types that the other
// tables no longer contain.
std::map<NodeId, StructuredTypeDefinitionPtr> NamespaceManager::getTypeDefNodeIdToTypeDefinition() const
{
    Lock lock(*typeDictionaryMutex);
    return mapTypeDefNodeIdToTypeDefinition;
}

} // namespace TEV::OpcUa
