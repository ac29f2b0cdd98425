/*
 * Turns the host name of an endpoint URL into IP addresses without blocking the caller, and tells
 * literal addresses from names. resolve() claims an I/O context and starts a lookup and a deadline
 * timer on it, whose handlers run on that context's thread. The one that ends the attempt fills
 * resolveResult and calls deliver(), which hands a copy to the callbacks and then to the shared
 * future. The mutex guards the record and the completed flag, which lets one outcome through.
 * hostNameCanBeResolved() does a similar lookup apart from the class and blocks for its answer.
 */
#include <opcua/runtime/IpAddressResolver.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/TextUtils.h>

namespace TEV::OpcUa {

/// The I/O objects of one lookup, all on the claimed context.
class IpAddressResolverImpl {
public:
    // Declared first so that it is destroyed last: the resolver and the timer below still need the
    // context's services when they are destroyed.
    std::shared_ptr<boost::asio::io_context> ioContext;
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver;
    // A monotonic timer, so that a change of the wall clock cannot cut the
    // time-out short or stretch it.
    std::shared_ptr<boost::asio::steady_timer> deadlineTimer;
};

namespace {

const auto lookupFlags = boost::asio::ip::resolver_base::address_configured | boost::asio::ip::resolver_base::v4_mapped;

// Accepts only text already in the form the address prints itself in, letter case aside: "::1"
// passes, while "0:0:0:0:0:0:0:1" parses but prints as "::1" and is refused. The error code
// overload keeps a plain host name from throwing.
bool parsesAsAddress(const std::string& text, boost::asio::ip::address& address)
{
    boost::system::error_code error;
    address = boost::asio::ip::make_address(text, error);
    if (error) {
        return false;
    }
    return Utils::toLower(address.to_string()) == Utils::toLower(text);
}

int64_t nowInMilliseconds() { return DateTime(true).toMillisecondsSinceUnixEpoch(); }

} // namespace

bool IpAddressResolver::isIpAddress(const std::string& text)
{
    boost::asio::ip::address address;
    return parsesAsAddress(text, address);
}

bool IpAddressResolver::isIpv4address(const std::string& text)
{
    boost::asio::ip::address address;
    return parsesAsAddress(text, address) && address.is_v4();
}

bool IpAddressResolver::isIpv6address(const std::string& text)
{
    boost::asio::ip::address address;
    return parsesAsAddress(text, address) && address.is_v6();
}

IpAddressResolver::IpAddressResolver() : impl(std::make_shared<IpAddressResolverImpl>()) {}

IpAddressResolver::~IpAddressResolver()
{
    // A waiter's callback that throws, or a failed allocation for the message, must not end the
    // process from a destructor.
    try {
        std::string resolverName;
        {
            std::unique_lock lock(mutex);
            // The handlers hold weak references that can no longer be locked here, so once
            // cancelled they merely log and return.
            releaseIoObjects();
            if (impl->ioContext) {
                // The claim made in resolve() lasts until here, not just until the result is in.
                Utils::releaseIoService(impl->ioContext);
                impl->ioContext.reset();
            }
            // Waiters get BadObjectDeleted as a normal result; otherwise the future would throw
            // broken_promise once the promise is destroyed.
            if (!completed) {
                resolveResult.result =
                    OperationResult(StatusCode::BadObjectDeleted,
                                    fmt::format("Failed to resolve host name in the endpoint URL [{}], resolver object "
                                                "is deleted.",
                                                resolveResult.endpointUrl.toString()));
                resolveResult.executionTimeInMs = millisecondsSinceStart();
                deliver(lock);
            }
            resolverName = resolveResult.name;
        }
        spdlog::trace("IpAddressResolver [{}] deleted.", resolverName);
    } catch (const std::exception& error) {
        spdlog::error("IpAddressResolver: releasing the resolver failed: {}", error.what());
    } catch (...) {
        spdlog::error("IpAddressResolver: releasing the resolver failed");
    }
}

// The wall clock can be set back during a lookup, hence the floor at 0: a start at 10000 and now
// at 10250 gives 250, but now at 9000 gives 0 instead of a huge unsigned number.
uint32_t IpAddressResolver::millisecondsSinceStart() const
{
    if (!resolveResult.startTime.isSet()) {
        return 0;
    }
    const int64_t elapsed = nowInMilliseconds() - resolveResult.startTime.toMillisecondsSinceUnixEpoch();
    return elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
}

// The caller holds the lock and has filled resolveResult. The lock is held again on return but is
// released in between, so guarded state read before the call may have changed.
void IpAddressResolver::deliver(std::unique_lock<std::recursive_mutex>& lock)
{
    if (completed) {
        return;
    }
    // Set before the lock is released: a second path that gets the lock while the callbacks run
    // sees it and returns, so set_value() is not called twice, which would throw.
    completed = true;
    const std::vector<Callback> due = std::move(callbacks);
    callbacks.clear();
    const ResolveResultType result = resolveResult;
    // The callbacks take their owners' locks (a connection's state lock, held by the connection
    // while it calls resolve): they never run under this resolver's lock.
    lock.unlock();
    for (const auto& callback : due) {
        if (!callback) {
            continue;
        }
        // One failing callback must not keep the others or the future from
        // getting the outcome.
        try {
            callback(result);
        } catch (const std::exception& error) {
            spdlog::error("IpAddressResolver {}: completion callback failed: {}", result.name, error.what());
        } catch (const OperationResult& error) {
            spdlog::error("IpAddressResolver {}: completion callback failed: {}", result.name, error.toString());
        } catch (...) {
            spdlog::error("IpAddressResolver {}: completion callback failed", result.name);
        }
    }
    // The future becomes ready only after the last callback has returned, so a callback must not
    // wait on it: it would block the thread that has to set it.
    resultPromise.set_value(result);
    lock.lock();
}

// Call with the lock held. Pending operations end with operation_aborted, which both handlers
// ignore. The pointers are tested and reset, so the destructor can call this again after a
// finished lookup.
void IpAddressResolver::releaseIoObjects()
{
    if (impl->deadlineTimer) {
        impl->deadlineTimer->cancel();
        impl->deadlineTimer.reset();
    }
    if (impl->resolver) {
        impl->resolver->cancel();
        impl->resolver.reset();
    }
}

std::shared_future<ResolveResultType> IpAddressResolver::resolve(std::string name, std::string endpointUrl,
                                                                 uint32_t timeoutMs, Callback callback)
{
    // Held until the set-up is done, so a handler that fires early on the I/O thread waits until
    // the members are in place.
    std::unique_lock lock(mutex);
    // One object does one lookup: a later call gets the first call's future, and its own arguments
    // are not used.
    if (resolveResult.startTime.isSet() || resultFuture.valid()) {
        return resultFuture;
    }
    // Runs with the mutex held when setting the lookup up threw: the caller still gets its result.
    const auto failSetUp = [this, &lock](const std::string& reason) {
        resolveResult.result =
            OperationResult(StatusCode::BadUnexpectedError,
                            fmt::format("Failed to resolve host name in the endpoint URL [{}], error: {}",
                                        resolveResult.endpointUrl.toString(), reason));
        resolveResult.executionTimeInMs = millisecondsSinceStart();
        // A promise gives out its future once, so it is fetched here only if the failure came
        // before the line that normally does so.
        if (!resultFuture.valid()) {
            resultFuture = resultPromise.get_future().share();
        }
        deliver(lock);
        spdlog::error("{}", resolveResult.result.toString());
    };
    try {
        impl->ioContext = Utils::claimIoService();
        resultFuture = resultPromise.get_future().share();

        resolveResult.name = name;
        resolveResult.endpointUrl = endpointUrl;
        resolveResult.timeout = timeoutMs;
        callbacks.push_back(std::move(callback));
        resolveResult.startTime.now();

        // A strong reference in the handlers would keep this object alive until the time-out, even
        // after its last user let go. shared_from_this() throws if no shared_ptr owns the object,
        // and the attempt then ends in failSetUp().
        const std::weak_ptr<IpAddressResolver> weakSelf = shared_from_this();
        impl->resolver = std::make_shared<boost::asio::ip::tcp::resolver>(*impl->ioContext);
        impl->deadlineTimer = std::make_shared<boost::asio::steady_timer>(*impl->ioContext);

        impl->deadlineTimer->expires_after(std::chrono::milliseconds(timeoutMs));
        impl->deadlineTimer->async_wait([weakSelf, name](const boost::system::error_code& error) {
            // Declared before the lock and so released after it: the mutex still exists when the
            // lock lets go, even if this was the last reference.
            const auto self = weakSelf.lock();
            if (!self) {
                spdlog::warn("IpAddressResolver: timer {} is expired at {}", name, "timeout handler");
                return;
            }
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            std::unique_lock handlerLock(self->mutex);
            // Cancelling cannot recall a handler already queued with a success code, so the flag
            // decides, not the error code.
            if (self->completed) {
                return;
            }
            auto& record = self->resolveResult;
            record.executionTimeInMs = self->millisecondsSinceStart();
            record.result = OperationResult(
                StatusCode::BadTimeout,
                fmt::format("IpAddressResolver {}: Failed to resolve host name in the endpoint URL {} within {} ms. "
                            "Timeout is {} ms.",
                            name, record.endpointUrl.toString(), record.executionTimeInMs, record.timeout));
            spdlog::error("{}", record.result.toString());
            self->deliver(handlerLock);
            self->releaseIoObjects();
        });

        impl->resolver->async_resolve(
            resolveResult.endpointUrl.getHostName(), resolveResult.endpointUrl.getPortNumber(), lookupFlags,
            [weakSelf, name](const boost::system::error_code& error,
                             const boost::asio::ip::tcp::resolver::results_type& results) {
                const auto self = weakSelf.lock();
                if (!self) {
                    spdlog::warn("IpAddressResolver: resolver {} is expired at {}", name, "lookup handler");
                    return;
                }
                // A failed lookup is reported by the time-out, with its message.
                if (error) {
                    return;
                }
                std::unique_lock handlerLock(self->mutex);
                if (self->completed) {
                    return;
                }
                auto& record = self->resolveResult;
                record.executionTimeInMs = self->millisecondsSinceStart();
                spdlog::trace("IpAddressResolver {}: Host name in the endpoint URL {} resolved within {} ms.", name,
                              record.endpointUrl.toString(), record.executionTimeInMs);
                // Refills the cache from the literal addresses in dnsMap; the addresses found
                // below go into the two lists instead.
                record.clearCache();
                for (const auto& entry : results) {
                    if (record.hostName.empty()) {
                        record.hostName = entry.host_name();
                    }
                    if (record.port == 0) {
                        record.port = entry.endpoint().port();
                    }
                    const auto address = entry.endpoint().address();
                    (address.is_v4() ? record.ip4Addresses : record.ip6Addresses).push_back(address.to_string());
                }
                // Set even if no IPv4 address came back, which is why
                // ResolveResultType::resolved() checks the IPv4 list as well.
                record.isResolved = true;
                record.result = OperationResult();
                self->deliver(handlerLock);
                self->releaseIoObjects();
            });
    } catch (const std::exception& error) {
        failSetUp(error.what());
    } catch (const OperationResult& error) {
        failSetUp(error.toString());
    }
    return resultFuture;
}

namespace Utils {

// Must not be called on the I/O thread that serves the claimed context: the handlers could not run
// and the wait would not end. Only an IPv4 address counts, so an answer with IPv6 addresses alone
// gives false. A lookup error does not end the wait; the timer does.
bool hostNameCanBeResolved(const std::string& endpointUrlText, uint32_t timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    const TEV::EndpointUrl url(endpointUrlText);

    // Shared with both handlers, which may still run after the function has returned, so it cannot
    // live on the stack.
    struct State {
        bool resolved = false;
        std::atomic<bool> done{false};
        std::recursive_mutex mutex;
        std::shared_ptr<boost::asio::ip::tcp::resolver> resolver;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };
    auto state = std::make_shared<State>();
    std::shared_ptr<boost::asio::io_context> ioContext;
    try {
        ioContext = claimIoService();
        state->resolver = std::make_shared<boost::asio::ip::tcp::resolver>(*ioContext);
        state->timer = std::make_shared<boost::asio::steady_timer>(*ioContext);

        state->timer->expires_after(std::chrono::milliseconds(timeoutMs));
        state->timer->async_wait([state, endpointUrlText, timeoutMs](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            std::lock_guard lock(state->mutex);
            spdlog::error("Failed to resolve host name {} within {} ms.", endpointUrlText, timeoutMs);
            if (!state->done) {
                state->resolver->cancel();
                state->done = true;
            }
        });
        state->resolver->async_resolve(url.getHostName(), url.getPortNumber(), lookupFlags,
                                       [state](const boost::system::error_code& error,
                                               const boost::asio::ip::tcp::resolver::results_type& results) {
                                           if (error) {
                                               return;
                                           }
                                           std::lock_guard lock(state->mutex);
                                           if (state->done) {
                                               return;
                                           }
                                           state->timer->cancel();
                                           for (const auto& entry : results) {
                                               if (entry.endpoint().address().is_v4()) {
                                                   state->resolved = true;
                                               }
                                           }
                                           state->done = true;
                                       });
    } catch (...) {
        // Catches an OperationResult from claimIoService() too. Setting done ends the loop below
        // at once, with resolved still false.
        spdlog::error("Failed to resolve host name in the endpoint URL [{}]", endpointUrlText);
        state->done = true;
    }

    while (!state->done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool resolved = false;
    {
        // The handlers touch the I/O objects only while "done" is clear, so they
        // can go now, before the context they belong to is handed back.
        std::lock_guard lock(state->mutex);
        resolved = state->resolved;
        if (state->timer) {
            state->timer->cancel();
        }
        if (state->resolver) {
            state->resolver->cancel();
        }
        state->timer.reset();
        state->resolver.reset();
    }
    if (ioContext) {
        releaseIoService(ioContext);
    }
    const auto microseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (resolved) {
        spdlog::trace("Host name in the endpoint URL {} resolved in {} microseconds", endpointUrlText, microseconds);
    } else {
        spdlog::warn("Host name in the endpoint URL {} could not be resolved in {} microseconds", endpointUrlText,
                     microseconds);
    }
    return resolved;
}

} // namespace Utils

} // namespace TEV::OpcUa
