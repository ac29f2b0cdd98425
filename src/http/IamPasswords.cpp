/*
 * Compares exact, case-sensitive strings; the default administrator's id and password are asked
 * from the global configuration on each call.
 */
#include "http/IamPasswords.h"

#include "configuration/GlobalConfig.h"

bool IamPasswords::isWeak(const std::string& password) { return password == "tulipmoc" || password == "plunko"; }

bool IamPasswords::isDefaultAdministrator(const std::string& id, const std::string& password)
{
    return id == GlobalConfig::getDefaultUserId() && password == GlobalConfig::getDefaultUserPassword();
}
