/*
 * Checks which rights a caller's IamContext yields for built-in sessions and for JWT contexts, and
 * how a context's role set and an IamAccount behave on their own. The provider tests build
 * contexts, from fixture logins or by hand, and compare the provider's answers with a table of
 * expected ones. In the role test the setup order matters: accounts must exist before a login, and
 * a login must come before the deactivation it is meant to outlive. The last two tests need no
 * provider.
 */
#include "support/IamProviderFixture.h"

#include <optional>
#include <set>

namespace {

using quarvo::test::defaultAdministratorPassword;
using quarvo::test::IamProviderTest;
using TEV::OpcUa::StatusCode;

// Keeps two kinds of "no roles" apart: std::nullopt leaves mappedRoles null, while an empty set
// gives a non-null pointer to an empty set. The role queries have to cope with both.
IamContext jwtContext(const std::optional<std::set<std::string>>& roles, bool verified = true)
{
    IamContext context;
    context.type = IamProviderType::JWT;
    context.isVerified = verified;
    if (roles) {
        context.mappedRoles = std::make_shared<std::set<std::string>>(*roles);
    }
    return context;
}

// Asks the three rights questions about each context. The rights are nested in the expectations:
// admin implies write, and write implies read.
TEST_F(IamProviderTest, RoleMatrix)
{
    addAccount("root", "R00t-Pw-1", "admin");
    addAccount("writer", "Wr1ter-Pw", "readWrite");
    addAccount("reader", "Read3r-Pw", "readOnly");
    addAccount("retired", "Ret1red-Pw", "admin");

    // A session whose caller marked the account inactive.
    IamAccount inactive(IamCredentials("root", "R00t-Pw-1"));
    // The flag is set only on the caller's object, while the stored root account stays active.
    // Login still succeeds, and the table expects this session to keep read and write but lose
    // admin.
    inactive.active = false;
    ASSERT_EQ(provider.Login(inactive).code, StatusCode::Good);
    secret(inactive.token);

    // An administrator deactivated after logging in.
    const std::string retiredToken = login("retired", "Ret1red-Pw");
    // The role stays "admin", so the loss of all three rights cannot be put down to a role change.
    // The token was issued before this update, which shows that deactivation reaches sessions
    // already open.
    IamAccount retired(IamCredentials("retired", ""));
    retired.name = "retired name";
    retired.role = "admin";
    retired.active = false;
    ASSERT_EQ(provider.Update("retired", retired).code, StatusCode::Good);

    // Starts from a root login and changes only the type, so the refusal must come from the type
    // and not from the token.
    IamContext invalid = builtIn(login("root", "R00t-Pw-1"));
    invalid.type = IamProviderType::Invalid;
    IamContext lowerCase = builtIn(login("root", "R00t-Pw-1"));
    // Drops the first seven characters, the length of "Bearer " with its space, and puts the
    // lower-case scheme in front of the same token.
    lowerCase.authorizationHeader = "bearer " + lowerCase.authorizationHeader.substr(7);

    struct Case {
        std::string description;
        IamContext context;
        bool read;
        bool write;
        bool admin;
    };
    // For JWT contexts the answers follow mappedRoles alone: the unverified admin row expects the
    // same rights as the verified one, and isVerified counts only in IsTokenValid, tested below. A
    // role name outside the three mapped ones, such as "kzl-admin", grants nothing.
    const std::vector<Case> cases = {
        {"administrator", builtIn(login("root", "R00t-Pw-1")), true, true, true},
        {"writer", builtIn(login("writer", "Wr1ter-Pw")), true, true, false},
        {"reader", builtIn(login("reader", "Read3r-Pw")), true, false, false},
        {"administrator session marked inactive", builtIn(inactive.token), true, true, false},
        {"administrator deactivated after login", builtIn(retiredToken), false, false, false},
        {"must change password", builtIn(login("admin", defaultAdministratorPassword)), false, false, false},
        {"unknown token", builtIn("nobody-knows-this-token"), false, false, false},
        {"lower-case bearer", lowerCase, false, false, false},
        {"JWT admin", jwtContext(std::set<std::string>{"admin"}), true, true, true},
        {"JWT readWrite", jwtContext(std::set<std::string>{"readWrite"}), true, true, false},
        {"JWT readOnly", jwtContext(std::set<std::string>{"readOnly"}), true, false, false},
        {"JWT admin, not verified", jwtContext(std::set<std::string>{"admin"}, false), true, true, true},
        {"JWT unmapped role", jwtContext(std::set<std::string>{"kzl-admin"}), false, false, false},
        {"JWT without roles", jwtContext(std::set<std::string>{}), false, false, false},
        {"JWT without role set", jwtContext(std::nullopt), false, false, false},
        {"Invalid context", invalid, false, false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        EXPECT_EQ(provider.CanUserRead(testCase.context), testCase.read);
        EXPECT_EQ(provider.CanUserWrite(testCase.context), testCase.write);
        EXPECT_EQ(provider.IsUserAdmin(testCase.context), testCase.admin);
    }
}

TEST_F(IamProviderTest, TokenValidityByContextType)
{
    struct Case {
        std::string description;
        IamContext context;
        StatusCode status;
    };
    IamContext invalid;
    invalid.authorizationHeader = "Bearer whatever";
    IamContext lowerCase = builtIn("x");
    lowerCase.authorizationHeader = "bearer x";
    // A lower-case scheme gives the same BadInvalidArgument as an empty token, whereas an unknown
    // token after a proper scheme gives BadNotFound. The Invalid context passes here, yet
    // RoleMatrix grants that type no rights.
    const std::vector<Case> cases = {
        {"JWT verified", jwtContext(std::set<std::string>{"admin"}, true), StatusCode::Good},
        {"JWT not verified", jwtContext(std::set<std::string>{"admin"}, false), StatusCode::BadUserAccessDenied},
        {"Invalid context", invalid, StatusCode::Good},
        {"built-in without token", builtIn(""), StatusCode::BadInvalidArgument},
        {"built-in, lower-case bearer", lowerCase, StatusCode::BadInvalidArgument},
        {"built-in, unknown token", builtIn("unknown"), StatusCode::BadNotFound},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        EXPECT_EQ(provider.IsTokenValid(testCase.context).code, testCase.status);
    }
}

// An empty question is the edge case. HasOneOfRoles answers false for it, while HasAllRoles
// answers true only if the context holds at least one role, so a context without roles does not
// pass by default.
TEST(IamContextTest, RoleSetQueries)
{
    struct Case {
        std::string description;
        std::optional<std::set<std::string>> roles;
        std::vector<std::string> asked;
        bool one;
        bool all;
    };
    const std::vector<Case> cases = {
        {"empty list against roles", std::set<std::string>{"admin"}, {}, false, true},
        {"empty list against no roles", std::set<std::string>{}, {}, false, false},
        {"empty list against no role set", std::nullopt, {}, false, false},
        {"one of two held", std::set<std::string>{"readOnly"}, {"admin", "readOnly"}, true, false},
        {"both held", std::set<std::string>{"admin", "readOnly"}, {"admin", "readOnly"}, true, true},
        {"none held", std::set<std::string>{"readWrite"}, {"admin"}, false, false},
        {"asked without role set", std::nullopt, {"admin"}, false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        IamContext context;
        if (testCase.roles) {
            context.mappedRoles = std::make_shared<std::set<std::string>>(*testCase.roles);
        }
        EXPECT_EQ(context.HasOneOfRoles(testCase.asked), testCase.one);
        EXPECT_EQ(context.HasAllRoles(testCase.asked), testCase.all);
    }
}

TEST(IamAccountTest, ConstructionAndClear)
{
    const IamAccount fresh;
    EXPECT_TRUE(fresh.lastActivityTime.isSet());
    EXPECT_EQ(fresh.GetState(), IamUserState::LoggedOff);
    EXPECT_TRUE(fresh.active);
    EXPECT_EQ(fresh.credentials.providerType, IamProviderType::Invalid);

    IamAccount account(IamCredentials("user", "pw"));
    EXPECT_EQ(account.GetId(), "user");
    EXPECT_EQ(account.credentials.providerType, IamProviderType::BuiltIn);
    // The two constructors differ: a default-made account starts with an activity time, one made
    // from credentials starts without.
    EXPECT_FALSE(account.lastActivityTime.isSet());
    account.role = "admin";
    account.name = "User";
    account.token = "token";
    account.state = IamUserState::LoggedIn;
    // Needed before clear(), because the time was unset until now and the last comparison would
    // otherwise hold between two unset times.
    account.OnActivity();
    const auto used = account.lastActivityTime;
    // Resets identity, password, role, name and state, but keeps the token and the activity time,
    // as the last two checks require.
    account.clear();
    EXPECT_EQ(account.GetId(), "");
    EXPECT_EQ(account.credentials.getPassword(), "");
    EXPECT_EQ(account.role, "");
    EXPECT_EQ(account.name, "");
    EXPECT_EQ(account.GetState(), IamUserState::LoggedOff);
    EXPECT_EQ(account.token, "token");
    EXPECT_EQ(account.lastActivityTime, used);
}

} // namespace
