/*
 * Builds a login session's account record, stamps its last use and wipes the identity fields when
 * it is cleared.
 */
#include "http/IamAccount.h"

IamAccount::IamAccount() : lastActivityTime(true) {}

IamAccount::IamAccount(const IamCredentials& credentials) : credentials(credentials) {}

void IamAccount::OnActivity() { lastActivityTime.now(); }

void IamAccount::clear()
{
    credentials.password.clear();
    credentials.userName.clear();
    role.clear();
    name.clear();
    state = IamUserState::LoggedOff;
}
