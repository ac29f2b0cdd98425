/*
 * Sets a MySQL client handle's options from the back end's settings and gives the client a socket
 * wait that a stop flag can end. apply starts from defaults, lets the JSON options replace them,
 * passes them to the handle and installs waitForSocket; it belongs before the connection is made.
 * The stop flag and the time-out mark are kept per thread, so they concern the calls made on the
 * thread that sets or reads them. giveUpCallsOnThisThreadWhen sets the flag, and
 * takeTimeOutOfThisThread tells afterwards whether a wait ran out of time or not.
 */
#include "backends/sql/MySqlClientOptions.h"

#include "core/Loggers.h"
#include "core/Helper.h"

#include <mysql.h>
#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

using TEV::kzl::detail::appLogger;

namespace {

// Null means that this thread's waits end only by their time-out or the socket. The flag is not
// owned here and must outlive its use by the thread.
thread_local const std::atomic<bool>* callsGiveUpWhen = nullptr;
// Whether a wait of this thread for its socket ended at its time-out (not by a stop) since the
// last look.
thread_local bool waitRanOutOfTime = false;

// The client's wait for its socket, as poll with the client's time-out (negative: none), in
// slices so that the calling thread's stop flag ends it: 0 (a time-out to the client) once it is
// set.
int waitForSocket(my_socket socket, my_bool isRead, int timeout)
{
    using Clock = std::chrono::steady_clock;
    // For a negative time-out this is simply the present moment, and the loop never looks at it.
    const auto until = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
    pollfd descriptor{};
    descriptor.fd = socket;
    descriptor.events = static_cast<short>(isRead != 0 ? POLLIN : POLLOUT);
    while (true) {
        // Checked before the time left, so a wait ended by a stop does not set waitRanOutOfTime
        // even if its time is up as well.
        if (callsGiveUpWhen != nullptr && callsGiveUpWhen->load()) {
            errno = ETIMEDOUT;
            return 0;
        }
        // The longest a set stop flag goes unnoticed during a wait, in milliseconds. A time-out of
        // 120 is waited for in slices of about 50, 50 and 20.
        int slice = 50;
        if (timeout >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                waitRanOutOfTime = true;
                errno = ETIMEDOUT;
                return 0;
            }
            slice = static_cast<int>(std::min<int64_t>(left, slice));
        }
        const int ready = ::poll(&descriptor, 1, slice);
        // Zero only means that this slice ended, and an interrupted poll is repeated; readiness
        // and real errors go back to the client.
        if (ready != 0 && !(ready < 0 && errno == EINTR)) {
            return ready;
        }
    }
}

} // namespace

// Returns the flag set before, so a caller can put it back when its own section ends; null
// switches the stop off.
const std::atomic<bool>* MySqlClientOptions::giveUpCallsOnThisThreadWhen(const std::atomic<bool>* stop)
{
    return std::exchange(callsGiveUpWhen, stop);
}

// Reading also clears the mark, so a time-out is reported once. A caller that wants to know about
// one particular call has to clear it beforehand.
bool MySqlClientOptions::takeTimeOutOfThisThread() { return std::exchange(waitRanOutOfTime, false); }

// Returns a warning for each option that could not be applied, and logs it too. A failed option
// does not stop the rest. Unreadable JSON is only logged and does not appear in the returned list.
std::vector<std::string> MySqlClientOptions::apply(st_mysql* handle, const DbSettings& settings)
{
    std::vector<std::string> warnings;
    auto warn = [&](const std::string& key, int result) {
        warnings.push_back(fmt::format("MySQL db initialization: failed to set option [{}], result = {}", key, result));
        appLogger()->warn("{}", warnings.back());
    };
    rapidjson::Document options;
    const bool parsed =
        TEV::kzl::Helper::jsonFromString(settings.json.empty() ? "{}" : settings.json, options) && options.IsObject();
    if (!parsed) {
        appLogger()->error("MySQL: the back end's JSON options cannot be read; the defaults are used.");
    }
    const bool memSql = settings.getOptionBool("MemSQL");

    // An empty text means that the option is not set and the client's own default holds. An empty
    // string in the JSON therefore also takes back the plug-in preset for MemSQL.
    std::map<std::string, std::string> texts = {
        {"MYSQL_DEFAULT_AUTH", memSql ? "mysql_native_password" : ""},
        {"MYSQL_OPT_SSL_CA", ""},
        {"MYSQL_OPT_SSL_CAPATH", ""},
        {"MYSQL_OPT_SSL_CERT", ""},
        {"MYSQL_OPT_SSL_CIPHER", ""},
        {"MYSQL_OPT_SSL_CRL", ""},
        {"MYSQL_OPT_SSL_CRLPATH", ""},
        {"MYSQL_OPT_SSL_KEY", ""},
        {"MYSQL_OPT_TLS_VERSION", ""},
        {"MYSQL_SERVER_PUBLIC_KEY", ""},
        {"MYSQL_SET_CHARSET_NAME", ""},
    };
    // Whole seconds, rounded down but not below one: 2500 gives 2, and 900 gives 1.
    const unsigned readTimeout = settings.timeout / 1000 == 0 ? 1 : settings.timeout / 1000;
    std::map<std::string, unsigned> numbers = {
        {"MYSQL_OPT_CONNECT_TIMEOUT", settings.connectionWaitTimeInSeconds},
        {"MYSQL_OPT_READ_TIMEOUT", readTimeout},
        {"MYSQL_OPT_RETRY_COUNT", 1},
        {"MYSQL_OPT_SSL_MODE", settings.useSecureMode ? 3u : 1u},
        {"MYSQL_OPT_WRITE_TIMEOUT", readTimeout},
    };
    bool reconnectAsked = false;
    if (parsed) {
        for (auto& [key, value] : texts) {
            const auto member = options.FindMember(key.c_str());
            if (member != options.MemberEnd() && member->value.IsString()) {
                value = member->value.GetString();
            }
        }
        for (auto& [key, value] : numbers) {
            const auto member = options.FindMember(key.c_str());
            // A negative number, a fraction or a number in quotes is not taken, and the default
            // stays without a warning.
            if (member != options.MemberEnd() && member->value.IsUint()) {
                value = member->value.GetUint();
            }
        }
        const auto member = options.FindMember("MYSQL_OPT_RECONNECT");
        if (member != options.MemberEnd() && member->value.IsBool()) {
            reconnectAsked = member->value.GetBool();
        }
    }

    // Needs an entry for every key of texts, because at() below throws for a missing one.
    const std::map<std::string, mysql_option> textOptions = {
        {"MYSQL_DEFAULT_AUTH", MYSQL_DEFAULT_AUTH},         {"MYSQL_OPT_SSL_CA", MYSQL_OPT_SSL_CA},
        {"MYSQL_OPT_SSL_CAPATH", MYSQL_OPT_SSL_CAPATH},     {"MYSQL_OPT_SSL_CERT", MYSQL_OPT_SSL_CERT},
        {"MYSQL_OPT_SSL_CIPHER", MYSQL_OPT_SSL_CIPHER},     {"MYSQL_OPT_SSL_CRL", MYSQL_OPT_SSL_CRL},
        {"MYSQL_OPT_SSL_CRLPATH", MYSQL_OPT_SSL_CRLPATH},   {"MYSQL_OPT_SSL_KEY", MYSQL_OPT_SSL_KEY},
        {"MYSQL_OPT_TLS_VERSION", MARIADB_OPT_TLS_VERSION}, {"MYSQL_SERVER_PUBLIC_KEY", MYSQL_SERVER_PUBLIC_KEY},
        {"MYSQL_SET_CHARSET_NAME", MYSQL_SET_CHARSET_NAME},
    };
    for (const auto& [key, value] : texts) {
        if (!value.empty()) {
            if (const int result = mysql_options(handle, textOptions.at(key), value.c_str()); result != 0) {
                warn(key, result);
            }
        }
    }
    for (const auto& [key, value] : numbers) {
        // Stays 0 for a key that leads to no client call, so nothing is reported for it.
        int result = 0;
        if (key == "MYSQL_OPT_CONNECT_TIMEOUT") {
            result = mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &value);
        } else if (key == "MYSQL_OPT_READ_TIMEOUT") {
            result = mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &value);
        } else if (key == "MYSQL_OPT_WRITE_TIMEOUT") {
            result = mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &value);
        } else if (key == "MYSQL_OPT_SSL_MODE") {
            // Splits the mode into the client's two switches: 1 turns both off, 3 demands TLS
            // without checking the server's certificate, and 4 or more demands both.
            const my_bool enforce = value >= 3;
            const my_bool verify = value >= 4;
            if (value == 2) {
                // Preferred: MariaDB's client uses TLS when the server offers it, unasked.
                continue;
            }
            result = mysql_options(handle, MYSQL_OPT_SSL_ENFORCE, &enforce);
            // The second switch is tried only if the first was accepted, so the mode gives at most
            // one warning.
            if (result == 0) {
                result = mysql_options(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
            }
        } else if (key == "MYSQL_OPT_RETRY_COUNT") {
            // The MariaDB client has no retry count; the default of one try is what it does.
            if (value != 1) {
                // No call was made; the made-up failure sends a count other than 1 through the
                // common warning below.
                result = -1;
            }
        }
        if (result != 0) {
            warn(key, result);
        }
    }
    if (reconnectAsked) {
        warnings.push_back("MySQL db initialization: option [MYSQL_OPT_RECONNECT] not applied: the back end opens a "
                           "new connection itself, so that no call outlives its time-out and no transaction is "
                           "continued on another connection");
        appLogger()->warn("{}", warnings.back());
    }
    // Set to off whatever the JSON asked for, since a silent reconnect would lose the open
    // transaction and the session's state.
    const my_bool reconnectFlag = 0;
    if (const int result = mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnectFlag); result != 0) {
        warn("MYSQL_OPT_RECONNECT", result);
    }
    // From here on the handle's socket waits go through waitForSocket, which looks at the flag of
    // whichever thread makes the call, not of the one that ran apply.
    if (const int result = mysql_optionsv(handle, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&waitForSocket));
        result != 0) {
        warn("MARIADB_OPT_IO_WAIT", result);
    }
    return warnings;
}
