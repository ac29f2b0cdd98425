#pragma once

#include <rapidjson/document.h>

#include <initializer_list>
#include <string>
#include <string_view>

// The one rule for secrets (passwords, tokens, secret options) in the REST API: a reply never
// carries a secret, neither in the clear nor in its stored form, and a client that posts back
// what it read leaves the secret as it was.
class SecretMembers {
public:
    // What a reply shows in place of a stored secret.
    static constexpr std::string_view mask = "********";

    // The reply's text for a secret in its stored form: the mask when one is stored, else empty.
    static std::string shown(const std::string& stored);

    // What to store for a posted secret, given the stored one. The mask and the stored form
    // itself keep the stored secret; an empty text removes it; a text already in the stored
    // (encrypted) form is kept as it is; anything else is encrypted.
    static std::string toStore(const std::string& posted, const std::string& stored);

    // Replaces every named member of `object` that is a string by what a reply shows for it;
    // other members and values that are not objects stay as they are.
    static void maskMembers(rapidjson::Value& object, std::initializer_list<std::string_view> names,
                            rapidjson::Document::AllocatorType& allocator);
};
