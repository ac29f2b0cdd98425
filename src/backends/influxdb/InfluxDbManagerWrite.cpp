/*
 * Sends the collected batch of line protocol text and single status lines to InfluxDB and decides
 * what becomes of failures. The batch text and its counters live in the thread state; they are
 * posted as a whole, and where the server refuses the data the text is split into lines and posted
 * in ever smaller halves until single bad lines remain, which go to a file and are counted as
 * lost. Status lines bypass the batch: a start composed before the first connection waits in the
 * thread state and is sent ahead of the next status. Both paths build their requests with the same
 * method and report failures through the log and the last error.
 */
#include "backends/influxdb/InfluxDbManager.h"

#include "backends/influxdb/InfluxDbThreadState.h"
#include "core/Loggers.h"
#include "core/Helper.h"

#include <boost/beast/core/error.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <fstream>
#include <string_view>
#include <utility>

using TEV::kzl::Helper;
using TEV::kzl::RequestFailedWithErrorException;
using TEV::kzl::RestClient;
using TEV::kzl::detail::appLogger;
using TEV::kzl::influxdb::threadState;

namespace {

// Data errors: the server understood the request and refused (some of) its points. Anything else
// (no connection, time-outs, authentication, missing database, overload) is an outage that a later
// retry of the same batch may overcome.
bool isDataError(unsigned status) { return status == 400 || status == 413 || status == 422; }

// The views point into the given string, which must outlive them and stay unchanged. Empty lines
// are dropped, so a text of a, an empty line and b gives two entries, with or without a line break
// at the end.
std::vector<std::string_view> splitLines(const std::string& text)
{
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (!line.empty()) {
            lines.push_back(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return lines;
}

// Joins the lines from begin up to but not including end, with a line break between them and none
// after the last. The size is summed up first so that the text is allocated once.
std::string joinLines(const std::vector<std::string_view>& lines, size_t begin, size_t end)
{
    size_t size = 0;
    for (size_t i = begin; i < end; ++i) {
        size += lines[i].size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (size_t i = begin; i < end; ++i) {
        if (i != begin) {
            text += '\n';
        }
        text.append(lines[i]);
    }
    return text;
}

} // namespace

// Only builds the request. A statusWithoutRequest of 0 tells the caller to send it; any other
// value takes the place of the reply's status, and nothing is to be sent.
RestClient::Request InfluxDbManager::writeRequest(std::string body, unsigned& statusWithoutRequest) const
{
    RestClient::Request request;
    request.method = RestClient::Method::Post;
    request.body = std::move(body);
    statusWithoutRequest = 0;
    if (isVersion1()) {
        request.url = baseUrl + "/write";
        request.arguments = {{"db", settings.path}, {"precision", precision}};
        request.headers = requestHeaders(true);
    } else if (isVersion2or3()) {
        request.url = baseUrl + "/api/v2/write";
        request.arguments = {{"org", organization}, {"bucket", bucket}, {"precision", precision}};
        request.headers = requestHeaders(true);
    } else {
        // No API of that version: nothing is sent, and the write fails as a missing endpoint would.
        statusWithoutRequest = 404;
    }
    // This is only logged: for a known version the request is returned all the same, with the
    // empty precision among its arguments.
    if (precision.empty()) {
        appLogger()->critical("InfluxDbManager: InfluxDB precision is not set");
    }
    return request;
}

// Posts one body and sorts the outcome: Stored for 204, Ignored for a configured error code,
// Refused for a data error, Failed for the rest. The status and text of the refusal are filled
// only together with Refused. numberOfValues appears in messages alone and does not affect the
// request.
InfluxDbManager::WriteOutcome InfluxDbManager::postLines(RestClient& client, const std::string& body,
                                                         uint32_t numberOfValues, unsigned& refusedStatus,
                                                         std::string& refusal)
{
    refusedStatus = 0;
    try {
        unsigned status = 0;
        // The body is copied into the request, because the handler for an error reply still quotes
        // it in its message.
        const auto request = writeRequest(body, status);
        if (status == 0) {
            status = client.execute(request).statusCode;
        }
        if (status == 204) {
            appLogger()->trace("InfluxDbManager: Buffer with {} data values has been written to InfluxDb",
                               numberOfValues);
            return WriteOutcome::Stored;
        }
        // Reached with a status other than 204 that came back without an exception, or with the
        // 404 of an unknown version. Neither leads to a split of the batch.
        const std::string message = fmt::format(
            "InfluxDbManager: Failed to write buffer with {} data values to InfluxDb, http status code [{}]",
            numberOfValues, status);
        appLogger()->critical(message);
        setLastError(message);
        return WriteOutcome::Failed;
    } catch (const RequestFailedWithErrorException& error) {
        const std::string message =
            fmt::format("Failed to write {} data values to InfluxDb, error: [{}:{}], packet content: \n{}",
                        numberOfValues, error.getStatusCode(), error.getReasonPhrase(), body);
        appLogger()->critical(message);
        setLastError(message);
        // Asked before the data error check, so a configured code such as 400 counts the whole
        // batch as done, without a search for the refused lines.
        if (ignoreWriteErrorCodes.count(error.getStatusCode()) != 0) {
            appLogger()->critical("InfluxDb write error with code {} ignored.", error.getStatusCode());
            return WriteOutcome::Ignored;
        }
        if (isDataError(error.getStatusCode())) {
            refusedStatus = error.getStatusCode();
            refusal = error.getBody();
            return WriteOutcome::Refused;
        }
        return WriteOutcome::Failed;
    } catch (const boost::system::system_error& error) {
        // A write that ran out of time is tried again with fewer values: a server too slow for a
        // whole batch within the limit still takes the backlog.
        if (error.code() == boost::beast::error::timeout) {
            currentBatchTimedOut() = true;
        }
        const std::string message = fmt::format("Failed to write data to InfluxDb, system error: [{}/{}]",
                                                error.code().value(), error.code().message());
        appLogger()->critical(message);
        setLastError(message);
        return WriteOutcome::Failed;
    } catch (const std::exception& error) {
        const std::string message = fmt::format("Failed to write data to InfluxDb, error: [{}]", error.what());
        appLogger()->critical(message);
        setLastError(message);
        return WriteOutcome::Failed;
    }
}

bool InfluxDbManager::writeRefusedBatch(RestClient& client, const std::vector<std::string_view>& lines, size_t begin,
                                        size_t end, const std::string& refusal)
{
    // A single line cannot be halved, so it is the refused one itself. Setting it aside counts as
    // success, or one bad line would keep the whole batch failing.
    if (end - begin == 1) {
        setAsideRefusedLine(std::string(lines[begin]), refusal);
        return true;
    }
    // From two lines on, both halves are non-empty and smaller than the range, which is what ends
    // the recursion.
    const size_t middle = begin + (end - begin) / 2;
    for (const auto& [from, to] : {std::pair{begin, middle}, std::pair{middle, end}}) {
        unsigned status = 0;
        std::string message;
        const auto outcome =
            postLines(client, joinLines(lines, from, to), static_cast<uint32_t>(to - from), status, message);
        if (outcome == WriteOutcome::Failed) {
            return false;
        }
        // The reply to this half is passed down, not the one to the larger range, so a line set
        // aside is recorded with the reason given for it alone.
        if (outcome == WriteOutcome::Refused && !writeRefusedBatch(client, lines, from, to, message)) {
            return false;
        }
    }
    return true;
}

// Takes the text from the thread state, not from the parameter. True means the batch is dealt
// with, which includes ignored errors and lines set aside. Once a post was tried the collected
// text is gone whatever the result, so after false the values have to be put into the batch anew
// before another attempt.
bool InfluxDbManager::WriteBatch(Batch& /*batch*/)
{
    auto& state = threadState(instanceNumber);
    if (!state.outputBatch) {
        const std::string message = fmt::format("{}: output batch is null!", getInfo());
        appLogger()->critical(message);
        setLastError(message);
        return false;
    }
    std::string text = state.outputBatch->str();
    // Having nothing to send counts as success, though it is noted as the last error, and leaves
    // the connection flag as it was.
    if (text.empty()) {
        const std::string message = fmt::format("{}: output batch is empty!", getInfo());
        appLogger()->warn(message);
        setLastError(message);
        return true;
    }

    auto client = getWritingRestClient();
    unsigned refusedStatus = 0;
    std::string refusal;
    bool result = false;
    switch (postLines(*client, text, state.outputBatchSize, refusedStatus, refusal)) {
    case WriteOutcome::Stored:
    case WriteOutcome::Ignored:
        result = true;
        break;
    case WriteOutcome::Failed:
        result = false;
        break;
    case WriteOutcome::Refused: {
        // The server refused some points of the batch (InfluxDB 1.x stores the others and answers
        // "partial write"). Writing it again in halves finds the refused lines; points written twice
        // change nothing, as they have the same series and time.
        const auto lines = splitLines(text);
        result = writeRefusedBatch(*client, lines, 0, lines.size(), refusal);
        break;
    }
    }

    // The counters describe the text and are reset with it. Replacing the text does not reset the
    // stream's error flags, hence the separate clear.
    state.outputBatchSize = 0;
    state.outputBatchSizeExpanded = 0;
    state.outputBatch->str(std::string());
    state.outputBatch->clear();
    // After a failure the client is closed and dropped from the thread state, so that no later
    // write finds the closed one there.
    if (!result && state.writingRestClient) {
        state.writingRestClient->close();
        state.writingRestClient.reset();
    }
    restClientConnected = result;
    return result;
}

// Builds one line of line protocol. Measurement log, tag node with value a, field state and status
// Started give log,node=a state="Started" followed by the time. The time is that of composing, not
// of sending, which matters for a line that waits for the connection.
std::string InfluxDbManager::composeStatusLogMessage(const std::string& status)
{
    std::string line = escapeMeasurementValue(statusLogMeasurementValue);
    // Line protocol has no empty tag keys or values, so the tag is left out unless both parts are
    // configured.
    if (!statusLogTagName.empty() && !statusLogTagValue.empty()) {
        line += ",";
        line += escapeTagKey(statusLogTagName);
        line += "=";
        line += escapeTagValue(statusLogTagValue);
    }
    line += " ";
    line += escapeFieldKey(statusLogValueFieldName);
    line += "=\"";
    line += escapeFieldValue(status);
    line += "\" ";
    line += std::to_string(timestampOf(DateTime(true), 0));
    return line;
}

void InfluxDbManager::LogStatus(const std::string& status)
{
    // An empty measurement name switches status logging off.
    if (statusLogMeasurementValue.empty()) {
        return;
    }
    auto& state = threadState(instanceNumber);
    if (!initialized) {
        // The workers start before the first connection: their start is kept, with its time,
        // and written once the back end is connected.
        if (status == "Started") {
            // A second start before the connection replaces the first. Any other status in that
            // phase is dropped.
            state.pendingStatusLine = composeStatusLogMessage(status);
        }
        return;
    }
    // The waiting start goes out first, so it is sent before the status that follows it.
    sendPendingStatusLine();
    sendStatusLine(composeStatusLogMessage(status));
}

void InfluxDbManager::sendPendingStatusLine()
{
    auto& state = threadState(instanceNumber);
    if (!state.pendingStatusLine.empty() && initialized) {
        // The stored line is emptied before the sending begins, so it goes out at most once, even
        // when the sending fails.
        sendStatusLine(std::exchange(state.pendingStatusLine, std::string()));
    }
}

// Sends one line at once, past the output batch. A failure is logged and kept as the last error
// but not returned, and the line is not tried again, so it does not change the outcome of a value
// batch.
void InfluxDbManager::sendStatusLine(const std::string& line)
{
    try {
        unsigned code = 0;
        const auto request = writeRequest(line, code);
        if (code == 0) {
            code = getWritingRestClient()->execute(request).statusCode;
        }
        if (code == 204) {
            appLogger()->trace("InfluxDbManager: Status message has been written to InfluxDb: [{}]", line);
            return;
        }
        const std::string message =
            fmt::format("InfluxDbManager: Failed to write status message to InfluxDb, http status code [{}]", code);
        appLogger()->critical(message);
        setLastError(message);
    } catch (const RequestFailedWithErrorException& error) {
        const std::string message =
            fmt::format("Failed to write status message to InfluxDb, error: [{}:{}], packet content: \n{}",
                        error.getStatusCode(), error.getReasonPhrase(), line);
        appLogger()->critical(message);
        setLastError(message);
        // An ignored code only adds a log entry here, as there is no outcome to change.
        if (ignoreWriteErrorCodes.count(error.getStatusCode()) != 0) {
            appLogger()->critical("InfluxDb write error with code {} ignored.", error.getStatusCode());
        }
    } catch (const boost::system::system_error& error) {
        const std::string message = fmt::format("Failed to write status message to InfluxDb, system error: [{}/{}]",
                                                error.code().value(), error.code().message());
        appLogger()->critical(message);
        setLastError(message);
    } catch (const std::exception& error) {
        const std::string message =
            fmt::format("Failed to write status message to InfluxDb, error: [{}]", error.what());
        appLogger()->critical(message);
        setLastError(message);
    }
}

// Keeps a refused line outside the database: first in the log, then as a tab-separated record of
// time, manager, reason and line. A problem with the file is logged and does not stop the batch.
void InfluxDbManager::setAsideRefusedLine(const std::string& line, const std::string& refusal)
{
    appLogger()->error("{}: InfluxDB refused a line for good, it is set aside in [{}]: {} ({})", getInfo(),
                       rejectedValuesFile, line, refusal);
    try {
        const boost::filesystem::path file(rejectedValuesFile);
        // A bare file name has no parent path, and there is then no directory to create.
        if (file.has_parent_path()) {
            boost::filesystem::create_directories(file.parent_path());
        }
        std::ofstream output(file.string(), std::ios::app);
        output << DateTime(true).toString() << '\t' << getInfo() << '\t' << refusal << '\t' << line << '\n';
        // Covers a failed open as well, because the stream keeps its error state through the
        // output above.
        if (!output) {
            appLogger()->critical("{}: failed to append to [{}]", getInfo(), rejectedValuesFile);
        }
    } catch (const std::exception& error) {
        appLogger()->critical("{}: failed to append to [{}]: {}", getInfo(), rejectedValuesFile, error.what());
    }
    // Counted even when the file could not be written, as the database lacks the line either way.
    onValuesLost(1);
}
