/*
 * Turns browse rows, node ids, a server's description and variable groups into rapidjson values,
 * and reads rows, node ids and yes/no answers back from JSON. Writing builds each object member by
 * member in the caller's document, with node ids nested as objects of their own. Reading goes from
 * the text's array to its rows and from a row to its node ids; a `valid` flag carries an
 * unreadable "NodeId" back up to the array reader, which drops that row. Writer and reader are
 * tied together only by the spelling of the member names and the numbers of the enums, so a change
 * on one side needs the same change on the other. Groups and server descriptions are only written.
 */
#include "browse/Serializer.h"

#include "core/JsonFields.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <opcua/runtime/TextUtils.h>
#include <opcua/messages/MessageTexts.h>

#include <map>
#include <type_traits>

namespace TEV::kzl {

using rapidjson::Value;
using TEV::OpcUa::IdentifierType;
using TEV::OpcUa::NodeClass;
using TEV::OpcUa::NodeId;

namespace {

// Copies the characters into the document's allocator, so the value may outlive `text`; callers
// pass temporaries such as the result of `toString`. The explicit length keeps text with embedded
// null characters whole.
Value textValue(const std::string& text, rapidjson::Document& document)
{
    return Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), document.GetAllocator());
}

// Only `value` is moved into the object; `name` is referenced, not copied, so it must outlive the
// document, as the string literals passed here do. AddMember doesn't look for an existing member
// of that name, so adding a name twice leaves both in the object.
void addMember(Value& object, const char* name, Value value, rapidjson::Document& document)
{
    object.AddMember(Value(rapidjson::StringRef(name)), value, document.GetAllocator());
}

// The inverse of `toString` for node classes, built by calling it, so the names read are exactly
// the names the row writer puts out.
const std::map<std::string, NodeClass>& nodeClassesByName()
{
    // Built once; function-local statics are initialised once even under concurrent first calls.
    static const std::map<std::string, NodeClass> table = [] {
        std::map<std::string, NodeClass> names;
        // The classes are listed by hand: one missing here would still be written by name, but
        // would be read back as unspecified.
        for (const NodeClass nodeClass :
             {NodeClass::object, NodeClass::variable, NodeClass::method, NodeClass::objectType, NodeClass::variableType,
              NodeClass::referenceType, NodeClass::dataType, NodeClass::view, NodeClass::unspecifided}) {
            names.emplace(TEV::OpcUa::Utils::toString(nodeClass), nodeClass);
        }
        return names;
    }();
    return table;
}

} // namespace

// "IdType" decides the JSON type of "Id": a number for numeric identifiers, text for the other
// three. A string identifier "Pump" in namespace 2 becomes {"Namespace":2,"IdType":1,"Id":"Pump"},
// which NodeIdFromJson turns back into the same id.
Value Serializer::ToJson(const NodeId& nodeId, rapidjson::Document& document)
{
    Value object(rapidjson::kObjectType);
    addMember(object, "Namespace", Value(nodeId.getNamespaceIndex()), document);
    addMember(object, "IdType", Value(static_cast<unsigned>(nodeId.getIdentifierType())), document);
    const auto& identifier = nodeId.getIdentifier();
    switch (nodeId.getIdentifierType()) {
    case IdentifierType::Numeric:
        addMember(object, "Id", Value(identifier.numericValue), document);
        break;
    case IdentifierType::String:
        addMember(object, "Id", textValue(identifier.stringValue, document), document);
        break;
    case IdentifierType::Guid:
        addMember(object, "Id", textValue(identifier.guidValue.toString(), document), document);
        break;
    case IdentifierType::Opaque:
        // The argument follows the identifier's own size, for example 20 for 20 bytes, so the text
        // is long enough to be parsed back in full; an empty identifier passes 1 instead of 0.
        addMember(
            object, "Id",
            textValue(identifier.opaqueValue.toString(std::max<size_t>(identifier.opaqueValue.size(), 1)), document),
            document);
        break;
    }
    return object;
}

// No rows give an empty array, not null. The node class is written as its name, while the other
// enums are written as their numbers.
Value Serializer::ToJson(const std::vector<NodeInfo>& nodes, rapidjson::Document& document)
{
    Value array(rapidjson::kArrayType);
    // Reserving once avoids regrowing the array; a pool allocator would keep the outgrown blocks
    // until the document is destroyed.
    array.Reserve(static_cast<rapidjson::SizeType>(nodes.size()), document.GetAllocator());
    for (const NodeInfo& node : nodes) {
        const auto& reference = node.referenceDescription;
        Value object(rapidjson::kObjectType);
        addMember(object, "Id", Value(node.id), document);
        addMember(object, "NodeId", ToJson(reference.nodeId.nodeId, document), document);
        addMember(object, "NodeClass", textValue(TEV::OpcUa::Utils::toString(reference.nodeClass), document), document);
        addMember(object, "DisplayName", textValue(reference.displayName.text, document), document);
        addMember(object, "BrowseName", textValue(reference.browseName.name, document), document);
        addMember(object, "BrowsePath", textValue(node.browsePath, document), document);
        addMember(object, "ReferenceTypeId", ToJson(reference.referenceTypeId, document), document);
        addMember(object, "TypeDefinitionId", ToJson(reference.typeDefiniton.nodeId, document), document);
        addMember(object, "Exists", Value(node.existing), document);
        addMember(object, "Selected", Value(node.isSelected), document);
        addMember(object, "BrowseMembers", Value(node.browseMembers), document);
        addMember(object, "Active", Value(node.active), document);
        addMember(object, "Historizing", Value(node.historizing), document);
        addMember(object, "Topic", textValue(node.topic, document), document);
        addMember(object, "Tag", textValue(node.tag, document), document);
        addMember(object, "Partition", Value(node.partition), document);
        addMember(object, "DataCollectionType", Value(static_cast<unsigned>(node.dataCollectionType)), document);
        addMember(object, "DeadbandType", Value(static_cast<unsigned>(node.deadbandType)), document);
        // The float is widened exactly, so 0.1 shows up as about 0.10000000149, and the reader's
        // cast back to float gives the same value again.
        addMember(object, "DeadbandValue", Value(static_cast<double>(node.deadbandValue)), document);
        addMember(object, "DiscardOldest", Value(node.discardOldest), document);
        addMember(object, "EuRange", Value(node.euRange), document);
        addMember(object, "PublishingInterval", Value(node.publishingInterval), document);
        addMember(object, "SamplingInterval", Value(node.samplingInterval), document);
        addMember(object, "QueueSize", Value(static_cast<unsigned>(node.queueSize)), document);
        addMember(object, "StoreExpandedValues", Value(node.storeExpandedValues), document);
        addMember(object, "GroupId", Value(node.variableGroupId), document);
        // PushBack moves the object and leaves `object` null, which is why each row starts with a
        // new one.
        array.PushBack(object, document.GetAllocator());
    }
    return array;
}

// The endpoint URL comes from the configured server, the names and URIs from the application
// description.
Value Serializer::ToJson(const Server& server, const TEV::OpcUa::ApplicationDescription& description,
                         rapidjson::Document& document)
{
    Value object(rapidjson::kObjectType);
    addMember(object, "EndpointUrl", textValue(server.endpointUrl, document), document);
    addMember(object, "ApplicationName", textValue(description.applicationName.text, document), document);
    addMember(object, "ApplicationUri", textValue(description.applicationUri, document), document);
    addMember(object, "ProductUri", textValue(description.productUri, document), document);
    return object;
}

// Settings that a row also has carry the same member names here, such as "DeadbandType" or
// "QueueSize".
Value Serializer::ToJson(const VariableGroup& group, rapidjson::Document& document)
{
    Value object(rapidjson::kObjectType);
    addMember(object, "Id", Value(group.id), document);
    addMember(object, "Name", textValue(group.name, document), document);
    addMember(object, "Active", Value(group.active), document);
    addMember(object, "DeadbandType", Value(static_cast<unsigned>(group.deadbandType)), document);
    addMember(object, "DeadbandValue", Value(static_cast<double>(group.deadbandValue)), document);
    addMember(object, "DiscardOldest", Value(group.discardOldest), document);
    addMember(object, "EuRange", Value(group.euRange), document);
    addMember(object, "PublishingInterval", Value(group.publishingInterval), document);
    addMember(object, "QueueSize", Value(static_cast<unsigned>(group.queueSize)), document);
    addMember(object, "ReadFrom", Value(static_cast<unsigned>(group.readFrom)), document);
    addMember(object, "ReadType", Value(static_cast<unsigned>(group.readType)), document);
    addMember(object, "SamplingInterval", Value(group.samplingInterval), document);
    addMember(object, "StoreExpandedValues", Value(group.storeExpandedValues), document);
    addMember(object, "Tag", textValue(group.tag, document), document);
    return object;
}

// Gives one answer per element, so positions stay aligned with the input: anything but a JSON
// boolean counts as false instead of being skipped. [true, 1, "true", false] gives true, false,
// false, false. Text that can't be parsed or isn't an array gives an empty vector, the same result
// as [].
std::vector<bool> Serializer::BoolArrayFromJson(const std::string& text)
{
    rapidjson::Document document;
    std::vector<bool> answers;
    if (!Helper::jsonFromString(text, document) || !document.IsArray()) {
        return answers;
    }
    answers.reserve(document.Size());
    for (const Value& element : document.GetArray()) {
        answers.push_back(element.IsBool() && element.GetBool());
    }
    return answers;
}

// The result can be shorter than the input array, so positions don't correspond: elements that
// aren't objects are skipped silently, and rows with an unreadable "NodeId" are dropped with a log
// entry. A row without any "NodeId" is kept, with a null id.
std::vector<NodeInfo> Serializer::NodeInfoArrayFromJson(const std::string& text)
{
    rapidjson::Document document;
    std::vector<NodeInfo> rows;
    if (!Helper::jsonFromString(text, document) || !document.IsArray()) {
        return rows;
    }
    rows.reserve(document.Size());
    for (const Value& element : document.GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        bool valid = true;
        NodeInfo row = NodeInfoFromJson(element, valid);
        if (valid) {
            rows.push_back(std::move(row));
        } else {
            // The raw JSON is logged because the parsed id has already been replaced by the null
            // NodeId and would say nothing.
            const Value* nodeId = JsonFields::member(element, "NodeId");
            namedLogger("browser")->error("A row with the unreadable NodeId [{}] is dropped.",
                                          nodeId ? Helper::jsonToString(*nodeId) : std::string());
        }
    }
    return rows;
}

// Drops the verdict: a row whose "NodeId" can't be read comes back with a null id and looks like
// one that had none.
NodeInfo Serializer::NodeInfoFromJson(const Value& node)
{
    bool valid = true;
    return NodeInfoFromJson(node, valid);
}

// Starts from a default row and overwrites only what is present with a fitting JSON type, so every
// other field keeps its NodeInfo default. Something that isn't an object gives the default row
// with `valid` still true.
NodeInfo Serializer::NodeInfoFromJson(const Value& node, bool& valid)
{
    NodeInfo row;
    valid = true;
    if (!node.IsObject()) {
        return row;
    }
    auto& reference = row.referenceDescription;
    if (const Value* value = JsonFields::member(node, "NodeId")) {
        reference.nodeId = TEV::OpcUa::ExpandedNodeId(NodeIdFromJson(*value, valid));
        // The JSON carries no direction, so a row with a "NodeId" is taken as a forward reference.
        reference.isForward = true;
    }
    // NodeIdFromJson resets its flag to true on entry, so passing `valid` again would wipe out the
    // verdict on "NodeId". An unreadable type id only becomes null and doesn't cost the row.
    bool ignored = true;
    if (const Value* value = JsonFields::member(node, "ReferenceTypeId")) {
        reference.referenceTypeId = NodeIdFromJson(*value, ignored);
    }
    if (const Value* value = JsonFields::member(node, "TypeDefinitionId")) {
        reference.typeDefiniton.nodeId = NodeIdFromJson(*value, ignored);
    }
    // This second spelling is accepted too; it is read last, so it wins when both are present.
    if (const Value* value = JsonFields::member(node, "TypeDefiniton")) {
        reference.typeDefiniton.nodeId = NodeIdFromJson(*value, ignored);
    }
    if (const Value* value = JsonFields::member(node, "NodeClass")) {
        if (value->IsString()) {
            reference.nodeClass = NodeClassFromString(value->GetString());
        } else if (value->IsUint()) {
            // Only the low byte is kept: 257 is read as 1.
            reference.nodeClass = static_cast<NodeClass>(value->GetUint() & 0xFFu);
        } else {
            // The class keeps its default. "NodeId" has been read before this point, so the
            // message can name the row.
            namedLogger("browser")->error("Failed to parse NodeClass node for record with OPC UA Node Id [{}].",
                                          reference.nodeId.nodeId.toString(false));
        }
    }
    const auto readBool = [&node](const char* name, bool& field) {
        if (const Value* value = JsonFields::member(node, name); value && value->IsBool()) {
            field = value->GetBool();
        }
    };
    const auto readDouble = [&node](const char* name, double& field) {
        if (const Value* value = JsonFields::member(node, name); value && value->IsNumber()) {
            field = value->GetDouble();
        }
    };
    // IsUint refuses negative numbers, fractions and values above 4294967295; the field then stays
    // as it was.
    const auto readUnsigned = [&node](const char* name, uint32_t& field) {
        if (const Value* value = JsonFields::member(node, name); value && value->IsUint()) {
            field = value->GetUint();
        }
    };
    const auto readString = [&node](const char* name, std::string& field) {
        if (const Value* value = JsonFields::member(node, name); value && value->IsString()) {
            field.assign(value->GetString(), value->GetStringLength());
        }
    };
    readBool("Selected", row.isSelected);
    readBool("BrowseMembers", row.browseMembers);
    readBool("Exists", row.existing);
    readBool("Active", row.active);
    readUnsigned("GroupId", row.variableGroupId);
    readDouble("PublishingInterval", row.publishingInterval);
    readDouble("SamplingInterval", row.samplingInterval);
    readDouble("EuRange", row.euRange);
    // readDouble needs a double to write to while the field is a float; starting from the field's
    // value keeps the default when the member is absent.
    double deadband = row.deadbandValue;
    readDouble("DeadbandValue", deadband);
    row.deadbandValue = static_cast<float>(deadband);
    const auto readLowByte = [&node](const char* name, auto& field) {
        if (const Value* value = JsonFields::member(node, name); value && value->IsUint()) {
            // `field` is a reference, so its type must be decayed before the cast can name the
            // enum itself. The low byte is kept, so 258 is stored as 2.
            field = static_cast<std::decay_t<decltype(field)>>(value->GetUint() & 0xFFu);
        }
    };
    readLowByte("DataCollectionType", row.dataCollectionType);
    readLowByte("DeadbandType", row.deadbandType);
    // These two are accepted here although the row writer doesn't put them out.
    readLowByte("ReadFrom", row.readFrom);
    readLowByte("ReadType", row.readType);
    readUnsigned("StoreExpandedValues", row.storeExpandedValues);
    readUnsigned("Id", row.id);
    if (const Value* value = JsonFields::member(node, "QueueSize"); value && value->IsInt64()) {
        // Keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
        row.queueSize = static_cast<uint16_t>(value->GetInt64() & 0xFFFF);
    }
    if (const Value* value = JsonFields::member(node, "Partition"); value && value->IsInt()) {
        row.partition = value->GetInt();
    }
    readBool("DiscardOldest", row.discardOldest);
    readBool("Historizing", row.historizing);
    readString("BrowsePath", row.browsePath);
    readString("Tag", row.tag);
    readString("Topic", row.topic);
    if (const Value* value = JsonFields::member(node, "BrowseName"); value && value->IsString()) {
        reference.browseName.name.assign(value->GetString(), value->GetStringLength());
    }
    if (const Value* value = JsonFields::member(node, "DisplayName"); value && value->IsString()) {
        reference.displayName = std::string(value->GetString(), value->GetStringLength());
    }
    return row;
}

// Without the flag, a caller can't tell an unreadable id from a null one.
NodeId Serializer::NodeIdFromJson(const Value& value)
{
    bool valid = true;
    return NodeIdFromJson(value, valid);
}

// A bare number such as 85 is a numeric id in namespace 0. Other values that aren't objects, such
// as text or null, give the null NodeId with `valid` left true; only an object can be found
// unreadable.
NodeId Serializer::NodeIdFromJson(const Value& value, bool& valid)
{
    NodeId nodeId;
    valid = true;
    if (value.IsUint()) {
        nodeId.setNumericIdentifier(value.GetUint(), 0);
        return nodeId;
    }
    if (!value.IsObject()) {
        return nodeId;
    }
    // An object without a usable "IdType" is read as numeric.
    uint32_t type = 0;
    if (const Value* idType = JsonFields::member(value, "IdType"); idType && idType->IsUint()) {
        type = idType->GetUint() & 0xFFu;
    }
    const Value* id = JsonFields::member(value, "Id");
    switch (type) {
    case 0:
        if (id && id->IsUint()) {
            nodeId.setNumericIdentifier(id->GetUint(), 0);
        } else {
            // A missing "Id" is accepted and leaves the default identifier, but one that is
            // present and doesn't fit, such as "5" in quotes, makes the id unreadable.
            valid = id == nullptr;
        }
        break;
    case 1:
        if (id && id->IsString()) {
            nodeId.setStringIdentifier(std::string(id->GetString(), id->GetStringLength()), 0);
        } else {
            valid = false;
        }
        break;
    case 2: {
        TEV::OpcUa::Guid guid;
        // The order matters: GetString may only be called once the value is known to be a string.
        if (id && id->IsString() && guid.parse(id->GetString())) {
            nodeId.setGuidIdentifier(guid, 0);
        } else {
            valid = false;
        }
        break;
    }
    case 3: {
        TEV::OpcUa::ByteString bytes;
        if (id && id->IsString() && bytes.parse(id->GetString())) {
            nodeId.setOpaqueIdentifier(std::move(bytes), 0);
        } else {
            valid = false;
        }
        break;
    }
    default:
        valid = false;
        break;
    }
    if (!valid) {
        return NodeId();
    }
    // Set last, because the setters above are each given 0 along with the identifier. A missing or
    // unfitting "Namespace" leaves it that way; of a larger number the low 16 bits count, so 65538
    // becomes 2.
    if (const Value* ns = JsonFields::member(value, "Namespace"); ns && ns->IsUint()) {
        nodeId.setNamespaceIndex(static_cast<uint16_t>(ns->GetUint() & 0xFFFFu));
    }
    return nodeId;
}

// An unknown name gives the unspecified class without a log entry, so a misspelled "NodeClass" in
// a row passes silently.
NodeClass Serializer::NodeClassFromString(const std::string& text)
{
    const auto& table = nodeClassesByName();
    const auto found = table.find(text);
    return found == table.end() ? NodeClass::unspecifided : found->second;
}

} // namespace TEV::kzl
