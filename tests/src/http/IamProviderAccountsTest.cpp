/*
 * Exercises how the provider adds, changes and deletes stored accounts, and what those changes do
 * to open sessions. The tests act through provider and, where stored records matter, read them
 * back through manager, so an answer and its effect are checked separately. Two rules run through
 * them: an active administrator must remain after a change made by the provider, and sessions end
 * when the role, active state or password of their account changes, except the caller's own in
 * ChangePassword. Where a test needs a state the provider refuses to create, it writes the record
 * through manager directly.
 */
#include "support/IamProviderFixture.h"

#include <functional>
#include <latch>
#include <thread>

namespace {

using quarvo::test::defaultAdministratorPassword;
using quarvo::test::IamProviderTest;
using TEV::OpcUa::StatusCode;

// Builds the argument for Register, Update and UnRegister. An empty password means "keep the
// stored one" for Update, and an empty name becomes id + " name", so "weak" gives "weak name",
// which later checks of records and log lines rely on.
IamAccount accountWith(const std::string& id, const std::string& password, const std::string& role, bool active,
                       const std::string& name = "")
{
    IamAccount account(IamCredentials(id, password));
    account.role = role;
    account.active = active;
    account.name = name.empty() ? id + " name" : name;
    return account;
}

// The same text is expected whether the account to delete is itself active or not; it is compared
// in full, so a change of wording in the provider must be repeated here.
const std::string onlyAdminDeleted(const std::string& id)
{
    return "Failed to delete user account with id = [" + id +
           "]: this is the only user with admin rights, and cannot be deleted.";
}

const std::string onlyAdminChanged(const std::string& id)
{
    return "Failed to update user account with id = [" + id +
           "]: this is the only user with admin rights, after update there would be no active administrator.";
}

// A refused change leaves every stored account as it was.
void expectUnchanged(ConfigDbManager& manager, const std::vector<UserAccount>& before)
{
    // An ASSERT that fails here returns from this helper only, so the loop of the calling test
    // goes on with its next case.
    std::vector<UserAccount> after;
    ASSERT_TRUE(manager.GetUserAccounts(after));
    // Must come before the loop, which indexes both vectors with the size of one. Records are
    // paired by position, so both reads have to list the accounts in the same order.
    ASSERT_EQ(after.size(), before.size());
    for (size_t index = 0; index < after.size(); ++index) {
        EXPECT_EQ(after[index].hash, before[index].hash);
        EXPECT_EQ(after[index].salt, before[index].salt);
        EXPECT_EQ(after[index].role, before[index].role);
        EXPECT_EQ(after[index].active, before[index].active);
    }
}

// Each refusal is checked for status, exact text and absence of any stored effect. The reader
// account is read-only, so "admin" stays the only active administrator throughout.
TEST_F(IamProviderTest, AdministrationRefusals)
{
    // Gives the password cases an ordinary account: "tulipmoc" is refused for "reader" as not
    // secure, but for "admin" with a text of its own.
    addAccount("reader", "Read3r-Pw", "readOnly");
    struct Case {
        std::string description;
        std::function<IamProvider::Result()> action;
        StatusCode status;
        std::string text;
    };
    // The lambdas only describe the calls; nothing runs until action() is invoked, so the snapshot
    // below still shows the state before the first case. In Update the first argument picks the
    // record: "admin" with an account named "other" is still refused the default password. An
    // unknown id is reported as not found even though the account passed in claims the admin role.
    const std::vector<Case> cases = {
        {"the only active administrator deleted",
         [&] { return provider.UnRegister(accountWith("admin", "", "admin", true)); }, StatusCode::BadRequestNotAllowed,
         onlyAdminDeleted("admin")},
        {"the only active administrator demoted",
         [&] { return provider.Update("admin", accountWith("admin", "", "readWrite", true)); },
         StatusCode::BadRequestNotAllowed, onlyAdminChanged("admin")},
        {"the only active administrator deactivated",
         [&] { return provider.Update("admin", accountWith("admin", "", "admin", false)); },
         StatusCode::BadRequestNotAllowed, onlyAdminChanged("admin")},
        {"unknown account deleted", [&] { return provider.UnRegister(accountWith("ghost", "", "admin", true)); },
         StatusCode::BadInvalidArgument, "Failed to delete user account, record with id = [ghost] not found."},
        {"unknown account changed", [&] { return provider.Update("ghost", accountWith("ghost", "", "admin", true)); },
         StatusCode::BadInvalidArgument, "Failed to update user account, record with id = [ghost] not found."},
        {"default administrator password",
         [&] { return provider.Update("admin", accountWith("admin", defaultAdministratorPassword, "admin", true)); },
         StatusCode::BadInvalidArgument, "Using default credentials not allowed."},
        {"default administrator password given under another id",
         [&] { return provider.Update("admin", accountWith("other", defaultAdministratorPassword, "admin", true)); },
         StatusCode::BadInvalidArgument, "Using default credentials not allowed."},
        {"admin with the built-in first password",
         [&] { return provider.Update("admin", accountWith("admin", "tulipmoc", "admin", true)); },
         StatusCode::BadInvalidArgument, "Using these credentials not allowed."},
        {"weak password tulipmoc",
         [&] { return provider.Update("reader", accountWith("reader", "tulipmoc", "readOnly", true)); },
         StatusCode::BadInvalidArgument, "The password is not secure."},
        {"weak password plunko",
         [&] { return provider.Update("reader", accountWith("reader", "plunko", "readOnly", true)); },
         StatusCode::BadInvalidArgument, "The password is not secure."},
    };
    // Taken once, after the reader was added. It serves every case, because a refused call must
    // leave nothing behind for the next one to see.
    std::vector<UserAccount> before;
    ASSERT_TRUE(manager->GetUserAccounts(before));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        const auto result = testCase.action();
        EXPECT_EQ(result.code, testCase.status);
        EXPECT_EQ(result.text.text, testCase.text);
        expectUnchanged(*manager, before);
    }
}

// The guard counts active administrators that would remain, not administrators as such, so even an
// inactive one cannot be deleted or demoted while no other is active.
TEST_F(IamProviderTest, AnInactiveAdministratorNeedsAnotherActiveOne)
{
    addAccount("old", "0ld-Admin-Pw", "admin", false);
    // With "admin" active, the inactive administrator can go.
    addAccount("older", "0lder-Admin-Pw", "admin", false);
    EXPECT_EQ(provider.UnRegister(accountWith("older", "", "admin", false)).code, StatusCode::Good);

    UserAccount administrator;
    ASSERT_TRUE(manager->GetUserAccountById("admin", administrator));
    // Written through manager because provider.Update refuses to deactivate the only active
    // administrator, as the refusal cases above show.
    administrator.active = false;
    ASSERT_TRUE(manager->UpdateUserAccount(administrator));

    // Now "admin" and "old" both have the admin role but neither is active, so removing "old"
    // would leave no active administrator.
    auto result = provider.UnRegister(accountWith("old", "", "admin", false));
    EXPECT_EQ(result.code, StatusCode::BadRequestNotAllowed);
    EXPECT_EQ(result.text.text, onlyAdminDeleted("old"));
    // Demotion falls under the same guard as deletion, though "old" is inactive before and after
    // the call.
    result = provider.Update("old", accountWith("old", "", "readOnly", false));
    EXPECT_EQ(result.code, StatusCode::BadRequestNotAllowed);
    EXPECT_EQ(result.text.text, onlyAdminChanged("old"));
    // Making it active again needs no check.
    EXPECT_EQ(provider.Update("old", accountWith("old", "", "admin", true)).code, StatusCode::Good);
    // Possible only because the line before made "old" active; with the two calls swapped this
    // deletion would leave nobody active.
    EXPECT_EQ(provider.UnRegister(accountWith("admin", "", "admin", false)).code, StatusCode::Good);
}

// Follows one account through registration, a refused duplicate, an update without a password and
// one with a password, reading the record after each stage.
TEST_F(IamProviderTest, RegisterAndUpdateStoreWhatTheyAreGiven)
{
    // Register takes any password, a weak one included; the login then asks for a change.
    addAccount("weak", "tulipmoc", "readWrite");
    IamAccount session;
    // GoodCallAgain still comes with a session token; the password is right, but it has to be
    // changed first.
    EXPECT_EQ(provider.Login(basic("weak", "tulipmoc"), session).code, StatusCode::GoodCallAgain);
    secret(session.token);
    const auto duplicate = provider.Register(accountWith("weak", secret("An0ther-Pw"), "readOnly", true));
    EXPECT_EQ(duplicate.code, StatusCode::BadInternalError);
    EXPECT_EQ(duplicate.text.text, "Failed to add new user account to the configuration database");

    UserAccount before;
    // Read after the refused duplicate, so the role shows which registration won: "readWrite" from
    // the first, not "readOnly" from the second. The name cannot tell them apart, since both calls
    // use "weak name".
    ASSERT_TRUE(manager->GetUserAccountById("weak", before));
    EXPECT_EQ(before.salt.size(), 24u);
    EXPECT_EQ(before.name, "weak name");
    EXPECT_EQ(before.role, "readWrite");

    // An empty password keeps salt and hash; the record keeps its id whatever the account says.
    ASSERT_EQ(provider.Update("weak", accountWith("renamed", "", "readOnly", true, "Weak User")).code,
              StatusCode::Good);
    UserAccount after;
    ASSERT_TRUE(manager->GetUserAccountById("weak", after));
    EXPECT_EQ(after.salt, before.salt);
    EXPECT_EQ(after.hash, before.hash);
    EXPECT_EQ(after.name, "Weak User");
    EXPECT_EQ(after.role, "readOnly");
    // The lookup under the new id must fail, which shows that Update took the id from its first
    // argument. Whatever this leaves in after does not matter, as the next lookup fills it again.
    EXPECT_FALSE(manager->GetUserAccountById("renamed", after));

    // A password replaces both.
    const std::string strong = secret("Str0ng-N0w");
    ASSERT_EQ(provider.Update("weak", accountWith("weak", strong, "readOnly", true)).code, StatusCode::Good);
    ASSERT_TRUE(manager->GetUserAccountById("weak", after));
    secret(after.salt);
    secret(after.hash);
    // The salt in before still equals the stored one at this point, as the update without a
    // password has just shown, so a difference here comes from the new password alone.
    EXPECT_NE(after.salt, before.salt);
    EXPECT_EQ(after.salt.size(), 24u);
    // Checks the stored pair as a whole: the hash must have been made from the new password with
    // the new salt, which comparing it to the old hash would not prove.
    EXPECT_TRUE(TEV::kzl::Helper::check_hash(strong, after.salt, after.hash));
    // Good instead of the earlier GoodCallAgain: with a strong password the same account gets a
    // full session.
    EXPECT_EQ(provider.IsTokenValid(builtIn(login("weak", strong))).code, StatusCode::Good);
}

// Each case gets its own administrator account with three sessions, changes it, and then looks at
// those sessions and at one of another account.
TEST_F(IamProviderTest, ChangingOrDeletingAnAccountEndsEveryOneOfItsSessions)
{
    struct Case {
        std::string description;
        // Takes the id when called, because the account of a case is created only inside the loop.
        std::function<IamProvider::Result(const std::string& id)> change;
        bool sessionsEnd;
    };
    // The fixture's "admin" stays active all along, so deleting, demoting or deactivating the
    // case's account does not run into the last-administrator guard. The last case passes the
    // stored role and active state and no password, so the name is all that changes and the
    // sessions stay.
    const std::vector<Case> cases = {
        {"deleted", [&](const std::string& id) { return provider.UnRegister(accountWith(id, "", "admin", true)); },
         true},
        {"demoted", [&](const std::string& id) { return provider.Update(id, accountWith(id, "", "readOnly", true)); },
         true},
        {"deactivated", [&](const std::string& id) { return provider.Update(id, accountWith(id, "", "admin", false)); },
         true},
        {"new password",
         [&](const std::string& id) {
             return provider.Update(id, accountWith(id, secret("N3w-Pass-Word"), "admin", true));
         },
         true},
        {"renamed only",
         [&](const std::string& id) { return provider.Update(id, accountWith(id, "", "admin", true, "Other Name")); },
         false},
    };
    int number = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        // Numbers follow the order of the table: "deleted" uses user1, "demoted" user2,
        // "deactivated" user3. The log check after the loop names user3, so moving the cases means
        // changing that line too.
        const std::string id = "user" + std::to_string(++number);
        addAccount(id, "Us3r-Pass-Word", "admin");
        // This account still has the default password, so its live session answers GoodCallAgain
        // rather than Good in the check at the end of the loop.
        const std::string other = login("admin", defaultAdministratorPassword);
        std::vector<std::string> tokens;
        // Several sessions, because a provider that ended just one session of the account would
        // pass with a single login.
        for (int session = 0; session < 3; ++session) {
            tokens.push_back(login(id, "Us3r-Pass-Word"));
        }
        const auto result = testCase.change(id);
        // Stops the whole test if the change was refused, since the session checks below would
        // then say nothing about the change.
        ASSERT_EQ(result.code, StatusCode::Good) << result.toString();
        for (const auto& token : tokens) {
            EXPECT_EQ(provider.IsTokenValid(builtIn(token)).code,
                      testCase.sessionsEnd ? StatusCode::BadNotFound : StatusCode::Good);
        }
        EXPECT_EQ(provider.IsTokenValid(builtIn(other)).code, StatusCode::GoodCallAgain)
            << "other accounts keep theirs";
    }
    // Exactly one such line over all five cases: the deactivation is logged with id and name. The
    // name is "user3 name" because accountWith fills it in when none is given.
    EXPECT_EQ(log.count("User account user3/user3 name de-activated"), 1u);
}

// Ends sessions by account id without touching the account record, and leaves those of other ids
// alone.
TEST_F(IamProviderTest, DeactivateTokenForUserEndsAllSessionsOfTheId)
{
    addAccount("reader", "Read3r-Pw", "readOnly");
    const std::vector<std::string> tokens = {login("reader", "Read3r-Pw"), login("reader", "Read3r-Pw")};
    const std::string other = login("admin", defaultAdministratorPassword);
    EXPECT_EQ(provider.DeactivateTokenForUser("reader").code, StatusCode::Good);
    for (const auto& token : tokens) {
        EXPECT_EQ(provider.IsTokenValid(builtIn(token)).code, StatusCode::BadNotFound);
    }
    EXPECT_EQ(provider.IsTokenValid(builtIn(other)).code, StatusCode::GoodCallAgain);
    // The account still exists, but no session of it is left, and that is what BadNotFound reports
    // here.
    EXPECT_EQ(provider.DeactivateTokenForUser("reader").code, StatusCode::BadNotFound);
}

// Refusals for the caller's own password change, from the session check through the old password
// to the rules for the new one. Stored records must stay the same after each.
TEST_F(IamProviderTest, ChangePasswordRefusals)
{
    addAccount("reader", "Read3r-Pw", "readOnly");
    // One session serves all reader cases and the successful change at the end, so a refused
    // attempt, even with a wrong old password, must not end it.
    const std::string readerHeader = "Bearer " + login("reader", "Read3r-Pw");
    // A session opened with the default password fails the role checks but is admitted to
    // ChangePassword; its refusals below concern the new password, not the token.
    const std::string adminHeader = "Bearer " + login("admin", defaultAdministratorPassword);
    struct Case {
        std::string description;
        std::string header;
        std::string oldPassword;
        std::string newPassword;
        StatusCode status;
        std::string text;
    };
    // The wrong old password "Read3r-pw" differs from the right one only in the case of one
    // letter, so the comparison has to be case-sensitive.
    const std::vector<Case> cases = {
        {"unknown session", "Bearer unknown", "Read3r-Pw", "N3w-Reader-Pw", StatusCode::BadUserAccessDenied,
         "Token validation failed."},
        {"no bearer", "Basic abc", "Read3r-Pw", "N3w-Reader-Pw", StatusCode::BadUserAccessDenied,
         "Token validation failed."},
        {"wrong old password", readerHeader, "Read3r-pw", "N3w-Reader-Pw", StatusCode::BadIdentityTokenInvalid,
         "Login attempt failed, check user name or password."},
        {"weak tulipmoc", readerHeader, "Read3r-Pw", "tulipmoc", StatusCode::BadInvalidArgument,
         "New password is not safe."},
        {"weak plunko", readerHeader, "Read3r-Pw", "plunko", StatusCode::BadInvalidArgument,
         "New password is not safe."},
        {"default administrator password", adminHeader, defaultAdministratorPassword, defaultAdministratorPassword,
         StatusCode::BadInvalidArgument, "Change to default credentials not allowed."},
        {"weak password for the administrator", adminHeader, defaultAdministratorPassword, "plunko",
         StatusCode::BadInvalidArgument, "New password is not safe."},
    };
    std::vector<UserAccount> before;
    ASSERT_TRUE(manager->GetUserAccounts(before));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        const auto result =
            provider.ChangePassword(testCase.header, testCase.oldPassword, secret(testCase.newPassword));
        EXPECT_EQ(result.code, testCase.status);
        EXPECT_EQ(result.text.text, testCase.text);
        expectUnchanged(*manager, before);
    }
    // The administrator's own password may serve another account.
    EXPECT_EQ(provider.ChangePassword(readerHeader, "Read3r-Pw", defaultAdministratorPassword).code, StatusCode::Good);
}

// Three sessions of one account, one of which changes the password: that one goes on, the other
// two end, and another account's session is not affected.
TEST_F(IamProviderTest, ChangePasswordKeepsTheCallersSessionAndEndsTheOthers)
{
    addAccount("writer", "Wr1ter-Pw", "readWrite");
    const std::vector<std::string> tokens = {login("writer", "Wr1ter-Pw"), login("writer", "Wr1ter-Pw"),
                                             login("writer", "Wr1ter-Pw")};
    const std::string other = login("admin", defaultAdministratorPassword);
    const std::string newPassword = secret("Wr1ter-N3w");
    // The middle token is used on purpose: code that kept the first or the latest session instead
    // of the caller's would fail the checks below.
    const auto result = provider.ChangePassword("Bearer " + tokens[1], "Wr1ter-Pw", newPassword);
    ASSERT_EQ(result.code, StatusCode::Good) << result.toString();
    EXPECT_EQ(provider.IsTokenValid(builtIn(tokens[0])).code, StatusCode::BadNotFound);
    EXPECT_EQ(provider.IsTokenValid(builtIn(tokens[1])).code, StatusCode::Good);
    EXPECT_EQ(provider.IsTokenValid(builtIn(tokens[2])).code, StatusCode::BadNotFound);
    EXPECT_EQ(provider.IsTokenValid(builtIn(other)).code, StatusCode::GoodCallAgain);
    // The kept session also keeps its rights, so the caller need not log in again after the
    // change.
    EXPECT_TRUE(provider.CanUserWrite(builtIn(tokens[1])));

    UserAccount stored;
    ASSERT_TRUE(manager->GetUserAccountById("writer", stored));
    EXPECT_TRUE(TEV::kzl::Helper::check_hash(newPassword, stored.salt, stored.hash));
    EXPECT_EQ(log.count("User [writer/writer name] changed password"), 1u);
}

// Two administrators are deleted from two threads at the same moment. If checking for a remaining
// administrator and deleting were separate steps, both threads could see the other account and
// both succeed, leaving none.
TEST_F(IamProviderTest, TwoDeletionsAtOnceLeaveAnAdministrator)
{
    // Records are written directly with one hash: the race is in the check, not in bcrypt.
    UserAccount administrator;
    ASSERT_TRUE(manager->GetUserAccountById("admin", administrator));
    // Takes the fixture's account out of the count, so that "first" and "second" are the only
    // administrators in each run. It goes through manager, since provider would refuse to demote
    // the last one.
    administrator.role = "readOnly";
    ASSERT_TRUE(manager->UpdateUserAccount(administrator));
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        for (const char* id : {"first", "second"}) {
            // The copy keeps salt, hash and active flag, so the new record is an active
            // administrator once its role is set back to "admin".
            UserAccount record = administrator;
            record.id = id;
            record.role = "admin";
            ASSERT_TRUE(manager->AddUserAccount(record));
        }
        // A latch cannot be used twice, so each run needs a new one. It holds the first thread
        // until the second has arrived, which makes the two calls overlap as far as possible.
        std::latch start(2);
        IamProvider::Result results[2];
        std::thread threads[2];
        const char* ids[2] = {"first", "second"};
        for (int index = 0; index < 2; ++index) {
            // index is captured by value because the loop changes it while threads run; the rest
            // is captured by reference and outlives them, as they are joined in the same run. Each
            // thread writes only its own element of results.
            threads[index] = std::thread([&, index] {
                start.arrive_and_wait();
                results[index] = provider.UnRegister(accountWith(ids[index], "", "admin", true));
            });
        }
        // Joined before the next assertion: an ASSERT that left the function with a thread still
        // joinable would end the process through std::terminate.
        for (auto& thread : threads) {
            thread.join();
        }
        // One must succeed and one must fail. Two successes would leave no administrator, and two
        // failures would mean that neither was deleted although the other was still there.
        EXPECT_NE(results[0].isGood(), results[1].isGood());
        std::vector<UserAccount> accounts;
        ASSERT_TRUE(manager->GetUserAccounts(accounts));
        int administrators = 0;
        for (const auto& account : accounts) {
            if (account.role == "admin" && account.active) {
                ++administrators;
                // Counting and cleaning up share this loop. The survivor is removed through
                // manager, since provider refuses to delete the last administrator, and the next
                // run can then add both ids again.
                ASSERT_TRUE(manager->DeleteUserAccount(account.id));
            }
        }
        // A count of 0 means both deletions went through, 2 that neither did. The test stops here,
        // as later runs would add nothing to the finding.
        ASSERT_EQ(administrators, 1);
    }
}

} // namespace
