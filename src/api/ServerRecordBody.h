#pragma once

#include "api/RequestBody.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ConfigDbManager;
class Server;

// How a POST body changes a server record: the members of the server dialogs, applied in the order
// of their effects. Passwords follow the API's secret rule (SecretMembers).
namespace ServerRecordBody {

// Names of the connection options a server record keeps for its user identity.
inline constexpr const char* identityTokenTypeOption = "identityTokenType";
inline constexpr const char* userNameOption = "userName";
inline constexpr const char* passwordOption = "password";

// The members of a server record that every server dialog posts, and the highest values of its
// unsigned numbers; a set adds the members of its own.
std::vector<BodyMember> members();
std::vector<std::pair<std::string_view, uint64_t>> unsignedLimits();

// The member when the body has it and it is not null, else null.
const rapidjson::Value* present(const rapidjson::Document& body, const char* name);
// Applies the body to `server`; the error text when the record would be refused (empty endpoint
// URL or name). A record that was never stored (`isNew`) gets security mode 1 unless the body
// names one; a stored record keeps its mode.
std::optional<std::string> apply(const rapidjson::Document& body, Server& server, bool isNew);
// "config_id", or when it is 0 or absent the collector configuration of this instance.
uint32_t configId(const rapidjson::Document& body);
// Stores the body: into the record `key` when it is positive, else as a new record of the body's
// configuration. `server` is the stored record; the refusing status (with its error body in
// `responseBody`) when the body is refused or the record cannot be stored.
std::optional<unsigned> store(ConfigDbManager& configDb, int64_t key, const rapidjson::Document& body, Server& server,
                              std::string& responseBody);

} // namespace ServerRecordBody
