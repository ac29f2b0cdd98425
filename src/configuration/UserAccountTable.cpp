/*
 * Ties the UserAccount fields to their column names and kinds in one static description, built on
 * the first call and handed out by reference from then on.
 */
#include "configuration/UserAccountTable.h"

namespace TEV::kzl::configdb {

const TableDescription<UserAccount>& TableMapping<UserAccount>::description()
{
    using K = ColumnKind;
    using U = UserAccount;
    static const TableDescription<U> table(
        "UserAccount", "iam_users",
        {column<U, &U::id>("id", K::TextId), column<U, &U::name>("name", K::Text),
         column<U, &U::salt>("code1", K::Text), column<U, &U::hash>("code2", K::Text),
         column<U, &U::active>("active", K::Boolean), column<U, &U::role>("role", K::Text)});
    return table;
}

} // namespace TEV::kzl::configdb
