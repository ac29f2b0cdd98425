/*
 * Walks the server's tree of data types and registers what it finds with a NamespaceManager: names
 * for primitive subtypes, value lists for enumerations, field lists for structures. Each of the
 * three walks handles one level of nodes, collects their subtypes and calls itself with them,
 * until no subtype is left, a failure ends it or maxSubtypeDepth is passed. Requests are
 * asynchronous, so a level's state lives in a shared object or in the callbacks, and results
 * travel back up through nested done calls. The structure walk handles a base type before its
 * subtypes, which it needs to tell inherited fields from own ones.
 */
#include "TypeDiscovery.h"

#include <opcua/runtime/TextUtils.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa::TypeDiscovery {

namespace {

// The first four are numeric node ids in namespace 0. The two attribute ids after them also serve
// to check that a Read answer is matched to the right entry.
constexpr uint32_t hasEncodingReference = 38;
constexpr uint32_t hasSubtypeReference = 45;
constexpr uint32_t hasPropertyReference = 46;
constexpr uint32_t unionDataType = 12756;
constexpr IntegerId browseNameAttribute = 3;
constexpr IntegerId dataTypeDefinitionAttribute = 23;
constexpr uint32_t allNodeClasses = 255;
// Result mask bits 1 for the reference type and 8 for the browse name, the two fields beside the
// target node that the walks look at.
constexpr uint32_t referenceTypeAndBrowseName = 9;

std::string statusText(StatusCode code) { return Utils::toString(code); }

// Tells that no type name is known. An empty name in a namespace other than 0 does not count as
// empty.
bool isEmptyName(const QualifiedName& name) { return name.namespaceIndex == 0 && name.name.empty(); }

// The code is BadUnexpectedError whatever the server answered; the server's own status appears
// only in the text.
OperationResult failure(std::string text) { return OperationResult(StatusCode::BadUnexpectedError, text); }

// Describes a forward browse only, as the inverse references would lead back to the base type and
// turn the walk around. A null referenceType asks for references of every type, which lets one
// browse fetch subtypes together with encodings or properties.
BrowseDescription subtypeBrowse(const NodeId& node, const NodeId& referenceType)
{
    BrowseDescription description(node);
    description.browseDirection = BrowseDirection::forward;
    description.referenceTypeId = referenceType;
    description.includeSubtypes = true;
    description.nodeClassMask.value = allNodeClasses;
    description.resultMask.value = referenceTypeAndBrowseName;
    return description;
}

// The worse of a level's own result and the result of the levels below it: a Good deeper level
// never hides a failure of this one, and a failure below travels up.
OperationResult worstOf(const OperationResult& own, const OperationResult& below)
{
    if (isBad(below.code)) {
        return below;
    }
    return isBad(own.code) ? own : below;
}

// The level is tested first so that the strings are not built when nothing is traced. A reference
// type id that is not numeric is shown as 0.
void logReference(const std::string& connectionName, const NodeId& node, std::size_t index,
                  const ReferenceDesciption& reference)
{
    if (spdlog::should_log(spdlog::level::trace)) {
        spdlog::trace(
            "{}, readDatatypeDefinitions, node {}, reference[{}]: browse name = {}, node id = {}, type id = {}.",
            connectionName, node.toString(), index, reference.browseName.toString(), reference.nodeId.nodeId.toString(),
            reference.referenceTypeId.getIdentifierType() == IdentifierType::Numeric
                ? reference.referenceTypeId.getIdentifier().numericValue
                : 0u);
    }
}

// ---- structured types: the state of one level, shared by the answers that carry it

// What every level of a walk carries: its inputs, its result and the nodes of the next level.
struct WalkLevel {
    TypeDiscoveryServicesPtr services;
    std::shared_ptr<const ClientConfiguration> configuration;
    std::shared_ptr<NamespaceManager> manager;
    // The data types of this level; answers are matched to them by index.
    std::vector<NodeId> nodes;
    // Is 1 for the level opened by a call with level 0.
    int32_t level = 0;
    TypeWalkDone done;
    OperationResult result;
    // Filled from the Browse answers; becomes the nodes of the next level.
    std::vector<NodeId> subtypes;

    const std::string& name() const { return services->connectionName; }
};

struct DefinitionLevel : WalkLevel {
    // From a data type to its Default Binary encoding node, as browsed; a type without one has no
    // entry.
    std::map<NodeId, NodeId> encodings;
    // owners[i] is the node that browseNext->continuationPoints[i] belongs to.
    std::vector<NodeId> owners;
    std::shared_ptr<BrowseRequest> browse;
    std::shared_ptr<ReadRequest> read;
    std::shared_ptr<BrowseNextRequest> browseNext;

    // The Browse and the Read of a level travel together; the level goes on when both are back.
    std::mutex mutex;
    // Answers still awaited, plus one held by the sender while it is sending.
    int outstanding = 0;
    // Set when a request was not accepted; the level then ends as a shutdown once the last answer
    // is in.
    bool refused = false;
    std::shared_ptr<BrowseResponse> browseResponse;
    std::shared_ptr<ReadResponse> readResponse;

    bool ignoreReadErrors() const { return configuration->ignoreTypeDefinitionReadErrors; }
};

using DefinitionLevelPtr = std::shared_ptr<DefinitionLevel>;

void continueDefinitionLevel(const DefinitionLevelPtr& state);
void browseNextDefinitions(const DefinitionLevelPtr& state);
void readDefinitionAttributes(const DefinitionLevelPtr& state);
void finishDefinitionLevel(const DefinitionLevelPtr& state);

// Keeps two kinds of reference: the Default Binary encoding of a node and its subtypes; others are
// ignored. A second Default Binary reference of the same node would replace the first.
void sortDefinitionReference(DefinitionLevel& state, const NodeId& node, const ReferenceDesciption& reference)
{
    const NodeId& target = reference.nodeId.nodeId;
    if (isNumericInNamespaceZero(reference.referenceTypeId, hasEncodingReference)) {
        if (reference.browseName.namespaceIndex == 0 && reference.browseName.name == "Default Binary") {
            state.encodings[node] = target;
        }
    } else if (isNumericInNamespaceZero(reference.referenceTypeId, hasSubtypeReference)) {
        // Of the standard's own structures only Union is followed: the others are known already.
        if (target.getNamespaceIndex() != 0 || isNumericInNamespaceZero(target, unionDataType)) {
            state.subtypes.push_back(target);
        }
    }
}

// Sorts the references of a Browse (or BrowseNext) answer, result i belonging to nodes[i]; the
// nodes whose result carries a continuation point are appended to owners, and the point to the
// BrowseNext request. A Bad result makes the level Bad and ends the walk over the results.
void takeBrowseResults(DefinitionLevel& s, const std::vector<BrowseResult>& results, const std::vector<NodeId>& nodes,
                       bool continuation, std::vector<NodeId>& owners)
{
    // Needs at least as many nodes as results; both callers check first that the sizes are equal.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const BrowseResult& result = results[i];
        const NodeId& node = nodes[i];
        // The format is chosen at run time, so fmt::runtime takes it past the compile-time check;
        // both texts take the same three arguments.
        spdlog::trace(
            fmt::runtime(continuation
                             ? "{}, readDatatypeDefinitions: browsing next of the node {} returned {} references"
                             : "{}, readDatatypeDefinitions: browsing of the node {} returned {} references"),
            s.name(), node.toString(), result.references.size());
        if (isBad(result.statusCode)) {
            s.result = failure(
                fmt::format(fmt::runtime(continuation ? "{}: BrowseNext call for the node {} failed with error {}."
                                                      : "{}: Browsing of the node {} failed with error {}"),
                            s.name(), node.toString(), statusText(result.statusCode)));
            spdlog::error("{}", s.result.toString());
            break;
        }
        for (std::size_t k = 0; k < result.references.size(); ++k) {
            logReference(s.name(), node, k, result.references[k]);
            sortDefinitionReference(s, node, result.references[k]);
        }
        // Point and owner are appended as a pair, since the next BrowseNext answer is matched to
        // owners by index.
        if (!result.continuationPoint.empty()) {
            s.browseNext->continuationPoints.push_back(result.continuationPoint);
            owners.push_back(node);
        }
    }
}

// Called once by each answer and once by the sender. Whoever brings the count to zero goes on with
// the level, outside the lock. Each answer stores its response before it takes the lock, so the
// last caller sees both responses.
void answerArrived(const DefinitionLevelPtr& state)
{
    {
        std::lock_guard lock(state->mutex);
        if (--state->outstanding > 0) {
            return;
        }
    }
    continueDefinitionLevel(state);
}

// Judges the Browse answer once the awaited answers are in. A failure leaves result Bad, and the
// following steps then skip BrowseNext and the attributes on their own, so the only early return
// is the one for a refused request.
void continueDefinitionLevel(const DefinitionLevelPtr& state)
{
    if (state->refused) {
        state->done(shutdownResult(state->name(), "readDataTypeDefinitions"));
        return;
    }
    DefinitionLevel& s = *state;
    // No response is held when the level had no nodes, or when the answer came as a null pointer.
    if (!s.browseResponse) {
        const OperationResult error = failure(
            fmt::format("{}: Unexpected state detected in method Connection::readDataTypeDefinitions, at line {}.",
                        s.name(), __LINE__));
        spdlog::error("{}", error.toString());
        if (!s.ignoreReadErrors()) {
            s.result = error;
        }
    } else {
        const BrowseResponse& response = *s.browseResponse;
        // The size check is what allows takeBrowseResults to pair results and nodes by index.
        if (isBad(response.header.serviceResult) || response.results.size() != s.nodes.size()) {
            s.result = failure(fmt::format("{}: Browsing of {} type definition nodes at level {} failed, response "
                                           "result is {}, size of results is {}.",
                                           s.name(), s.browse->nodesToBrowse.size(), s.level,
                                           statusText(response.header.serviceResult), response.results.size()));
            spdlog::error("{}", s.result.toString());
        } else {
            takeBrowseResults(s, response.results, s.nodes, false, s.owners);
        }
    }
    browseNextDefinitions(state);
}

// One BrowseNext pass for the continuation points still waiting; the passes go on until none is
// left or the level failed.
void browseNextDefinitions(const DefinitionLevelPtr& state)
{
    if (state->browseNext->continuationPoints.empty() || isBad(state->result.code)) {
        readDefinitionAttributes(state);
        return;
    }
    auto request = state->browseNext;
    const bool sent = state->services->browseNext(request, [state](std::shared_ptr<BrowseNextResponse> response) {
        DefinitionLevel& s = *state;
        // The points of the request just answered are removed, as takeBrowseResults fills the same
        // vector with those of the next pass.
        s.browseNext->continuationPoints.clear();
        if (!response) {
            s.result = failure(
                fmt::format("{}: Unexpected state detected in method Connection::readDataTypeDefinitions, at line {}.",
                            s.name(), __LINE__));
            spdlog::error("{}", s.result.toString());
            readDefinitionAttributes(state);
            return;
        }
        if (isBad(response->header.serviceResult) || response->results.size() != s.owners.size()) {
            s.result = failure(fmt::format(
                "{}: BrowseNext call for {} type definition nodes at level {} failed, response result is {}, size of "
                "results is {}.",
                s.name(), s.browse->nodesToBrowse.size(), s.level, statusText(response->header.serviceResult),
                response->results.size()));
            spdlog::error("{}", s.result.toString());
            readDefinitionAttributes(state);
            return;
        }
        // Collected apart from s.owners, which takeBrowseResults is reading at the same time;
        // appending to that vector could move the nodes under it.
        std::vector<NodeId> owners;
        takeBrowseResults(s, response->results, s.owners, true, owners);
        s.owners = std::move(owners);
        // Calls itself from the answer; the passes end when no result brought a continuation point
        // or one was Bad.
        browseNextDefinitions(state);
    });
    if (!sent) {
        state->done(shutdownResult(state->name(), "readDataTypeDefinitions"));
    }
}

// The names of the fields a structure inherits, in body order: those of its base's own base first.
std::vector<std::string> inheritedFieldNames(NamespaceManager& manager, NodeId baseId)
{
    // Each round puts the fields of the next base in front. For a base with own field B, derived
    // from a type with own field A, names is {B} and then {A, B}.
    std::vector<std::string> names;
    // A bound on the chain, so that a server naming a type as its own ancestor cannot loop.
    for (int depth = 0; depth < 64 && !baseId.isNull(); ++depth) {
        const StructuredTypeDefinitionPtr base = manager.getTypeDefinition(manager.getTypeNameByTypeDefNodeId(baseId));
        // The chain ends at a base that the manager does not know or that is no structured type.
        if (!base || base->type != StructuredTypeDefinition::StructuredType) {
            break;
        }
        std::vector<std::string> own;
        for (const FieldType& field : base->fields) {
            own.push_back(field.name);
        }
        names.insert(names.begin(), own.begin(), own.end());
        baseId = base->baseTypeId;
    }
    return names;
}

// Registers one structured type from its StructureDefinition; false ends the walk over the
// level's nodes.
bool registerStructure(DefinitionLevel& s, const NodeId& node, const QualifiedName& typeName,
                       const StructureDefinition& structure)
{
    auto definition = std::make_shared<StructuredTypeDefinition>();
    definition->name = typeName;
    definition->baseType = s.manager->getTypeNameByTypeDefNodeId(structure.baseDataType);
    definition->baseTypeId = structure.baseDataType;
    definition->type = StructuredTypeDefinition::StructuredType;

    NodeId encodingId = structure.defaultEncodingId;
    if (!encodingId.isNull()) {
        s.manager->addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(encodingId), typeName);
    }
    // Two sources can name the encoding node: the definition itself and the browsed reference. If
    // they differ, both are mapped to the type name and the browsed one is used for the
    // definition. A null defaultEncodingId differs from a browsed node too, so that case also ends
    // with the browsed one.
    const auto browsed = s.encodings.find(node);
    if (browsed != s.encodings.end() && !browsed->second.isNull() && browsed->second != encodingId) {
        spdlog::warn(
            "{}, data type node {}: detected 2 encoding nodes ( [{}] and [{}] ) mapped to the same data type {}.",
            s.name(), node.toString(), structure.defaultEncodingId.toString(), browsed->second.toString(),
            typeName.toString());
        encodingId = browsed->second;
        s.manager->addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(encodingId), typeName);
    }

    std::size_t fieldCount = 0;
    for (const StructureField& structureField : structure.fields) {
        ++fieldCount;
        FieldType field;
        field.name = structureField.name;
        // Two lookups, first by the plain id and then by that of a type definition node; only when
        // both give no name is the field left open.
        field.typeName = s.manager->getTypeName(structureField.dataType);
        if (isEmptyName(field.typeName)) {
            field.typeName = s.manager->getTypeNameByTypeDefNodeId(structureField.dataType);
        }
        // Set for every field, unlike dataTypeNodeId below, which is set only for fields without a
        // type name.
        field.typeNodeId = structureField.dataType;
        if (isEmptyName(field.typeName)) {
            // Left for NamespaceManager::revise, which resolves it once the walk knows every type.
            field.dataTypeNodeId = structureField.dataType;
            spdlog::error("{}: Failed to get type name for field [{}] ({}) of the data type {} at {}.", s.name(),
                          fieldCount, structureField.name, typeName.toString(), __LINE__);
        }
        field.isLengthInBytes = true;
        field.valueRank = structureField.valueRank;
        definition->fields.push_back(std::move(field));
    }

    // A subtype's definition lists the fields it inherits before its own, while a value is
    // decoded base first: keep only the type's own fields, or the inherited ones would be read twice.
    const std::vector<std::string> inherited = inheritedFieldNames(*s.manager, structure.baseDataType);
    // The inherited names must form the exact start of the list, in order. With {A, B} inherited,
    // a list A, B, C is cut to C and a list A, B to nothing, while a list that holds only C stays
    // as it is.
    if (!inherited.empty() && inherited.size() <= definition->fields.size() &&
        std::equal(inherited.begin(), inherited.end(), definition->fields.begin(),
                   [](const std::string& name, const FieldType& field) { return name == field.name; })) {
        definition->fields.erase(definition->fields.begin(),
                                 definition->fields.begin() + static_cast<std::ptrdiff_t>(inherited.size()));
    }

    // The type is registered all the same, with a null encoding id; the result of that call does
    // not count, and the walk goes on.
    if (encodingId.isNull()) {
        spdlog::warn("{}", failure(fmt::format("{}: failed to find binary encoding node for node {} at line {}. OK if "
                                               "this is abstract data type.",
                                               s.name(), node.toString(), __LINE__))
                               .toString());
        s.manager->addTypeDefinition(typeName, node, ExpandedNodeId(NodeId()), definition);
        return true;
    }
    if (s.manager->addTypeDefinition(typeName, node, ExpandedNodeId(encodingId), definition)) {
        spdlog::info("{}: Added type definition for id = {} with type name {}.", s.name(), encodingId.toString(),
                     typeName.toString());
        return true;
    }
    const OperationResult error =
        failure(fmt::format("{}: failed to add type definition metadata for node {}.", s.name(), node.toString()));
    spdlog::error("{}", error.toString());
    // With ignoreTypeDefinitionReadErrors the failure is only logged and the next node is tried;
    // otherwise it ends the loop over the level's nodes.
    if (!s.ignoreReadErrors()) {
        s.result = error;
        return false;
    }
    return true;
}

// Reads the BrowseName and DataTypeDefinition answers of each node; false ends the walk.
bool readDefinitionOfNode(DefinitionLevel& s, std::size_t i)
{
    const NodeId& node = s.nodes[i];
    // Each node has two entries in the request, browse name first: node 3 has its answers at 6 and
    // 7. The caller has checked that there are as many results as entries.
    const DataValue& nameValue = s.readResponse->results[2 * i];
    QualifiedName typeName;
    if (isBad(nameValue.statusCode)) {
        const OperationResult error =
            failure(fmt::format("{}: Reading attribute 'Browse Name' failed for data type node {}, error: [{}].",
                                s.name(), node.toString(), statusText(nameValue.statusCode)));
        spdlog::error("{}", error.toString());
        if (!s.ignoreReadErrors()) {
            s.result = error;
            return false;
        }
    } else if (s.read->nodesToRead[2 * i].attributeId != browseNameAttribute) {
        spdlog::error("{}: Internal error occurred reading Browse Name attribute for data type node {} at {}.",
                      s.name(), node.toString(), __LINE__);
    } else {
        // The type is checked before the member is read; any other value leaves typeName empty.
        if (nameValue.value.type == Variant::T_QualifiedName && !nameValue.value.isArray) {
            typeName = nameValue.value.value.qualifiedName;
        }
        // Done before the definition is looked at, so the encoding is mapped to the name even when
        // the definition cannot be read.
        const auto encoding = s.encodings.find(node);
        if (encoding != s.encodings.end()) {
            s.manager->addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId(encoding->second), typeName);
            spdlog::info("{}: added entry for Default Binary encoding node {} for type name {}.", s.name(),
                         encoding->second.toString(), typeName.toString());
        } else {
            spdlog::warn("{}: could not find corresponding Default Binary encoding node for data type node {} with "
                         "type name {}.",
                         s.name(), node.toString(), typeName.toString());
        }
    }

    const DataValue& definitionValue = s.readResponse->results[2 * i + 1];
    if (isBad(definitionValue.statusCode)) {
        const OperationResult error = failure(
            fmt::format("{}: Reading attribute 'Data Type Definition' failed for data type node {}, error: [{}].",
                        s.name(), node.toString(), statusText(definitionValue.statusCode)));
        // BadAttributeIdInvalid means that the server does not offer the attribute, which is no
        // reason for a warning.
        if (definitionValue.statusCode != StatusCode::BadAttributeIdInvalid) {
            spdlog::warn("{}", error.toString());
        }
        // A server without the attribute may still have described the type in its XML dictionary.
        if (StructuredTypeDefinitionPtr known = s.manager->getTypeDefinition(typeName)) {
            const auto encoding = s.encodings.find(node);
            if (encoding != s.encodings.end()) {
                // The known definition is added again, now tied to this data type node and its
                // browsed encoding.
                s.manager->addTypeDefinition(typeName, node, ExpandedNodeId(encoding->second), known);
            }
        } else if (!s.ignoreReadErrors()) {
            // Neither source describes the type, and read errors count: the loop over the nodes
            // ends here.
            s.result = error;
            return false;
        }
        return true;
    }
    if (s.read->nodesToRead[2 * i + 1].attributeId != dataTypeDefinitionAttribute) {
        spdlog::error("{}: Internal error occurred reading Data type Definition attribute for data type node {} at {}.",
                      s.name(), node.toString(), __LINE__);
        return true;
    }
    // Another kind of definition, a value that cannot be decoded or an unsupported structure type
    // skips only this node; returning true keeps the walk going.
    if (!definitionValue.value.isStructureDefinition()) {
        spdlog::error("{}", failure(fmt::format("{}: data type of the value for DataTypeDefinition attribute of the "
                                                "node {} is not supported, skipping it.",
                                                s.name(), node.toString()))
                                .toString());
        return true;
    }
    const std::shared_ptr<StructureDefinition> structure = definitionValue.value.toStructureDefinition();
    if (!structure) {
        spdlog::error("{}", failure(fmt::format("{}: could not decode data type definition structure value for node "
                                                "{} at {}.",
                                                s.name(), node.toString(), __LINE__))
                                .toString());
        return true;
    }
    if (structure->structureType != 0) {
        spdlog::error("{}", failure(fmt::format("{}: node {} has un-supported Structure Type {}, skipped.", s.name(),
                                                node.toString(), structure->structureType))
                                .toString());
        return true;
    }
    return registerStructure(s, node, typeName, *structure);
}

// Evaluates the attribute answers, which came back along with the Browse answer but are used only
// now: encodings must be complete first, including what the BrowseNext passes added.
void readDefinitionAttributes(const DefinitionLevelPtr& state)
{
    DefinitionLevel& s = *state;
    // After a failed browse the attribute answers are dropped unread. The start level has no
    // attributes to read and leaves here too.
    if (isBad(s.result.code) || s.read->nodesToRead.empty()) {
        finishDefinitionLevel(state);
        return;
    }
    if (!s.readResponse) {
        const OperationResult error = failure(
            fmt::format("{}: Unexpected state detected in method Connection::readDataTypeDefinitions, at line {}.",
                        s.name(), __LINE__));
        spdlog::error("{}", error.toString());
        if (!s.ignoreReadErrors()) {
            s.result = error;
        }
        finishDefinitionLevel(state);
        return;
    }
    const ReadResponse& response = *s.readResponse;
    if (isBad(response.header.serviceResult) || response.results.size() != s.read->nodesToRead.size()) {
        s.result = failure(fmt::format(
            "{}: Failed to read DataTypeDefinition attributes for {} nodes, error: [{}], read results size is {}.",
            s.name(), s.read->nodesToRead.size(), statusText(response.header.serviceResult), response.results.size()));
        spdlog::error("{}", s.result.toString());
        finishDefinitionLevel(state);
        return;
    }
    for (std::size_t i = 0; i < s.nodes.size(); ++i) {
        if (!readDefinitionOfNode(s, i)) {
            break;
        }
    }
    finishDefinitionLevel(state);
}

// Goes down to the subtypes, or reports at once when there are none. A level reports only after
// the levels below it, so done of level 1 is the end of the whole walk.
void finishDefinitionLevel(const DefinitionLevelPtr& state)
{
    const auto finish = [state](OperationResult result) {
        // revise waits for level 1, when the deeper levels have reported, since a field may use a
        // type that only a deeper level brings. A failure that comes this way does not prevent it.
        if (state->level == 1) {
            state->manager->revise();
        }
        state->done(std::move(result));
    };
    if (state->subtypes.empty()) {
        finish(state->result);
        return;
    }
    // The level below is explored with what was found even when this level failed.
    readDataTypeDefinitions(state->services, state->configuration, state->manager, state->subtypes, state->level,
                            [state, finish](OperationResult below) {
                                if (isBad(below.code)) {
                                    spdlog::error("{}: failed to read type definitions for subtypes at level {}, "
                                                  "error: [{}].",
                                                  state->name(), state->level, below.toString());
                                }
                                finish(worstOf(state->result, below));
                            });
}

} // namespace

// Result for a request that was not accepted; the dictionary step uses it as well. walk is the
// function name put into the text.
OperationResult shutdownResult(const std::string& connectionName, const char* walk)
{
    return OperationResult(
        StatusCode::BadShutdown,
        fmt::format("{}, {}: the connection is shutting down; nothing was sent.", connectionName, walk));
}

// ---- primitive subtypes

void readPrimitiveSubtypes(TypeDiscoveryServicesPtr services, std::shared_ptr<const ClientConfiguration> configuration,
                           std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes,
                           std::vector<QualifiedName> names, int32_t level, TypeWalkDone done)
{
    const int32_t newLevel = level + 1;
    const std::string& connectionName = services->connectionName;
    // With maxSubtypeDepth 3, a call with level 3 would open level 4 and is refused. The bound
    // also ends the walk when a server names a type as its own subtype.
    if (configuration->maxSubtypeDepth < newLevel) {
        done(OperationResult(StatusCode::BadConfigurationError,
                             fmt::format("{}, readPrimitiveSubtypes: Subtypes deeper then level {} not supported.",
                                         connectionName, newLevel)));
        return;
    }
    // names goes with nodes by index. A list of another length, such as an empty one, is thrown
    // away and looked up anew.
    if (names.size() != nodes.size()) {
        names.clear();
        for (const NodeId& node : nodes) {
            names.push_back(manager->getTypeName(node));
        }
    }
    auto request = std::make_shared<BrowseRequest>();
    // Zero sets no limit on the references per node from the client's side.
    request->requestedMaxReferencesPerNode = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (isEmptyName(names[i])) {
            names[i] = manager->getTypeName(nodes[i]);
        }
        request->nodesToBrowse.push_back(subtypeBrowse(nodes[i], NodeId(hasSubtypeReference, 0)));
    }
    // The callback owns copies of its inputs, since it may run after this function has returned.
    // done is copied too, not moved, because the code at the end still needs it when the request
    // is refused.
    auto answer = [services, configuration, manager, nodes, names, newLevel,
                   done](std::shared_ptr<BrowseResponse> response) {
        const std::string& name = services->connectionName;
        if (isBad(response->header.serviceResult) || response->results.size() != nodes.size()) {
            const OperationResult error = failure(fmt::format(
                "{}: Browsing of {} primitive type nodes at level {} failed, response result is {}, size of results is "
                "{}.",
                name, nodes.size(), newLevel, statusText(response->header.serviceResult), response->results.size()));
            spdlog::error("{}", error.toString());
            done(error);
            return;
        }
        OperationResult result;
        std::vector<NodeId> subtypes;
        std::vector<QualifiedName> subtypeNames;
        for (std::size_t i = 0; i < response->results.size(); ++i) {
            const BrowseResult& browsed = response->results[i];
            // Stops at the first node that failed; the subtypes found before it are not followed,
            // since a Bad result ends the walk below.
            if (isBad(browsed.statusCode)) {
                result = failure(fmt::format("{}: Browsing of the node {} failed with error {} at line {}.", name,
                                             nodes[i].toString(), statusText(browsed.statusCode), __LINE__));
                spdlog::error("{}", result.toString());
                break;
            }
            for (const ReferenceDesciption& reference : browsed.references) {
                const NodeId& target = reference.nodeId.nodeId;
                // A subtype takes over the name of its base and hands it on in the same way: below
                // a type named Double, a subtype and the subtype of that one both go by Double.
                // Only when the base has no name is the subtype's own looked up.
                QualifiedName typeName = isEmptyName(names[i]) ? manager->getTypeName(target) : names[i];
                // Both lists get one entry per reference, even without a name, so they keep the
                // same length for the next level.
                subtypes.push_back(target);
                if (!isEmptyName(typeName)) {
                    manager->addTypeNameIfAbsent(target, typeName);
                }
                subtypeNames.push_back(std::move(typeName));
            }
        }
        if (subtypes.empty() || isBad(result.code)) {
            done(result);
            return;
        }
        readPrimitiveSubtypes(services, configuration, manager, std::move(subtypes), std::move(subtypeNames), newLevel,
                              [name, newLevel, done](OperationResult below) {
                                  if (isBad(below.code)) {
                                      spdlog::error("{}: failed to read subtypes of primitive types at level {}, "
                                                    "error: [{}].",
                                                    name, newLevel, below.toString());
                                  }
                                  // This level succeeded if it came this far, so the result from
                                  // below is the whole result.
                                  done(below);
                              });
    };
    if (!services->browse(request, std::move(answer))) {
        done(shutdownResult(connectionName, "readPrimitiveSubtypes"));
    }
}

// ---- enumerations

namespace {

struct EnumerationLevel : WalkLevel {
    // From an EnumStrings property to the enumeration that has it, as a Read answer only leads
    // back to the property.
    std::map<NodeId, NodeId> enumerationOfProperty;
    std::shared_ptr<ReadRequest> read = std::make_shared<ReadRequest>();
};

// Unlike in the structure walk, a failure at this level stops the descent, so below can be
// reported without weighing it against the level's own result.
void nextEnumerationLevel(const std::shared_ptr<EnumerationLevel>& state)
{
    if (state->subtypes.empty() || isBad(state->result.code)) {
        state->done(state->result);
        return;
    }
    readEnumerations(state->services, state->configuration, state->manager, state->subtypes, state->level,
                     [state](OperationResult below) {
                         if (isBad(below.code)) {
                             spdlog::error("{}: failed to read subtypes of enumerations at level {}, error: [{}].",
                                           state->services->connectionName, state->level, below.toString());
                         }
                         state->done(below);
                     });
}

// Adds one field per EnumStrings entry to the definitions of the level's enumerations. A failed
// read of the whole request ends the walk; a single failed property does so only if read errors
// are not ignored.
void onEnumStrings(const std::shared_ptr<EnumerationLevel>& state, const ReadResponse& response)
{
    EnumerationLevel& s = *state;
    const std::string& name = s.services->connectionName;
    if (isBad(response.header.serviceResult) || response.results.size() != s.read->nodesToRead.size()) {
        s.result = failure(fmt::format(
            "{}: Failed to read DataTypeDefinition attributes for {} nodes, error: [{}], read results size is {}.",
            name, s.read->nodesToRead.size(), statusText(response.header.serviceResult), response.results.size()));
        spdlog::error("{}", s.result.toString());
        return;
    }
    for (std::size_t j = 0; j < response.results.size(); ++j) {
        const DataValue& value = response.results[j];
        const NodeId& property = s.read->nodesToRead[j].nodeId;
        if (isBad(value.statusCode)) {
            const OperationResult error =
                failure(fmt::format("{}: Reading EnumStrings failed for enumeration node {}, error: [{}].", name,
                                    property.toString(), statusText(value.statusCode)));
            spdlog::error("{}", error.toString());
            if (!s.configuration->ignoreTypeDefinitionReadErrors) {
                s.result = error;
                break;
            }
            continue;
        }
        // A value that is no array of LocalizedText is passed over without an error.
        if (!value.value.isArray || value.value.type != Variant::T_LocalizedText) {
            continue;
        }
        const auto owner = s.enumerationOfProperty.find(property);
        if (owner == s.enumerationOfProperty.end()) {
            continue;
        }
        // The definition was registered by the level above and is still private to this walk.
        const StructuredTypeDefinitionPtr definition = s.manager->getTypeDefinition(ExpandedNodeId(owner->second));
        // The start nodes of the walk are not registered by it, so they may have no definition.
        if (!definition) {
            continue;
        }
        const std::vector<LocalizedText>& texts = value.value.value.localizedTextArray;
        for (std::size_t k = 0; k < texts.size(); ++k) {
            FieldType field;
            field.typeName = QualifiedName("LocalizedText", 0);
            field.name = texts[k].text;
            // The position in the array is the enumeration value: the texts Off, On, Auto give the
            // values 0, 1 and 2.
            field.value = static_cast<uint32_t>(k);
            definition->fields.push_back(std::move(field));
        }
    }
}

} // namespace

void readEnumerations(TypeDiscoveryServicesPtr services, std::shared_ptr<const ClientConfiguration> configuration,
                      std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes, int32_t level,
                      TypeWalkDone done)
{
    auto state = std::make_shared<EnumerationLevel>();
    state->level = level + 1;
    const std::string& connectionName = services->connectionName;
    if (configuration->maxSubtypeDepth < state->level) {
        done(OperationResult(StatusCode::BadConfigurationError,
                             fmt::format("{}, readEnumerations: Subtypes deeper then level {} not supported.",
                                         connectionName, state->level)));
        return;
    }
    // Copied, not moved: services is used again below to send the browse.
    state->services = services;
    state->configuration = configuration;
    state->manager = manager;
    state->nodes = std::move(nodes);
    state->done = std::move(done);

    auto request = std::make_shared<BrowseRequest>();
    request->requestedMaxReferencesPerNode = 0;
    for (const NodeId& node : state->nodes) {
        // The null reference type fetches subtypes and EnumStrings properties in one browse.
        request->nodesToBrowse.push_back(subtypeBrowse(node, NodeId()));
    }
    auto answer = [state](std::shared_ptr<BrowseResponse> response) {
        EnumerationLevel& s = *state;
        const std::string& name = s.services->connectionName;
        if (isBad(response->header.serviceResult) || response->results.size() != s.nodes.size()) {
            s.result = failure(fmt::format("{}: Browsing of {} enumeration nodes at level {} failed, response result "
                                           "is {}, size of results is {}.",
                                           name, s.nodes.size(), s.level, statusText(response->header.serviceResult),
                                           response->results.size()));
            spdlog::error("{}", s.result.toString());
            s.done(s.result);
            return;
        }
        for (std::size_t i = 0; i < response->results.size(); ++i) {
            const BrowseResult& browsed = response->results[i];
            if (isBad(browsed.statusCode)) {
                s.result = failure(fmt::format("{}: Browsing of the enumeration node {} failed with error {}", name,
                                               s.nodes[i].toString(), statusText(browsed.statusCode)));
                spdlog::error("{}", s.result.toString());
                break;
            }
            for (const ReferenceDesciption& reference : browsed.references) {
                const NodeId& target = reference.nodeId.nodeId;
                if (isNumericInNamespaceZero(reference.referenceTypeId, hasSubtypeReference)) {
                    // The standard's own enumerations are known already and their subtypes not followed.
                    if (target.getNamespaceIndex() == 0) {
                        continue;
                    }
                    s.subtypes.push_back(target);
                    auto definition = std::make_shared<StructuredTypeDefinition>();
                    definition->name = reference.browseName;
                    definition->baseType = s.manager->getTypeName(s.nodes[i]);
                    definition->type = StructuredTypeDefinition::EnumeratedType;
                    // Registered before the level below is browsed, because the EnumStrings
                    // property of this type is found only there. onEnumStrings then looks the
                    // definition up by the id of the data type, which is given here in the place
                    // of an encoding node.
                    s.manager->addTypeDefinition(definition->name, target, reference.nodeId, definition);
                } else if (isNumericInNamespaceZero(reference.referenceTypeId, hasPropertyReference) &&
                           reference.browseName.namespaceIndex == 0 && reference.browseName.name == "EnumStrings") {
                    s.read->nodesToRead.emplace_back(target, valueAttributeId);
                    s.enumerationOfProperty[target] = s.nodes[i];
                }
            }
        }
        // Without strings to read the walk goes straight to the subtypes; after a failure
        // nextEnumerationLevel only reports.
        if (isBad(s.result.code) || s.read->nodesToRead.empty()) {
            nextEnumerationLevel(state);
            return;
        }
        const bool sent = s.services->read(s.read, [state](std::shared_ptr<ReadResponse> readResponse) {
            onEnumStrings(state, *readResponse);
            nextEnumerationLevel(state);
        });
        if (!sent) {
            s.done(shutdownResult(name, "readEnumerations"));
        }
    };
    if (!services->browse(request, std::move(answer))) {
        state->done(shutdownResult(connectionName, "readEnumerations"));
    }
}

// ---- structured types

void readDataTypeDefinitions(TypeDiscoveryServicesPtr services,
                             std::shared_ptr<const ClientConfiguration> configuration,
                             std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes, int32_t level,
                             TypeWalkDone done)
{
    auto state = std::make_shared<DefinitionLevel>();
    state->level = level + 1;
    // Checked before done is moved into the state, as it is called directly here.
    if (configuration->maxSubtypeDepth < state->level) {
        done(OperationResult(StatusCode::BadConfigurationError,
                             fmt::format("{}, readDataTypeDefinitions: Subtypes deeper then level {} not supported.",
                                         services->connectionName, state->level)));
        return;
    }
    state->services = std::move(services);
    state->configuration = std::move(configuration);
    state->manager = std::move(manager);
    state->nodes = std::move(nodes);
    state->done = std::move(done);
    state->browse = std::make_shared<BrowseRequest>();
    state->read = std::make_shared<ReadRequest>();
    state->browseNext = std::make_shared<BrowseNextRequest>();
    // False, so that BrowseNext returns further references instead of releasing the points.
    state->browseNext->releaseContinuationPoints = false;

    DefinitionLevel& s = *state;
    s.browse->requestedMaxReferencesPerNode = s.configuration->connectionSettings.maxReferencesPerNode;
    for (const NodeId& node : s.nodes) {
        // The null reference type brings encodings and subtypes in one answer.
        s.browse->nodesToBrowse.push_back(subtypeBrowse(node, NodeId()));
        // The start node (Structure) is only browsed; its own attributes are known.
        if (s.level >= 2) {
            // Name first, definition second: readDefinitionOfNode finds them again at 2 * i and 2
            // * i + 1.
            s.read->nodesToRead.emplace_back(node, browseNameAttribute);
            s.read->nodesToRead.emplace_back(node, dataTypeDefinitionAttribute);
        }
    }

    // Both requests are counted before either goes out, so that an early answer cannot finish
    // the level while the other request is still being sent.
    s.outstanding = 1 + (s.browse->nodesToBrowse.empty() ? 0 : 1) + (s.read->nodesToRead.empty() ? 0 : 1);
    // At level 2 with nodes the count now stands at 3, for the Browse, the Read and the sender
    // itself; at level 1, where nothing is read, it stands at 2.
    if (!s.browse->nodesToBrowse.empty()) {
        const bool sent = s.services->browse(s.browse, [state](std::shared_ptr<BrowseResponse> response) {
            state->browseResponse = std::move(response);
            answerArrived(state);
        });
        if (!sent) {
            std::lock_guard lock(s.mutex);
            s.refused = true;
            --s.outstanding;
        }
    }
    if (!s.read->nodesToRead.empty() && !s.refused) {
        const bool sent = s.services->read(s.read, [state](std::shared_ptr<ReadResponse> response) {
            state->readResponse = std::move(response);
            answerArrived(state);
        });
        if (!sent) {
            // The callback of a refused request is not expected to run, so its share is taken back
            // here. The lock is needed because the Browse answer may be counting down at the same
            // time.
            std::lock_guard lock(s.mutex);
            s.refused = true;
            --s.outstanding;
        }
    } else if (!s.read->nodesToRead.empty()) {
        // The Read was counted but is not sent after a refused Browse; its share has to go, or the
        // level would never end.
        std::lock_guard lock(s.mutex);
        --s.outstanding;
    }
    // Gives back the sender's share. If the answers are already in, or a refused request left
    // nothing to wait for, the level goes on from here.
    answerArrived(state);
}

} // namespace TEV::OpcUa::TypeDiscovery
