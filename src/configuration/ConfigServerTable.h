#pragma once

#include "configuration/ConfigServers.h"
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

// "config_servers": which servers belong to which collector configuration. Nothing keeps a
// pair from being stored twice.
template <>
struct TableMapping<ConfigServer> {
    using Id = uint32_t;
    static const TableDescription<ConfigServer>& description();
};

template <>
struct Columns<ConfigServer> {
    static inline const QueryColumn<uint32_t> id{"config_servers", "id", ColumnKind::GeneratedId};
    static inline const QueryColumn<uint32_t> configId{"config_servers", "config_id", ColumnKind::UInt32};
    static inline const QueryColumn<uint32_t> serverId{"config_servers", "server_id", ColumnKind::UInt32};
};

} // namespace TEV::kzl::configdb
