/*
 * Exercises the path from a login header to a session and the life of that session: what each kind
 * of login answers, what a token allows, and when it ends by logout, idle time, a sweep or
 * ClearCache. Sessions are opened through the fixture and judged by IsTokenValid, the role checks
 * and Validate, while the fixture's clock stands in for waiting. GoodCallAgain runs through the
 * tests as the answer for a session that exists but must change its password first. The remaining
 * tests cover a provider without a usable database manager, the mode taken from the environment,
 * the timing of failed logins, the shared instance and the header parsing.
 */
#include "support/IamProviderFixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace {

using quarvo::test::defaultAdministratorPassword;
using quarvo::test::IamProviderTest;
using quarvo::test::ScopedEnvironment;
using TEV::OpcUa::StatusCode;

// Runs each kind of header through Login and, where a session results, inspects the account handed
// back and its token.
TEST_F(IamProviderTest, LoginOutcomes)
{
    addAccount("reader", "Read3r-Pw", "readOnly");
    addAccount("sleeper", "Sleep3r-Pw", "readWrite", false);
    // The single quotes belong to the registered password, and the header that logs in carries
    // them too. The same text without quotes is refused as malformed, because of its extra colon.
    addAccount("quoted", "'colon:inside'", "readOnly");
    addAccount("weak", "plunko", "readWrite");

    struct Case {
        std::string description;
        std::string header;
        StatusCode status;
        std::string text;
        std::string role;
    };
    const std::string invalid = "Login failed, invalid credentials.";
    // The two "sleeper" rows fix the order of checks: with a wrong password the answer is the same
    // as for any active account, and only the right password reveals that the account is inactive.
    // Malformed headers all share one status and text, whatever is wrong with them.
    const std::vector<Case> cases = {
        {"right password", basic("reader", "Read3r-Pw"), StatusCode::Good, "", "readOnly"},
        {"wrong password", basic("reader", "Read3r-pw"), StatusCode::BadIdentityTokenInvalid,
         "Login attempt failed, check user name or password.", ""},
        {"unknown id", basic("ghost", "Read3r-Pw"), StatusCode::BadInternalError,
         "Failed to retrieve user account record from the database for account with id = [ghost]", ""},
        {"inactive account", basic("sleeper", "Sleep3r-Pw"), StatusCode::BadUserAccessDenied,
         "User account is not active.", ""},
        {"inactive account, wrong password", basic("sleeper", "nope"), StatusCode::BadIdentityTokenInvalid,
         "Login attempt failed, check user name or password.", ""},
        {"lower-case basic", "basic " + TEV::kzl::Helper::base64encode(std::string("reader:Read3r-Pw")),
         StatusCode::BadInvalidArgument, invalid, ""},
        {"bearer header", "Bearer abc", StatusCode::BadInvalidArgument, invalid, ""},
        {"empty header", "", StatusCode::BadInvalidArgument, invalid, ""},
        {"no colon", "Basic " + TEV::kzl::Helper::base64encode(std::string("reader")), StatusCode::BadInvalidArgument,
         invalid, ""},
        {"colon in the password", basic("quoted", "colon:inside"), StatusCode::BadInvalidArgument, invalid, ""},
        {"colon between single quotes", basic("quoted", "'colon:inside'"), StatusCode::Good, "", "readOnly"},
        {"payload not Base64", "Basic ###", StatusCode::BadInvalidArgument, invalid, ""},
        {"default administrator password", basic("admin", defaultAdministratorPassword), StatusCode::GoodCallAgain, "",
         "admin"},
        {"weak password", basic("weak", "plunko"), StatusCode::GoodCallAgain, "", "readWrite"},
    };
    // Collects the tokens of all successful cases, to show that they differ from each other and
    // not just from the previous one.
    std::set<std::string> tokens;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        IamAccount account;
        const auto result = provider.Login(testCase.header, account);
        EXPECT_EQ(result.code, testCase.status);
        EXPECT_EQ(result.text.text, testCase.text);
        // isGood covers GoodCallAgain as well as Good, so logins that still need a password change
        // go on to the session checks below. A refused login must not leave a token in the
        // account.
        if (!result.isGood()) {
            EXPECT_TRUE(account.token.empty());
            continue;
        }
        secret(account.token);
        EXPECT_EQ(account.role, testCase.role);
        EXPECT_TRUE(account.credentials.password.empty()) << "the session keeps no password";
        // The state in the account mirrors the status code, so a caller can see from either that
        // the password has to be changed.
        EXPECT_EQ(account.state,
                  testCase.status == StatusCode::Good ? IamUserState::LoggedIn : IamUserState::MustChangePassword);
        // 44 characters are the Base64 form of 32 bytes: 32 bytes make 11 groups of up to three,
        // and each group gives four characters, padding included.
        EXPECT_EQ(account.token.size(), 44u);
        EXPECT_EQ(TEV::kzl::Helper::base64decodeToBytes(account.token).size(), 32u);
        EXPECT_TRUE(tokens.insert(account.token).second) << "tokens differ";
        EXPECT_EQ(provider.IsTokenValid(builtIn(account.token)).code,
                  testCase.status == StatusCode::Good ? StatusCode::Good : StatusCode::GoodCallAgain);
    }
    // Four rows succeed: the right password, the quoted colon, the default administrator password
    // and the weak one. The count also catches a success row that was skipped above because its
    // login failed.
    EXPECT_EQ(tokens.size(), 4u);
}

// Uses a provider of its own, so that the fixture's one keeps its database manager.
TEST_F(IamProviderTest, OperationsWithoutDatabaseManagerFail)
{
    IamProvider alone;
    IamAccount account(IamCredentials("admin", defaultAdministratorPassword));
    struct Case {
        std::string operation;
        IamProvider::Result result;
    };
    {
        // The test's only shared_ptr to this manager ends with the block, so nothing outside alone
        // keeps the manager alive when the calls below are made.
        auto gone = std::make_shared<ConfigDbManager>();
        alone.Init(gone);
    }
    // Unlike the tables of lambdas elsewhere, this one makes its calls while it is being built, so
    // it has to stay after the block above. The loop only inspects the stored results.
    const std::vector<Case> cases = {
        {"Login", alone.Login(account)},
        {"Register", alone.Register(account)},
        {"UnRegister", alone.UnRegister(account)},
        {"Update", alone.Update("admin", account)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.operation);
        EXPECT_EQ(testCase.result.code, StatusCode::BadUnexpectedError);
        const std::string prefix = "IamProvider::" + testCase.operation + ": Database Manager is not initialized at ";
        // rfind with position 0 can match only at the start, which makes it a starts-with test.
        // The text after " at " is not fixed here; the next check only asks that there is some.
        EXPECT_EQ(testCase.result.text.text.rfind(prefix, 0), 0u) << testCase.result.text.text;
        EXPECT_GT(testCase.result.text.text.size(), prefix.size());
    }

    // A manager that was never opened counts as missing for a login.
    auto closed = std::make_shared<ConfigDbManager>();
    // This manager stays alive in closed to the end of the test, so what the login objects to is
    // that it was not opened, not that it is gone.
    alone.Init(closed);
    EXPECT_EQ(alone.Login(account).code, StatusCode::BadUnexpectedError);
}

// Follows a single token from a login with the default password through the change to full rights,
// with no new login in between.
TEST_F(IamProviderTest, DefaultPasswordGrantsNothingUntilChanged)
{
    const std::string token = login("admin", defaultAdministratorPassword);
    const IamContext context = builtIn(token);
    // The token is known, yet every role check below refuses it, even reading, although the
    // account has the admin role.
    EXPECT_EQ(provider.IsTokenValid(context).code, StatusCode::GoodCallAgain);
    EXPECT_FALSE(provider.CanUserRead(context));
    EXPECT_FALSE(provider.CanUserWrite(context));
    EXPECT_FALSE(provider.IsUserAdmin(context));
    IamAccount account;
    EXPECT_EQ(provider.Validate(context.authorizationHeader, account).code, StatusCode::GoodCallAgain);

    const std::string newPassword = secret("Adm1n-Chang3d");
    // The password change is the one operation here that such a session may use. It lifts the
    // restriction from the same session, so context is not rebuilt for the checks that follow.
    const auto result = provider.ChangePassword(context.authorizationHeader, defaultAdministratorPassword, newPassword);
    EXPECT_EQ(result.code, StatusCode::Good) << result.toString();
    EXPECT_EQ(log.count("User [admin/Administrator] changed password"), 1u);

    EXPECT_EQ(provider.IsTokenValid(context).code, StatusCode::Good);
    EXPECT_TRUE(provider.CanUserRead(context));
    EXPECT_TRUE(provider.CanUserWrite(context));
    EXPECT_TRUE(provider.IsUserAdmin(context));

    IamAccount again;
    // The open session went on, but the old password is dead at once for new logins.
    EXPECT_EQ(provider.Login(basic("admin", defaultAdministratorPassword), again).code,
              StatusCode::BadIdentityTokenInvalid);
    EXPECT_EQ(provider.Login(basic("admin", newPassword), again).code, StatusCode::Good);
    secret(again.token);
}

// Covers both forms of Validate, by header and by account, and a logout that works exactly once
// per token.
TEST_F(IamProviderTest, ValidateAndLogout)
{
    addAccount("reader", "Read3r-Pw", "readOnly");
    const std::string token = login("reader", "Read3r-Pw");
    IamAccount account;
    EXPECT_EQ(provider.Validate("Bearer " + token, account).code, StatusCode::Good);
    EXPECT_EQ(account.GetId(), "reader");
    EXPECT_EQ(account.name, "reader name");

    // Stays without a login, because the header below is unknown. It is then passed to the other
    // overload to show how that one refuses an account that has no session.
    IamAccount stranger;
    auto result = provider.Validate("Bearer unknown", stranger);
    EXPECT_EQ(result.code, StatusCode::BadUserAccessDenied);
    EXPECT_EQ(result.text.text, "Token validation failed.");
    // Checked before the second Validate, so the count belongs to the unknown header alone; the
    // successful validation above must not have logged a failure.
    EXPECT_EQ(log.count("Validation of session token failed"), 1u);
    result = provider.Validate(stranger);
    EXPECT_EQ(result.code, StatusCode::BadInvalidState);
    EXPECT_EQ(result.text.text, "Account is not logged in.");

    EXPECT_EQ(provider.Logout("Bearer " + token).code, StatusCode::Good);
    EXPECT_EQ(log.count("User [reader/reader name] logged out"), 1u);
    // The first logout removed the session, so the same token now counts as invalid; a caller that
    // logs out twice gets an error, not a silent success.
    result = provider.Logout("Bearer " + token);
    EXPECT_EQ(result.code, StatusCode::BadInvalidArgument);
    EXPECT_EQ(result.text.text, "Logout failed, invalid or expired token.");
    EXPECT_EQ(provider.IsTokenValid(builtIn(token)).code, StatusCode::BadNotFound);
}

// Pins the idle limit to the millisecond: a session idle for 899,999 ms is valid, one idle for
// 900,000 ms, exactly 15 minutes, is not.
TEST_F(IamProviderTest, IdleExpiryFollowsTheClock)
{
    struct Case {
        std::string description;
        // May be negative. A session whose last use lies in the future of the clock counts as
        // expired, so setting the clock back cannot prolong it.
        std::chrono::milliseconds idle;
        StatusCode status;
    };
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    const std::vector<Case> cases = {
        {"just used", milliseconds(0), StatusCode::Good},
        {"14 minutes 59.999 seconds", minutes(15) - milliseconds(1), StatusCode::Good},
        {"15 minutes", minutes(15), StatusCode::BadNotFound},
        {"a day", minutes(24 * 60), StatusCode::BadNotFound},
        {"clock set back a second", -seconds(1), StatusCode::BadNotFound},
    };
    addAccount("reader", "Read3r-Pw", "readOnly");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        // Each case logs in anew, so its idle time starts at the present clock value and the
        // advances of earlier cases, which add up, do not matter.
        const std::string token = login("reader", "Read3r-Pw");
        clock.advance(testCase.idle);
        EXPECT_EQ(provider.IsTokenValid(builtIn(token)).code, testCase.status);
        // Drops the session of this case, so that those still valid do not pile up over the loop.
        provider.ClearCache();
    }
}

// Both sessions are touched after 10 minutes and examined after 20. The role check restarted the
// idle time of one, which has then been idle for 10 minutes and is valid; the other got only
// IsTokenValid, has been idle for 20 and is over the limit of 15.
TEST_F(IamProviderTest, RoleChecksRestartTheIdleTimeAndIsTokenValidDoesNot)
{
    using std::chrono::minutes;
    addAccount("reader", "Read3r-Pw", "readOnly");
    // Two sessions of the same account, which shows that idle time is kept for each session and
    // not for the user.
    const IamContext checked = builtIn(login("reader", "Read3r-Pw"));
    const IamContext tested = builtIn(login("reader", "Read3r-Pw"));

    clock.advance(minutes(10));
    EXPECT_TRUE(provider.CanUserRead(checked));
    EXPECT_EQ(provider.IsTokenValid(tested).code, StatusCode::Good);
    clock.advance(minutes(10));
    EXPECT_EQ(provider.IsTokenValid(checked).code, StatusCode::Good);
    EXPECT_EQ(provider.IsTokenValid(tested).code, StatusCode::BadNotFound);
    // A role check restarts the idle time of a live session only; it does not bring an expired one
    // back.
    EXPECT_FALSE(provider.CanUserRead(tested));
}

// Shows that a login also removes sessions that have expired, so tokens nobody asks about again do
// not stay in memory.
TEST_F(IamProviderTest, ExpiredSessionsGoAtTheNextLogin)
{
    addAccount("reader", "Read3r-Pw", "readOnly");
    const std::string old = login("reader", "Read3r-Pw");
    clock.advance(std::chrono::minutes(15));
    // Called for its side effect; the new token is not needed. The old token is not looked up
    // before the clock goes back, so its removal can be put down to this login.
    login("reader", "Read3r-Pw");
    // The clock goes back to when the old session was used: only a sweep can explain its absence.
    clock.advance(-std::chrono::minutes(15));
    EXPECT_EQ(provider.IsTokenValid(builtIn(old)).code, StatusCode::BadNotFound);
}

// Includes an ordinary session and one that still has to change its password, as both kinds must
// go.
TEST_F(IamProviderTest, ClearCacheEndsEverySession)
{
    addAccount("reader", "Read3r-Pw", "readOnly");
    const std::vector<std::string> tokens = {login("reader", "Read3r-Pw"),
                                             login("admin", defaultAdministratorPassword)};
    provider.ClearCache();
    for (const auto& token : tokens) {
        EXPECT_EQ(provider.IsTokenValid(builtIn(token)).code, StatusCode::BadNotFound);
    }
    // Logins work afterwards as before.
    EXPECT_EQ(provider.IsTokenValid(builtIn(login("reader", "Read3r-Pw"))).code, StatusCode::Good);
}

// Only the three exact upper-case names are accepted. A wrong value and an unset variable both
// lead to the combined mode, but with different log lines.
TEST_F(IamProviderTest, AuthenticationModeComesFromTheEnvironment)
{
    struct Case {
        // nullopt means the variable is not set, which is not the same as an empty value: the
        // empty one is reported as not valid, the unset one as not defined.
        std::optional<std::string> value;
        IamProviderType type;
        std::string appLine;
    };
    const std::string notValid =
        "IamProvider: environment variable 'KZL_AUTH_TYPE' is not valid. Using mode JWT_BUILTIN.";
    const std::vector<Case> cases = {
        {std::string("BUILTIN"), IamProviderType::BuiltIn,
         "IamProvider: environment variable 'KZL_AUTH_TYPE' is set to BUILTIN"},
        {std::string("JWT"), IamProviderType::JWT, "IamProvider: environment variable 'KZL_AUTH_TYPE' is set to JWT"},
        {std::string("JWT_BUILTIN"), IamProviderType::Builtin_JWT,
         "IamProvider: environment variable 'KZL_AUTH_TYPE' is set to JWT_BUILTIN"},
        {std::string("jwt"), IamProviderType::Builtin_JWT, notValid},
        {std::string(""), IamProviderType::Builtin_JWT, notValid},
        {std::nullopt, IamProviderType::Builtin_JWT,
         "IamProvider: environment variable 'KZL_AUTH_TYPE' is not defined.  Using mode JWT_BUILTIN."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value.value_or("(not set)"));
        // The variable and the log capture must be in place before the provider is created and
        // initialised, or the mode and its log line would come from the state before this case.
        ScopedEnvironment mode("KZL_AUTH_TYPE", testCase.value);
        quarvo::test::LogCapture lines;
        IamProvider fresh;
        EXPECT_TRUE(fresh.Init(manager));
        EXPECT_EQ(fresh.GetProviderType(), testCase.type);
        // At least one line is asked for, so the provider may repeat the message; its text has to
        // match to the letter, including the two spaces in the "not defined" line.
        EXPECT_GE(lines.count(testCase.appLine), 1u);
    }
}

// A failed login must take about as long for an unknown id as for a known one, as the difference
// would tell a caller which ids exist.
TEST_F(IamProviderTest, UnknownIdCostsWhatAWrongPasswordOfAKnownIdCosts)
{
    addAccount("reader", "Read3r-Pw", "readOnly");
    using Clock = std::chrono::steady_clock;
    // Returns the time of one failed login in milliseconds, measured with a steady clock so that
    // changes of the system time do not disturb it.
    const auto timeOf = [this](const std::string& header) {
        IamAccount account;
        const auto start = Clock::now();
        EXPECT_FALSE(provider.Login(header, account).isGood());
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // Takes its values by copy because nth_element reorders them. With 50 values it returns the
    // one at index 25, the upper of the two middle ones; an empty vector is not allowed.
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    // Medians of interleaved tries, so that a change of load hits both alike; a loaded machine
    // gets further rounds, the fault (no password check for an unknown id) fails every one.
    double known = 0;
    // Declared outside the loop, so that the final check sees the medians of the last round that
    // ran.
    double unknown = 0;
    // Up to five rounds, ending with the first that meets the limit. Each starts with empty
    // vectors, so a round spoilt by load does not weigh on the next.
    for (int round = 0; round < 5; ++round) {
        std::vector<double> knownTimes;
        std::vector<double> unknownTimes;
        for (int index = 0; index < 50; ++index) {
            knownTimes.push_back(timeOf(basic("reader", "Wrong-Pw-" + std::to_string(index))));
            unknownTimes.push_back(timeOf(basic("ghost" + std::to_string(index), "Wrong-Pw")));
        }
        known = median(knownTimes);
        unknown = median(unknownTimes);
        // The gap may be a tenth of the slower median. With 200 ms against 185 ms the gap of 15 is
        // within 20 and the loop ends; with 200 ms against 170 ms the gap of 30 calls for another
        // round.
        if (std::abs(known - unknown) <= 0.1 * std::max(known, unknown)) {
            break;
        }
    }
    EXPECT_LE(std::abs(known - unknown), 0.1 * std::max(known, unknown)) << known << " ms against " << unknown << " ms";
}

TEST_F(IamProviderTest, GetInstanceGivesTheProcessWideProvider)
{
    const auto first = IamProvider::GetInstance();
    // Needed before the comparisons, as two null pointers would be equal and pass them.
    ASSERT_TRUE(first);
    EXPECT_EQ(IamProvider::GetInstance(), first);
    // The global variable and GetInstance must lead to the same object; otherwise a session opened
    // through one would be unknown to the other.
    EXPECT_EQ(iamProvider, first);
}

// The helpers work on the header text alone, without a session or a database; even "abc", which
// belongs to no login, is returned as a token.
TEST_F(IamProviderTest, HeaderHelpers)
{
    EXPECT_TRUE(IamProvider::HasLoginCredentials("Basic abc"));
    // The scheme name without anything after it does not count as credentials, and the next line
    // shows that its case matters.
    EXPECT_FALSE(IamProvider::HasLoginCredentials("Basic"));
    EXPECT_FALSE(IamProvider::HasLoginCredentials("basic abc"));
    EXPECT_EQ(IamProvider::getToken("Bearer abc"), "abc");
    // An empty result stands for an empty token as well as for a wrong scheme or an empty header,
    // so callers cannot tell these apart by the return value.
    EXPECT_EQ(IamProvider::getToken("Bearer "), "");
    EXPECT_EQ(IamProvider::getToken("bearer abc"), "");
    EXPECT_EQ(IamProvider::getToken(""), "");
}

} // namespace
