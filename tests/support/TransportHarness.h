/*
 * Lets a test drive a real transport and wait for what it reports. Callbacks registered on the
 * transport push state changes and responses into wait queues, and the test takes them out with a
 * deadline, so it needs no sleeps of its own. Building the harness wires cryptor, codec, transport
 * and state callback together; connect then hands the transport an already filled-in resolve
 * result. Register response queues before triggering the traffic they should catch, since a queue
 * holds only what arrives after its callback is set.
 */
#pragma once

#include <opcua/transport/LifeTimeWatch.h>
#include <opcua/messages/BinaryCodec.h>
#include <opcua/runtime/HostNameResolution.h>
#include <opcua/security/Cryptor.h>
#include <opcua/transport/TcpTransport.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarvo::test {

// A value list that one thread fills and another waits on, with a deadline.
template <typename T>
class WaitQueue {
public:
    void push(T value)
    {
        {
            std::lock_guard lock(mutex);
            values.push_back(std::move(value));
        }
        // Notified after the lock is released, so a woken waiter need not block on the mutex
        // again.
        condition.notify_all();
    }

    // The next value that satisfies the predicate, dropping those before it; nothing after the
    // time-out.
    template <typename Predicate>
    std::optional<T> waitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex);
        // Fixed once for the whole call, so a stream of values that don't match cannot extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (!values.empty()) {
                T value = std::move(values.front());
                values.pop_front();
                // Dropped values are kept here too, which is what all() relies on. With 1, 2, 3
                // queued and a predicate for 2, the call returns 2, seen holds 1, 2 and values
                // still holds 3.
                seen.push_back(value);
                // Runs with the mutex held, so the predicate must not call back into this queue.
                if (predicate(value)) {
                    return value;
                }
            }
            // A value pushed just as the deadline passes still gets checked: the loop gives up
            // only when the queue is empty as well. Spurious wake-ups simply lead to another
            // round.
            if (condition.wait_until(lock, deadline) == std::cv_status::timeout && values.empty()) {
                return std::nullopt;
            }
        }
    }

    std::optional<T> next(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return waitFor([](const T&) { return true; }, timeout);
    }

    // Everything pushed so far, taken or not.
    std::vector<T> all()
    {
        std::lock_guard lock(mutex);
        // Taken values come first and waiting ones after, which together restore the order of
        // pushing.
        std::vector<T> result = seen;
        result.insert(result.end(), values.begin(), values.end());
        return result;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<T> values;
    std::vector<T> seen;
};

struct StateReport {
    TEV::OpcUa::ConnectionState state;
    TEV::OpcUa::OperationResult result;
};

// A TcpTransport with a BinaryCodec and a Cryptor, as the client connection sets one up, with
// its state reports and responses collected for the test.
class TransportHarness {
public:
    // A Cryptor for the policy None, as the client connection initialises one for such endpoints.
    static std::shared_ptr<TEV::OpcUa::Cryptor> noneCryptor()
    {
        auto cryptor = std::make_shared<TEV::OpcUa::Cryptor>();
        cryptor->initialize(TEV::OpcUa::SecurityPolicyId::None, TEV::OpcUa::MessageSecurityMode::None, nullptr, nullptr,
                            nullptr);
        return cryptor;
    }

    explicit TransportHarness(std::shared_ptr<TEV::OpcUa::Cryptor> cryptor = noneCryptor(),
                              const TEV::OpcUa::TransportSettings& settings = TEV::OpcUa::TransportSettings())
        : cryptor(std::move(cryptor))
    {
        // The parameter shadows the member and was moved from, so it is empty here; this-> picks
        // the member. Codec and transport must share this one cryptor.
        codec = std::make_shared<TEV::OpcUa::BinaryCodec>(this->cryptor);
        transport = std::make_shared<TEV::OpcUa::TcpTransport>(codec, this->cryptor);
        transport->setConfiguration(settings);
        transport->setName("Transport test");
        auto onState = std::make_shared<TEV::OpcUa::StateCallback>(
            [this](const std::string&, TEV::OpcUa::ConnectionState state, const TEV::OpcUa::OperationResult& result) {
                states.push({state, result});
            });
        transport->setCallback(onState);
    }

    // Runs before any member is destroyed, so reports made during the disconnect still find the
    // queue alive.
    ~TransportHarness()
    {
        transport->setShutdownFlag(true);
        transport->disconnect(false);
    }

    // Collects the responses of one type in a queue.
    template <typename Response>
    std::shared_ptr<WaitQueue<std::shared_ptr<Response>>> collect()
    {
        auto queue = std::make_shared<WaitQueue<std::shared_ptr<Response>>>();
        auto callback =
            std::make_shared<TEV::OpcUa::ResponseCallback<Response>>([queue](std::shared_ptr<Response>& response) {
                queue->push(response);
                return true;
            });
        transport->setCallback(callback);
        return queue;
    }

    static TEV::OpcUa::ResolveResultType resolution(const std::string& url,
                                                    const std::vector<std::string>& addresses = {})
    {
        TEV::OpcUa::ResolveResultType result;
        result.setRemoteEndpointUrl(url);
        result.setLocalUrlFromRemote();
        if (addresses.empty()) {
            result.resolved(true);
        } else {
            for (const auto& address : addresses) {
                result.addIpAddress(address);
            }
            // Set directly here, after the given addresses have been added in their order.
            result.isResolved = true;
        }
        return result;
    }

    TEV::OpcUa::OperationResult connect(const std::string& url, uint32_t timeoutMs = 5000,
                                        const std::vector<std::string>& addresses = {})
    {
        return transport->connect(resolution(url, addresses), watch, timeoutMs);
    }

    std::optional<StateReport> waitForState(TEV::OpcUa::ConnectionState state,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // Reports of other states are used up on the way, so wait for states in the order they
        // occur: after waiting for the second of two, a wait for the first finds only a new
        // report. states.all() still shows both.
        return states.waitFor([state](const StateReport& report) { return report.state == state; }, timeout);
    }

    // Destroyed last: the transport reports into it until it is gone.
    WaitQueue<StateReport> states;
    std::shared_ptr<TEV::OpcUa::Cryptor> cryptor;
    std::shared_ptr<TEV::OpcUa::BinaryCodec> codec;
    std::shared_ptr<TEV::OpcUa::TcpTransport> transport;
    std::shared_ptr<TEV::OpcUa::LifeTimeWatch> watch = std::make_shared<TEV::OpcUa::LifeTimeWatch>();
};

} // namespace quarvo::test
