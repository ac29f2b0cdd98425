#pragma once

#include <string>

// A built-in user of the HTTP interface. Only the salted hash of the password is kept.
class UserAccount {
public:
    std::string id;
    std::string name;
    std::string salt;
    std::string hash;
    bool active = false;
    // "admin", "readWrite" or "readOnly".
    std::string role;
};
