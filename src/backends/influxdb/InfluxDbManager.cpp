/*
 * Brings up the HTTP link to an InfluxDB server and keeps track of whether it works. Init reads
 * the options, builds the shared client, starts the queue workers, then pings, learns the
 * retention period and, for 1.x, creates the database; its result decides what isConnected
 * answers. CheckConnection later repeats only the ping. The shared client is guarded by
 * clientMutex, while each writing thread has a client of its own, found through the instance
 * number. The first character of dbVersion selects endpoints and credentials, so it must be set
 * before any request is composed.
 */
#include "backends/influxdb/InfluxDbManager.h"

#include "backends/influxdb/InfluxDbThreadState.h"
#include "core/Loggers.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <iostream>

using TEV::kzl::Helper;
using TEV::kzl::RequestFailedWithErrorException;
using TEV::kzl::RestClient;
using TEV::kzl::detail::appLogger;
using TEV::kzl::detail::consoleLogger;
using TEV::kzl::influxdb::threadState;

namespace {

// Numbers start at 1 and are handed out atomically, so managers constructed on different threads
// still get distinct ones.
std::atomic<uint64_t> nextInstanceNumber{1};

} // namespace

InfluxDbManager::InfluxDbManager(const DbSettings& settings)
    : TimeSeriesDb(settings), dateTime1970(DateTime::ticksFrom1601To1970), instanceNumber(nextInstanceNumber++)
{}

InfluxDbManager::~InfluxDbManager()
{
    // Set first, because clientProperties gives the address of this flag to the clients as their
    // cancel flag. The queue is then stopped here rather than left to the base class, since after
    // this body the members and overrides of this class are gone.
    stopping = true;
    StopQueueProcessing();
}

std::string InfluxDbManager::quoteIdentifier(const std::string& name)
{
    // The backslash is escaped as well as the quote, otherwise a name ending in a backslash would
    // swallow the closing quote. The name my"db becomes "my\"db".
    return "\"" + Helper::escapeString(name, {'"', '\\'}, '\\') + "\"";
}

std::string InfluxDbManager::quoteStringLiteral(const std::string& text)
{
    return "'" + Helper::escapeString(text, {'\'', '\\'}, '\\') + "'";
}

void InfluxDbManager::readOptions(std::string& errorText)
{
    // Init can run again for a reconnect, so the collections are emptied first; otherwise codes
    // and keys of the previous run would remain or pile up.
    ignoreWriteErrorCodes.clear();
    if (settings.hasOption("ignoreWriteErrors")) {
        for (const auto& piece : Helper::splitString(settings.getOptionString("ignoreWriteErrors"), ',')) {
            // A piece that converts to 0 is skipped, so 0 can never become an ignored code.
            // "400,500" gives the set {400, 500}.
            if (const auto code = Helper::fromString<uint32_t>(piece); code != 0) {
                ignoreWriteErrorCodes.insert(code);
            }
        }
    } else if (settings.getOptionBool("ignoreWriteError")) {
        // The single flag counts only when the list option is absent, and it stands for status 500
        // alone.
        ignoreWriteErrorCodes.insert(500);
    }

    templateToWriteInvalidUTF8strings = settings.hasOption("templateToWriteInvalidUTF8strings")
                                            ? settings.getOptionString("templateToWriteInvalidUTF8strings")
                                            : std::string("{}");
    writeInvalidUTF8StringsInHexFormat = settings.getOptionBool("writeInvalidUTF8StringsInHexFormat");
    prefixStringsWrittenInHexFormatBy0x = settings.getOptionBool("prefixStringsWrittenInHexFormatBy0x");
    // Worked out once here, so that the template need not be searched again for its placeholder.
    templateToWriteInvalidUTF8stringsHasValue = templateToWriteInvalidUTF8strings.find("{}") != std::string::npos;

    complexTypeFieldTagKeys.clear();
    statusLogMeasurementValue.clear();
    statusLogTagName.clear();
    statusLogTagValue.clear();
    statusLogValueFieldName.clear();
    rapidjson::Document options;
    // Arrays and nested objects are taken from the raw JSON text. When it does not parse to an
    // object, the status log texts stay empty and the tag keys consist of the generated defaults
    // alone.
    if (Helper::jsonFromString(settings.json, options) && options.IsObject()) {
        if (const auto keys = options.FindMember("complexTypeFieldTagKeys");
            keys != options.MemberEnd() && keys->value.IsArray()) {
            for (const auto& key : keys->value.GetArray()) {
                // An entry that is not a string is dropped and the later ones move up a level,
                // since a key's position in the list is its nesting level.
                if (key.IsString()) {
                    complexTypeFieldTagKeys.emplace_back(key.GetString(), key.GetStringLength());
                }
            }
        }
        if (const auto statusLog = options.FindMember("statusLog");
            statusLog != options.MemberEnd() && statusLog->value.IsObject()) {
            const auto& object = statusLog->value;
            // Gives an empty string both for a missing member and for one that is not a string, so
            // the callers below handle the two cases alike.
            const auto text = [&object](const char* name) {
                const auto member = object.FindMember(name);
                return member != object.MemberEnd() && member->value.IsString()
                           ? std::string(member->value.GetString(), member->value.GetStringLength())
                           : std::string();
            };
            statusLogMeasurementValue = text("measurement");
            if (statusLogMeasurementValue.empty()) {
                statusLogMeasurementValue = "logger";
            }
            statusLogTagName = text("tagName");
            // A tag value without a tag name cannot form a tag, so it is not even read then.
            statusLogTagValue = statusLogTagName.empty() ? std::string() : text("tagValue");
            statusLogValueFieldName = text("valueFieldName");
            if (statusLogValueFieldName.empty()) {
                statusLogValueFieldName = "status";
            }
            // A negative, fractional or quoted interval fails this test and leaves the 0 that Init
            // set beforehand.
            if (const auto interval = object.FindMember("interval");
                interval != object.MemberEnd() && interval->value.IsUint()) {
                statusLogInterval = interval->value.GetUint();
            }
        }
    }
    // Fills the list up to ten levels, numbering from the first missing one: with two configured
    // keys it adds fieldKeyLevel3 to fieldKeyLevel10. A list that already has ten or more entries
    // is left as it is.
    for (size_t level = complexTypeFieldTagKeys.size() + 1; level <= 10; ++level) {
        complexTypeFieldTagKeys.push_back(fmt::format("fieldKeyLevel{}", level));
    }

    // The default applies only when the option is absent; an option that is present but empty does
    // not fall back to it.
    const auto fieldKey = [this](const char* name, const char* defaultKey) {
        return settings.hasOption(name) ? settings.getOptionString(name) : std::string(defaultKey);
    };
    fieldKeyNumericValue = fieldKey("fieldKeyNumericValue", "v");
    fieldKeyStringValue = fieldKey("fieldKeyStringValue", "sv");
    fieldKeyStatus = fieldKey("fieldKeyStatus", "q");
    fieldKeyDataType = fieldKey("fieldKeyDataType", "t");
    (void)errorText;
}

RestClient::Properties InfluxDbManager::clientProperties() const
{
    RestClient::Properties properties;
    // Multiplied in 64 bits: 5,000,000 seconds are 5,000,000,000 milliseconds, which no longer fit
    // into 32 bits.
    properties.connectTimeout = std::chrono::milliseconds(uint64_t{settings.connectionWaitTimeInSeconds} * 1000);
    properties.sendTimeout = std::chrono::milliseconds(settings.timeout);
    properties.receiveTimeout = std::chrono::milliseconds(settings.timeout);
    // Both certificate settings come from members that Init fills in, so Init has to read those
    // options before it builds a client.
    properties.verifyServerCertificate = verifyServerCertificate;
    properties.caFile = caFile;
    // A pointer into this object: a client built from these properties must not be used after the
    // manager is destroyed.
    properties.cancel = &stopping;
    return properties;
}

bool InfluxDbManager::Init(bool reconnecting, bool testing)
{
    std::string errorText;
    if (settings.port == 0) {
        // Looks at position 0 only: "1.8" gives 8086, while "2.0" or a missing version gives 9999.
        // The choice is stored in the settings, so a later Init finds a port already set.
        settings.port = settings.getOptionString("version").rfind('1', 0) == 0 ? 8086 : 9999;
    }
    if (!reconnecting) {
        onConfigChanged();
    }
    // readOptions assigns the interval only when it finds a valid one; without this reset a
    // reconnect would keep the old value after the option was removed.
    statusLogInterval = 0;
    readOptions(errorText);

    lastConnectionState = ConnectionState::Unknown;
    bool result = TimeSeriesDb::Init(reconnecting, testing);
    if (result) {
        // An absent option means that the certificate is verified; only an explicit false turns
        // this off.
        verifyServerCertificate =
            !settings.hasOption("verifyServerCertificate") || settings.getOptionBool("verifyServerCertificate");
        caFile = settings.getOptionString("caFile");
        if (settings.useSecureMode && !verifyServerCertificate) {
            const std::string warning = getInfo() + ": the server's certificate is not verified (option "
                                                    "\"verifyServerCertificate\" is false); anyone between this "
                                                    "program and the server can read and change the data.";
            appLogger()->warn(warning);
            consoleLogger()->warn(warning);
        }
        {
            // Ping and createRestClient read the shared pointer under the same mutex, possibly on
            // other threads. A client replaced here lives on until its last holder lets go of it.
            std::lock_guard lock(clientMutex);
            restClient = std::make_shared<RestClient>(clientProperties());
        }

        baseUrl = std::string(settings.useSecureMode ? "https" : "http") + "://" + settings.host + ":" +
                  std::to_string(settings.port == 0 ? 8086 : settings.port);

        retentionString = settings.getOptionString("retentionDuration");
        // An absent option gives 10, whereas one that parses to 0 is raised to 1, so the delta is
        // never 0 after this point.
        retentionDelta =
            settings.hasOption("retentionDelta") ? parseDurationString(settings.getOptionString("retentionDelta")) : 10;
        if (retentionDelta == 0) {
            retentionDelta = 1;
        }
        // Any text other than "skip", including a missing option, selects "forward".
        actionForOutOfRangeTimestamps =
            settings.getOptionString("actionForOutOfRangeTimestamps") == "skip" ? "skip" : "forward";

        organization = settings.getOptionString("organization");
        bucket = settings.getOptionString("bucket");
        // Opened once here: a stored secret takes a deliberately slow key derivation to open,
        // which every request would otherwise pay.
        password = Helper::decrypt(settings.password);
        // The password setting doubles as the API token; the separate "token" option is consulted
        // only when the password is empty.
        token = password;
        if (token.empty()) {
            token = Helper::decrypt(settings.getOptionString("token"));
        }

        dbVersion = settings.getOptionString("version");
        if (dbVersion.empty()) {
            dbVersion = "2.0";
            const std::string message =
                "InfluxDb node of the configuration does not have option \"version\", setting it to default value "
                "\"2.0\"";
            appLogger()->critical(message);
            std::cout << message << std::endl;
            errorText += message + "\n";
        }

        // The result always lies between 6 and 22: a configured 3 becomes 6, 30 becomes 22, and an
        // absent option gives 20.
        decimalPrecision = settings.hasOption("decimalPrecision") ? settings.getOptionInt("decimalPrecision") : 20;
        if (decimalPrecision <= 5) {
            decimalPrecision = 6;
        } else if (decimalPrecision > 22) {
            decimalPrecision = 22;
        }
        convertNumericValuesToDouble = true;
        if (settings.hasOption("convertNumericValuesToDouble")) {
            convertNumericValuesToDouble = settings.getOptionBool("convertNumericValuesToDouble");
        }
        writeArraysAsSingleStringValue = true;
        if (settings.hasOption("writeArraysAsSingleStringValue")) {
            writeArraysAsSingleStringValue = settings.getOptionBool("writeArraysAsSingleStringValue");
        }

        // The workers are started once and kept across reconnects. They start only after the
        // options, credentials and version above are in place, and they start even if the ping
        // below then fails.
        if (!reconnecting) {
            StartQueueProcessing();
        }

        const std::string attempt = fmt::format("Attempting to connect to the TSDB of type[{}] at {}:{}", settings.type,
                                                settings.host, settings.port);
        consoleLogger()->info(attempt);
        appLogger()->info(attempt);

        result = Ping();
        if (result) {
            // A server that answers the ping still counts as failed when its retention period
            // cannot be learnt; the reason is kept as the last error.
            const auto bucketInfo = getBacketInfo();
            if (!bucketInfo.isGood()) {
                result = false;
                setLastError(bucketInfo.toString());
            } else {
                setLastError("");
            }
        }
        if (result) {
            if (isVersion1()) {
                result = createDatabase(errorText);
            }
            initialized = result;
            // errorText can hold a message even on success, such as the note about the defaulted
            // version or an ignored database error.
            setLastError(errorText);
        }
    }

    // Also reached when the base class initialisation failed, so both connection indicators
    // reflect the outcome on every path.
    lastConnectionState = result ? ConnectionState::Connected : ConnectionState::FailedToConnect;
    if (result) {
        std::cout << "InfluxDbManager: connected to [" << getInfo() << "]" << std::endl;
    }
    restClientConnected = result;
    return result;
}

bool InfluxDbManager::createDatabase(std::string& errorText)
{
    // Creation is skipped only by an explicit false. Otherwise the statement is sent on every
    // Init, which is harmless because InfluxDB 1.x leaves an existing database untouched.
    if (settings.hasOption("createDatabase") && !settings.getOptionBool("createDatabase")) {
        return true;
    }
    // Starts as a failure code, so that a missing client ends in the status check below instead of
    // passing as success.
    unsigned status = 400;
    try {
        std::lock_guard lock(clientMutex);
        if (restClient) {
            RestClient::Request request;
            request.method = RestClient::Method::Post;
            request.url = baseUrl + "/query";
            request.arguments.emplace_back("q", "CREATE DATABASE " + quoteIdentifier(settings.path));
            request.headers = requestHeaders(true);
            const auto reply = restClient->execute(request);
            status = reply.statusCode;
            // InfluxDB answers a refused statement with 200 and the reason inside the reply.
            if (const std::string refusal = queryError(reply.body); !refusal.empty()) {
                // Thrown into the handler below, so a refused statement and a failed transfer
                // share one treatment, including the option to ignore them.
                throw std::runtime_error(refusal);
            }
        }
    } catch (const std::exception& error) {
        const bool ignore = settings.getOptionBool("ignoreCreateDatabaseError");
        const std::string message =
            "Failed to create/check InfluxDB database [" + settings.path + "], error [" + error.what() +
            (ignore ? "]. Ignoring this error according to the option [ignoreCreateDatabaseError]." : "]");
        std::cout << message << std::endl;
        errorText += message + "\n";
        lastConnectionState = ConnectionState::FailedToConnect;
        if (!ignore) {
            return false;
        }
        // Lets an ignored error pass the status check that follows.
        status = 200;
    }
    if (status != 200) {
        const std::string message = "Failed to create/check InfluxDB database [" + settings.path +
                                    "], returned http status code " + std::to_string(status) + ".";
        std::cout << message << std::endl;
        errorText += message + "\n";
        return false;
    }
    return true;
}

std::string InfluxDbManager::queryError(const std::string& replyBody)
{
    rapidjson::Document document;
    // A body that is not a JSON object yields no error text, so an empty result alone does not
    // prove success; createDatabase checks the HTTP status as well.
    if (!Helper::jsonFromString(replyBody, document) || !document.IsObject()) {
        return {};
    }
    if (const auto error = document.FindMember("error"); error != document.MemberEnd() && error->value.IsString()) {
        return error->value.GetString();
    }
    const auto results = document.FindMember("results");
    if (results == document.MemberEnd() || !results->value.IsArray()) {
        return {};
    }
    // Each statement has its own result entry, and the first one with an error wins:
    // {"results":[{},{"error":"x"}]} gives "x".
    for (const auto& result : results->value.GetArray()) {
        if (!result.IsObject()) {
            continue;
        }
        if (const auto error = result.FindMember("error"); error != result.MemberEnd() && error->value.IsString()) {
            return error->value.GetString();
        }
    }
    return {};
}

RestClient::Fields InfluxDbManager::requestHeaders(bool withContentType) const
{
    RestClient::Fields headers{{"X-Client", GlobalConfig::getProductName()}};
    if (withContentType) {
        headers.emplace_back("Content-Type", "text/plain");
    }
    // Versions other than 2 and 3 fall into the Basic branch.
    if (isVersion2or3()) {
        headers.emplace_back("Authorization", "Token " + token);
    } else {
        addBasicAuthorization(headers);
    }
    return headers;
}

void InfluxDbManager::addBasicAuthorization(RestClient::Fields& headers) const
{
    // Without a user name the header is left out altogether rather than sent with empty
    // credentials.
    if (!settings.userName.empty()) {
        headers.emplace_back("Authorization", "Basic " + Helper::base64encode(settings.userName + ":" + password));
    }
}

bool InfluxDbManager::Ping()
{
    // Held for the whole request, so Init cannot swap the client meanwhile and pings from several
    // threads run one after another.
    std::lock_guard lock(clientMutex);
    // Stays 0 when there is no client yet, which is reported below as a failed ping.
    unsigned status = 0;
    try {
        if (restClient) {
            RestClient::Request request;
            request.method = RestClient::Method::Get;
            if (isVersion2or3()) {
                request.url = baseUrl + "/health";
                request.headers = requestHeaders(false);
            } else {
                request.url = baseUrl + "/ping";
                request.arguments.emplace_back("verbose", "true");
                addBasicAuthorization(request.headers);
            }
            status = restClient->execute(request).statusCode;
        }
    } catch (const std::exception& error) {
        const std::string message =
            "Failed to connect to InfluxDb endpoint at [" + baseUrl + "], error: [" + error.what() + "]";
        repeatedLines.log(appLogger(), spdlog::level::critical, message);
        setLastError(message);
        return false;
    }
    // InfluxDB 1.x answers the verbose ping with 204 (1.6) or 200 (later versions).
    if (status == 200 || (status == 204 && !isVersion2or3())) {
        setLastError("");
        return true;
    }
    setLastError(fmt::format("Server returned http status code {} in response to ping call.", status));
    return false;
}

// Needs both the base class state and the flag that Init sets from its final result.
bool InfluxDbManager::isConnected() { return TimeSeriesDb::isConnected() && restClientConnected; }

bool InfluxDbManager::CheckConnection(bool)
{
    if (!isConnected()) {
        return false;
    }
    getWritingRestClient();
    if (!Ping()) {
        // Only the calling thread's client is closed and dropped; its next getWritingRestClient
        // call then builds a fresh one instead of reusing a connection that may be dead.
        auto& state = threadState(instanceNumber);
        if (state.writingRestClient) {
            state.writingRestClient->close();
            state.writingRestClient.reset();
        }
        return false;
    }
    // Sent only after a successful ping, when the server is known to answer.
    sendPendingStatusLine();
    return true;
}

std::shared_ptr<RestClient> InfluxDbManager::createRestClient()
{
    std::lock_guard lock(clientMutex);
    // Before Init has built the shared client, the settings behind clientProperties are not yet
    // read, so default properties are used.
    return std::make_shared<RestClient>(restClient ? clientProperties() : RestClient::Properties{});
}

std::shared_ptr<RestClient> InfluxDbManager::getWritingRestClient()
{
    auto& state = threadState(instanceNumber);
    // Created lazily and then reused by this thread, also after CheckConnection or the thread's
    // exit has reset the pointer.
    if (!state.writingRestClient) {
        state.writingRestClient = createRestClient();
    }
    return state.writingRestClient;
}

void InfluxDbManager::onExitProcessingThread()
{
    // The state belongs to the ending thread, so its connection has to be closed from that thread,
    // before the base class does its own part.
    auto& state = threadState(instanceNumber);
    if (state.writingRestClient) {
        state.writingRestClient->close();
        state.writingRestClient.reset();
    }
    TimeSeriesDb::onExitProcessingThread();
}

void InfluxDbManager::clearCache()
{
    // One lock spans both steps, so a thread that takes the same mutex never sees the base cache
    // emptied while old record contexts remain.
    std::lock_guard lock(statChangeMutex);
    TimeSeriesDb::clearCache();
    mapRecordContext.clear();
}
