#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opcua/runtime/HostNameResolution.h>

namespace TEV::OpcUa {

class IpAddressResolverImpl;

/// Looks up the addresses of an endpoint URL's host asynchronously, on one of
/// the library's I/O contexts, and gives up after a time-out. The outcome is
/// delivered exactly once, to the callback and to the shared future: when the
/// lookup succeeds, when the time-out expires (also for names that cannot be
/// found), when starting fails, or when the resolver is destroyed first.
///
/// Must be owned by a shared pointer: its handlers hold weak references to it.
class IpAddressResolver : public std::enable_shared_from_this<IpAddressResolver> {
public:
    using Callback = std::function<void(const ResolveResultType&)>;

    IpAddressResolver();
    virtual ~IpAddressResolver();

    IpAddressResolver(const IpAddressResolver&) = delete;
    IpAddressResolver& operator=(const IpAddressResolver&) = delete;

    /// Starts the lookup of `endpointUrl`'s host. Only the first call starts
    /// anything; later calls return the same future and drop their callback.
    std::shared_future<ResolveResultType> resolve(std::string name, std::string endpointUrl, uint32_t timeoutMs,
                                                  Callback callback);

    /// True for an IP address in its standard text form only (not "::0001" or
    /// "192.168.000.001"); letters compare without regard to case.
    static bool isIpAddress(const std::string& text);
    static bool isIpv4address(const std::string& text);
    static bool isIpv6address(const std::string& text);

private:
    // Called with `lock` (of mutex) held; releases it while the callbacks run.
    void deliver(std::unique_lock<std::recursive_mutex>& lock);
    void releaseIoObjects();
    uint32_t millisecondsSinceStart() const;

    std::promise<ResolveResultType> resultPromise;
    std::vector<Callback> callbacks;
    std::shared_future<ResolveResultType> resultFuture;
    ResolveResultType resolveResult;
    mutable std::recursive_mutex mutex;
    std::shared_ptr<IpAddressResolverImpl> impl;
    bool completed = false;
};

namespace Utils {

/// Blocks until the host of `endpointUrl` resolves to at least one IPv4
/// address (true), or the lookup fails or `timeoutMs` passes (false). Must not
/// be called on a library I/O thread.
bool hostNameCanBeResolved(const std::string& endpointUrl, uint32_t timeoutMs);

} // namespace Utils

} // namespace TEV::OpcUa
