#pragma once

#include <ostream> // boost/beast/http/verb.hpp uses std::ostream without including it

#include <boost/beast/http/verb.hpp>

#include <string_view>

// Who may use an entity set of the REST API with a method: the one table that the GET, POST and
// DELETE handlers check before they read anything.
enum class EntityRole {
    // readOnly, readWrite or admin
    Reader,
    // readWrite or admin
    Writer,
    // admin only
    Administrator,
};

// The role that `method` on the entity set of `element` (path element 0 below "odata", with or
// without its key) needs. GET reads; POST, MERGE and DELETE write; other methods read. A write
// counts as one to a guarded set when the element begins with the set's name, so a POST that the
// dispatch takes by its name's beginning is judged by the same row.
EntityRole requiredEntityRole(std::string_view element, boost::beast::http::verb method);

// What a caller without the administrator role is told when `method` on the entity set of
// `element` needs it: the set's own refusal text, or empty when the set has none.
std::string_view administratorRefusal(std::string_view element, boost::beast::http::verb method);

// POST, MERGE and DELETE change entities; every other method reads.
bool isEntityWrite(boost::beast::http::verb method);
