#pragma once

#include <opcua/types/ExtensionObject.h>

#include <cstdint>
#include <string>

namespace TEV::OpcUa {

// Base of the filters a monitored item can carry.
class MonitoringFilter : public ExtensionObject {
public:
    MonitoringFilter() = default;
    MonitoringFilter(const MonitoringFilter& other) = default;
    MonitoringFilter& operator=(const MonitoringFilter& other) = default;
    ~MonitoringFilter() override;

protected:
    explicit MonitoringFilter(const ExpandedNodeId& typeId) : ExtensionObject(typeId) {}
    bool equalContent(const ExtensionObject& other) const override;
};

// Data-change filter of a monitored item. trigger, deadbandType and
// deadbandValue go to the server; euRange, reserved and reservedStr are the
// collection's own settings and never leave the process.
class DataChangeFilter : public MonitoringFilter {
public:
    // The numbers are the values on the wire.
    enum DataChangeTrigger : uint8_t {
        STATUS_0 = 0,
        STATUS_VALUE_1 = 1,
        STATUS_VALUE_TIMESTAMP_2 = 2,
    };
    enum DeadbandType : uint8_t {
        DadbandType_None_0 = 0,
        DadbandType_Absolute_1 = 1,
        DadbandType_Percent_2 = 2,
    };

    static constexpr uint32_t dataTypeId = 722;

    DataChangeFilter();
    DataChangeFilter(const DataChangeFilter& other) = default;
    DataChangeFilter& operator=(const DataChangeFilter& other) = default;
    ~DataChangeFilter() override;

    DataChangeTrigger trigger = STATUS_VALUE_1;
    DeadbandType deadbandType = DadbandType_None_0;
    double deadbandValue = 0.0;
    double euRange = 0.0;
    uint16_t reserved = 0;
    std::string reservedStr;

protected:
    // Every field takes part: a changed deadband or log setting must be seen
    // as a changed filter.
    bool equalContent(const ExtensionObject& other) const override;
};

} // namespace TEV::OpcUa
