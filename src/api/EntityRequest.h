#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class ConfigDbManager;
class HttpServer;
class IamProvider;
class IamContext;

// What the GET and POST handlers of the REST entity API hand to the branch of an entity set,
// after the access check passed and before anything is locked but the configuration database.
// Built from the first members; every member after them starts empty (the braces keep
// -Wmissing-field-initializers quiet about that).
struct EntityRequest {
    // The session the request came on: its managers, its OPC UA connections and the callback for
    // changed configuration.
    HttpServer& session;
    const IamContext& identity;
    // GET: path element 0 without its key; POST: path element 0 as received.
    std::string entitySet;
    // The digits of a numeric key or the text of a quoted key; empty without a key.
    std::string keyText;
    // GET: the key text as an unsigned number (0 when not numeric). POST: the first digits in
    // parentheses as a signed 32-bit number (0 when there are none or they do not fit).
    int64_t key = 0;
    // The query options by name, as received.
    std::map<std::string, std::string> queryFields{};
    // GET only: "$filter" and "$orderby" as received, the filter's terms by name, and the page.
    std::string filterText{};
    std::string orderText{};
    std::map<std::string, std::string> filters{};
    // 0 is no limit.
    uint64_t top = 0;
    uint64_t skip = 0;
    // The request body as received.
    std::string body{};
    std::shared_ptr<ConfigDbManager> configDb{};
    // POST only.
    std::shared_ptr<IamProvider> iamProvider{};
};

// The record a GET asks for: the key text, or without a key the value of the filter "id eq ..."
// (without its quotes when `unquote`); empty when neither is given.
std::string requestedKeyText(const EntityRequest& request, bool unquote);
