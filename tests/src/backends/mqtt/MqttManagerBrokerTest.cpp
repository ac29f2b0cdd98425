/*
 * Drives the MQTT back end against a live Mosquitto broker: connecting with plain, TLS,
 * certificate and password set-ups, the last will, the release of a back end inside library
 * callbacks, and JWT passwords. Client and connect options are read per thread, so a test calls
 * InitMqttClient, looks at threadClient() or threadConnectionOptions(), and calls StopMqttClient
 * on one and the same thread. Scenarios that end in a kill or could deadlock run in a child
 * process: the parent forks, starts this same program again with a filter for one test, and passes
 * the broker port in an environment variable. The child prints a marker line, which the parent
 * looks for in the file that receives the child's output.
 */
#include "MqttTestSupport.h"

#include "core/Helper.h"
#include "support/CommandOutput.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/DeferredRelease.h>

#include <botan/data_src.h>
#include <botan/x509cert.h>
#include <botan/x509_key.h>
#include <jwt/jwt.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

using quarvo::test::LogCapture;
using quarvo::test::MosquittoBroker;
using quarvo::test::MosquittoSubscriber;
using quarvo::test::mqttBackend;
using quarvo::test::waitUntil;

namespace {

// One broker serves the tests of a process. The child processes take its port from the environment
// instead, because a program started afresh does not have the parent's object.
MosquittoBroker& broker() { return MosquittoBroker::shared(); }

// Gives JSON members without the enclosing braces, so that the caller can place them in an options
// object. Paths are pasted in as they are: a quote or backslash in one would break the JSON.
std::string tlsFiles(bool withClientCertificate)
{
    std::string text = R"("pathToCaCert":")" + broker().caFile() + "\"";
    if (withClientCertificate) {
        text += R"(,"pathToPublicKey":")" + broker().clientCertificateFile() + R"(","pathToPrivateKey":")" +
                broker().clientKeyFile() + "\"";
    } else {
        // Paths that do not exist stand for a client without a certificate. That must not hinder
        // the connection to the ordinary TLS port, while the port that asks for a client
        // certificate has to refuse it; the table below uses this text for both.
        text += R"(,"pathToPublicKey":"/nonexistent/cert.pem","pathToPrivateKey":"/nonexistent/key.pem")";
    }
    return text;
}

// Each row gets a back end of its own, so no state or error text carries over from the row before.
// The state and the last error are read right after Init without waiting, which means that
// Init(false, true) has to return with the outcome already settled.
TEST(MqttManagerBrokerTest, ConnectionTestReportsStateAndLastError)
{
    struct Case {
        std::string name;
        uint16_t port;
        std::string options;
        bool secure;
        std::string user;
        std::string password;
        // The expected outcome: it decides the return value of Init, the connection state and
        // which error text is allowed.
        bool connects;
    };
    // The setting may hold the password in plain or in encrypted form. The broker knows just the
    // plain one, so the "protected password" row connects only if the back end decrypts the value
    // before it sends it.
    const std::string protectedPassword = TEV::kzl::Helper::encrypt(broker().password());
    const std::vector<Case> cases = {
        {"plain", broker().plainPort(), "{}", false, "", "", true},
        {"mqtt 5", broker().plainPort(), R"({"mqttVersion":"5.0","cleanSession":true})", false, "", "", true},
        {"tls with the test CA", broker().tlsPort(), "{" + tlsFiles(false) + "}", true, "", "", true},
        {"client certificate", broker().clientCertificatePort(), "{" + tlsFiles(true) + "}", true, "", "", true},
        {"client certificate missing", broker().clientCertificatePort(), "{" + tlsFiles(false) + "}", true, "", "",
         false},
        {"right password", broker().passwordPort(), "{}", false, broker().user(), broker().password(), true},
        {"protected password", broker().passwordPort(), "{}", false, broker().user(), protectedPassword, true},
        {"wrong password", broker().passwordPort(), "{}", false, broker().user(), "wrong-secret-77", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = mqttBackend(c.port, c.options, c.secure);
        db->settings.userName = c.user;
        db->settings.password = c.password;
        EXPECT_EQ(db->Init(false, true), c.connects);
        EXPECT_EQ(db->getConnecitonState(), c.connects ? TimeSeriesDb::ConnectionState::Connected
                                                       : TimeSeriesDb::ConnectionState::FailedToConnect);
        const std::string error = db->getLastError();
        if (c.connects) {
            // A connected back end may still have other text in its last error, so this rules out
            // the failure message and does not ask for an empty string.
            EXPECT_EQ(error.find("Failed to connect"), std::string::npos) << error;
        } else {
            EXPECT_NE(error.find("Failed to connect to the broker"), std::string::npos) << error;
            // The client library's text is shown to every reader of the API: no source file or function.
            EXPECT_FALSE(std::regex_search(error, std::regex(R"(\.(c|cc|cpp|h|hpp|ipp):[0-9]+| in function )")))
                << error;
        }
        // Neither the password as configured nor the broker's real one may show up in the error.
        // For "wrong password" these are two different texts, and for "protected password" the
        // first is the encrypted form. Rows without a password are left out because a search for
        // an empty string succeeds at position 0 and would fail the check.
        if (!c.password.empty()) {
            EXPECT_EQ(error.find(c.password), std::string::npos);
            EXPECT_EQ(error.find(broker().password()), std::string::npos);
        }
        // Reading is refused whether or not the connection came up; the loop checks this for both
        // outcomes.
        std::vector<TsdbRecord> records;
        EXPECT_FALSE(db->Read(records, 1, TEV::OpcUa::DateTime(true), TEV::OpcUa::DateTime(true)));
    }
}

// The same missing CA file is tried twice. With server certificate checking left at its default it
// stops the set-up; with checking turned off it gives a warning and the client connects all the
// same.
TEST(MqttManagerBrokerTest, SecureModeWithoutCaFile)
{
    {
        auto db = mqttBackend(broker().tlsPort(), R"({"pathToCaCert":"/nonexistent/ca.crt"})", true);
        EXPECT_FALSE(db->InitMqttClient(false, false));
        // The set-up ends before this thread gets a client, so there is nothing to stop
        // afterwards. The state is still FailedToConnect, although no connection was tried.
        EXPECT_FALSE(db->threadClient());
        EXPECT_EQ(
            db->getLastError(),
            "Could not find file defined by the option pathToCaCert [/nonexistent/ca.crt]. File must exist when the "
            "option Use Secure Mode is [ON] and option enableServerCertAuth is [true].\n");
        EXPECT_EQ(db->getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
    }
    {
        // The capture exists before the back end does, so that it also catches what is logged
        // while the back end is set up.
        LogCapture capture;
        auto db = mqttBackend(broker().tlsPort(),
                              R"({"pathToCaCert":"/nonexistent/ca.crt","enableServerCertAuth":false})", true);
        EXPECT_TRUE(db->InitMqttClient(false, false));
        EXPECT_NE(db->getLastError().find(
                      "Option pathToCaCert ignored: file does not exist at location [/nonexistent/ca.crt]."),
                  std::string::npos)
            << db->getLastError();
        EXPECT_FALSE(capture.texts(spdlog::level::warn).empty());
        db->StopMqttClient(false);
    }
}

TEST(MqttManagerBrokerTest, QosZeroIsWarnedAbout)
{
    LogCapture capture;
    auto db = mqttBackend(broker().plainPort(), R"({"publishQos":0})");
    EXPECT_TRUE(db->InitMqttClient(false, false));
    // The search is for a fragment of the warning, so other warnings may be logged as well and the
    // rest of the wording may change.
    bool warned = false;
    for (const auto& text : capture.texts(spdlog::level::warn)) {
        warned = warned || text.find("publishQos is 0") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    db->StopMqttClient(false);
}

// Run in a child process by the will test: connects and waits to be killed.
TEST(MqttManagerBrokerTest, WillChildProcess)
{
    // The variable is set just by the parent test. In an ordinary run of the whole program it is
    // absent and the test is skipped, where it would otherwise wait to be killed.
    const char* port = std::getenv("QUARVO_MQTT_WILL_PORT");
    if (port == nullptr) {
        GTEST_SKIP() << "runs only as the will test's child process";
    }
    // The base of the client id is the part before "-[#]": "will-client-[#]" gives "will-client".
    // The will topic therefore becomes "will/will-client" and the payload "gone will-client",
    // which is the line the parent expects.
    auto db = mqttBackend(
        static_cast<uint16_t>(std::atoi(port)),
        R"({"willTopic":"will/[ClientIdBase]","willPayload":"gone [ClientIdBase]","clientId":"will-client-[#]"})");
    ASSERT_TRUE(db->InitMqttClient(false, false));
    std::printf("QUARVO-CONNECTED\n");
    // Standard output goes to a file here and is fully buffered. SIGKILL gives the process no
    // chance to write its buffers out, so without the flush the parent would not see the marker.
    std::fflush(stdout);
    // pause() returns when a signal handler has run; the loop then goes back to waiting, so a
    // handled signal does not end the child early.
    for (int i = 0; i < 600; ++i) {
        ::pause();
    }
}

TEST(MqttManagerBrokerTest, WillArrivesWhenTheProcessIsKilled)
{
    // The subscription has to be in place before the child dies: a will that is not retained goes
    // only to those subscribed at the time the broker publishes it.
    MosquittoSubscriber subscriber(broker().plainPort(), {"-t", "will/#", "-q", "1"});
    ASSERT_TRUE(subscriber.waitSubscribed());
    quarvo::test::TempFolder folder;
    const std::string output = folder.file("child.txt");
    // fork copies just the calling thread, so the child does not run the test in the copy but
    // replaces itself with a fresh start of this program. If exec fails, _exit(127) leaves without
    // running the parent's exit handlers or writing out its copied buffers.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("QUARVO_MQTT_WILL_PORT", std::to_string(broker().plainPort()).c_str(), 1);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=MqttManagerBrokerTest.WillChildProcess", nullptr);
        ::_exit(127);
    }
    // Also guards the kill below: with -1 as the process id, kill would signal every process that
    // this user may signal.
    ASSERT_GT(child, 0);
    // Reads the whole file again at each try. Until the child has created it the stream yields an
    // empty text, which simply counts as not connected yet.
    const bool connected = waitUntil(
        [&] {
            std::ifstream file(output);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            return text.find("QUARVO-CONNECTED") != std::string::npos;
        },
        std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child has been killed and reaped, so that a failed connection does
    // not leave a process behind. SIGKILL matters for the test itself: the child cannot send a
    // DISCONNECT, and a regular disconnect would make the broker drop the will.
    ASSERT_TRUE(connected);
    ASSERT_TRUE(waitUntil([&] { return !subscriber.lines().empty(); }, std::chrono::seconds(20)));
    // A line holds the topic, a space and the payload. Both placeholders must have been replaced
    // by the id's base, without the number.
    EXPECT_EQ(subscriber.lines().front(), "will/will-client gone will-client");
}

// Looks at captured lines of any level. It searches its own copy, taken anew at each call, so it
// can be polled with waitUntil while other threads go on logging.
bool logged(const LogCapture& log, const std::string& text)
{
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogCapture::Line& line) { return line.text.find(text) != std::string::npos; });
}

// Run in a child process by the test below: the last reference to the back end goes in the client
// library's connected handler, which the library calls under its own lock, while the back end's
// worker waits for that lock to ask whether it is connected.
TEST(MqttManagerBrokerTest, LastReferenceInTheConnectedHandlerChildProcess)
{
    const char* port = std::getenv("QUARVO_MQTT_HANDLER_PORT");
    if (port == nullptr) {
        GTEST_SKIP() << "runs only as a child process of the test below";
    }
    LogCapture log;
    auto db = mqttBackend(static_cast<uint16_t>(std::atoi(port)));
    // The handler sets the last error after it logs the connection: it waits there, holding its
    // reference, until the test lets go.
    std::recursive_mutex& errors = db->errorMutex;
    // The mutex is recursive, so this thread can still call back end methods that take it, such as
    // getLastError, while the handler on the library's thread has to wait. The lock must be taken
    // before Init, otherwise the handler could run through before the test is ready.
    errors.lock();
    ASSERT_TRUE(db->Init(false, false));
    // The log line shows that the handler is running and has yet to set the last error; from here
    // on it is held up by the lock above.
    ASSERT_TRUE(waitUntil([&] { return logged(log, ": connected ["); }, std::chrono::seconds(30)));
    const std::weak_ptr<quarvo::test::TestMqttManager> watched = db;
    db.reset();
    // With db reset, the handler's reference is what keeps the object alive, and with it the mutex
    // that the next line unlocks through a reference to a member.
    EXPECT_FALSE(watched.expired());
    errors.unlock();
    // Two things have to happen: the last reference goes, and the worker thread logs its exit. An
    // expired pointer alone would not show that the destructor's wait for the worker came to an
    // end.
    EXPECT_TRUE(waitUntil([&] { return watched.expired() && logged(log, "Exiting queue processing thread"); },
                          std::chrono::seconds(30)));
    // Comes before the marker, so the marker also shows that this call returned.
    TEV::OpcUa::Utils::finishReleases();
    std::printf("QUARVO-RELEASED\n");
    std::fflush(stdout);
}

// Outcome of a child process. When ended is false the child was killed at the time limit, or fork
// failed and the other members kept their defaults. The status is the raw value from waitpid and
// has to be read with WIFEXITED and WEXITSTATUS.
struct ChildRun {
    bool ended = false;
    int status = 0;
    std::string output;
};

// Runs one test of this program in a child process that talks to the shared broker, and ends it
// after 90 s: the tests it runs end in a deadlock when the fault they look for is there.
ChildRun runChild(const std::string& test)
{
    quarvo::test::TempFolder folder;
    const std::string output = folder.file("child.txt");
    const std::string filter = "--gtest_filter=MqttManagerBrokerTest." + test;
    ChildRun run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("QUARVO_MQTT_HANDLER_PORT", std::to_string(broker().plainPort()).c_str(), 1);
        // Both streams use one open file and share its write position, so messages from the two
        // follow one another and do not overwrite each other.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), nullptr);
        ::_exit(127);
    }
    // Returning here keeps -1 away from kill and waitpid below, where it does not mean one process
    // but all that may be signalled or waited for.
    if (child < 0) {
        return run;
    }
    // WNOHANG makes waitpid return at once, so it can be polled. The call that returns the child's
    // id also reaps it and fills in the status; after that the id is no longer ours, which is why
    // the kill is limited to the other branch.
    run.ended = waitUntil([&] { return ::waitpid(child, &run.status, WNOHANG) == child; }, std::chrono::seconds(90));
    if (!run.ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &run.status, 0);
    }
    std::ifstream file(output);
    run.output.assign((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return run;
}

// A back end whose last reference goes in a callback of the client library is destroyed elsewhere:
// its destructor waits for the worker, which waits for the library's lock that the callback holds.
TEST(MqttManagerBrokerTest, BackEndWhoseLastReferenceGoesInALibraryCallbackIsReleased)
{
    const ChildRun run = runChild("LastReferenceInTheConnectedHandlerChildProcess");
    ASSERT_TRUE(run.ended) << "the back end was not released within 90 s:\n" << run.output;
    // Exit status 0 means that no check failed in the child. The marker is asked for as well,
    // because a skipped test also exits with 0.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("QUARVO-RELEASED"), std::string::npos) << run.output;
}

// Run in a child process by the test below: one worker's client is made while the library, under
// its own lock, calls the connected handler of another worker's client.
TEST(MqttManagerBrokerTest, ClientMadeDuringAHandlerChildProcess)
{
    const char* port = std::getenv("QUARVO_MQTT_HANDLER_PORT");
    if (port == nullptr) {
        GTEST_SKIP() << "runs only as a child process of the test below";
    }
    LogCapture log;
    // The number in place of [#] gives the two workers' clients different ids. A broker closes an
    // existing connection when another client arrives with the same id.
    auto db = mqttBackend(static_cast<uint16_t>(std::atoi(port)), R"({"clientId":"handler-[#]"})");
    // The first client's connected handler waits, under the library's lock, for the last error.
    std::recursive_mutex& errors = db->errorMutex;
    errors.lock();
    // Set-up and stop happen in one task because the client belongs to the thread that made it.
    // launch::async makes the task start now; a deferred one would not run until get() and the
    // wait below would be in vain.
    auto first = std::async(std::launch::async, [&] {
        const bool connected = db->InitMqttClient(false, false);
        db->StopMqttClient(false);
        return connected;
    });
    ASSERT_TRUE(waitUntil([&] { return logged(log, ": connected ["); }, std::chrono::seconds(30)));
    // Meanwhile a second worker makes its client: the handler, once it may go on, takes the
    // back end's state lock next.
    auto second = std::async(std::launch::async, [&] {
        const bool connected = db->InitMqttClient(false, false);
        db->StopMqttClient(false);
        return connected;
    });
    // Gives the second worker time to reach the making of its client while the first handler still
    // waits under the library's lock. Unlocking at once could let the two miss each other.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    errors.unlock();
    // The future of an async task waits for the task in its destructor. In a deadlock this process
    // therefore hangs on leaving the test, even after the failed assertion, and is ended by the
    // time limit in runChild.
    const bool ended = first.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                       second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    std::printf("QUARVO-BOTH-CONNECTED\n");
    std::fflush(stdout);
}

// A worker makes its client without holding the back end's state lock, which the library's
// callbacks of the other workers' clients take under the library's own lock.
TEST(MqttManagerBrokerTest, ClientIsMadeWhileTheLibraryCallsAnotherClientsHandler)
{
    const ChildRun run = runChild("ClientMadeDuringAHandlerChildProcess");
    ASSERT_TRUE(run.ended) << "the clients were not made within 90 s:\n" << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("QUARVO-BOTH-CONNECTED"), std::string::npos) << run.output;
}

// Shared by the token tests. The tokens are signed with the broker's client key, and the matching
// public key is taken from the client certificate.
class MqttJwtTest : public ::testing::Test {
protected:
    static std::string publicKeyPem()
    {
        // The verifier wants a bare public key in PEM form, so the key is taken out of the
        // certificate and encoded again.
        const Botan::X509_Certificate certificate(broker().clientCertificateFile());
        const std::unique_ptr<Botan::Public_Key> key(certificate.subject_public_key());
        return Botan::X509::PEM_encode(*key);
    }

    // A new fixture is made for each test, so files written here, such as the encrypted key,
    // belong to one test.
    quarvo::test::TempFolder folder;
};

TEST_F(MqttJwtTest, TokenVerifiesWithTheCertificateKeyAndCarriesItsClaims)
{
    const std::string encryptedKey = folder.file("key-encrypted.pem");
    // Makes an encrypted PKCS#8 copy of the same private key. Tokens signed with either file must
    // verify with the same certificate.
    const std::string output =
        quarvo::test::commandOutput("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + broker().clientKeyFile() + " -out " +
                                    encryptedKey + " -passout pass:open-sesame");
    ASSERT_TRUE(std::filesystem::exists(encryptedKey)) << output;
    struct Case {
        std::string key;
        std::string password;
    };
    // Three ways to give the key: unencrypted, encrypted with a plain password, and encrypted with
    // a password that is itself stored in encrypted form.
    for (const auto& c : std::vector<Case>{{broker().clientKeyFile(), ""},
                                           {encryptedKey, "open-sesame"},
                                           {encryptedKey, TEV::kzl::Helper::encrypt("open-sesame")}}) {
        SCOPED_TRACE(c.key + " " + c.password);
        auto db = mqttBackend(
            broker().plainPort(),
            R"({"useJwtAsPassword":true,"jwtAudience":"project-7","jwtExpireMinutes":10,"pathToPublicKey":")" +
                broker().clientCertificateFile() + R"(","pathToPrivateKey":")" + c.key + R"(","privateKeyPassword":)" +
                PayloadText::jsonString(c.password) + "}");
        db->settings.userName = "unused";
        TEV::OpcUa::DateTime now;
        now.parse("2030-01-02 03:04:05");
        // The back end takes its time from this function, so the claims can be checked exactly.
        // jwt::decode compares the expiry with the real system clock, so a fixed date in the past
        // would be rejected as expired.
        db->clock = [now] { return now; };
        ASSERT_TRUE(db->InitMqttClient(false, false));
        std::string token;
        // The return value is an error text, empty on success; the token comes back through the
        // argument.
        ASSERT_EQ(db->createJwtForGoogle(token), "");
        std::error_code error;
        // Accepts RS256 and no other algorithm, and checks signature, expiry and audience in one
        // go; a failure is put into error and not thrown.
        const auto decoded = jwt::decode(token, jwt::params::algorithms({"RS256"}), error,
                                         jwt::params::secret(publicKeyPem()), jwt::params::aud("project-7"));
        ASSERT_FALSE(error) << error.message();
        const auto& payload = decoded.payload();
        EXPECT_EQ(payload.get_claim_value<std::string>("aud"), "project-7");
        // 2030-01-02 03:04:05 UTC is 1893553445 seconds after the Unix epoch. The expiry lies
        // jwtExpireMinutes later: 10 * 60 = 600 s.
        EXPECT_EQ(payload.get_claim_value<uint64_t>("iat"), 1893553445u);
        EXPECT_EQ(payload.get_claim_value<uint64_t>("exp"), 1893553445u + 600u);
        EXPECT_EQ(db->getLastError().find("open-sesame"), std::string::npos);
        db->StopMqttClient(false);
    }
}

// A missing audience costs the token, not the connection: the set-up succeeds, the last error
// names the option and the password stays empty.
TEST_F(MqttJwtTest, WithoutAudienceTheClientConnectsWithoutPassword)
{
    auto db = mqttBackend(broker().plainPort(), R"({"useJwtAsPassword":true})");
    EXPECT_TRUE(db->InitMqttClient(false, false));
    EXPECT_NE(db->getLastError().find("Required option \"jwtAudience\" is empty."), std::string::npos)
        << db->getLastError();
    EXPECT_TRUE(db->threadConnectionOptions()->get_password_str().empty());
    db->StopMqttClient(false);
}

// With a lifetime of 10 minutes, 90 % is 540 s. The test moves the clock to 539 s, where nothing
// may happen, and then to 540 s, where the next check has to renew the token.
TEST_F(MqttJwtTest, RefreshComesAtTheFirstCheckAfterNinetyPercentOfTheLifetime)
{
    LogCapture capture;
    auto db = mqttBackend(broker().plainPort(),
                          R"({"useJwtAsPassword":true,"jwtAudience":"p","jwtExpireMinutes":10,"pathToPublicKey":")" +
                              broker().clientCertificateFile() + R"(","pathToPrivateKey":")" +
                              broker().clientKeyFile() + "\"}");
    db->settings.userName = "unused";
    TEV::OpcUa::DateTime start;
    start.parse("2030-01-02 03:04:05");
    TEV::OpcUa::DateTime now = start;
    // Captured by reference, so that assigning to now moves the back end's clock.
    db->clock = [&now] { return now; };
    // The test calls InitMqttClient directly and not Init, so it sets this flag itself before the
    // first connection check.
    db->initialized = true;
    ASSERT_TRUE(db->InitMqttClient(false, false));
    const std::string firstPassword = db->threadConnectionOptions()->get_password_str();
    ASSERT_FALSE(firstPassword.empty());
    const std::string refreshed = db->getInfo() + ": Successfully updated JWT token used as connection password.";
    // DateTime counts in units of 100 ns, so one second is 10000000.
    now.value = start.value + 539LL * 10000000;
    EXPECT_TRUE(db->isConnected());
    EXPECT_TRUE(db->threadClient()->is_connected()) << db->getLastError();
    EXPECT_TRUE(db->CheckConnection(true));
    EXPECT_EQ(capture.count(refreshed), 0u);
    now.value = start.value + 540LL * 10000000;
    EXPECT_TRUE(db->CheckConnection(true));
    EXPECT_EQ(capture.count(refreshed), 1u);
    // The new token is issued 540 s later and so carries other iat and exp claims; equal passwords
    // would mean that the old one is still in use.
    EXPECT_NE(db->threadConnectionOptions()->get_password_str(), firstPassword);
    EXPECT_TRUE(waitUntil([&] { return db->threadClient()->is_connected(); })) << "connected again with the new token";
    // The clock has not moved since the refresh. The lifetime now counts from 540 s, which puts
    // the next refresh at 1080 s after the start.
    EXPECT_TRUE(db->CheckConnection(true));
    EXPECT_EQ(capture.count(refreshed), 1u) << "the next refresh is due only after another 540 s";
    db->StopMqttClient(false);
}

} // namespace
