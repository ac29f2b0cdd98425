/*
 * Reads the history of one variable in a time range back from InfluxDB. Read chooses the way by
 * server version: for 2 and 3 it posts Flux queries, first for the data type and then for the
 * field this type points to; otherwise it sends one InfluxQL query for all fields. Both kinds
 * filter by the measurement and the tags from getRecordContext, which the written lines carry too.
 * The HTTP client is shared, so requests run under clientMutex.
 */
#include "backends/influxdb/InfluxDbManager.h"
#include "backends/influxdb/InfluxDbReplies.h"

#include "core/Loggers.h"

#include <boost/system/system_error.hpp>

#include <fmt/format.h>

using TEV::kzl::RequestFailedWithErrorException;
using TEV::kzl::RestClient;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::DateTime;
using namespace TEV::kzl::influxdb;

namespace {

// "2024-05-01T10:00:00.123456Z": UTC, the fraction of the precision without group separators.
std::string rfc3339(const DateTime& time, DateTime::Precision precision)
{
    return time.toString(false, false, 'T', 'Z', precision);
}

} // namespace

std::string InfluxDbManager::composeFluxQuery(uint32_t variableId, const DateTime& from, const DateTime& to,
                                              const std::string& field, bool dataTypeRequest)
{
    const RecordContext context = getRecordContext(variableId);
    std::string query = "from(bucket: " + fluxStringLiteral(bucket) + ") ";
    // In Flux the start belongs to the range and the stop does not.
    query +=
        "|> range(start: " + rfc3339(from, timestampPrecision) + ", stop: " + rfc3339(to, timestampPrecision) + ") ";
    query += "|> filter(fn: (r) => r._measurement == " + fluxStringLiteral(getMeasurement(variableId));
    // The context holds tags escaped for line protocol, so the backslashes are taken off before
    // the text is quoted for Flux. The index tag of array elements is not in the context, so the
    // lines of all elements match.
    for (const auto& [key, value] : context.tags) {
        query +=
            " and r[" + fluxStringLiteral(unescapeTagText(key)) + "] == " + fluxStringLiteral(unescapeTagText(value));
    }
    query += " and r._field == " + fluxStringLiteral(field);
    query += ") ";
    if (dataTypeRequest) {
        query += "|> limit(n:1) ";
    } else {
        query += R"(|> group(columns: ["value_", "time_"]) |> yield())";
    }
    return query;
}

// One reply brings number, text, quality and data type, so no separate query for the type is
// needed. Each tag condition ends in AND, which is valid because the time condition follows, with
// or without tags.
std::string InfluxDbManager::composeInfluxQlQuery(uint32_t variableId, const DateTime& from, const DateTime& to)
{
    const RecordContext context = getRecordContext(variableId);
    std::string query = "SELECT * FROM " + quoteIdentifier(getMeasurement(variableId)) + " WHERE ";
    for (const auto& [key, value] : context.tags) {
        query += quoteIdentifier(unescapeTagText(key)) + " = " + quoteStringLiteral(unescapeTagText(value)) + " AND ";
    }
    query += "time >= " + quoteStringLiteral(from.toString(false, false, ' ', 0, DateTime::HundredNanoseconds)) +
             " AND time <= " + quoteStringLiteral(to.toString(false, false, ' ', 0, DateTime::HundredNanoseconds)) +
             " ORDER BY time asc";
    return query;
}

// Returns an empty string without a client or for a status other than 200; exceptions pass through
// to Read. The lock covers one request, so another thread's request may run between the two
// queries of Read.
std::string InfluxDbManager::postFluxQuery(const std::string& query)
{
    std::lock_guard lock(clientMutex);
    if (!restClient) {
        return {};
    }
    RestClient::Request request;
    request.method = RestClient::Method::Post;
    request.url = baseUrl + "/api/v2/query";
    request.arguments = {{"org", organization}};
    request.headers = {
        {"Authorization", "Token " + token}, {"Accept", "application/csv"}, {"Content-Type", "application/vnd.flux"}};
    request.body = query;
    auto reply = restClient->execute(request);
    return reply.statusCode == 200 ? std::move(reply.body) : std::string();
}

bool InfluxDbManager::Read(std::vector<TsdbRecord>& records, uint32_t variableId, const DateTime& from,
                           const DateTime& to)
{
    records.clear();
    if (!TimeSeriesDb::isConnected() || !restClientConnected) {
        return false;
    }
    const RecordContext context = getRecordContext(variableId);

    if (isVersion2or3()) {
        // 0 stands for no data type found. Numbers are written without that field, so 0 leads to
        // the numeric field below and another value to the string field.
        uint16_t dataType = 0;
        if (!context.dataTypeFieldKey.empty()) {
            try {
                dataType = readFluxDataType(
                    postFluxQuery(composeFluxQuery(variableId, from, to, context.dataTypeFieldKey, true)),
                    context.dataTypeFieldKey);
            } catch (const RequestFailedWithErrorException& error) {
                appLogger()->critical("InfluxDbManager: Failed to read data types from InfluxDb, error: [{}:{}:{}]",
                                      error.getStatusCode(), error.getReasonPhrase(), error.what());
            } catch (const std::runtime_error& error) {
                appLogger()->critical("InfluxDbManager: Failed to read data types from InfluxDb, error: [{}]",
                                      error.what());
            }
        }
        std::string reply;
        try {
            reply = postFluxQuery(composeFluxQuery(
                variableId, from, to, dataType != 0 ? context.strValueFieldKey : context.numValueFieldKey, false));
        } catch (const RequestFailedWithErrorException& error) {
            appLogger()->critical("InfluxDbManager: Failed to read data values from InfluxDb, error: [{}:{}:{}]",
                                  error.getStatusCode(), error.getReasonPhrase(), error.what());
        } catch (const std::runtime_error& error) {
            appLogger()->critical("InfluxDbManager: Failed to read data from InfluxDb, error: [{}]", error.what());
        }
        readFluxHistory(reply, variableId, context.dataTypeFieldKey, dataType, records);
        return true;
    }

    std::string reply;
    try {
        // composeInfluxQlQuery calls getRecordContext, which takes statChangeMutex while
        // clientMutex is held here. Code that needs both must lock them in this order, or two
        // threads can block each other.
        std::lock_guard lock(clientMutex);
        if (restClient) {
            RestClient::Request request;
            request.method = RestClient::Method::Get;
            request.url = baseUrl + "/query";
            request.arguments = {
                {"db", settings.path}, {"q", composeInfluxQlQuery(variableId, from, to)}, {"chunked", "false"}};
            // The credentials go in the Authorization header, never into the URL, where servers
            // and proxies log them.
            addBasicAuthorization(request.headers);
            auto answer = restClient->execute(request);
            if (answer.statusCode == 200) {
                reply = std::move(answer.body);
            }
        }
    } catch (const RequestFailedWithErrorException& error) {
        appLogger()->critical(
            "InfluxDbManager: Failed to read data values from InfluxDb, request failed with error: [{}:{}]",
            error.getStatusCode(), error.getReasonPhrase());
    } catch (const boost::system::system_error& error) {
        // system_error derives from runtime_error, so its handler has to stand before that one to
        // be reached.
        appLogger()->critical("InfluxDbManager: Failed to read data values from InfluxDb, REST client error: [{}]",
                              error.what());
    } catch (const std::runtime_error& error) {
        appLogger()->critical("InfluxDbManager: Failed to read data from InfluxDb, runtime error: [{}]", error.what());
    } catch (const std::exception& error) {
        appLogger()->critical("InfluxDbManager: Failed to read data from InfluxDb, fatal system error: [{}], "
                              "exiting.",
                              error.what());
        // Other exceptions go on to the caller after logging. The lock is released by then, as it
        // belongs to the try block.
        throw;
    }
    if (reply.empty()) {
        return true;
    }
    const HistoryFieldKeys keys{context.numValueFieldKey, context.strValueFieldKey, context.qulityFieldKey,
                                fieldKeyDataType};
    if (!readInfluxQlHistory(reply, variableId, keys, records)) {
        // Parsing may have added records before it failed, so they are dropped and a false result
        // comes without partial data.
        records.clear();
        const std::string error = queryError(reply);
        appLogger()->critical("InfluxDbManager: Failed to read data from InfluxDb, unexpected reply{}",
                              error.empty() ? std::string() : ": [" + error + "]");
        return false;
    }
    return true;
}
