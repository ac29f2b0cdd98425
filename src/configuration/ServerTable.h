/*
 * Ties Server to the "servers" table: TableMapping describes how records are stored and loaded,
 * and Columns gives typed columns for building conditions on them.
 */
#pragma once

#include "configuration/Server.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "servers": one row per OPC UA server of the configuration.
template <>
struct TableMapping<Server> {
    using Id = uint32_t;
    static const TableDescription<Server>& description();
};

// These names and kinds must match the list in description(); a difference compiles and shows only
// when a query runs. In PostgreSQL, name == "a" && active == true renders as WHERE
// ("servers"."name" = $1) AND ("servers"."active" = $2), with "a" and true bound in that order.
template <>
struct Columns<Server> {
    static inline const QueryColumn<std::string> json{"servers", "json", ColumnKind::Text};
    static inline const QueryColumn<uint32_t> id{"servers", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<std::string> name{"servers", "name", ColumnKind::Text};
    static inline const QueryColumn<std::string> endpointUrl{"servers", "endpoint_url", ColumnKind::Text};
    static inline const QueryColumn<uint32_t> timeout{"servers", "timeout", ColumnKind::UInt32};
    static inline const QueryColumn<bool> active{"servers", "active", ColumnKind::Boolean};
    static inline const QueryColumn<uint32_t> security_mode{"servers", "security_mode", ColumnKind::UInt32};
    static inline const QueryColumn<boost::posix_time::ptime> modifiedAt{"servers", "modified_at",
                                                                         ColumnKind::Timestamp};
    static inline const QueryColumn<std::string> modifiedBy{"servers", "modified_by", ColumnKind::Text};
    static inline const QueryColumn<std::string> tag{"servers", "tag", ColumnKind::Text};
    static inline const QueryColumn<std::string> nsm{"servers", "nsm", ColumnKind::Text};
};

} // namespace TEV::kzl::configdb
