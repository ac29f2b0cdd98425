/*
 * Binds the columns of "scripts" to the members of Script.
 */
#include "configuration/ScriptTable.h"

namespace TEV::kzl::configdb {

const TableDescription<Script>& TableMapping<Script>::description()
{
    using K = ColumnKind;
    using R = Script;
    // Built on the first call and shared afterwards. The order of this list is the order of the
    // insert parameters and of the selected row.
    static const TableDescription<R> table(
        "Script", "scripts",
        {column<R, &R::id>("id", K::GeneratedId), column<R, &R::type>("type", K::UInt8),
         column<R, &R::name>("name", K::Text), column<R, &R::description>("description", K::Text),
         column<R, &R::code>("code", K::Text), column<R, &R::json>("json", K::Text),
         column<R, &R::modifiedAt>("modified_at", K::Timestamp), column<R, &R::modifiedBy>("modified_by", K::Text)});
    return table;
}

} // namespace TEV::kzl::configdb
