#pragma once

#include "configuration/TableMapping.h"
#include "configuration/UserAccount.h"

namespace TEV::kzl::configdb {

// "iam_users": the built-in user accounts, keyed by the login name the caller gives. The salt
// and the hash are stored as "code1" and "code2".
template <>
struct TableMapping<UserAccount> {
    using Id = std::string;
    static const TableDescription<UserAccount>& description();
};

template <>
struct Columns<UserAccount> {
    static inline const QueryColumn<std::string> id{"iam_users", "id", ColumnKind::TextId};
    static inline const QueryColumn<std::string> name{"iam_users", "name", ColumnKind::Text};
    static inline const QueryColumn<std::string> salt{"iam_users", "code1", ColumnKind::Text};
    static inline const QueryColumn<std::string> hash{"iam_users", "code2", ColumnKind::Text};
    static inline const QueryColumn<bool> active{"iam_users", "active", ColumnKind::Boolean};
    static inline const QueryColumn<std::string> role{"iam_users", "role", ColumnKind::Text};
};

} // namespace TEV::kzl::configdb
