#include "browse/ScriptHost.h"

#include <opcua/runtime/ThreadName.h>

#include "browse/PythonRunner.h"
#include "browse/ScriptHostChannel.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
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

void setRelayedLevels(const std::string& appLevel, const std::string& consoleLevel)
{
    const auto levelOf = [](const std::string& text) {
        const int level = text.empty() ? 2 : std::stoi(text);
        return static_cast<spdlog::level::level_enum>(level < 0 || level > 6 ? 2 : level);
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
        std::thread([this] {
            TEV::OpcUa::Utils::setThreadName("cancels");
            serveCancels();
        }).detach();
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
        if (kind == "init" && fields.size() >= 5) {
            setRelayedLevels(fields[1], fields[2]);
            const std::vector<std::string> modules(fields.begin() + 5, fields.end());
            const auto port = static_cast<uint16_t>(std::stoul(fields[4].empty() ? "0" : fields[4]));
            const std::string outcome = runner->Initialize(modules, fields[3], port);
            std::vector<std::string> answer{"init"};
            sink->takeInto(answer);
            answer.push_back(outcome);
            ScriptHostChannel::send(channel, ScriptHostChannel::encode(answer));
        } else if (kind == "run" && fields.size() >= 8) {
            setRelayedLevels(fields[1], fields[2]);
            runner->setScriptTimeLimit(static_cast<uint32_t>(std::stoul(fields[3].empty() ? "0" : fields[3])));
            PythonRunner::GlobalVariables globals;
            for (size_t i = 8; i + 1 < fields.size(); i += 2) {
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
