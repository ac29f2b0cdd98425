/*
 * Maps the VariableGroup fields to the columns of "variable_groups" in a static description, built
 * on the first call and shared by later ones.
 */
#include "configuration/VariableGroupTable.h"

namespace TEV::kzl::configdb {

const TableDescription<VariableGroup>& TableMapping<VariableGroup>::description()
{
    using K = ColumnKind;
    using R = VariableGroup;
    // The json member comes from the JsonSettings base, as VariableGroup declares none itself.
    // Enum fields are stored as UInt8, which fits their uint8_t base type. Names and kinds repeat
    // those of Columns<VariableGroup> in the header, so a changed column has to be changed in both
    // places.
    static const TableDescription<R> table(
        "VariableGroup", "variable_groups",
        {column<R, &R::json>("json", K::Text), column<R, &R::id>("id", K::GeneratedId),
         column<R, &R::name>("name", K::Text), column<R, &R::description>("description", K::Text),
         column<R, &R::tag>("tag", K::Text), column<R, &R::publishingInterval>("publishing_interval", K::Double),
         column<R, &R::samplingInterval>("sampling_interval", K::Double),
         column<R, &R::queueSize>("queue_size", K::UInt16), column<R, &R::discardOldest>("discard_oldest", K::Boolean),
         column<R, &R::deadbandType>("deadband_type", K::UInt8),
         column<R, &R::deadbandValue>("deadband_value", K::Float), column<R, &R::euRange>("eu_range", K::Double),
         column<R, &R::active>("active", K::Boolean), column<R, &R::updateVariables>("update_variables", K::Boolean),
         column<R, &R::readFrom>("read_from", K::UInt8), column<R, &R::readType>("read_type", K::UInt8),
         column<R, &R::storeExpandedValues>("store_expanded_values", K::UInt32)});
    return table;
}

} // namespace TEV::kzl::configdb
