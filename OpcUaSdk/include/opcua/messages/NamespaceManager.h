#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <opcua/messages/StructuredTypeDefinition.h>
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/QualifiedName.h>

namespace TEV::OpcUa {

// Per-connection registry of a server's namespace table, the XML prefixes its
// type dictionaries declare, and its structured type definitions.
//
// One manager is shared by the connection, the value decoders, the JSON
// rendering and the application, so every table is guarded by one recursive
// mutex; the manager's own operations call one another while holding it.
// Registered definitions are never changed in place once they are handed out:
// revise() replaces a definition it has to complete by a completed copy, so a
// decoder that holds a definition may read it without the lock.
class NamespaceManager {
public:
    static constexpr const char* OpcUaNamespaceUri = "http://opcfoundation.org/UA/";
    static constexpr const char* BinarySchemaNamespaceUri = "http://opcfoundation.org/BinarySchema/";

    NamespaceManager();
    ~NamespaceManager();
    NamespaceManager(const NamespaceManager&) = delete;
    NamespaceManager& operator=(const NamespaceManager&) = delete;

    void clear();
    void resetAliases();
    void setName(const std::string& name);
    std::string getName() const;
    std::shared_ptr<std::recursive_mutex> getMutex() const;

    void setPersistentNamespaces(const std::vector<std::string>& namespaces);
    void addSessionNamespace(const std::string& uri, const std::string& alias);
    void setSessionNamespaces(const std::vector<std::string>& namespaces);

    uint16_t getIndexByUri(const std::string& uri);
    bool hasNamespaceUri(const std::string& uri);
    std::string getAliasByUri(const std::string& uri);
    uint16_t getIndexByAlias(const std::string& alias);
    QualifiedName toQualifiedName(const std::string& text, uint16_t defaultNamespaceIndex);
    QualifiedName getTypeName(const NodeId& nodeId) const;
    QualifiedName getTypeNameByTypeDefNodeId(const NodeId& nodeId) const;

    // Type dictionaries and definitions.
    OperationResult parseNamespacesFromXmlTypeDefinition(std::string& dictionary);
    OperationResult parseXmlTypeDefinition(const std::string& pathOrText, bool isFile);
    bool addTypeDefinition(QualifiedName name, NodeId typeNodeId, ExpandedNodeId encodingId,
                           StructuredTypeDefinitionPtr definition);
    void addEntryToMapObjectTypeIdToTypeName(ExpandedNodeId id, QualifiedName typeName);
    // Records the type name of a node unless the node has one already; true when recorded.
    bool addTypeNameIfAbsent(const NodeId& id, const QualifiedName& typeName);
    // Points every node that has a type name at the definition registered under that name. Returns,
    // in node order, the names outside namespace 0 that have no definition.
    std::vector<QualifiedName> linkEncodingsToDefinitions();
    // Besides the definitions registered here, both find the standard's own structures and
    // enumerations of namespace 0 (by name, by binary encoding id), which every manager knows.
    StructuredTypeDefinitionPtr getTypeDefinition(const QualifiedName& typeName);
    StructuredTypeDefinitionPtr getTypeDefinition(const ExpandedNodeId& typeId);
    // True the first time a value of the type `typeId` found no definition: a server sends the
    // same type in every value, and its missing definition is logged once per manager.
    bool reportMissingDefinition(const NodeId& typeId);
    // A manager without any server's tables, for values whose server's manager is not at hand:
    // it expands the standard's structures only.
    static std::shared_ptr<NamespaceManager> standardTypesOnly();
    static bool canHaveFields(const QualifiedName& typeName);
    OperationResult revise();

    // XML text kept by the application per server.
    OperationResult serializeToString(std::string& text);
    OperationResult deserializeFromString(const std::string& text);

    // Consistent copies of the tables, for the application and for diagnostics.
    std::vector<std::string> getPersistentNamespaces() const;
    std::vector<std::string> getSessionNamespaces() const;
    std::map<std::string, std::string> getAliasToUri() const;
    std::map<std::string, uint32_t> getUriToIndex() const;
    std::map<NodeId, QualifiedName> getObjectTypeIdToTypeName() const;
    std::map<QualifiedName, StructuredTypeDefinitionPtr> getTypeDictionary() const;
    std::map<NodeId, StructuredTypeDefinitionPtr> getObjectTypeIdToTypeDefinition() const;
    std::map<NodeId, StructuredTypeDefinitionPtr> getTypeDefNodeIdToTypeDefinition() const;

private:
    std::string name;
    std::vector<std::string> persistentNamespaces;
    std::vector<std::string> sessionNamespaces;
    std::map<std::string, std::string> mapAliasToUri;
    std::map<std::string, uint32_t> mapUriToIndex;
    std::map<NodeId, QualifiedName> mapObjectTypeIdToTypeName;
    std::map<QualifiedName, StructuredTypeDefinitionPtr> mapTypeDictionary;
    std::map<NodeId, StructuredTypeDefinitionPtr> mapObjectTypeIdToTypeDefinition;
    std::map<NodeId, StructuredTypeDefinitionPtr> mapTypeDefNodeIdToTypeDefinition;
    // Bounded, so that a server sending ever new type ids cannot grow it without end.
    static constexpr size_t maxReportedMissingDefinitions = 1000;
    std::set<NodeId> reportedMissingDefinitions;
    std::shared_ptr<std::recursive_mutex> typeDictionaryMutex;
};

using NamespaceManagerPtr = std::shared_ptr<NamespaceManager>;

} // namespace TEV::OpcUa
