#pragma once

// The walks through a server's data-type hierarchy that fill a namespace manager on connect: the
// subtypes of the primitive types, the server's enumerations and its structured types. Each walk
// goes breadth-first, one level of HasSubtype references per step, and is carried by the answers
// of its requests: no thread waits for the server while a walk runs. A walk ends by calling its
// completion exactly once, unless the connection's transaction ended under it (then the services
// drop the answer and nobody is told).

#include <opcua/client/ClientConfiguration.h>
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/NamespaceManager.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/QualifiedName.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TEV::OpcUa {

// What the walks need of a connection: its name and three services answered through callbacks.
// A send that answers false did not go out (the connection is going away) and its callback is
// never called; otherwise the callback is called once with the response (or a made-up one
// carrying a Bad service result).
struct TypeDiscoveryServices {
    template <typename Response>
    using Answer = std::function<void(std::shared_ptr<Response>)>;

    std::string connectionName;
    std::function<bool(std::shared_ptr<BrowseRequest>, Answer<BrowseResponse>)> browse;
    std::function<bool(std::shared_ptr<ReadRequest>, Answer<ReadResponse>)> read;
    std::function<bool(std::shared_ptr<BrowseNextRequest>, Answer<BrowseNextResponse>)> browseNext;
};

using TypeDiscoveryServicesPtr = std::shared_ptr<const TypeDiscoveryServices>;
using TypeWalkDone = std::function<void(OperationResult)>;

namespace TypeDiscovery {

// Maps every data type below the given nodes (up to maxSubtypeDepth levels) to the type name of
// the start node it derives from. names holds one name per node, or is empty.
void readPrimitiveSubtypes(TypeDiscoveryServicesPtr services, std::shared_ptr<const ClientConfiguration> configuration,
                           std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes,
                           std::vector<QualifiedName> names, int32_t level, TypeWalkDone done);

// Registers the enumerations outside namespace 0 below the given nodes, with one field per entry
// of their EnumStrings property.
void readEnumerations(TypeDiscoveryServicesPtr services, std::shared_ptr<const ClientConfiguration> configuration,
                      std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes, int32_t level,
                      TypeWalkDone done);

// Registers the structured types below the given nodes from their DataTypeDefinition attributes,
// under their "Default Binary" encoding nodes; the first level ends with NamespaceManager::revise.
void readDataTypeDefinitions(TypeDiscoveryServicesPtr services,
                             std::shared_ptr<const ClientConfiguration> configuration,
                             std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes, int32_t level,
                             TypeWalkDone done);

// Reads the OPC Binary type dictionaries the server publishes below its OPC Binary type system,
// maps the "Default Binary" encoding node of every described type to the type's name and parses
// the dictionaries into the manager. resultSoFar is the result of the run before this step: when
// it is Bad the step stops before parsing and ends with it.
void readXmlTypeDictionaries(TypeDiscoveryServicesPtr services,
                             std::shared_ptr<const ClientConfiguration> configuration,
                             std::shared_ptr<NamespaceManager> manager, OperationResult resultSoFar, TypeWalkDone done);

inline bool isBad(StatusCode code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }

// True for the numeric node id `value` of namespace 0 (a standard node or reference type).
inline bool isNumericInNamespaceZero(const NodeId& node, uint32_t value)
{
    return node.getNamespaceIndex() == 0 && node.getIdentifierType() == IdentifierType::Numeric &&
           node.getIdentifier().numericValue == value;
}

// The status a walk ends with when its connection is going away.
OperationResult shutdownResult(const std::string& connectionName, const char* walk);

} // namespace TypeDiscovery

} // namespace TEV::OpcUa
