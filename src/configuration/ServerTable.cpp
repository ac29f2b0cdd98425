/*
 * Binds the columns of "servers" to the members of Server.
 */
#include "configuration/ServerTable.h"

namespace TEV::kzl::configdb {

const TableDescription<Server>& TableMapping<Server>::description()
{
    using K = ColumnKind;
    using S = Server;
    // The id is found by its kind, not its place: here idIndex() is 1, as json comes first. The
    // json member is inherited through JsonSettings. The table is built once, on the first call.
    static const TableDescription<S> table(
        "Server", "servers",
        {column<S, &S::json>("json", K::Text), column<S, &S::id>("id", K::GeneratedId),
         column<S, &S::name>("name", K::Text), column<S, &S::endpointUrl>("endpoint_url", K::Text),
         column<S, &S::timeout>("timeout", K::UInt32), column<S, &S::active>("active", K::Boolean),
         column<S, &S::security_mode>("security_mode", K::UInt32),
         column<S, &S::modifiedAt>("modified_at", K::Timestamp), column<S, &S::modifiedBy>("modified_by", K::Text),
         column<S, &S::tag>("tag", K::Text), column<S, &S::nsm>("nsm", K::Text)});
    return table;
}

} // namespace TEV::kzl::configdb
