#pragma once

#include "configuration/DbSettings.h"

#include <string>
#include <vector>

struct st_mysql;

// The MySQL client options of a back end's settings, applied to a MariaDB client handle before
// it connects. The keys are the MySQL client library's option names; MariaDB's client has no
// MYSQL_OPT_SSL_MODE, so the mode is mapped: 3 (required) enforces TLS, 4 and 5 (verify CA,
// verify identity) also verify the server's certificate; options it lacks are skipped with a
// warning.
class MySqlClientOptions {
public:
    // Applies the options; returns the warnings (also logged), one per option not applied.
    static std::vector<std::string> apply(st_mysql* handle, const DbSettings& settings);
};
