/*
 * Finds which leaf members differ between an old and a new value and collects their positions in
 * changedFields. markChangedFields walks the new value depth first: it calls itself where the
 * shape changed and goes through compareMembers where old and new structures can be paired. One
 * currentIndex runs through the whole walk and moves past a leaf whether or not it is marked, so
 * positions stay aligned with the layout. The filters are nested like the value: a leaf filter
 * holds a deadband, a nested one the filters of the next level.
 */
#include "collection/OpcUaManager.h"

#include "core/Loggers.h"

#include <fmt/format.h>

#include <cmath>

using TEV::OpcUa::ComplexTypeFilter;
using TEV::OpcUa::DataChangeFilter;
using TEV::OpcUa::ExpandedComplexValue;
using TEV::OpcUa::Variant;

namespace {

// Null for a filter of another kind, so a caller can try leafFilter and then nestedFilter on the
// same entry.
std::shared_ptr<DataChangeFilter> leafFilter(const Variant& filter)
{
    return filter.type == Variant::T_DataChanfeFilter ? filter.value.dataChangeFilter : nullptr;
}

std::shared_ptr<ComplexTypeFilter> nestedFilter(const Variant& filter)
{
    return filter.type == Variant::T_ComplexTypeFilter ? filter.value.complexTypeFilter : nullptr;
}

// A member without a filter is logged; reserved works as the switch, and 0 turns the member off.
bool isLogged(const std::shared_ptr<DataChangeFilter>& filter) { return !filter || filter->reserved != 0; }

// Change beyond the member's band: 1 changed, 0 inside the band, -1 invalid deadband type.
int compareWithBand(const DataChangeFilter& filter, double before, double after)
{
    // The band's edge still counts as inside. With an absolute band of 5, a step from 10 to 15
    // gives 0 and one to 15.1 gives 1. In percent, a euRange of 200 and a deadbandValue of 2 make
    // a band of 4.
    const double difference = std::fabs(after - before);
    switch (filter.deadbandType) {
    case DataChangeFilter::DadbandType_Absolute_1:
        return difference > filter.deadbandValue ? 1 : 0;
    case DataChangeFilter::DadbandType_Percent_2:
        return difference > filter.euRange * (filter.deadbandValue / 100.0) ? 1 : 0;
    default:
        return -1;
    }
}

void logInvalidDeadband(uint32_t clientHandle, const std::string& fieldName)
{
    TEV::kzl::detail::appLogger()->critical(
        "OpcUaManager::markChangedFields: invalid deadband type detected for variable {}, field {}", clientHandle,
        fieldName);
}

} // namespace

// An empty fieldName stands for the root, whose filters apply directly to its members; a named
// member first looks up its own entry. changedFields must point to an existing set. newValue is
// not constant because a scalar inside its deadband is set back to the old value.
void OpcUaManager::markChangedFields(uint32_t clientHandle, std::shared_ptr<ComplexTypeFilter> memberFilters,
                                     const std::string& fieldName, Variant& oldValue, Variant& newValue,
                                     uint16_t& currentIndex, std::shared_ptr<std::set<uint16_t>>& changedFields)
{
    std::shared_ptr<DataChangeFilter> dataChangeFilter;
    std::shared_ptr<ComplexTypeFilter> nextLevelFilter;
    if (memberFilters) {
        if (fieldName.empty()) {
            nextLevelFilter = memberFilters;
        } else if (auto found = memberFilters->fieldFilters.find(fieldName);
                   found != memberFilters->fieldFilters.end()) {
            dataChangeFilter = leafFilter(found->second);
            nextLevelFilter = nestedFilter(found->second);
        }
    }
    const bool newIsStructure = newValue.type == Variant::T_ComplexValue;
    // Values that differ in type, array flag or array length have no counterparts to compare, so
    // the branches for this case mark by filter alone and ignore deadbands.
    const bool shapeChanged = newValue.isComplexValue() != oldValue.isComplexValue() ||
                              newValue.isArray != oldValue.isArray ||
                              (newValue.isArray && oldValue.isArray && newValue.arrayLength != oldValue.arrayLength) ||
                              newValue.type != oldValue.type;
    auto markLeaf = [&](bool changed) {
        if (changed) {
            changedFields->insert(currentIndex);
        }
        // Advances for unchanged leaves too; otherwise the positions of later members would depend
        // on which earlier ones changed.
        ++currentIndex;
    };

    if (shapeChanged && newValue.isArray) {
        // An array of structures takes positions for the leaves of each element, while an array of
        // plain values takes one in total. Two elements with three scalar members each use six
        // positions.
        if (newIsStructure) {
            for (size_t i = 0; i < newValue.value.complexValueArray.size(); ++i) {
                Variant none;
                // Wrapping the element in a Variant lets it take the same path as a member; the
                // empty counterpart makes its members count as new.
                Variant element(newValue.value.complexValueArray[i]);
                markChangedFields(clientHandle, nextLevelFilter, fmt::format("[{}]", i), none, element, currentIndex,
                                  changedFields);
            }
        } else {
            markLeaf(isLogged(dataChangeFilter));
        }
        return;
    }
    if (shapeChanged) {
        if (!newIsStructure) {
            markLeaf(isLogged(dataChangeFilter));
            return;
        }
        for (auto& member : newValue.value.complexValue.fieldValues) {
            if (memberFilters) {
                if (auto found = memberFilters->fieldFilters.find(member.first);
                    found != memberFilters->fieldFilters.end()) {
                    if (auto leaf = leafFilter(found->second)) {
                        // A leaf filter does not fit a member that holds a structure; the mismatch
                        // is logged and the walk goes on.
                        if (member.second.type == Variant::T_ComplexValue) {
                            TEV::kzl::detail::appLogger()->error(
                                "OpcUaManager::markChangedFields: detected unexpected state in "
                                "line {}, client handle = {}, field name = {}.",
                                __LINE__, clientHandle, member.first);
                        }
                        // A member switched off is not marked, but its position is used up.
                        if (leaf->reserved == 0) {
                            ++currentIndex;
                            continue;
                        }
                    } else if (auto nested = nestedFilter(found->second)) {
                        nextLevelFilter = nested;
                    }
                }
            }
            Variant none;
            markChangedFields(clientHandle, nextLevelFilter, member.first, none, member.second, currentIndex,
                              changedFields);
        }
        return;
    }

    if (newValue.isArray) {
        if (newIsStructure) {
            auto& oldElements = oldValue.value.complexValueArray;
            auto& newElements = newValue.value.complexValueArray;
            // The vectors' own sizes decide here, not arrayLength: an element with no old
            // counterpart is passed with null and its members are treated as new.
            for (size_t i = 0; i < newElements.size(); ++i) {
                compareMembers(clientHandle, nextLevelFilter, i < oldElements.size() ? &oldElements[i] : nullptr,
                               newElements[i], currentIndex, changedFields);
            }
            return;
        }
        // Starts as true so that arrays that cannot be compared element by element, because of
        // differing sizes or a failed conversion, are marked rather than missed.
        bool changed = true;
        if (dataChangeFilter && dataChangeFilter->deadbandType != DataChangeFilter::DadbandType_None_0) {
            try {
                const std::vector<double> before = oldValue.toDoubleArray();
                const std::vector<double> after = newValue.toDoubleArray();
                if (before.size() == after.size()) {
                    changed = false;
                    // The array has a single position, so the first element beyond the band
                    // settles the result.
                    for (size_t i = 0; i < after.size() && !changed; ++i) {
                        const int result = compareWithBand(*dataChangeFilter, before[i], after[i]);
                        if (result < 0) {
                            logInvalidDeadband(clientHandle, fieldName);
                        }
                        changed = result > 0;
                    }
                }
            } catch (const Variant::ConversionException&) {
                changed = true;
            }
        }
        markLeaf(changed);
        return;
    }

    if (newIsStructure) {
        compareMembers(clientHandle, nextLevelFilter, &oldValue.value.complexValue, newValue.value.complexValue,
                       currentIndex, changedFields);
        return;
    }
    // A scalar is compared only if it has no filter or its filter has reserved equal to 1;
    // otherwise just the position moves on.
    if (dataChangeFilter && dataChangeFilter->reserved != 1) {
        ++currentIndex;
        return;
    }
    bool changed = false;
    if (!dataChangeFilter || dataChangeFilter->deadbandType == DataChangeFilter::DadbandType_None_0) {
        changed = newValue != oldValue;
    } else {
        try {
            // With an absolute band of 5, a step from 10 to 14 leaves 10 in newValue. A following
            // 16 is then compared with 10 and counts as changed, whereas measured from 14 it would
            // not.
            const int result = compareWithBand(*dataChangeFilter, oldValue.toDouble(), newValue.toDouble());
            if (result < 0) {
                logInvalidDeadband(clientHandle, fieldName);
            } else if (result == 0) {
                // Keep the value that last counted as a change, so the band is measured from it.
                newValue = oldValue;
            }
            changed = result > 0;
        } catch (const Variant::ConversionException&) {
            // Values that do not convert to a number have no distance to measure, so they count as
            // changed.
            changed = true;
        }
    }
    markLeaf(changed);
}

// Pairs members by position, not by name; the name of the new member serves to find its filter. A
// null oldValue makes every member new.
void OpcUaManager::compareMembers(uint32_t clientHandle, const std::shared_ptr<ComplexTypeFilter>& memberFilters,
                                  ExpandedComplexValue* oldValue, ExpandedComplexValue& newValue,
                                  uint16_t& currentIndex, std::shared_ptr<std::set<uint16_t>>& changedFields)
{
    for (size_t j = 0; j < newValue.fieldValues.size(); ++j) {
        // A new member without an old one at its position counts as changed.
        Variant none;
        Variant& before = oldValue && j < oldValue->fieldValues.size() ? oldValue->fieldValues[j].second : none;
        markChangedFields(clientHandle, memberFilters, newValue.fieldValues[j].first, before,
                          newValue.fieldValues[j].second, currentIndex, changedFields);
    }
}
