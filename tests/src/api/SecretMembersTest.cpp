// The one rule for secrets in replies and posted bodies.

#include "api/SecretMembers.h"

#include "core/Helper.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using TEV::kzl::Helper;

// toStore() gets the posted text and the stored one. The mask and the stored form both mean no
// change, so a client can send back what it read; without that rule the eight asterisks would be
// encrypted as a new password.
TEST(SecretMembersTest, WhatIsStoredForAPostedSecret)
{
    const std::string stored = Helper::encrypt("old secret");
    const std::string otherStored = Helper::encrypt("other secret");
    struct Case {
        const char* name;
        std::string posted;
        std::string current;
        // Empty: the posted text encrypted.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"mask keeps", "********", stored, stored},
        {"stored form keeps", stored, stored, stored},
        {"mask without a secret stays empty", "********", "", ""},
        {"empty removes", "", stored, ""},
        {"encrypted text is kept as it is", otherStored, stored, otherStored},
        {"plain text is encrypted", "new secret", stored, std::nullopt},
        {"plain text without a stored one", "new secret", "", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string result = SecretMembers::toStore(testCase.posted, testCase.current);
        if (testCase.expected) {
            EXPECT_EQ(result, *testCase.expected);
        } else {
            // The encrypted text is not known beforehand, so it is checked by its properties: it
            // differs from the input, is recognised as encrypted and decrypts to what was posted.
            EXPECT_NE(result, testCase.posted);
            EXPECT_TRUE(Helper::isEncrypted(result));
            EXPECT_EQ(Helper::decrypt(result), testCase.posted);
        }
    }
}

TEST(SecretMembersTest, RepliesShowOnlyWhetherOneIsStored)
{
    // Text that was never encrypted is masked just the same; an empty value stays empty, which
    // tells a client that none is stored.
    EXPECT_EQ(SecretMembers::shown(Helper::encrypt("x")), "********");
    EXPECT_EQ(SecretMembers::shown("plain from a file"), "********");
    EXPECT_EQ(SecretMembers::shown(""), "");

    rapidjson::Document object;
    object.Parse(R"({"password": "enc", "token": "", "user": "u", "secret": 5})");
    // Of the three listed members only password changes: token is empty and secret is a number.
    // The user member is not listed and stays readable.
    SecretMembers::maskMembers(object, {"password", "token", "secret"}, object.GetAllocator());
    EXPECT_EQ(Helper::jsonToString(object), Helper::jsonToString([] {
                  rapidjson::Document expected;
                  expected.Parse(R"({"password": "********", "token": "", "user": "u", "secret": 5})");
                  return expected;
              }()));
}

} // namespace
