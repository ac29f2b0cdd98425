/*
 * Describes how Config members map to the columns of "configs", building the description once on
 * first use; column names and kinds must agree with Columns<Config>.
 */
#include "configuration/ConfigTable.h"

namespace TEV::kzl::configdb {

const TableDescription<Config>& TableMapping<Config>::description()
{
    using K = ColumnKind;
    using C = Config;
    static const TableDescription<C> table(
        "Config", "configs",
        {column<C, &C::json>("json", K::Text), column<C, &C::id>("id", K::GeneratedId),
         column<C, &C::name>("name", K::Text), column<C, &C::modifiedAt>("modified_at", K::Timestamp),
         column<C, &C::modifiedBy>("modified_by", K::Text)});
    return table;
}

} // namespace TEV::kzl::configdb
