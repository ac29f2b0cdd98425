#include <opcua/types/MonitoringFilter.h>

#include <opcua/types/NodeId.h>

#include <cmath>
#include <typeinfo>

namespace TEV::OpcUa {

namespace {

// Settings, not measurements: a NaN setting equals the same NaN setting, so a
// filter read twice from unchanged settings is not taken for a new one.
bool sameSetting(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

} // namespace

MonitoringFilter::~MonitoringFilter() = default;

bool MonitoringFilter::equalContent(const ExtensionObject& /*other*/) const
{
    // A bare MonitoringFilter adds nothing; derived filters compare their own fields.
    return typeid(*this) == typeid(MonitoringFilter);
}

DataChangeFilter::DataChangeFilter() : MonitoringFilter(ExpandedNodeId(NodeId(dataTypeId, 0))) {}

DataChangeFilter::~DataChangeFilter() = default;

bool DataChangeFilter::equalContent(const ExtensionObject& other) const
{
    const auto& filter = static_cast<const DataChangeFilter&>(other);
    return trigger == filter.trigger && deadbandType == filter.deadbandType &&
           sameSetting(deadbandValue, filter.deadbandValue) && sameSetting(euRange, filter.euRange) &&
           reserved == filter.reserved && reservedStr == filter.reservedStr;
}

} // namespace TEV::OpcUa
