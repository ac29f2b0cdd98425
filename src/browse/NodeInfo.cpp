/*
 * Copies collection settings into a browse row from a stored logged variable or from a variable
 * group. Every field the group call writes is also written by the record call, so when both run on
 * one row the later call decides those fields.
 */
#include "browse/NodeInfo.h"

namespace TEV::kzl {

void NodeInfo::SyncWithExistingRecord(const LoggingVariable& variable)
{
    id = variable.id;
    active = variable.active;
    browsePath = variable.browsePath;
    dataCollectionType = variable.dataCollectionType;
    deadbandType = variable.deadbandType;
    deadbandValue = variable.deadbandValue;
    discardOldest = variable.discardOldest;
    storeExpandedValues = variable.storeExpandedValues;
    euRange = variable.euRange;
    historizing = variable.historizing;
    partition = variable.partition;
    publishingInterval = variable.publishingInterval;
    queueSize = variable.queueSize;
    readFrom = variable.readFrom;
    readType = variable.readType;
    samplingInterval = variable.samplingInterval;
    tag = variable.tag;
    topic = variable.topic;
    variableGroupId = variable.groupId;
    referenceDescription.displayName = variable.displayName;
    TEV::OpcUa::NodeId node;
    // An id text that does not parse leaves the node id the browse delivered in place, while the
    // other fields are still taken over.
    if (node.parse(variable.opcNodeId)) {
        referenceDescription.nodeId.nodeId = node;
    }
    existing = true;
}

// Leaves id, existing, topic, tag, partition, historizing and dataCollectionType as they were.
void NodeInfo::SyncWithVariableGroup(const VariableGroup& group)
{
    active = group.active;
    deadbandType = group.deadbandType;
    deadbandValue = group.deadbandValue;
    discardOldest = group.discardOldest;
    euRange = group.euRange;
    publishingInterval = group.publishingInterval;
    queueSize = group.queueSize;
    readFrom = group.readFrom;
    readType = group.readType;
    samplingInterval = group.samplingInterval;
    storeExpandedValues = group.storeExpandedValues;
    variableGroupId = group.id;
}

} // namespace TEV::kzl
