/*
 * Describes the table of logged variables in two forms. TableMapping gives the record operations
 * the whole table, to be walked column by column when a record is stored or loaded. Columns gives
 * the same columns as separate constants, each with the C++ type of its values, for code that
 * refers to a single column. The two are written out independently, so a change to a name or kind
 * has to be made in both.
 */
#pragma once

#include "configuration/LoggingVariable.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "loggingNodes": one row per logged variable. `displayNamePath` and `nodeIdPath` are not
// stored; a loaded record keeps them empty.
template <>
struct TableMapping<LoggingVariable> {
    using Id = uint32_t;
    // Returns the one shared description; its id column has to hold the type named by Id, because
    // find and erase convert a bare Id with that column's kind.
    static const TableDescription<LoggingVariable>& description();
};

// The constants are inline, so the program has one object of each however many sources include
// this header. Names follow the members of LoggingVariable, while the strings follow the database.
template <>
struct Columns<LoggingVariable> {
    static inline const QueryColumn<std::string> json{"loggingNodes", "json", ColumnKind::Text};
    // The value type matches TableMapping<LoggingVariable>::Id.
    static inline const QueryColumn<uint32_t> id{"loggingNodes", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<uint32_t> serverId{"loggingNodes", "server_id", ColumnKind::UInt32};
    static inline const QueryColumn<std::string> displayName{"loggingNodes", "display_name", ColumnKind::Text};
    static inline const QueryColumn<std::string> opcNodeId{"loggingNodes", "opc_node_id", ColumnKind::Text};
    static inline const QueryColumn<uint32_t> nodeId{"loggingNodes", "node_id", ColumnKind::UInt32};
    static inline const QueryColumn<double> samplingInterval{"loggingNodes", "sampling_interval", ColumnKind::Double};
    static inline const QueryColumn<double> publishingInterval{"loggingNodes", "publishing_interval",
                                                               ColumnKind::Double};
    static inline const QueryColumn<uint16_t> queueSize{"loggingNodes", "queue_size", ColumnKind::UInt16};
    static inline const QueryColumn<bool> discardOldest{"loggingNodes", "discard_oldest", ColumnKind::Boolean};
    // The value type is the enum while the column holds a UInt8, so code names an enumerator
    // instead of a bare number; deadbandType, readFrom and readType are built the same way.
    static inline const QueryColumn<DataCollectionType> dataCollectionType{"loggingNodes", "data_change_trigger",
                                                                           ColumnKind::UInt8};
    static inline const QueryColumn<DeadBandType> deadbandType{"loggingNodes", "deadband_type", ColumnKind::UInt8};
    static inline const QueryColumn<float> deadbandValue{"loggingNodes", "deadband_value", ColumnKind::Float};
    static inline const QueryColumn<double> euRange{"loggingNodes", "eu_range", ColumnKind::Double};
    static inline const QueryColumn<bool> active{"loggingNodes", "active", ColumnKind::Boolean};
    static inline const QueryColumn<bool> historizing{"loggingNodes", "historizing", ColumnKind::Boolean};
    static inline const QueryColumn<ReadFrom> readFrom{"loggingNodes", "readfrom", ColumnKind::UInt8};
    static inline const QueryColumn<ReadType> readType{"loggingNodes", "readtype", ColumnKind::UInt8};
    static inline const QueryColumn<uint32_t> agentId{"loggingNodes", "agentid", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> routeid{"loggingNodes", "routeid", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> targetid{"loggingNodes", "targetid", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> groupId{"loggingNodes", "group_id", ColumnKind::UInt32};
    static inline const QueryColumn<std::string> topic{"loggingNodes", "topic", ColumnKind::Text};
    static inline const QueryColumn<std::string> tag{"loggingNodes", "tag", ColumnKind::Text};
    static inline const QueryColumn<int32_t> partition{"loggingNodes", "partition", ColumnKind::Int32};
    static inline const QueryColumn<uint32_t> storeExpandedValues{"loggingNodes", "store_expanded_values",
                                                                  ColumnKind::UInt32};
    static inline const QueryColumn<std::string> memberFilters{"loggingNodes", "member_filters", ColumnKind::Text};
    static inline const QueryColumn<std::string> browseName{"loggingNodes", "browse_name", ColumnKind::Text};
    static inline const QueryColumn<std::string> browsePath{"loggingNodes", "browse_path", ColumnKind::Text};
};

} // namespace TEV::kzl::configdb
