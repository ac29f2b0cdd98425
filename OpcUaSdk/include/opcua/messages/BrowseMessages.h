/*
 * Defines the data carried by the OPC UA Browse and BrowseNext services, which follow the
 * references between nodes of a server's address space. A BrowseRequest lists the starting nodes
 * with a filter for each, and the response holds one BrowseResult per node in the same order. A
 * result that was cut short carries a continuation point, which goes into a BrowseNextRequest to
 * fetch the rest, until a result comes back without one.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/types/BrowseMasks.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>

namespace TEV::OpcUa {

enum class BrowseDirection : uint8_t {
    forward = 0,
    inverse = 1,
    both = 2,
};

// Each class but 0 has its own bit, so a set fits into a mask: object and variable give 1 + 2 = 3.
// MessageTexts.h forward-declares this enum, so the underlying type must be the same in both
// places.
enum class NodeClass : uint8_t {
    unspecifided = 0,
    object = 1,
    variable = 2,
    method = 4,
    objectType = 8,
    variableType = 16,
    referenceType = 32,
    dataType = 64,
    view = 128,
};

struct ViewDescription {
    NodeId id;
    DateTime timestamp;
    uint32_t version = 0;
};

struct BrowseDescription {
    BrowseDescription() = default;
    explicit BrowseDescription(const NodeId& nodeId) : nodeId(nodeId) {}

    NodeId nodeId;
    BrowseDirection browseDirection = BrowseDirection::forward;
    NodeId referenceTypeId{33, 0}; // HierarchicalReferences
    // HierarchicalReferences is abstract, so with false here the default reference type would
    // match no reference.
    bool includeSubtypes = true;
    NodeClassMask nodeClassMask;
    BrowseResultMask resultMask;
    RequestContext context;
};

struct ReferenceDesciption {
    NodeId referenceTypeId;
    bool isForward = true;
    ExpandedNodeId nodeId;
    QualifiedName browseName;
    LocalizedText displayName;
    NodeClass nodeClass = NodeClass::unspecifided;
    ExpandedNodeId typeDefiniton;
};

struct BrowseResult {
    // Starts as a failure, so a result that was never filled in does not look like an empty but
    // successful browse.
    StatusCode statusCode = StatusCode::BadInternalError;
    ByteString continuationPoint;
    std::vector<ReferenceDesciption> references;
};

class BrowseRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::BrowseRequest; }

    RequestHeader header;
    ViewDescription view;
    // 0 sets no limit from the client; the server may still cut the list and return a continuation
    // point.
    uint32_t requestedMaxReferencesPerNode = 0;
    std::vector<BrowseDescription> nodesToBrowse;
    RequestContext context;
};

class BrowseResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::BrowseResponse; }

    ResponseHeader header;
    std::vector<BrowseResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class BrowseNextRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::BrowseNextRequest; }

    RequestHeader header;
    RequestContext context;
    // true only frees the listed points on the server; no further references are returned for
    // them.
    bool releaseContinuationPoints = false;
    std::vector<ByteString> continuationPoints;
};

class BrowseNextResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::BrowseNextResponse; }

    ResponseHeader header;
    std::vector<BrowseResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

// No operation sends this request: the library has no encoder for it.
class TranslateBrowsePathsToNodeIdsRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::TranslateNodeIdsRequest; }

    RequestHeader header;
    RequestContext context;
};

class TranslateBrowsePathsToNodeIdsResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::TranslateNodeIdsResponse; }

    ResponseHeader header;
};

} // namespace TEV::OpcUa
