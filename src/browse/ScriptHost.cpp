#include "browse/ScriptHost.h"

#include "browse/PythonRunner.h"
#include "browse/ScriptHostChannel.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TEV {

namespace {

// Keeps the host's log lines until the next answer carries them to the service.
class RelayedLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Appends the kept lines as a count and (logger, level, text) triples, and forgets them.
    void takeInto(std::vector<std::string>& fields)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fields.push_back(std::to_string(kept.size() / 3));
        for (auto& field : kept) {
            fields.push_back(std::move(field));
        }
        kept.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        kept.emplace_back(message.logger_name.data(), message.logger_name.size());
        kept.push_back(std::to_string(static_cast<int>(message.level)));
        kept.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> kept;
};

// The loggers the runner writes to; their lines go to the service's loggers of the same names.
constexpr const char* relayedLoggerNames[] = {"app", "console"};

std::shared_ptr<RelayedLogSink> relayLogs()
{
    auto sink = std::make_shared<RelayedLogSink>();
    for (const char* name : relayedLoggerNames) {
        spdlog::drop(name);
        spdlog::register_logger(std::make_shared<spdlog::logger>(name, sink));
    }
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("app", sink));
    return sink;
}

// A decimal number field up to `highest`; an empty field is 0. Nothing when the field is no such
// number, so that a frame the service did not mean answers an error rather than ending the host.
std::optional<uint32_t> numberField(const std::string& text, uint32_t highest = std::numeric_limits<uint32_t>::max())
{
    if (text.empty()) {
        return 0;
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > highest) {
        return std::nullopt;
    }
    return value;
}

void setRelayedLevels(const std::string& appLevel, const std::string& consoleLevel)
{
    const auto levelOf = [](const std::string& text) {
        constexpr uint32_t defaultLevel = 2;
        constexpr uint32_t highestLevel = 6;
        return static_cast<spdlog::level::level_enum>(numberField(text, highestLevel).value_or(defaultLevel));
    };
    spdlog::get("app")->set_level(levelOf(appLevel));
    spdlog::get("console")->set_level(levelOf(consoleLevel));
    spdlog::default_logger()->set_level(levelOf(appLevel));
}

class ScriptHostSession {
public:
    ScriptHostSession(int channel, int cancelChannel)
        : channel(channel), cancelChannel(cancelChannel), sink(relayLogs())
    {
        // This process is the host: its own runner keeps the interpreter here.
        PythonRunner::setScriptHostProgram("");
        runner = PythonRunner::GetInstance();
    }

    int serve()
    {
        // Cancels come on a channel of their own, so that runs need no thread but this one.
        std::thread(&ScriptHostSession::serveCancels, this).detach();
        std::string input;
        std::vector<std::string> fields;
        while (ScriptHostChannel::receive(channel, input)) {
            while (true) {
                const auto decoded = ScriptHostChannel::decode(input, fields);
                if (decoded == ScriptHostChannel::Decoded::Malformed) {
                    return 2;
                }
                if (decoded == ScriptHostChannel::Decoded::Incomplete) {
                    break;
                }
                handle(fields);
            }
        }
        // The service has gone or closed the channel.
        return 0;
    }

private:
    void handle(const std::vector<std::string>& fields)
    {
        if (fields.empty()) {
            return;
        }
        const std::string& kind = fields[0];
        if (kind == "init") {
            handleInit(fields);
        } else if (kind == "run") {
            handleRun(fields);
        }
    }

    // init, app level, console level, debugger host, debugger port, modules...
    void handleInit(const std::vector<std::string>& fields)
    {
        constexpr size_t initFields = 5;
        const auto refuse = [this](const std::string& reason) {
            std::vector<std::string> answer{"init"};
            sink->takeInto(answer);
            answer.push_back("the script host refused its start: " + reason);
            ScriptHostChannel::send(channel, ScriptHostChannel::encode(answer));
        };
        if (fields.size() < initFields) {
            return refuse("the init message has " + std::to_string(fields.size()) + " fields, not at least " +
                          std::to_string(initFields));
        }
        const auto port = numberField(fields[4], std::numeric_limits<uint16_t>::max());
        if (!port) {
            return refuse("the debugger port [" + fields[4] + "] is no port number");
        }
        setRelayedLevels(fields[1], fields[2]);
        const std::vector<std::string> modules(fields.begin() + initFields, fields.end());
        const std::string outcome = runner->Initialize(modules, fields[3], static_cast<uint16_t>(*port));
        std::vector<std::string> answer{"init"};
        sink->takeInto(answer);
        answer.push_back(outcome);
        ScriptHostChannel::send(channel, ScriptHostChannel::encode(answer));
    }

    // run, app level, console level, time limit, run number, code, file name, argument, then
    // pairs of global variables.
    void handleRun(const std::vector<std::string>& fields)
    {
        constexpr size_t runFields = 8;
        const auto refuse = [this](const std::string& reason) {
            std::vector<std::string> answer{"result"};
            sink->takeInto(answer);
            answer.insert(answer.end(), {"0", "", "", "the script host refused the run: " + reason});
            ScriptHostChannel::send(channel, ScriptHostChannel::encode(answer));
        };
        if (fields.size() < runFields) {
            return refuse("the run message has " + std::to_string(fields.size()) + " fields, not at least " +
                          std::to_string(runFields));
        }
        const auto timeLimit = numberField(fields[3]);
        if (!timeLimit) {
            return refuse("the time limit [" + fields[3] + "] is no number");
        }
        setRelayedLevels(fields[1], fields[2]);
        runner->setScriptTimeLimit(*timeLimit);
        PythonRunner::GlobalVariables globals;
        for (size_t i = runFields; i + 1 < fields.size(); i += 2) {
            globals[fields[i]] = fields[i + 1];
        }
        auto runCancellation = std::make_shared<PythonRunner::Cancellation>();
        {
            std::lock_guard<std::mutex> lock(cancellationMutex);
            cancellation = runCancellation;
            runNumber = fields[4];
        }
        const auto result = runner->RunScript(fields[5], fields[6], fields[7], globals, runCancellation);
        {
            std::lock_guard<std::mutex> lock(cancellationMutex);
            cancellation.reset();
        }
        std::vector<std::string> answer{"result"};
        sink->takeInto(answer);
        answer.push_back(result.succeeded ? "1" : "0");
        answer.push_back(result.returnedValue);
        answer.push_back(result.printOutput);
        answer.push_back(result.scriptOutput);
        for (const auto& [key, value] : result.globalVariables) {
            answer.push_back(key);
            answer.push_back(value);
        }
        ScriptHostChannel::send(channel, ScriptHostChannel::encode(answer));
    }

    // A cancel names its run: one that arrives after its run has ended stops no later run.
    void serveCancels()
    {
        std::string input;
        std::vector<std::string> fields;
        while (ScriptHostChannel::receive(cancelChannel, input)) {
            while (ScriptHostChannel::decode(input, fields) == ScriptHostChannel::Decoded::Frame) {
                if (fields.size() != 2 || fields[0] != "cancel") {
                    continue;
                }
                std::shared_ptr<PythonRunner::Cancellation> current;
                {
                    std::lock_guard<std::mutex> lock(cancellationMutex);
                    if (fields[1] == runNumber) {
                        current = cancellation;
                    }
                }
                if (current) {
                    runner->Cancel(current);
                }
            }
        }
    }

    int channel;
    int cancelChannel;
    std::shared_ptr<RelayedLogSink> sink;
    std::shared_ptr<PythonRunner> runner;
    std::mutex cancellationMutex;
    std::shared_ptr<PythonRunner::Cancellation> cancellation;
    std::string runNumber;
};

} // namespace

int runScriptHost(int channel, int cancelChannel)
{
    // Never destroyed: the host ends with _exit.
    auto* session = new ScriptHostSession(channel, cancelChannel);
    return session->serve();
}

} // namespace TEV
