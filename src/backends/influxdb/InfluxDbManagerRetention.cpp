/*
 * Asks the connected database how long it keeps data and settles the period the manager works
 * with. The query and the way its reply is read depend on the server version; a bad status code
 * and an exception end in the same helper, which logs the message, records it as the last error
 * and turns it into a bad result. After that a configured period takes precedence over the one
 * read, so the query then only serves the log and the returned status.
 */
#include "backends/influxdb/InfluxDbManager.h"
#include "backends/influxdb/InfluxDbReplies.h"

#include "core/Loggers.h"
#include "core/Helper.h"

#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>

using TEV::kzl::Helper;
using TEV::kzl::RequestFailedWithErrorException;
using TEV::kzl::RestClient;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::StatusCode;

// The result tells whether the query succeeded, but retentionDuration is set in either case: after
// a failed query without a configured period it becomes 0, the initial value of durationRead.
TEV::OpcUa::OperationResult InfluxDbManager::getBacketInfo()
{
    uint32_t durationRead = 0;
    OperationResult result;
    const auto logDuration = [this](uint32_t duration) {
        if (retentionString.empty()) {
            appLogger()->info("InfluxDbManager: retention duration for database is {} seconds.", duration);
        } else {
            appLogger()->info("InfluxDbManager: retention duration for database is {} seconds, overridden by "
                              "configured value {}.",
                              duration, retentionString);
        }
    };
    const auto fail = [this, &result](const std::string& message) {
        appLogger()->critical(message);
        result = OperationResult(StatusCode::BadUnexpectedError, message);
        setLastError(message);
    };

    try {
        // Stays 404 when neither version branch applies, so an unknown version sends no request
        // and is reported as a failure.
        unsigned status = 404;
        if (isVersion1()) {
            RestClient::Request request;
            request.method = RestClient::Method::Get;
            request.url = baseUrl + "/query";
            request.arguments.emplace_back("db", settings.path);
            // The name becomes part of the query text here and so has to be quoted as an
            // identifier; the db argument carries it plain.
            request.arguments.emplace_back("q", "SHOW RETENTION POLICIES ON " + quoteIdentifier(settings.path));
            request.headers = requestHeaders(true);
            const auto reply = restClient->execute(request);
            status = reply.statusCode;
            if (status == 200) {
                durationRead = getDurationFromJson(reply.body);
                logDuration(durationRead);
            }
        } else if (isVersion2or3()) {
            RestClient::Request request;
            request.method = RestClient::Method::Get;
            request.url = baseUrl + "/api/v2/buckets";
            request.arguments = {{"org", organization}, {"name", bucket}};
            request.headers = requestHeaders(true);
            const auto reply = restClient->execute(request);
            status = reply.statusCode;
            if (status == 200) {
                // Failure is assumed until the body has yielded a period: a 200 reply without a
                // readable retention rule is reported as status 400.
                status = 400;
                if (const auto seconds = TEV::kzl::influxdb::bucketRetentionSeconds(reply.body)) {
                    durationRead = *seconds;
                    logDuration(durationRead);
                    status = 200;
                }
            }
        }
        if (status == 200) {
            appLogger()->trace("InfluxDbManager: bucket information successfully updated.");
        } else {
            fail(fmt::format("InfluxDbManager: Failed to update bucket information, http status code [{}]", status));
        }
    } catch (const RequestFailedWithErrorException& error) {
        fail(fmt::format("InfluxDbManager: Failed to update bucket information, error: [{}:{}].", error.getStatusCode(),
                         error.getReasonPhrase()));
    } catch (const boost::system::system_error& error) {
        // system_error derives from std::exception, so this handler has to stand before the
        // general one for the error code to reach the message.
        fail(fmt::format("Failed to update bucket information, system error: [{}/{}]", error.code().value(),
                         error.code().message()));
    } catch (const std::exception& error) {
        fail(fmt::format("Failed to update bucket information, error: [{}]", error.what()));
    }

    if (!retentionString.empty()) {
        retentionDuration = parseDurationString(retentionString);
        spdlog::info("InfluxDbManager: using configured retention duration ( {} seconds ) instead of the value read "
                     "from the DB ( {} seconds )",
                     retentionDuration, durationRead);
    } else {
        retentionDuration = durationRead;
    }
    return result;
}
