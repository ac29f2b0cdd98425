/*
 * Answers role questions from the role set in the context, taking a missing set as holding no
 * roles.
 */
#include "http/IamContext.h"

#include <algorithm>

bool IamContext::HasOneOfRoles(const std::vector<std::string>& roles) const
{
    if (!mappedRoles) {
        return false;
    }
    return std::any_of(roles.begin(), roles.end(),
                       [this](const std::string& role) { return mappedRoles->count(role) > 0; });
}

bool IamContext::HasAllRoles(const std::vector<std::string>& roles) const
{
    // Without the emptiness test an empty list would pass, as all_of is true for no elements.
    if (!mappedRoles || mappedRoles->empty()) {
        return false;
    }
    return std::all_of(roles.begin(), roles.end(),
                       [this](const std::string& role) { return mappedRoles->count(role) > 0; });
}
