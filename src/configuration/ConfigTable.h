#pragma once

#include "configuration/Config.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "configs": the collector configurations. Their servers are linked through "config_servers";
// the record's server map is not stored.
template <>
struct TableMapping<Config> {
    using Id = uint32_t;
    static const TableDescription<Config>& description();
};

template <>
struct Columns<Config> {
    static inline const QueryColumn<std::string> json{"configs", "json", ColumnKind::Text};
    static inline const QueryColumn<uint32_t> id{"configs", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<std::string> name{"configs", "name", ColumnKind::Text};
    static inline const QueryColumn<boost::posix_time::ptime> modifiedAt{"configs", "modified_at",
                                                                         ColumnKind::Timestamp};
    static inline const QueryColumn<std::string> modifiedBy{"configs", "modified_by", ColumnKind::Text};
};

} // namespace TEV::kzl::configdb
