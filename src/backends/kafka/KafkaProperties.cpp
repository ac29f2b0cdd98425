/*
 * Converts JSON options to the text form librdkafka expects and sets them, with secrets recognised
 * by property name alone. set decrypts a secret on its way to the client, while loggedValue masks
 * the same names, so both follow isSecret.
 */
#include "backends/kafka/KafkaProperties.h"

#include "core/Helper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace KafkaProperties {

bool toPropertyText(const rapidjson::Value& value, std::string& text)
{
    if (value.IsBool()) {
        text = value.GetBool() ? "true" : "false";
    } else if (value.IsInt64()) {
        // Signed is tested first, so the unsigned branch only sees values above
        // 9223372036854775807, such as 18446744073709551615.
        text = std::to_string(value.GetInt64());
    } else if (value.IsUint64()) {
        text = std::to_string(value.GetUint64());
    } else if (value.IsNumber()) {
        // Shortest text that reads back to the same double.
        text = fmt::format("{}", value.GetDouble());
    } else if (value.IsString()) {
        text.assign(value.GetString(), value.GetStringLength());
    } else {
        // Leaves text as it was, so callers have to check the result.
        return false;
    }
    return true;
}

bool isSecret(const std::string& name)
{
    std::string lower(name);
    // Makes the match independent of case: "SASL.Password" is found as "sasl.password". The
    // unsigned char parameter matters because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("key") != std::string::npos;
}

std::string clientValue(const std::string& name, const std::string& value)
{
    return isSecret(name) ? TEV::kzl::Helper::decrypt(value) : value;
}

std::string loggedValue(const std::string& name, const std::string& value)
{
    return isSecret(name) ? std::string("***") : value;
}

RdKafka::Conf::ConfResult set(RdKafka::Conf& conf, const std::string& name, const std::string& value,
                              std::string& errorText)
{
    errorText.clear();
    return conf.set(name, clientValue(name, value), errorText);
}

} // namespace KafkaProperties
