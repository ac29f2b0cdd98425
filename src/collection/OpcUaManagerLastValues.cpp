/*
 * Keeps the last known value of each variable and decides which received values are worth storing.
 * updateLastValues goes through a batch under the lock, asks passesClientDeadband where a client
 * side filter is set, and lets applyStructuredValue find the changed members of a structure. The
 * outcome for each value is a context whose isUpdated flag and changed fields accompany it to the
 * buffer. The entries in lastValues are shared state, so they are to be used only with the lock
 * from getLock() held.
 */
#include "collection/OpcUaManager.h"

#include "backends/TimeSeriesDb.h"
#include "core/Loggers.h"

#include <opcua/types/StatusCode.h>

#include <cmath>

using TEV::OpcUa::DataChangeFilter;
using TEV::OpcUa::DataValue;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

// Tests only the top severity bit, so uncertain codes such as 0x40000000 count as good here and
// just the bad ones, from 0x80000000 up, do not.
bool isGoodCode(StatusCode code) { return (static_cast<uint32_t>(code) & 0x80000000u) == 0; }

// The Server_ServerStatus_State variable: an empty bad value of it means the server state is unknown.
const TEV::OpcUa::NodeId serverStateNode(2259, 0);
constexpr int32_t serverStateUnknown = 7;

// True when the change from previous to current exceeds the filter's band.
bool beyondBand(const DataChangeFilter& filter, double previous, double current)
{
    const double difference = std::fabs(previous - current);
    // Any type other than Absolute is taken as Percent, so None has to be ruled out beforehand, as
    // passesClientDeadband does. The comparison is strict: with an absolute band of 0.5, a change
    // from 10.0 to 10.5 is still inside.
    if (filter.deadbandType == DataChangeFilter::DadbandType_Absolute_1) {
        return difference > filter.deadbandValue;
    }
    // The band is a share of the range: a euRange of 200 and a deadband of 5 percent give 10, so
    // 50 to 61 is beyond it and 50 to 60 is not.
    return difference > filter.euRange * (filter.deadbandValue / 100.0);
}

} // namespace

VariableValueAndDeadband::VariableValueAndDeadband() { dataValue.statusCode = StatusCode::BadDisconnect; }

VariableValueAndDeadband::VariableValueAndDeadband(const DataValue& initialValue,
                                                   std::shared_ptr<DataChangeFilter> filter, double /*euRange_*/)
    : dataValue(initialValue), dataChangeFilter(std::move(filter))
{
    // Overrides the status copied from the initial value, so that the first good value differs in
    // status and passes the deadband whatever its number. The unnamed last parameter has no
    // effect; the range is read from the filter.
    dataValue.statusCode = StatusCode::BadDisconnect;
}

// Compares a received value with the last accepted one, not the last received, so a slow drift is
// not lost. With an absolute band of 1.0 and 10.0 stored, 10.6 is held back and 11.2 passes. The
// entry must have a dataChangeFilter, because it is dereferenced unchecked.
bool OpcUaManager::passesClientDeadband(uint32_t clientHandle, VariableValueAndDeadband& entry,
                                        const DataValue& received)
{
    const DataChangeFilter& filter = *entry.dataChangeFilter;
    if (filter.deadbandType != DataChangeFilter::DadbandType_Absolute_1 &&
        filter.deadbandType != DataChangeFilter::DadbandType_Percent_2) {
        TEV::kzl::detail::appLogger()->error(
            "OpcUaManager: Variable with handle {}: has invalid configuration of the client side deadband.",
            clientHandle);
        return false;
    }
    const Variant& previous = entry.dataValue.value;
    if (previous.type == Variant::T_Empty) {
        return true;
    }
    // The trigger is status and value: a changed status is stored whatever the value did.
    if (received.statusCode != entry.dataValue.statusCode) {
        return true;
    }
    try {
        if (previous.isArray || received.value.isArray) {
            const std::vector<double> before = previous.toDoubleArray();
            const std::vector<double> after = received.value.toDoubleArray();
            // Arrays of different length cannot be compared element by element and count as
            // changed. With equal lengths, one element beyond the band is enough to pass the whole
            // array.
            if (before.size() != after.size()) {
                return true;
            }
            for (size_t i = 0; i < before.size(); ++i) {
                if (beyondBand(filter, before[i], after[i])) {
                    return true;
                }
            }
            return false;
        }
        return beyondBand(filter, previous.toDouble(), received.value.toDouble());
    } catch (const Variant::ConversionException&) {
        TEV::kzl::detail::appLogger()->error(
            "OpcUaManager: Variable with handle {}: failed convert value to double type.", clientHandle);
        return false;
    }
}

// Works out which members of a structure changed. The caller has already copied the value and set
// isUpdated, and this method may take that flag back.
void OpcUaManager::applyStructuredValue(uint32_t clientHandle, VariableValueAndDeadband& entry, const Variant& received,
                                        TEV::kzl::DataChangeContext& context)
{
    std::shared_ptr<TEV::OpcUa::ExpandedComplexValue> expanded = received.expand(entry.nsManager);
    if (!expanded) {
        // A structure that cannot be expanded is still a value: it is stored whole, without member
        // positions, and the next expandable one counts as a first value.
        if (entry.nsManager) {
            // Only the remembered status is changed. The notification that goes to the buffer
            // keeps the status the server sent.
            entry.dataValue.statusCode = StatusCode::BadDataEncodingUnsupported;
        }
        entry.expandedValue.reset();
        return;
    }
    context.changedFields = std::make_shared<std::set<uint16_t>>();
    uint16_t position = 0;
    const std::shared_ptr<TEV::OpcUa::ExpandedComplexValue>& previous = entry.expandedValue;
    // Members are paired by position, and an equal count is taken to mean the same layout.
    if (previous && previous->fieldValues.size() == expanded->fieldValues.size()) {
        for (size_t k = 0; k < expanded->fieldValues.size(); ++k) {
            markChangedFields(clientHandle, entry.memberFilters, expanded->fieldValues[k].first,
                              previous->fieldValues[k].second, expanded->fieldValues[k].second, position,
                              context.changedFields);
        }
    } else {
        // First structure, or one whose member count changed: every logged member counts as changed.
        for (auto& field : expanded->fieldValues) {
            Variant none;
            markChangedFields(clientHandle, entry.memberFilters, field.first, none, field.second, position,
                              context.changedFields);
        }
    }
    // If no member was marked, the structure is not stored and updateLastValues counts it as
    // skipped.
    if (context.changedFields->empty()) {
        context.isUpdated = false;
    }
    // This has to come last: previous is a reference to this very member, and the loop above still
    // reads the old structure through it.
    entry.expandedValue = std::move(expanded);
}

bool OpcUaManager::updateLastValues(std::vector<TEV::OpcUa::MonitoredItemNotification>& notifications,
                                    std::vector<TEV::kzl::DataChangeContext>& updateContext,
                                    std::shared_ptr<TEV::OpcUa::NamespaceManager> nsManager, uint32_t serverId)
{
    // The option is read again for each batch, and without a back end the last known setting stays
    // in force.
    if (auto backEnd = this->backEnd()) {
        replaceEmptyValueWithLastValue = backEnd->getOptionReplaceEmptyValueWithLastValue();
    }
    auto lock = getLock();
    updateContext.clear();
    updateContext.reserve(notifications.size());
    bool serverStatusIsUpdated = false;
    uint64_t skipped = 0;

    for (auto& notification : notifications) {
        VariableValueAndDeadband& entry = lastValues[notification.clientHandle];
        entry.nsManager = nsManager;
        TEV::kzl::DataChangeContext context;
        DataValue& received = notification.dataValue;

        // A bad status that comes with a value is treated as a value. Only a bad status with an
        // empty value goes to the last branch, where the status alone is compared.
        if (isGoodCode(received.statusCode) || received.value.type != Variant::T_Empty) {
            // While collection is paused the status shows the pause.
            if (!serverStatusIsUpdated && !pausedForFullBuffer) {
                serverStatusIsUpdated = true;
                // Looked up with find so that a server without a status does not get one here. The
                // flag limits this to once per batch.
                if (auto status = mapServerStatuses.find(serverId); status != mapServerStatuses.end()) {
                    status->second.state = TEV::OpcUa::ConnectionState::Connected;
                    status->second.result = TEV::OpcUa::OperationResult(StatusCode::Good);
                }
            }
            if (!entry.dataChangeFilter) {
                entry.dataValue = received;
                context.isUpdated = true;
                if (received.value.type == Variant::T_ExtensionObject && entry.storeExpandedValues == 1) {
                    applyStructuredValue(notification.clientHandle, entry, received.value, context);
                }
            } else if (passesClientDeadband(notification.clientHandle, entry, received)) {
                // The entry changes only when the value passes, which keeps the last accepted
                // value as the reference for the next comparison.
                entry.dataValue = received;
                context.isUpdated = true;
            }
        } else if (received.statusCode != entry.dataValue.statusCode) {
            if (received.sourceTimestamp.isSet()) {
                entry.dataValue.sourceTimestamp = received.sourceTimestamp;
            }
            if (received.serverTimestamp.isSet()) {
                entry.dataValue.serverTimestamp = received.serverTimestamp;
            }
            if (replaceEmptyValueWithLastValue) {
                if (entry.nodeId == serverStateNode) {
                    received.value = Variant(serverStateUnknown);
                } else {
                    TEV::kzl::detail::appLogger()->warn(
                        "OpcUaManager::updateLastValues: received empty value for variable "
                        "with Id {}, will be replaced by last not-empty value.",
                        notification.clientHandle);
                    // Fills only the value in the notification; its bad status stays, so the
                    // stored record still shows that the value is not current. If no value ever
                    // arrived, the replacement is empty too.
                    received.value = entry.dataValue.value;
                }
            }
            entry.dataValue.statusCode = received.statusCode;
            context.isUpdated = true;
        }
        context.storageType = static_cast<uint8_t>(entry.storeExpandedValues & 0xFF);
        skipped += context.isUpdated ? 0 : 1;
        // Added for skipped values as well, since the buffer and writeToBuffer need one context
        // per notification.
        updateContext.push_back(std::move(context));
    }
    // Collected but left out on purpose: counted, so that collected = stored + lost + skipped.
    skippedValues += skipped;
    skippedValues2 += skipped;
    return true;
}

// Looks an entry up without creating one and returns a reference, so the caller must hold the lock
// for as long as it uses it. All unknown ids share one static default with the status
// BadInvalidState, which is therefore not to be written to.
VariableValueAndDeadband& OpcUaManager::getLastValue(uint32_t id)
{
    static VariableValueAndDeadband defaultEntry = [] {
        VariableValueAndDeadband entry;
        entry.dataValue.statusCode = StatusCode::BadInvalidState;
        entry.dataValue.value = Variant(std::string());
        return entry;
    }();
    auto found = lastValues.find(id);
    return found == lastValues.end() ? defaultEntry : found->second;
}

std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> OpcUaManager::memberFiltersOf(uint32_t variableId)
{
    // The lock covers the lookup and the copy of the pointer. The returned shared pointer keeps
    // the filters alive after the lock is released, even if the entry is given others.
    const auto lock = getLock();
    return getLastValue(variableId).memberFilters;
}
