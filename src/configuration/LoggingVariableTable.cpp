/*
 * Ties the members of a LoggingVariable to the columns of "loggingNodes", giving for each the
 * column name and the kind it is stored as. The record operations in ObjectOperations.h walk this
 * description to fill the parameters of their statements and to load result rows back into
 * records. Both go by position in the list and not by name, so the list fixes the layout for
 * writing and for reading alike.
 */
#include "configuration/LoggingVariableTable.h"

namespace TEV::kzl::configdb {

// The description is a function-local static: the first call builds it, once even when several
// threads arrive together, and later calls return the same object, so a caller may hold on to the
// reference.
const TableDescription<LoggingVariable>& TableMapping<LoggingVariable>::description()
{
    using K = ColumnKind;
    using V = LoggingVariable;
    // Member and column names differ in places, as with dataCollectionType kept in
    // "data_change_trigger", so renaming a member must leave its string alone. The id is a
    // GeneratedId: persist does not take it from the record but writes the one the database
    // assigned back into it. A new column also needs its entry in Columns<LoggingVariable>, which
    // repeats these names and kinds.
    static const TableDescription<V> table("LoggingVariable", "loggingNodes",
                                           {column<V, &V::json>("json", K::Text),
                                            column<V, &V::id>("id", K::GeneratedId),
                                            column<V, &V::serverId>("server_id", K::UInt32),
                                            column<V, &V::displayName>("display_name", K::Text),
                                            column<V, &V::opcNodeId>("opc_node_id", K::Text),
                                            column<V, &V::nodeId>("node_id", K::UInt32),
                                            column<V, &V::samplingInterval>("sampling_interval", K::Double),
                                            column<V, &V::publishingInterval>("publishing_interval", K::Double),
                                            column<V, &V::queueSize>("queue_size", K::UInt16),
                                            column<V, &V::discardOldest>("discard_oldest", K::Boolean),
                                            column<V, &V::dataCollectionType>("data_change_trigger", K::UInt8),
                                            column<V, &V::deadbandType>("deadband_type", K::UInt8),
                                            column<V, &V::deadbandValue>("deadband_value", K::Float),
                                            column<V, &V::euRange>("eu_range", K::Double),
                                            column<V, &V::active>("active", K::Boolean),
                                            column<V, &V::historizing>("historizing", K::Boolean),
                                            column<V, &V::readFrom>("readfrom", K::UInt8),
                                            column<V, &V::readType>("readtype", K::UInt8),
                                            column<V, &V::agentId>("agentid", K::UInt32),
                                            column<V, &V::routeid>("routeid", K::UInt32),
                                            column<V, &V::targetid>("targetid", K::UInt32),
                                            column<V, &V::groupId>("group_id", K::UInt32),
                                            column<V, &V::topic>("topic", K::Text),
                                            column<V, &V::tag>("tag", K::Text),
                                            column<V, &V::partition>("partition", K::Int32),
                                            column<V, &V::storeExpandedValues>("store_expanded_values", K::UInt32),
                                            column<V, &V::memberFilters>("member_filters", K::Text),
                                            column<V, &V::browseName>("browse_name", K::Text),
                                            column<V, &V::browsePath>("browse_path", K::Text)});
    return table;
}

} // namespace TEV::kzl::configdb
