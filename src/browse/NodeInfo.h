#pragma once

#include <opcua/messages/BrowseMessages.h>

#include <cstdint>
#include <string>

#include "configuration/LoggingVariable.h"
#include "configuration/VariableGroup.h"
#include "configuration/quarvo-logger-enums.h"

namespace TEV::kzl {

// One reference found by a browse, as a row the filter scripts see: the reference itself, its
// browse path, whether it is chosen, and the collection settings the variable gets when added.
class NodeInfo {
public:
    NodeInfo() = default;
    explicit NodeInfo(const TEV::OpcUa::ReferenceDesciption& reference) : referenceDescription(reference) {}

    // Takes the settings and id of the logged variable that already exists for this node.
    void SyncWithExistingRecord(const LoggingVariable& variable);
    // Takes the settings of the group that new variables go to.
    void SyncWithVariableGroup(const VariableGroup& group);

    bool isSelected = false;
    bool browseMembers = false;
    uint32_t id = 0;
    bool existing = false;
    TEV::OpcUa::ReferenceDesciption referenceDescription;
    std::string browsePath;
    double samplingInterval = -1.0;
    double publishingInterval = 1000.0;
    uint16_t queueSize = 2;
    ReadFrom readFrom = ReadFrom::tsdb;
    ReadType readType = ReadType::Read;
    bool discardOldest = true;
    DataCollectionType dataCollectionType = DataCollectionType::Subscription;
    DeadBandType deadbandType = DeadBandType::None;
    float deadbandValue = 0.0F;
    uint32_t storeExpandedValues = 1;
    double euRange = 0.0;
    bool active = true;
    bool historizing = false;
    uint32_t variableGroupId = 0;
    std::string topic;
    std::string tag;
    int32_t partition = 0;
};

} // namespace TEV::kzl
