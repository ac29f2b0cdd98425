#pragma once

#include <librdkafka/rdkafkacpp.h>
#include <rapidjson/document.h>

#include <list>
#include <string>

// How JSON options become client properties, and how property values are kept out of the logs.
namespace KafkaProperties {

// The property text of a JSON value: "true"/"false", a signed 64-bit integer's decimal text, any
// other number's shortest decimal text, a text unchanged. False for null, arrays and objects.
bool toPropertyText(const rapidjson::Value& value, std::string& text);

// A property whose value is a secret: its name holds "password", "secret" or "key".
bool isSecret(const std::string& name);

// The value handed to the client: secrets may be stored protected and are unprotected here.
std::string clientValue(const std::string& name, const std::string& value);

// The value as logs may show it.
std::string loggedValue(const std::string& name, const std::string& value);

// Sets one property; the client's error text in errorText when it refuses.
RdKafka::Conf::ConfResult set(RdKafka::Conf& conf, const std::string& name, const std::string& value,
                              std::string& errorText);

} // namespace KafkaProperties
