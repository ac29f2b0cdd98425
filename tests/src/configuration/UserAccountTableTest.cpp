/*
 * Drives UserAccount rows through the configuration database (insert, lookup, update, erase) under
 * both dialects named at the end. The tests write inside a Transaction, commit, and open a later
 * one to read, so those assertions see stored rows and not the local objects. Where the mapping
 * itself is in question, raw SQL through cli() shows or changes the column directly.
 */
#include "configuration/UserAccountTable.h"

#include "ConfigTablesFixture.h"

namespace TEV::kzl::configdb {
namespace {

using Users = Columns<UserAccount>;

class IamUsersTable : public ConfigTables {
protected:
    static UserAccount account(const std::string& id, const std::string& name)
    {
        // The salt is derived from the id, so a row can be found by it: id "Admin" gives
        // "salt-of-Admin". The hash is 7 + 300 = 307 characters long, which makes a shortened
        // column value show up when it is compared after loading.
        UserAccount user;
        user.id = id;
        user.name = name;
        user.salt = "salt-of-" + id;
        user.hash = "$2a$08$" + std::string(300, 'h');
        user.active = true;
        user.role = "admin";
        return user;
    }
};

TEST_P(IamUsersTable, ASuppliedIdIsStoredOnceAndIdsDifferByCase)
{
    {
        Transaction transaction(db());
        UserAccount admin = account("admin", "Administrator");
        db().persist(admin);
        EXPECT_EQ(admin.id, "admin");
        transaction.commit();
    }
    {
        Transaction transaction(db());
        const UserAccount again = account("admin", "Impostor");
        try {
            db().persist(again);
            // Reached only if persist() did not throw. An exception of another type is not caught
            // here and fails the test as well.
            FAIL() << "a second row with the id was stored";
        } catch (const ObjectAlreadyPersistent& error) {
            EXPECT_STREQ(error.what(), "object already persistent");
        }
        // PostgreSQL refuses everything else in a transaction after a failed statement.
        transaction.rollback();
    }
    {
        Transaction transaction(db());
        const UserAccount upper = account("Admin", "Upper case");
        db().persist(upper);
        const UserAccount empty = account("", "No name");
        db().persist(empty);
        transaction.commit();
    }
    Transaction transaction(db());
    const auto admin = db().queryOne<UserAccount>(Users::id == "admin");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->name, "Administrator");
    EXPECT_EQ(admin->hash, "$2a$08$" + std::string(300, 'h'));
    EXPECT_EQ(db().queryOne<UserAccount>(Users::id == "Admin")->name, "Upper case");
    EXPECT_EQ(db().queryOne<UserAccount>(Users::id == "")->name, "No name");
    // The two differently cased ids and the nameless one make three; the refused insert must not
    // have added a fourth.
    EXPECT_EQ(db().query<UserAccount>().size(), 3u);
    // The salt is the column "code1".
    const auto bySalt = db().query<UserAccount>(Users::salt == "salt-of-Admin");
    ASSERT_EQ(bySalt.size(), 1u);
    EXPECT_EQ(bySalt[0]->id, "Admin");
}

TEST_P(IamUsersTable, ActiveFlagAndUpdates)
{
    Transaction transaction(db());
    UserAccount user = account("reader", "Reader");
    user.active = false;
    user.role = "readOnly";
    db().persist(user);
    // Runs before the commit, so a transaction must see its own new row.
    EXPECT_FALSE(db().find<UserAccount>("reader")->active);
    transaction.commit();
    EXPECT_EQ(cli("SELECT \"active\", \"code1\" FROM \"iam_users\""),
              sqlite() ? "0|salt-of-reader\n" : "f|salt-of-reader\n");

    if (sqlite()) {
        // SQLite lets the column hold an integer other than 0 and 1; such a value must load as
        // true.
        cli("UPDATE \"iam_users\" SET \"active\" = 5");
        Transaction check(db());
        EXPECT_TRUE(db().find<UserAccount>("reader")->active);
    }

    Transaction change(db());
    user.name = "Renamed";
    user.active = true;
    db().update(user);
    const auto loaded = db().find<UserAccount>("reader");
    EXPECT_EQ(loaded->name, "Renamed");
    EXPECT_TRUE(loaded->active);

    const UserAccount missing = account("nobody", "Nobody");
    // Updating an unknown id must throw and must not insert the row, which the find below
    // confirms. The work that follows in this same transaction must still succeed.
    EXPECT_THROW(db().update(missing), ObjectNotPersistent);
    EXPECT_FALSE(db().find<UserAccount>("nobody"));
    EXPECT_THROW(db().erase<UserAccount>(std::string("nobody")), ObjectNotPersistent);
    db().erase<UserAccount>(std::string("reader"));
    EXPECT_TRUE(db().query<UserAccount>().empty());
}

QUARVO_INSTANTIATE_FOR_BOTH_DIALECTS(IamUsersTable);

} // namespace
} // namespace TEV::kzl::configdb
