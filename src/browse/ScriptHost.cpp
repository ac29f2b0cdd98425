#include "browse/ScriptHost.h"

#include <opcua/runtime/ThreadName.h>

#include "browse/PythonRunner.h"
#include "browse/ScriptHostChannel.h"

#include <spdlog/sinks/base_sink.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace TEV {

namespace {

// Keeps the host's log lines until the next answer carries them to the service, up to
// `keptLines` of them: the service relays no more than a few of an answer's lines anyway.
class RelayedLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr size_t keptLines = 64;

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
        if (kept.size() / 3 >= keptLines) {
            return;
        }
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

// A field holding a whole unsigned number and nothing else; an empty field is `empty`.
template <typename Number>
std::optional<Number> numberField(const std::string& text, Number empty)
{
    if (text.empty()) {
        return empty;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

void setRelayedLevels(const std::string& appLevel, const std::string& consoleLevel)
{
    const auto levelOf = [](const std::string& text) {
        const unsigned level = numberField<unsigned>(text, 2).value_or(2);
        return static_cast<spdlog::level::level_enum>(level > 6 ? 2 : level);
    };
    spdlog::get("app")->set_level(levelOf(appLevel));
    spdlog::get("console")->set_level(levelOf(consoleLevel));
    spdlog::default_logger()->set_level(levelOf(appLevel));
}

class ScriptHostSession {
public:
    ScriptHostSession(int channel, int cancelChannel, const ScriptHostLimits& limits)
        : channel(channel), cancelChannel(cancelChannel), sink(relayLogs()), confinementError(confineScriptHost(limits))
    {
        // This process is the host: its own runner keeps the interpreter here.
        PythonRunner::SetScriptHostProgram("");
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
                    // The frames cannot be told apart any more: say why, then end.
                    answerError("the script host received a malformed frame");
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
    // Every request gets an answer, a request the host cannot serve an "error" one, so that the
    // service never waits for its deadline.
    void handle(const std::vector<std::string>& fields)
    {
        const std::string kind = fields.empty() ? std::string() : fields[0];
        if (!confinementError.empty() && (kind == "init" || kind == "run")) {
            answerError("the script host could not be confined: " + confinementError);
        } else if (kind == "init") {
            handleInit(fields);
        } else if (kind == "run") {
            handleRun(fields);
        } else {
            answerError(fmt::format("the script host does not know the request [{}]", kind));
        }
    }

    // Sends an answer of `kind`: the log lines kept since the last answer, then `fields`.
    void answer(const char* kind, const std::vector<std::string>& fields)
    {
        std::vector<std::string> answerFields{kind};
        sink->takeInto(answerFields);
        answerFields.insert(answerFields.end(), fields.begin(), fields.end());
        ScriptHostChannel::send(channel, ScriptHostChannel::encode(answerFields));
    }

    void answerError(const std::string& text) { answer("error", {text}); }

    // The number at `fields[at]` of a request of `kind` that needs `minimum` fields; without it
    // the request is answered with an error.
    template <typename Number>
    std::optional<Number> requiredNumber(const std::vector<std::string>& fields, const char* kind, size_t minimum,
                                         size_t at)
    {
        const auto number = fields.size() >= minimum ? numberField<Number>(fields[at], 0) : std::nullopt;
        if (!number) {
            answerError(
                fmt::format("the script host received an incomplete {} request ({} fields)", kind, fields.size()));
        }
        return number;
    }

    // "init", the app and console log levels, the debug host and port, then the permitted modules.
    void handleInit(const std::vector<std::string>& fields)
    {
        const auto port = requiredNumber<uint16_t>(fields, "init", 5, 4);
        if (!port) {
            return;
        }
        setRelayedLevels(fields[1], fields[2]);
        const std::vector<std::string> modules(fields.begin() + 5, fields.end());
        answer("init", {runner->Initialize(modules, fields[3], *port)});
    }

    // "run", the log levels, the time limit, the run's number, the script, its file name, its
    // argument, then the global variables as pairs.
    void handleRun(const std::vector<std::string>& fields)
    {
        const auto limit = requiredNumber<uint32_t>(fields, "run", 8, 3);
        if (!limit) {
            return;
        }
        setRelayedLevels(fields[1], fields[2]);
        runner->SetScriptTimeLimit(*limit);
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
        answer("result", resultFields(result));
    }

    // The fields of a run's "result" answer: whether it succeeded, its returned value, print
    // output and output, then its global variables as pairs; a failure when they are larger
    // than a result may be.
    static std::vector<std::string> resultFields(const PythonRunner::RunResult& result)
    {
        size_t resultSize = result.returnedValue.size() + result.printOutput.size() + result.scriptOutput.size();
        for (const auto& [key, value] : result.globalVariables) {
            resultSize += key.size() + value.size();
        }
        if (resultSize > ScriptHostChannel::maximumScriptResult) {
            return {"0",
                    fmt::format("Exception happened: The script's result of {} bytes is larger than the limit of {} "
                                "bytes.",
                                resultSize, ScriptHostChannel::maximumScriptResult),
                    "", ""};
        }
        std::vector<std::string> fields{result.succeeded ? "1" : "0", result.returnedValue, result.printOutput,
                                        result.scriptOutput};
        for (const auto& [key, value] : result.globalVariables) {
            fields.push_back(key);
            fields.push_back(value);
        }
        return fields;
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
    // Why the host could not be confined; it then runs nothing.
    std::string confinementError;
    std::shared_ptr<PythonRunner> runner;
    std::mutex cancellationMutex;
    std::shared_ptr<PythonRunner::Cancellation> cancellation;
    std::string runNumber;
};

} // namespace

int runScriptHost(int channel, int cancelChannel, const ScriptHostLimits& limits)
{
    // Never destroyed: the host ends with _exit.
    auto* session = new ScriptHostSession(channel, cancelChannel, limits);
    return session->serve();
}

} // namespace TEV
