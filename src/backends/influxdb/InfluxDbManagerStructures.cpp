/*
 * Writes the leaf members of a structured value to the output batch, with the path to each leaf
 * told by tags. The entry point notes where the batch stands, walks the top level and hands nested
 * structures and arrays to a second, recursive walk. Both walks share the tag list of the record
 * context, where a level adds its tags and takes them off again on leaving, and one running leaf
 * number that is compared with the set of changed fields. A structure that proves unwritable on
 * the way is given up through an exception, and the text it has already added is cut off again.
 */
#include "backends/influxdb/InfluxDbManager.h"

#include "backends/influxdb/InfluxDbThreadState.h"
#include "core/Loggers.h"
#include "backends/CollectionLookup.h"
#include "core/Helper.h"

#include <opcua/types/ComplexTypeFilter.h>
#include <opcua/types/MonitoringFilter.h>
#include <opcua/types/Variant.h>

#include <fmt/format.h>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::kzl::influxdb::threadState;
using TEV::OpcUa::ComplexTypeFilter;
using TEV::OpcUa::ExpandedComplexValue;
using TEV::OpcUa::Variant;

namespace {

// Positions of structures in an array are 16-bit in the index tags' counting.
constexpr size_t maximumStructureArrayLength = 65536;

// How member `name` is tagged under `filter`: the text of its data change filter, the display
// name of its structure filter (which `nestedFilter` receives for the member's own members), else
// its name. False when its filter entry is of another type, which `otherType` then holds.
bool memberTag(const std::shared_ptr<ComplexTypeFilter>& filter, const std::string& name, std::string& text,
               std::shared_ptr<ComplexTypeFilter>& nestedFilter, int& otherType)
{
    // Set before any exit, so that a caller that ignores the return value, as AddToBatch does,
    // still has the plain name to tag with.
    text = name;
    if (!filter) {
        return true;
    }
    const auto found = filter->fieldFilters.find(name);
    if (found == filter->fieldFilters.end()) {
        return true;
    }
    const Variant& memberFilter = found->second;
    // The type alone is not enough: an entry whose pointer is null matches neither branch and is
    // reported through otherType like a foreign type.
    if (memberFilter.type == Variant::T_DataChanfeFilter && memberFilter.value.dataChangeFilter) {
        text = memberFilter.value.dataChangeFilter->reservedStr;
        return true;
    }
    if (memberFilter.type == Variant::T_ComplexTypeFilter && memberFilter.value.complexTypeFilter) {
        nestedFilter = memberFilter.value.complexTypeFilter;
        // An empty display name leaves the member's own name in place, while the filter still
        // applies to the nested members.
        if (!nestedFilter->displayName.empty()) {
            text = nestedFilter->displayName;
        }
        return true;
    }
    otherType = static_cast<int>(memberFilter.type);
    return false;
}

} // namespace

// Thrown from any depth of the walk to give up the whole value; addExpandedStructure catches it
// and hands the reason to giveUpValue.
InfluxDbManager::UnwritableStructure::UnwritableStructure(const std::string& reason) : std::runtime_error(reason) {}

std::shared_ptr<ComplexTypeFilter> InfluxDbManager::memberFiltersFor(uint32_t id)
{
    // The manager is held weakly. Once it is gone there are no filters, and the walk goes on with
    // the members' own names.
    const auto manager = opcUaManager.lock();
    return manager ? manager->memberFiltersOf(id) : nullptr;
}

// Gives the tag key of a nesting level, counted from 0 at the top: with three configured keys,
// levels 0 to 2 work and level 3 gives up the value, as its members could not be tagged. The
// reference points into the configured list.
const std::string& InfluxDbManager::structureTagKey(size_t level) const
{
    if (level >= complexTypeFieldTagKeys.size()) {
        throw UnwritableStructure(
            fmt::format("its structures are nested deeper than the {} tag keys of complexTypeFieldTagKeys",
                        complexTypeFieldTagKeys.size()));
    }
    return complexTypeFieldTagKeys[level];
}

// True means that the lines of the value stand in the batch. When the value is given up, the batch
// has its former text and line count back, so the values collected before it are unaffected.
bool InfluxDbManager::addExpandedStructure(const TEV::kzl::StorageUnit& unit, const ExpandedComplexValue& expanded,
                                           std::string& measurement, RecordContext& context)
{
    auto& state = threadState(instanceNumber);
    auto& out = *state.outputBatch;
    // What the walk wrote is taken back when the value is given up part way.
    const auto textBefore = out.tellp();
    const uint32_t linesBefore = state.outputBatchSizeExpanded;
    const auto takeBack = [&]() {
        std::string text = out.str();
        // With 120 characters before the walk and 80 added by it, the 200 are cut back to 120.
        // This relies on the write position having been at the end of the text when the walk
        // began.
        text.resize(static_cast<size_t>(textBefore));
        out.str(std::move(text));
        // Replacing the text can leave the write position at its start; without this step the next
        // value would overwrite the lines already in the batch.
        out.seekp(0, std::ios::end);
        state.outputBatchSizeExpanded = linesBefore;
    };
    try {
        if (AddStructureToBatch(unit, expanded, memberFiltersFor(unit.data.clientHandle), measurement, context)) {
            return true;
        }
        takeBack();
        giveUpValue(unit, "no member of the structure was selected to be written");
    } catch (const UnwritableStructure& reason) {
        takeBack();
        giveUpValue(unit, reason.what());
    }
    return false;
}

// Walks the top level, which differs from the deeper ones in two ways: a member without a name is
// written untagged, and a filter entry of a foreign type gives up the value. The result starts as
// false and an unselected leaf leaves it alone, so a structure of plain leaves with none selected
// returns false.
bool InfluxDbManager::AddStructureToBatch(const TEV::kzl::StorageUnit& unit, const ExpandedComplexValue& value,
                                          const std::shared_ptr<ComplexTypeFilter>& filter, std::string& measurement,
                                          RecordContext& context)
{
    const auto& entry = unit.data;
    const auto& changedFields = unit.context.changedFields;
    // Numbers the leaves in walk order, through nested structures and array elements, which is why
    // AddToBatch gets it by reference. For members a, b (with leaves c and d) and e the numbers
    // are a 0, c 1, d 2 and e 3; a change set holding only 2 writes d alone.
    uint16_t fieldIndex = 0;
    bool result = false;
    for (const auto& [name, member] : value.fieldValues) {
        std::shared_ptr<ComplexTypeFilter> nestedFilter;
        const bool tagged = !name.empty();
        if (tagged) {
            std::string text;
            int otherType = 0;
            if (!memberTag(filter, name, text, nestedFilter, otherType)) {
                throw UnwritableStructure(
                    fmt::format("the member filter of \"{}\" is of type {}, neither a data change filter nor "
                                "a structure filter",
                                name, otherType));
            }
            context.tags.emplace_back(structureTagKey(0), escapeTagValue(text));
        }
        // Takes the tag off on every way out of the iteration, including the early return and an
        // exception; otherwise it would stick to the values that follow. An unnamed member has
        // added no tag, so there is none to remove.
        struct RemoveMemberTag {
            RecordContext& context;
            bool tagged;
            ~RemoveMemberTag()
            {
                if (tagged) {
                    context.tags.pop_back();
                }
            }
        } removeMemberTag{context, tagged};

        if (member.type != Variant::T_ComplexValue) {
            const bool selected = !changedFields || changedFields->empty() || changedFields->count(fieldIndex) != 0;
            // Unselected leaves are counted too, or the numbers of later leaves would shift
            // against the change set.
            ++fieldIndex;
            if (selected) {
                result = writeValue(entry, member, measurement, context, unit, 0);
                if (!result) {
                    return false;
                }
            }
        } else if (member.isArray) {
            const auto& elements = member.value.complexValueArray;
            // Checked before the loop because positions are narrowed to 16 bits: 65536 elements
            // use 0 to 65535, and one more would be tagged [0] again.
            if (elements.size() > maximumStructureArrayLength) {
                throw UnwritableStructure(fmt::format("an array of {} structures has more than {} elements",
                                                      elements.size(), maximumStructureArrayLength));
            }
            for (size_t position = 0; position < elements.size(); ++position) {
                result = AddToBatch(entry, nestedFilter, elements[position], true, static_cast<uint16_t>(position),
                                    measurement, context, changedFields, fieldIndex, 0, unit);
                if (!result) {
                    break;
                }
            }
        } else {
            result = AddToBatch(entry, nestedFilter, member.value.complexValue, false, 0, measurement, context,
                                changedFields, fieldIndex, 0, unit);
        }
    }
    return result;
}

// Writes one nested structure or array element and calls itself for deeper ones. The caller has
// already pushed the tag of the member that holds it, if that member has a name.
bool InfluxDbManager::AddToBatch(const TEV::OpcUa::MonitoredItemNotification& entry,
                                 std::shared_ptr<ComplexTypeFilter> filter, const ExpandedComplexValue& value,
                                 bool isArrayElement, uint16_t elementIndex, std::string& measurement,
                                 RecordContext& context, const std::shared_ptr<std::set<uint16_t>>& changedFields,
                                 uint16_t& fieldIndex, uint16_t level, const TEV::kzl::StorageUnit& unit)
{
    if (isArrayElement) {
        // For an array under a named member the last tag is that member's, so a key X gives
        // XIndex. Without any tag the key of the level serves as the base.
        std::string key = (context.tags.empty() ? structureTagKey(level) : context.tags.back().first) + "Index";
        context.tags.emplace_back(std::move(key), fmt::format("[{}]", elementIndex));
    }
    // Stands before the key lookup that follows, so the index tag is removed even when that lookup
    // throws.
    struct RemoveIndexTag {
        RecordContext& context;
        bool pushed;
        ~RemoveIndexTag()
        {
            if (pushed) {
                context.tags.pop_back();
            }
        }
    } removeIndexTag{context, isArrayElement};

    // Looked up before the loop, so a structure nested too deep is given up before a member of it
    // is written. At level 0 the members take key 1, as key 0 belongs to the top-level member.
    const std::string& memberKey = structureTagKey(level + 1u);
    bool result = false;
    for (const auto& [name, member] : value.fieldValues) {
        std::shared_ptr<ComplexTypeFilter> nestedFilter;
        std::string text;
        int otherType = 0;
        // Below the top level a filter entry of another type is passed over: the member keeps its name.
        memberTag(filter, name, text, nestedFilter, otherType);
        context.tags.emplace_back(memberKey, escapeTagValue(text));
        struct RemoveMemberTag {
            RecordContext& context;
            ~RemoveMemberTag() { context.tags.pop_back(); }
        } removeMemberTag{context};

        if (member.type != Variant::T_ComplexValue) {
            // A present but empty set selects every leaf, as at the top level: it names no change
            // in particular.
            const bool selected = !changedFields || changedFields->empty() || changedFields->count(fieldIndex) != 0;
            ++fieldIndex;
            // An unselected leaf counts as success, so that the check at the end of the iteration
            // does not stop the walk before the remaining members.
            result = selected ? writeValue(entry, member, measurement, context, unit, level + 1) : true;
        } else if (member.isArray) {
            const auto& elements = member.value.complexValueArray;
            if (elements.size() > maximumStructureArrayLength) {
                throw UnwritableStructure(fmt::format("an array of {} structures has more than {} elements",
                                                      elements.size(), maximumStructureArrayLength));
            }
            // An empty array has nothing to write and fails nothing.
            result = true;
            // Elements are entered two levels further down, a plain structure only one: from level
            // 0 the members of an element take key 3, those of a plain structure key 2.
            for (size_t position = 0; position < elements.size(); ++position) {
                result = AddToBatch(entry, nestedFilter, elements[position], true, static_cast<uint16_t>(position),
                                    measurement, context, changedFields, fieldIndex, level + 2, unit);
            }
        } else {
            result = AddToBatch(entry, nestedFilter, member.value.complexValue, false, 0, measurement, context,
                                changedFields, fieldIndex, level + 1, unit);
        }
        if (!result) {
            break;
        }
    }
    return result;
}
