/*
 * Connects VariableGroup with the table "variable_groups" in two ways. TableMapping gives the
 * description that pairs columns with object fields, while Columns gives typed column constants
 * for naming single columns in queries. Both specializations have to agree on column names and
 * kinds.
 */
#pragma once

#include "configuration/VariableGroup.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "variable_groups": collection settings shared by the logged variables of a group.
template <>
struct TableMapping<VariableGroup> {
    using Id = uint32_t;
    // The reference stays valid after the call, since it refers to a function-local static.
    static const TableDescription<VariableGroup>& description();
};

// Each constant carries the C++ type of the matching VariableGroup field, so a field whose type
// changes needs its constant changed as well.
template <>
struct Columns<VariableGroup> {
    static inline const QueryColumn<std::string> json{"variable_groups", "json", ColumnKind::Text};
    // GeneratedId makes buildTableStatements() leave the value to PostgreSQL and return it from
    // the insert.
    static inline const QueryColumn<uint32_t> id{"variable_groups", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<std::string> name{"variable_groups", "name", ColumnKind::Text};
    static inline const QueryColumn<std::string> description{"variable_groups", "description", ColumnKind::Text};
    static inline const QueryColumn<std::string> tag{"variable_groups", "tag", ColumnKind::Text};
    static inline const QueryColumn<double> publishingInterval{"variable_groups", "publishing_interval",
                                                               ColumnKind::Double};
    static inline const QueryColumn<double> samplingInterval{"variable_groups", "sampling_interval",
                                                             ColumnKind::Double};
    static inline const QueryColumn<uint16_t> queueSize{"variable_groups", "queue_size", ColumnKind::UInt16};
    static inline const QueryColumn<bool> discardOldest{"variable_groups", "discard_oldest", ColumnKind::Boolean};
    // The C++ type is the enum, the stored kind its one-byte number: Percent is 2 in the column.
    static inline const QueryColumn<DeadBandType> deadbandType{"variable_groups", "deadband_type", ColumnKind::UInt8};
    static inline const QueryColumn<float> deadbandValue{"variable_groups", "deadband_value", ColumnKind::Float};
    static inline const QueryColumn<double> euRange{"variable_groups", "eu_range", ColumnKind::Double};
    static inline const QueryColumn<bool> active{"variable_groups", "active", ColumnKind::Boolean};
    static inline const QueryColumn<bool> updateVariables{"variable_groups", "update_variables", ColumnKind::Boolean};
    // Stored as 0 for tsdb and 1 for opcuaServer; renumbering the enum would change the meaning of
    // rows already written.
    static inline const QueryColumn<ReadFrom> readFrom{"variable_groups", "read_from", ColumnKind::UInt8};
    static inline const QueryColumn<ReadType> readType{"variable_groups", "read_type", ColumnKind::UInt8};
    static inline const QueryColumn<uint32_t> storeExpandedValues{"variable_groups", "store_expanded_values",
                                                                  ColumnKind::UInt32};
};

} // namespace TEV::kzl::configdb
