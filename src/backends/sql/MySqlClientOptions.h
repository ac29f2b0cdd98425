#pragma once

#include "configuration/DbSettings.h"

#include <atomic>
#include <string>
#include <vector>

struct st_mysql;

// The MySQL client options of a back end's settings, applied to a MariaDB client handle before
// it connects. The keys are the MySQL client library's option names; MariaDB's client has no
// MYSQL_OPT_SSL_MODE, so the mode is mapped: 3 (required) enforces TLS, 4 and 5 (verify CA,
// verify identity) also verify the server's certificate; options it lacks are skipped with a
// warning.
//
// The client's own reconnect stays off whatever the options say: a call on a lost connection
// would open a new one by itself, on a socket no stop can reach, with a connect limit of its own,
// and would go on with a transaction's next statement outside that transaction. The back end
// opens its connections itself.
//
// Every wait of the client for its socket (connect, handshake, reads and writes) ends by its own
// time-out, or at once when the flag the calling thread named is set.
class MySqlClientOptions {
public:
    // Applies the options; returns the warnings (also logged), one per option not applied.
    static std::vector<std::string> apply(st_mysql* handle, const DbSettings& settings);
    // The calls of the calling thread give up once `stop` is set (null: never); returns the flag
    // named before.
    static const std::atomic<bool>* giveUpCallsOnThisThreadWhen(const std::atomic<bool>* stop);
    // Whether a wait of a call of the calling thread ended at its time-out since the last time
    // this was asked (a read time-out: the statement did not finish within the back end's
    // timeout); clears it.
    static bool takeTimeOutOfThisThread();
};

// For its lifetime, the calls of the calling thread give up once `stop` is set (see
// MySqlClientOptions::giveUpCallsOnThisThreadWhen); the flag named before is named again at its end.
class MySqlCallsGiveUpWhen {
public:
    explicit MySqlCallsGiveUpWhen(const std::atomic<bool>* stop)
        : previous(MySqlClientOptions::giveUpCallsOnThisThreadWhen(stop))
    {}
    ~MySqlCallsGiveUpWhen() { MySqlClientOptions::giveUpCallsOnThisThreadWhen(previous); }
    MySqlCallsGiveUpWhen(const MySqlCallsGiveUpWhen&) = delete;
    MySqlCallsGiveUpWhen& operator=(const MySqlCallsGiveUpWhen&) = delete;

private:
    const std::atomic<bool>* previous;
};
