#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

// Slows password guessing down. Failed password checks are counted per account id and per client
// address within a window that restarts with every failure:
// - an account with three or more failures takes no attempt for a delay that doubles with every
//   further failure, up to a few seconds; so one account costs a guesser seconds per try however
//   many connections he opens, while its owner waits at most those seconds after the last
//   failure;
// - a client address past its limit of failures takes no attempt until its window has passed.
// A successful login clears the account's count. Refused attempts check no password and count
// nothing. Thread-safe.
class LoginThrottle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    struct Limits {
        // A failure counts until this long after the latest one of its key.
        std::chrono::seconds window{15 * 60};
        // The failure of an account from which on the next attempt waits.
        unsigned firstDelayedFailure = 3;
        std::chrono::milliseconds firstDelay{500};
        std::chrono::milliseconds maximumDelay{4000};
        // Failures from one client address within the window before it is refused.
        unsigned addressLimit = 30;
        // Keys kept at most, so that guesses at random ids cannot fill the memory.
        size_t maximumKeys = 100000;
    };

    LoginThrottle();
    explicit LoginThrottle(Limits limits, Clock clock = {});

    // Zero when a password for `accountId` from `clientAddress` may be checked now, otherwise how
    // long the caller must wait before trying again.
    std::chrono::milliseconds waitBefore(const std::string& accountId, const std::string& clientAddress);
    // Counts a failed password check.
    void failed(const std::string& accountId, const std::string& clientAddress);
    // Clears the account's failures after a successful check.
    void succeeded(const std::string& accountId);

    const Limits& limits() const { return settings; }

private:
    struct Failures {
        unsigned count = 0;
        TimePoint latest;
    };
    using Table = std::unordered_map<std::string, Failures>;

    TimePoint now() const;
    // The failures of `key` still inside the window, 0 when none.
    unsigned current(const Table& table, const std::string& key, TimePoint at) const;
    void count(Table& table, const std::string& key, TimePoint at);
    std::chrono::milliseconds accountDelay(unsigned failures) const;

    const Limits settings;
    const Clock clock;
    std::mutex mutex;
    // Guarded by `mutex`.
    Table accounts;
    Table addresses;
};
