#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "configuration/JsonSettings.h"
#include "configuration/quarvo-logger-enums.h"

// A group of logged variables with shared collection settings.
class VariableGroup : public JsonSettings {
public:
    VariableGroup() = default;
    VariableGroup(const VariableGroup&) = default;
    VariableGroup& operator=(const VariableGroup&) = default;
    virtual ~VariableGroup() = default;

    // Copies the members present in a REST request body; always true.
    bool fromJson(const rapidjson::Value& node);
    // The tag, or when it is empty the name (without blanks when asked).
    std::string getNormalizedTagValue(bool removeSpaces) const;

    uint32_t id = 0;
    std::string name;
    std::string description;
    std::string tag;
    double publishingInterval = 1000.0;
    double samplingInterval = -1.0;
    uint16_t queueSize = 2;
    bool discardOldest = true;
    DeadBandType deadbandType = DeadBandType::None;
    float deadbandValue = 0.0F;
    double euRange = 0.0;
    bool active = true;
    bool updateVariables = false;
    ReadFrom readFrom = ReadFrom::tsdb;
    ReadType readType = ReadType::Read;
    uint32_t storeExpandedValues = 2;
};
