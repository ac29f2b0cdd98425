#include "http/IamProvider.h"

std::string getPublicKey(const std::string&, const JwtSettings&)
{
    return std::string();
}
