/*
 * Ties Script to the "scripts" table: TableMapping serves storing and loading whole records,
 * Columns serves writing conditions on them.
 */
#pragma once

#include "configuration/Script.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "scripts": Python scripts by kind (`type`) with their options text.
template <>
struct TableMapping<Script> {
    using Id = uint32_t;
    static const TableDescription<Script>& description();
};

// Table, column names and kinds repeat those in description(), and the compiler does not compare
// them, so change both together. In SQLite, Columns<Script>::type == 3 renders as WHERE
// "scripts"."type" = ? with 3 bound.
template <>
struct Columns<Script> {
    static inline const QueryColumn<uint32_t> id{"scripts", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<uint8_t> type{"scripts", "type", ColumnKind::UInt8};
    static inline const QueryColumn<std::string> name{"scripts", "name", ColumnKind::Text};
    static inline const QueryColumn<std::string> description{"scripts", "description", ColumnKind::Text};
    static inline const QueryColumn<std::string> code{"scripts", "code", ColumnKind::Text};
    static inline const QueryColumn<std::string> json{"scripts", "json", ColumnKind::Text};
    static inline const QueryColumn<boost::posix_time::ptime> modifiedAt{"scripts", "modified_at",
                                                                         ColumnKind::Timestamp};
    static inline const QueryColumn<std::string> modifiedBy{"scripts", "modified_by", ColumnKind::Text};
};

} // namespace TEV::kzl::configdb
