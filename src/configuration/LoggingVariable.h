/*
 * Holds the settings of one collected variable as plain members with defaults, next to the free
 * options inherited as JSON text. fromJson() overwrites a part of them; id, nodeId, routeid,
 * displayNamePath, nodeIdPath and the inherited text are left to other code.
 */
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "configuration/JsonSettings.h"
#include "configuration/quarvo-logger-enums.h"

// One OPC UA variable whose values are collected.
class LoggingVariable : public JsonSettings {
public:
    LoggingVariable() = default;
    // Declaring the copies and the destructor suppresses the implicit moves, so moving an object
    // copies its strings.
    LoggingVariable(const LoggingVariable&) = default;
    LoggingVariable& operator=(const LoggingVariable&) = default;
    virtual ~LoggingVariable() = default;

    // Copies the members present in a REST request body; always true.
    bool fromJson(const rapidjson::Value& node);

    uint32_t id = 0;
    uint32_t serverId = 0;
    std::string displayName;
    std::string opcNodeId;
    uint32_t nodeId = 0;
    // In OPC UA, -1 asks the server to sample at the publishing interval of the subscription.
    double samplingInterval = -1.0;
    double publishingInterval = 1000.0;
    uint16_t queueSize = 2;
    bool discardOldest = true;
    DataCollectionType dataCollectionType = DataCollectionType::Subscription;
    DeadBandType deadbandType = DeadBandType::None;
    float deadbandValue = 0.0F;
    double euRange = 0.0;
    bool active = true;
    bool historizing = false;
    ReadFrom readFrom = ReadFrom::tsdb;
    ReadType readType = ReadType::Read;
    uint32_t agentId = 0;
    uint32_t routeid = 0;
    uint32_t targetid = 0;
    uint32_t groupId = 1;
    std::string topic;
    std::string tag;
    int32_t partition = 0;
    uint32_t storeExpandedValues = 2;
    std::string memberFilters;
    std::string browseName;
    std::string browsePath;
    std::string displayNamePath;
    std::string nodeIdPath;
};
