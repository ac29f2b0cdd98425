/*
 * Maps the ConfigServer members to the columns of "config_servers" in a table description built on
 * the first call and shared afterwards; names and kinds must match Columns<ConfigServer>.
 */
#include "configuration/ConfigServerTable.h"

namespace TEV::kzl::configdb {

const TableDescription<ConfigServer>& TableMapping<ConfigServer>::description()
{
    using K = ColumnKind;
    using L = ConfigServer;
    static const TableDescription<L> table("ConfigServer", "config_servers",
                                           {column<L, &L::id>("id", K::GeneratedId),
                                            column<L, &L::configId>("config_id", K::UInt32),
                                            column<L, &L::serverId>("server_id", K::UInt32)});
    return table;
}

} // namespace TEV::kzl::configdb
