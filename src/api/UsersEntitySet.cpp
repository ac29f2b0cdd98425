// GET and POST "users": the built-in accounts of the HTTP interface. Only administrators may use
// them, and the rights are checked before anything is read, so no one else can learn which ids
// exist. No password, salt or hash ever leaves the server.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"
#include "http/IamProvider.h"

#include <fmt/format.h>

using TEV::kzl::Helper;

unsigned getUsers(EntityRequest& request, std::string& responseBody)
{
    // Both checks must pass: the right to read and the administrator role. A caller who fails
    // either gets 401 when the token itself is not valid and 403 when it is valid but lacks the
    // rights.
    HttpServer& session = request.session;
    responseBody.clear();
    if (!session.CanUserRead(request.identity) || !session.IsUserAdmin(request.identity)) {
        return session.IsTokenValid(request.identity).isGood() ? 403 : 401;
    }
    const std::string id = requestedKeyText(request, true);
    std::vector<UserAccount> accounts;
    // No key means the whole list. With a key the list holds the one account looked up, so both
    // cases share the envelope code below.
    if (id.empty()) {
        if (!request.configDb->GetUserAccounts(accounts)) {
            return 500;
        }
    } else {
        UserAccount account;
        if (!request.configDb->GetUserAccountById(id, account)) {
            return 500;
        }
        accounts.push_back(std::move(account));
    }
    // The envelope does the paging. It is asked first whether the page is full, then take()
    // decides for each account whether it belongs to the page or is still among those to skip.
    ListEnvelope list(request.top, request.skip);
    for (const auto& account : accounts) {
        if (list.full()) {
            break;
        }
        if (!list.take()) {
            continue;
        }
        auto& allocator = list.allocator();
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", Helper::jsonText(account.id, allocator), allocator);
        item.AddMember("name", Helper::jsonText(account.name, allocator), allocator);
        item.AddMember("role", Helper::jsonText(account.role, allocator), allocator);
        item.AddMember("active", account.active, allocator);
        // The field is present but blank, and a literal is written instead of anything taken from
        // the account.
        item.AddMember("password", "", allocator);
        list.append(std::move(item));
    }
    // The total is the number of accounts read, not the number on this page: with 12 accounts and
    // a page of 5 it is still 12.
    responseBody = list.text(accounts.size());
    return 200;
}

std::optional<unsigned> postUsers(EntityRequest& request, std::string& responseBody)
{
    // Comes before the body is parsed, so a caller without the role gets 403 even for a malformed
    // body.
    if (!request.iamProvider->IsUserAdmin(request.identity)) {
        return Helper::odataErrorMessage("Only administrators can add/edit user accounts", 403, responseBody);
    }
    using namespace JsonType;
    rapidjson::Document body;
    // The type list matters for the code below: RapidJSON's GetBool and GetString assert on a
    // value of another type, and the later steps call them without a check of their own.
    if (auto refused = RequestBody::read(request.body,
                                         {{"inserting", Boolean},
                                          {"id", String},
                                          {"name", String},
                                          {"password", String},
                                          {"active", Boolean},
                                          {"role", String}},
                                         body, responseBody)) {
        return refused;
    }
    // Returns null for a field that is absent and also for one sent as JSON null, so both count as
    // left out. The pointer leads into body and is good only as long as body is.
    const auto member = [&body](const char* name) -> const rapidjson::Value* {
        const auto found = body.FindMember(name);
        return found == body.MemberEnd() || found->value.IsNull() ? nullptr : &found->value;
    };
    // The length is passed along so that a string holding a NUL character is not cut short there.
    const auto string = [](const rapidjson::Value* value) {
        return std::string(value->GetString(), value->GetStringLength());
    };
    // Left out or null means false, so a body without the field is a change and not a creation.
    const bool inserting = member("inserting") != nullptr && member("inserting")->GetBool();
    // The key of the request wins over the body: with key "anna" and body id "ben", the account
    // handled is "anna".
    std::string id = request.keyText;
    if (id.empty() && member("id") != nullptr) {
        id = string(member("id"));
    }
    if (id.empty()) {
        return Helper::odataErrorMessage("Field \"id\" is missing or invalid.", 400, responseBody);
    }
    // The look-up and the write belong together: no other request creates or changes the account
    // in between. The provider takes the same lock (it is recursive) before its own.
    auto databaseLock = request.configDb->getLock();
    UserAccount record;
    const bool found = request.configDb->GetUserAccountById(id, record);
    if (found && inserting) {
        return Helper::odataErrorMessage(fmt::format("User account with \"Login (User Id)\"={} already exists.", id),
                                         400, responseBody);
    }
    if (!found && !inserting) {
        return Helper::odataErrorMessage(fmt::format("Failed to find user account with \"Login (User Id)\"={}", id),
                                         400, responseBody);
    }
    // A new account starts from a fresh record, whatever the look-up left in it.
    if (!found) {
        record = UserAccount();
        record.id = id;
    }
    // A change keeps what the body leaves out; a creation needs every field.
    if (const auto* name = member("name")) {
        record.name = string(name);
    } else if (inserting) {
        return Helper::odataErrorMessage("Field \"name\" is missing or invalid.", 400, responseBody);
    }
    std::string password;
    if (const auto* given = member("password")) {
        password = string(given);
        // Applies to changes too: "abcd" has size 4 and is refused, "abcde" passes. An empty
        // string sent on a change is therefore an error, while leaving the field out is not.
        if (password.size() < 5) {
            return Helper::odataErrorMessage("Field \"password\" cannot be empty, must have at least 5 symbols", 400,
                                             responseBody);
        }
    } else if (inserting) {
        return Helper::odataErrorMessage("Field \"password\" is missing or invalid.", 400, responseBody);
    }
    if (const auto* active = member("active")) {
        record.active = active->GetBool();
    } else if (inserting) {
        return Helper::odataErrorMessage("Field \"active\" is missing or invalid.", 400, responseBody);
    }
    if (const auto* role = member("role")) {
        record.role = string(role);
    } else if (inserting) {
        return Helper::odataErrorMessage("Field \"role\" is missing or invalid.", 400, responseBody);
    }
    // An empty password here can only mean a change whose body gave none, since a given one has at
    // least 5 bytes and a creation without one was refused above.
    IamAccount account(IamCredentials(id, password));
    account.name = record.name;
    account.role = record.role;
    account.active = record.active;
    if (inserting) {
        if (!request.iamProvider->Register(account).isGood()) {
            return Helper::odataErrorMessage("Failed to create new user account.", 400, responseBody);
        }
    } else {
        // Runs while the database lock is still held, so the record read above is the one being
        // replaced.
        const auto result = request.iamProvider->Update(id, account);
        if (!result.isGood()) {
            return Helper::odataErrorMessage("Failed to update user account, error: " + result.text.text, 400,
                                             responseBody);
        }
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", Helper::jsonText(record.id, allocator), allocator);
    value.AddMember("role", Helper::jsonText(record.role, allocator), allocator);
    value.AddMember("name", Helper::jsonText(record.name, allocator), allocator);
    value.AddMember("password", "", allocator);
    value.AddMember("active", record.active, allocator);
    responseBody = valueEnvelope(std::move(value), allocator);
    // A change answers 201 just like a creation.
    return 201;
}
