#pragma once

#include "http/IamCredentials.h"
#include "http/IamProviderType.h"

#include <opcua/types/DateTime.h>

#include <string>

// One built-in account as a login session sees it: the account id is the user name of the
// credentials; role and display name are copied from the stored account at login.
class IamAccount {
public:
    // Empty texts, active, logged off, last activity now.
    IamAccount();
    // The credentials with empty name, role and token; active, logged off, no activity time yet.
    explicit IamAccount(const IamCredentials& credentials);

    const std::string& GetId() const { return credentials.userName; }
    IamUserState GetState() const { return state; }
    // Marks the session as used at the current time.
    void OnActivity();
    void OnActivity(const TEV::OpcUa::DateTime& time) { lastActivityTime = time; }
    // Forgets who the account is (password, user name, role, name) and logs it off; the token,
    // the active flag and the activity time stay.
    void clear();

    IamCredentials credentials;
    std::string name;
    // "admin", "readWrite" or "readOnly".
    std::string role;
    std::string token;
    bool active = true;
    TEV::OpcUa::DateTime lastActivityTime;
    IamUserState state = IamUserState::LoggedOff;
};
