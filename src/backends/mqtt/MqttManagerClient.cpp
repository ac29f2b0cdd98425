/*
 * Gives each thread that calls InitMqttClient its own MQTT client, and connects, checks, renews
 * and stops it. InitMqttClient first retires the thread's previous client, then turns the options
 * into connect options under statChangeMutex, and releases that mutex before it makes the client
 * and waits for the connection. Handlers running on the library's threads then keep a shared
 * connected flag, the last error and the connection state up to date, and isConnected and
 * CheckConnection read that flag. The client state is thread-local, so StopMqttClient acts only on
 * the client of the thread that calls it, while the option members are shared by the whole back
 * end.
 */
#include "backends/mqtt/MqttManager.h"

#include "core/Loggers.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

#include <opcua/runtime/FileUtils.h>

#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/x509cert.h>
#include <jwt/jwt.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <sstream>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::DateTime;

namespace {

// What one worker thread (or a thread running a connection test) keeps of its client.
struct ThreadClient {
    // Only compared with this and never dereferenced, so it may outlive the back end it names. The
    // accessors below use it to tell whether the rest of the state belongs to the back end that
    // asks.
    const MqttManager* owner = nullptr;
    std::shared_ptr<mqtt::async_client> client;
    // Kept after the connect because CheckConnection puts a renewed token into it and connects
    // again with the same options.
    std::shared_ptr<mqtt::connect_options> connectionOptions;
    // Shared with the client's handlers, which capture the pointer. The flag therefore stays valid
    // for a handler that runs after this thread's state has been replaced.
    std::shared_ptr<std::atomic<bool>> clientIsConnected;
    std::shared_ptr<ActionListener> actionListener;
    std::shared_ptr<MqttPendingMessages> pendingMessages;
    // When the token now used as password was made; CheckConnection measures the token's age from
    // here.
    DateTime jwtRefreshTime;
    int64_t connectTimeoutMilliseconds = 0;
};

// No lock guards the pointers in here, since only the owning thread can reach them. The objects
// behind them are shared with the library's threads and need their own protection.
thread_local ThreadClient threadState;

bool optionBool(const DbSettings& s, const char* name, bool absent)
{
    return s.hasOption(name) ? s.getOptionBool(name) : absent;
}

int64_t optionInt(const DbSettings& s, const char* name, int64_t absent)
{
    return s.hasOption(name) ? static_cast<int64_t>(s.getOptionInt(name)) : absent;
}

// The fallback counts only when the option is missing. One that is present but empty stays empty,
// which createJwtForGoogle relies on for the certificate paths.
std::string optionString(const DbSettings& s, const char* name, const std::string& absent)
{
    return s.hasOption(name) ? s.getOptionString(name) : absent;
}

// The current time in microseconds, hashed to 24 bits and written as six upper-case hex digits. It
// makes client ids of different starts unlikely to be equal, but does not guarantee it.
std::string timeHash()
{
    const std::string now = DateTime(true).toString(false, false, ' ', 0, DateTime::Microseconds);
    auto hash = Botan::HashFunction::create_or_throw("BLAKE2b(24)");
    hash->update(now);
    return Botan::hex_encode(hash->final(), true);
}

} // namespace

// Null when the thread's state belongs to another back end, so one back end cannot publish through
// the client of another that used the same thread before. The next three accessors follow the same
// rule.
std::shared_ptr<mqtt::async_client> MqttManager::threadClient()
{
    return threadState.owner == this ? threadState.client : nullptr;
}

std::shared_ptr<mqtt::connect_options> MqttManager::threadConnectionOptions()
{
    return threadState.owner == this ? threadState.connectionOptions : nullptr;
}

std::shared_ptr<MqttPendingMessages> MqttManager::threadPendingMessages()
{
    return threadState.owner == this ? threadState.pendingMessages : nullptr;
}

std::shared_ptr<ActionListener> MqttManager::threadActionListener()
{
    return threadState.owner == this ? threadState.actionListener : nullptr;
}

int64_t MqttManager::threadConnectTimeoutMilliseconds() { return threadState.connectTimeoutMilliseconds; }

// The answer depends on the calling thread. A thread with its own client gets the flag its
// handlers maintain, and it counts only once the back end is initialized; a thread without one,
// such as one asking for a status, gets the state of the base class.
bool MqttManager::isConnected()
{
    if (threadState.owner == this && threadState.clientIsConnected) {
        return initialized && threadState.clientIsConnected->load();
    }
    return TimeSeriesDb::isConnected();
}

void MqttManager::resetThreadClient()
{
    if (threadState.owner != this) {
        // What an earlier back end left on this thread is not ours to reuse.
        threadState = ThreadClient{};
        threadState.owner = this;
    }
    // The old client must be stopped before the account of pending messages is replaced below:
    // StopMqttClient hands the records in the old account back to the buffer, and a new account
    // would leave nothing to find them by.
    if (threadState.client) {
        StopMqttClient(false);
    }
    // The flag is made once and then reused for later clients of this back end on this thread; it
    // only goes back to false.
    if (!threadState.clientIsConnected) {
        threadState.clientIsConnected = std::make_shared<std::atomic<bool>>(false);
    }
    *threadState.clientIsConnected = false;
    // Each client keeps its own account of pending messages and its own listener for them.
    threadState.pendingMessages = std::make_shared<MqttPendingMessages>();
    // The listener gets a weak reference to the back end, so messages still under way do not keep
    // the back end alive.
    threadState.actionListener = std::make_shared<ActionListener>(weak_from_this(), threadState.pendingMessages);
}

// With the default pattern, instance A and counter value 7, the id becomes KZL-A-7- followed by
// six hex digits, and the base becomes KZL-A. The base is the part that stays the same from one
// connect to the next, which makes it usable in topics.
void MqttManager::composeClientId(const std::string& instanceId)
{
    std::string identifier = optionString(settings, "clientId", "KZL-[InstanceId]-[#]-[T]");
    Helper::replaceAll(identifier, "[InstanceId]", instanceId);
    clientIdBase = identifier;
    if (identifier.find("[#]") != std::string::npos) {
        // The counter is static and atomic, so workers of all MQTT back ends in the process draw
        // different numbers until its 16 bits wrap around to 0.
        const uint16_t number = static_cast<uint16_t>(++clientIdPostfix);
        Helper::replaceAll(identifier, "[#]", std::to_string(number));
    }
    if (identifier.find("[T]") != std::string::npos) {
        Helper::replaceAll(identifier, "[T]", timeHash());
    }
    clientId = identifier;
    // The forms with a leading dash come first. If [#] were removed before -[#], the dash in front
    // of it would stay behind in the base.
    for (const char* part : {"-[#]", "-[T]", "[#]", "[T]"}) {
        Helper::replaceAll(clientIdBase, part, "");
    }
}

// Runs on every connect, also on a reconnect, and overwrites members that all workers share. The
// caller holds statChangeMutex for that reason.
void MqttManager::readClientOptions(bool reconnecting)
{
    const DbSettings& s = settings;
    if (s.hasOption("maxQueueSize")) {
        settings.maxQueueSize = s.getOptionUInt("maxQueueSize");
    }
    qos = static_cast<int32_t>(optionInt(s, "publishQos", 1));
    publishRetained = optionBool(s, "publishRetained", false);
    willQos = static_cast<int32_t>(optionInt(s, "willQos", 1));
    const std::string instanceId = globalConfig.getInstanceId();

    pathToCaCert = optionString(s, "pathToCaCert", "./data/[InstanceId]/mqtt-ca-cert.crt");
    pathToPublicKey = optionString(s, "pathToPublicKey", "./data/[InstanceId]/mqtt-client-cert.pem");
    pathToPrivateKey = optionString(s, "pathToPrivateKey", "./data/[InstanceId]/mqtt-client-key.pem");
    Helper::replaceAll(pathToCaCert, "[InstanceId]", instanceId);
    Helper::replaceAll(pathToPublicKey, "[InstanceId]", instanceId);
    Helper::replaceAll(pathToPrivateKey, "[InstanceId]", instanceId);

    // Must come before the will texts and the topic templates below, which insert clientId and
    // clientIdBase.
    composeClientId(instanceId);

    willTopic = optionString(s, "willTopic", "KZL/events");
    willPayload =
        optionString(s, "willPayload", GlobalConfig::getProductName() + " with clientId[ClientIdBase] disconnected.");
    for (std::string* text : {&willTopic, &willPayload}) {
        Helper::replaceAll(*text, "[InstanceId]", instanceId);
        Helper::replaceAll(*text, "[ClientIdBase]", clientIdBase);
        Helper::replaceAll(*text, "[ClientId]", clientId);
    }

    persistStorageDir = optionString(s, "persistDir", "./data/[InstanceId]/mqtt-buffer");
    Helper::replaceAll(persistStorageDir, "[InstanceId]", instanceId);
    if (s.hasOption("persistType")) {
        const std::string persistType = s.getOptionString("persistType");
        if (persistType != "memory" && !persistType.empty() && persistType != "file") {
            appLogger()->info(
                "{}: ignoring invalid value [{}] for the option [persistType] and using default value [memory].",
                getInfo(), persistType);
        }
    }

    isReconnecting = reconnecting;
    // Port 0 stands for a port not set; 1883 is the registered port of MQTT without TLS, and it is
    // used here for every scheme.
    if (settings.port == 0) {
        settings.port = 1883;
    }
    if (!reconnecting) {
        onConfigChanged();
    }
    useJwtAsPassword = optionBool(s, "useJwtAsPassword", false);
    jwtExpireMinutes = s.getOptionInt("jwtExpireMinutes");
    // A missing, zero or negative lifetime becomes an hour, so that a token never expires at the
    // moment it is issued.
    if (jwtExpireMinutes < 1) {
        jwtExpireMinutes = 60;
    }
    Helper::replaceAll(topicTemplate, "[ClientIdBase]", clientIdBase);
    Helper::replaceAll(topicTemplate, "[ClientId]", clientId);
    Helper::replaceAll(topicPrefix, "[ClientIdBase]", clientIdBase);
    Helper::replaceAll(topicPrefix, "[ClientId]", clientId);

    // The queue size is the default, and an option of its own overrides it. The value is kept at 1
    // or more because it is the upper bound of the in-flight limit below.
    maxBufferedMessages = settings.maxQueueSize;
    if (s.hasOption("maxBufferedMessages")) {
        maxBufferedMessages = s.getOptionUInt("maxBufferedMessages");
    }
    if (maxBufferedMessages == 0) {
        maxBufferedMessages = 1;
    }
    // The limit is 100 unless set, at least 1 and at most maxBufferedMessages. With
    // maxBufferedMessages 50 and no option it becomes 50; with 1000 it stays 100. WriteBatch uses
    // the same number to decide when to wait for room.
    int64_t inflight = std::max<int64_t>(optionInt(s, "maxInflightMessages", 100), 1);
    inflight = std::min<int64_t>(inflight, static_cast<int64_t>(maxBufferedMessages));
    inflightLimit = static_cast<uint64_t>(inflight);
}

std::optional<mqtt::ssl_options> MqttManager::secureOptions(std::ostringstream& notes)
{
    const DbSettings& s = settings;
    mqtt::ssl_options ssl;
    const bool checkServer = optionBool(s, "enableServerCertAuth", true);
    // A missing authority file ends the connect only when the server's certificate is to be
    // checked, since there would be nothing to check it against. The missing client certificate or
    // key below only leaves a note, because a broker need not ask for them.
    if (TEV::OpcUa::Utils::fileExists(pathToCaCert)) {
        ssl.set_trust_store(pathToCaCert);
    } else if (checkServer) {
        notes << "Could not find file defined by the option pathToCaCert [" << pathToCaCert
              << "]. File must exist when the option Use Secure Mode is [ON] and option enableServerCertAuth is "
                 "[true]."
              << "\n";
        return std::nullopt;
    } else {
        notes << "Option pathToCaCert ignored: file does not exist at location [" << pathToCaCert << "]."
              << "\n";
    }
    if (TEV::OpcUa::Utils::fileExists(pathToPublicKey)) {
        ssl.set_key_store(pathToPublicKey);
    } else {
        notes << "Option pathToPublicKey ignored: file does not exist at location [" << pathToPublicKey << "]."
              << "\n";
    }
    if (TEV::OpcUa::Utils::fileExists(pathToPrivateKey)) {
        ssl.set_private_key(pathToPrivateKey);
    } else {
        notes << "Option pathToPrivateKey ignored: file does not exist at location [" << pathToPrivateKey << "]."
              << "\n";
    }
    const bool verify = optionBool(s, "verify", true);
    ssl.set_enable_server_cert_auth(checkServer);
    ssl.set_verify(verify);
    if (!checkServer || !verify) {
        appLogger()->warn("{}: the broker's certificate is not checked (option enableServerCertAuth or verify is "
                          "false): anyone between this client and the broker can read and change the messages.",
                          getInfo());
    }
    const std::string ciphers = optionString(s, "enabledCipherSuites", "");
    if (!ciphers.empty()) {
        ssl.set_enabled_cipher_suites(ciphers);
    }
    // Stored in the member as well, because createJwtForGoogle opens the same private key with it
    // later in the same connect.
    privateKeyPassword = optionText("privateKeyPassword");
    if (!privateKeyPassword.empty()) {
        ssl.set_private_key_password(privateKeyPassword);
    }
    // These are the client library's own numbers: 1 is TLS 1.0, 2 is TLS 1.1, 3 is TLS 1.2 and 0
    // leaves the choice to the library. A missing option and any text not listed below give 3.
    int version = 3;
    if (s.hasOption("sslVersion")) {
        const std::string text = s.getOptionString("sslVersion");
        if (text == "1.0") {
            version = 1;
        } else if (text == "1.1") {
            version = 2;
        } else if (text.empty() || text == "default") {
            version = 0;
        }
    }
    ssl.set_ssl_version(version);
    return ssl;
}

// Reads inflightLimit and useJwtAsPassword, and through createJwtForGoogle also the key paths and
// the key's password, so readClientOptions and the reading of privateKeyPassword must have come
// first.
void MqttManager::setConnectOptions(mqtt::connect_options& options, std::ostringstream& notes)
{
    const DbSettings& s = settings;
    options.set_max_inflight(static_cast<int>(inflightLimit));
    int64_t minRetry = 15;
    if (s.hasOption("minRetryInterval")) {
        minRetry = std::clamp<int64_t>(s.getOptionInt("minRetryInterval"), 1, 300);
    }
    // The maximum is raised to the minimum here, so the pair is in order before the reconnect
    // interval caps it.
    int64_t maxRetry = std::max<int64_t>(optionInt(s, "maxRetryInterval", 300), minRetry);
    // The client library's own back-off stays within the back end's reconnect interval, so that
    // values flow again within that interval of the broker being back.
    const int64_t reconnectSeconds = std::max<int64_t>((static_cast<int64_t>(reconnectInterval) + 999) / 1000, 1);
    maxRetry = std::min(maxRetry, reconnectSeconds);
    // Capped again after the maximum went down. With a reconnectInterval of 10000 milliseconds and
    // no options, the maximum falls from 300 to 10 seconds and the minimum from 15 to 10.
    minRetry = std::min(minRetry, maxRetry);
    options.set_automatic_reconnect(static_cast<int>(minRetry), static_cast<int>(maxRetry));
    options.set_keep_alive_interval(static_cast<int>(std::max<int64_t>(optionInt(s, "keepAliveInterval", 60), 1)));
    const bool cleanSession = optionBool(s, "cleanSession", false);

    if (!settings.userName.empty()) {
        options.set_user_name(settings.userName);
    }
    if (useJwtAsPassword) {
        std::string token;
        const std::string error = createJwtForGoogle(token);
        if (error.empty()) {
            // Starts the age count for the renewal in CheckConnection. When no token could be made
            // the connect is still tried, and the reason ends up in the last error through the
            // notes.
            threadState.jwtRefreshTime = clock();
            options.set_password(token);
        } else {
            const std::string message = fmt::format(
                "{}: Failed to create JWT token to use as connection password, error: [{}].", getInfo(), error);
            notes << message << "\n";
            std::cerr << message << std::endl;
            appLogger()->critical("{}", message);
        }
    } else {
        const std::string password = TEV::kzl::Helper::decrypt(settings.password);
        if (!password.empty()) {
            options.set_password(password);
        }
    }
    if (s.hasOption("mqttVersion")) {
        const std::string text = s.getOptionString("mqttVersion");
        // The numbers are the protocol levels of MQTT: 3 for 3.1, 4 for 3.1.1 and 5 for version 5.
        // Text that matches none of them gives 0, the library's default. Both 5 and 5.0 are
        // accepted, as only the first character is compared.
        int version = 0;
        if (text == "3.1") {
            version = 3;
        } else if (text == "3.1.1") {
            version = 4;
        } else if (!text.empty() && text.front() == '5') {
            version = 5;
        }
        options.set_mqtt_version(version);
    }
    // MQTT 5 has no clean-session flag: it starts clean or resumes by "clean start", and the
    // client must be made for version 5 to connect with it.
    if (options.get_mqtt_version() >= 5) {
        options.set_clean_session(false);
        options.set_clean_start(cleanSession);
    } else {
        options.set_clean_session(cleanSession);
    }
}

std::shared_ptr<mqtt::async_client> MqttManager::makeClient(const std::string& serverUri,
                                                            const ClientIdentity& identity)
{
    // The protocol version is fixed when the client is made, so it has to agree with the version
    // in the connect options. The buffer size is cut to what an int can hold before the cast.
    mqtt::create_options createOptions(identity.version5 ? MQTTVERSION_5 : MQTTVERSION_DEFAULT,
                                       static_cast<int>(std::min<uint64_t>(identity.maxBufferedMessages, INT32_MAX)));
    auto client = std::make_shared<mqtt::async_client>(serverUri, identity.clientId, createOptions, nullptr);
    // The handlers hold the back end weakly: the back end owns the client by way of its worker,
    // and a strong reference back would keep both alive. A handler that finds the back end gone
    // returns without touching anything.
    std::weak_ptr<TimeSeriesDb> self = weak_from_this();
    std::shared_ptr<std::atomic<bool>> flag = threadState.clientIsConnected;
    // Also called when the library reconnects by itself, so the state recovers without another
    // InitMqttClient.
    client->set_connected_handler([self, flag](const std::string& cause) {
        const CallbackReference kept(CallbackReference::onLibraryThread(self));
        auto* manager = static_cast<MqttManager*>(kept.get());
        if (!manager) {
            return;
        }
        *flag = true;
        appLogger()->info("{}: connected [{}]", manager->getInfo(), cause);
        manager->setLastError("");
        manager->setConnectionState(ConnectionState::Connected);
    });
    std::weak_ptr<mqtt::async_client> weakClient = client;
    client->set_connection_lost_handler([self, flag, weakClient](const std::string& cause) {
        const CallbackReference kept(CallbackReference::onLibraryThread(self));
        auto* manager = static_cast<MqttManager*>(kept.get());
        if (!manager) {
            return;
        }
        *flag = false;
        appLogger()->info("{}: disconnected [{}]", manager->getInfo(), cause);
        manager->setLastError("disconnected " + cause);
        manager->setConnectionState(ConnectionState::FailedToConnect);
    });
    return client;
}

bool MqttManager::connectClient(mqtt::async_client& client, const mqtt::connect_options& options, int64_t timeout,
                                std::ostringstream& notes)
{
    try {
        auto token = client.connect(options);
        // The library ends the attempt after the connect time-out; the extra margin only guards
        // against a token that never completes. A stop ends the wait: the attempt is left to the
        // client, which goes with the worker.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout + 5000);
        // Waits in steps of 50 milliseconds so that a stop is noticed quickly. With a timeout of
        // 10000 the loop ends after about 15 seconds at the latest. A connect that fails makes
        // wait_for throw, which leads to the handler below.
        while (!token->wait_for(std::chrono::milliseconds(50)) && !stopping &&
               std::chrono::steady_clock::now() < until) {
        }
        // The client is asked, not the token, because the loop can also end by a stop or by the
        // time limit while the attempt is still open.
        if (client.is_connected()) {
            *threadState.clientIsConnected = true;
            return true;
        }
    } catch (const mqtt::exception& e) {
        const std::string message =
            fmt::format("{}: Failed to connect to the broker, error: [{}]", getInfo(), e.what());
        appLogger()->error("{}", message);
        notes << message;
    }
    return false;
}

bool MqttManager::InitMqttClient(bool reconnecting, bool testing)
{
    (void)testing;
    // Done before the mutex is taken, since stopping the old client calls into the library.
    resetThreadClient();
    std::ostringstream notes;

    std::unique_lock<std::recursive_mutex> lock(statChangeMutex);
    readClientOptions(reconnecting);
    const bool willRetained = optionBool(settings, "willRetained", false);
    if (!threadState.connectionOptions) {
        threadState.connectionOptions = std::make_shared<mqtt::connect_options>();
    }
    auto& options = *threadState.connectionOptions;
    options.set_will(mqtt::will_options(willTopic, willPayload, willQos, willRetained));

    mqtt::ssl_options ssl;
    if (settings.useSecureMode) {
        auto secure = secureOptions(notes);
        if (!secure) {
            // Written directly because the mutex is already held. No client exists at this point,
            // so CheckConnection and WriteBatch return false on this thread until a later connect
            // succeeds in making one.
            lastConnectionState = ConnectionState::FailedToConnect;
            setLastError(notes.str());
            return false;
        }
        ssl = std::move(*secure);
    } else {
        // Needed without TLS too: a token used as password is signed with the same private key.
        privateKeyPassword = optionText("privateKeyPassword");
    }
    options.set_ssl(ssl);
    if (qos == 0) {
        appLogger()->warn("{}: publishQos is 0: values leave the local buffer without any acknowledgement from the "
                          "broker and are lost when it does not receive them.",
                          getInfo());
    }
    setConnectOptions(options, notes);

    const bool useWebsocket = optionBool(settings, "useWebsocket", false);
    const char* scheme = settings.useSecureMode ? (useWebsocket ? "wss" : "ssl") : (useWebsocket ? "ws" : "tcp");
    const std::string serverUri = fmt::format("{}://{}:{}", scheme, settings.host, settings.port);
    // Copied while the mutex is held. Another worker running InitMqttClient puts its own id into
    // clientId as soon as the mutex is free, and two clients with one id would push each other off
    // the broker.
    const ClientIdentity identity{clientId, maxBufferedMessages, options.get_mqtt_version() >= 5};

    // Between a tenth of a second and a minute: a setting of 0 gives 100 milliseconds, and 90
    // seconds gives 60000.
    const int64_t timeout =
        std::clamp<int64_t>(static_cast<int64_t>(settings.connectionWaitTimeInSeconds) * 1000, 100, 60000);
    threadState.connectTimeoutMilliseconds = timeout;
    options.set_connect_timeout(std::chrono::milliseconds(timeout));
    const mqtt::connect_options connectOptions = options;
    // The client library calls back under its own lock, and the callbacks take this one (the
    // connection state, the records completed): no call into the library is made while it is held.
    lock.unlock();
    auto client = makeClient(serverUri, identity);
    threadState.client = client;

    const bool result = connectClient(*client, connectOptions, timeout, notes);
    // The handlers may have set an error while the connect was running. It is added to the notes
    // so that it is not lost when they become the last error; notes on ignored files are reported
    // even after a successful connect.
    const std::string previous = getLastError();
    if (!previous.empty()) {
        notes << previous << "\n";
    }
    setLastError(notes.str());
    return result;
}

void MqttManager::StopMqttClient(bool testing)
{
    // Another back end's client and records on this thread are left alone.
    if (threadState.owner != this) {
        return;
    }
    auto client = threadState.client;
    if (client) {
        try {
            if (client->is_connected()) {
                // A broker that does not answer must not hold a stop: then the disconnect is only
                // started, and the records still pending go back to the buffer below.
                auto token = client->disconnect();
                if (!testing) {
                    // During a stop the wait is at most 200 milliseconds, otherwise ten seconds. A
                    // connection test does not wait at all.
                    token->wait_for(stopping ? std::chrono::milliseconds(200) : std::chrono::milliseconds(10000));
                }
            }
        } catch (const mqtt::exception& e) {
            appLogger()->error("Failed to disconnect from MQTT broker, error: [{}].", e.what());
        }
        // Both references have to go: the local copy alone would keep the client alive, and its
        // callbacks could still arrive while the records are released below.
        threadState.client.reset();
        client.reset();
    }
    // The client is gone, so no outcome can arrive any more for what it still held.
    if (threadState.pendingMessages) {
        releasePendingRecords(*threadState.pendingMessages);
    }
    if (threadState.clientIsConnected) {
        *threadState.clientIsConnected = false;
    }
}

// The argument is ignored: a lost connection is only reported here, and restoring it is left to
// the library's automatic reconnect or to InitMqttClient. The one connect made here is the renewal
// of the token.
bool MqttManager::CheckConnection(bool)
{
    std::unique_lock<std::recursive_mutex> lock(statChangeMutex);
    if (!isConnected() || threadState.owner != this || !threadState.client) {
        return false;
    }
    auto client = threadState.client;
    // Released around the call into the library for the reason given in InitMqttClient, and taken
    // again to read the token settings.
    lock.unlock();
    const bool connected = client->is_connected();
    lock.lock();

    // The token is renewed after nine tenths of its lifetime, as 54 seconds are counted for each
    // minute. With 60 minutes that is 3240 seconds, or 54 minutes, which leaves 6 minutes before
    // it expires.
    if (useJwtAsPassword && threadState.connectionOptions &&
        DateTime::diffInMilliseconds(threadState.jwtRefreshTime, clock()).count() / 1000 >=
            static_cast<int64_t>(jwtExpireMinutes) * 54) {
        std::string token;
        const std::string error = createJwtForGoogle(token);
        if (!error.empty()) {
            appLogger()->critical("{}: Failed to refresh JWT token to use as connection password, error: [{}]",
                                  getInfo(), error);
            // The present connection is kept. The refresh time has not moved, so the next check
            // tries again.
            return connected;
        }
        // A password is sent only in the connect request, so a new token takes effect by
        // disconnecting and connecting the same client. The mutex stays free for this, because the
        // handlers that run meanwhile take it.
        lock.unlock();
        try {
            if (client->is_connected()) {
                client->disconnect()->wait_for(std::chrono::seconds(10));
            }
        } catch (const mqtt::exception& e) {
            appLogger()->critical("{}: Failed to disconnect before refreshing of the JWT token to use as connection "
                                  "password, error: [{}].",
                                  getInfo(), e.what());
        }
        threadState.connectionOptions->set_password(token);
        threadState.jwtRefreshTime = clock();
        try {
            const mqtt::connect_options options = *threadState.connectionOptions;
            client->connect(options)->wait_for(std::chrono::milliseconds(1000));
            appLogger()->info("{}: Successfully updated JWT token used as connection password.", getInfo());
        } catch (const mqtt::exception& e) {
            appLogger()->critical("{}: Failed to reconnect with refreshed JWT token to use as connection password, "
                                  "error: [{}].",
                                  getInfo(), e.what());
        }
    }
    return connected;
}

std::string MqttManager::createJwtForGoogle(std::string& token)
{
    // Cleared first, so that the token is empty on every path that returns an error.
    token.clear();
    const std::string audience = settings.getOptionString("jwtAudience");
    if (audience.empty()) {
        return "Required option \"jwtAudience\" is empty. To connect to the Google IoT Core MQTT Bridge, must be set "
               "to "
               "project id";
    }
    const std::string instanceId = globalConfig.getInstanceId();
    std::string certificatePath = pathToPublicKey;
    Helper::replaceAll(certificatePath, "[InstanceId]", instanceId);
    // The path is empty when its option is set to an empty text; then the application's own
    // certificate is used, and likewise its key below.
    if (certificatePath.empty()) {
        certificatePath = globalConfig.getAppInstanceCertFileName();
    }
    std::string keyPath = pathToPrivateKey;
    Helper::replaceAll(keyPath, "[InstanceId]", instanceId);
    if (keyPath.empty()) {
        keyPath = globalConfig.getAppInstanceCertPrivateKeyFileName();
    }
    try {
        // The certificate must load: a token signed by a key without its certificate is useless
        // to the broker.
        const Botan::X509_Certificate certificate(certificatePath);
        (void)certificate;
        std::string keyText;
        TEV::kzl::Helper::readFileToString(keyPath, keyText);
        if (keyText.empty()) {
            return fmt::format("{}: Failed to create JWT token to connect to Google IoT Core, error: [could not read "
                               "private key file {}].",
                               getInfo(), keyPath);
        }
        if (!privateKeyPassword.empty()) {
            // Opened here and handed on in memory only: the plain key is never written anywhere.
            Botan::DataSource_Memory source(keyText);
            const auto key = Botan::PKCS8::load_key(source, privateKeyPassword);
            keyText = Botan::PKCS8::PEM_encode(*key);
        }
        const auto now = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(opcTimeToMillisecondsSinceUnixEpoch(clock())));
        // RS256 signs with the private key, so the secret passed here is the key's PEM text and
        // not a shared password.
        jwt::jwt_object object{jwt::params::algorithm("RS256"), jwt::params::secret(keyText),
                               jwt::params::payload({{"aud", audience}})};
        object.add_claim("iat", now);
        object.add_claim("exp", now + std::chrono::minutes(jwtExpireMinutes));
        // Despite its name, signature() returns the whole encoded token with header, payload and
        // signature, which is what the broker expects as password.
        token = object.signature();
        return {};
    } catch (const std::exception& e) {
        token.clear();
        return fmt::format("{}: Failed to create JWT token to connect to Google IoT Core, error: [{}].", getInfo(),
                           e.what());
    }
}

// Called by the client's handlers on the library's threads, hence the lock. It would deadlock if a
// worker held this mutex while waiting inside the library.
void MqttManager::setConnectionState(ConnectionState state)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    lastConnectionState = state;
}
