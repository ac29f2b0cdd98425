/*
 * Puts a fixed mask in place of stored secrets in replies, and turns what a client posts back into
 * the text to store: the old secret, an empty text or an encrypted one.
 */
#include "api/SecretMembers.h"

#include "core/Helper.h"

using TEV::kzl::Helper;

std::string SecretMembers::shown(const std::string& stored)
{
    return stored.empty() ? std::string() : std::string(mask);
}

std::string SecretMembers::toStore(const std::string& posted, const std::string& stored)
{
    // The mask is tested before anything is encrypted; otherwise the eight asterisks would
    // themselves become the stored secret.
    if (posted == mask || posted == stored) {
        return stored;
    }
    if (posted.empty() || Helper::isEncrypted(posted)) {
        return posted;
    }
    return Helper::encrypt(posted);
}

void SecretMembers::maskMembers(rapidjson::Value& object, std::initializer_list<std::string_view> names,
                                rapidjson::Document::AllocatorType& allocator)
{
    if (!object.IsObject()) {
        return;
    }
    for (auto& member : object.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        for (const auto secretName : names) {
            if (name == secretName && member.value.IsString()) {
                const std::string text = shown(std::string(member.value.GetString(), member.value.GetStringLength()));
                // Given the allocator, SetString copies the text, which ends with this block.
                member.value.SetString(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
            }
        }
    }
}
