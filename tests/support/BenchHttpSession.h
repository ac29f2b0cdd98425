#pragma once

#include "core/Helper.h"
#include "http/IamAccount.h"
#include "http/IamCredentials.h"
#include "http/IamProvider.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvo::test {

// The identity provider of an HTTP benchmark over `manager`, with one readOnly account logged in;
// the session's bearer token goes to `token`. Throws when the login fails.
inline std::shared_ptr<IamProvider> readOnlyBenchProvider(const std::shared_ptr<ConfigDbManager>& manager,
                                                          std::string& token)
{
    auto provider = std::make_shared<IamProvider>();
    provider->Init(manager);
    IamAccount account(IamCredentials("bench", "Bench-Pw-1234"));
    account.name = "bench";
    account.role = "readOnly";
    account.active = true;
    provider->Register(account);
    IamAccount session;
    if (!provider->Login("Basic " + TEV::kzl::Helper::base64encode("bench:Bench-Pw-1234"), session).isGood()) {
        throw std::runtime_error("login failed");
    }
    token = session.token;
    return provider;
}

// The value below which `fraction` of the values lie (reorders them); 0 without values.
inline double percentile(std::vector<double>& values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

} // namespace quarvo::test
