// Cached name lookups of the back end, as every worker makes them for every value it forwards:
// the topic and the key of a variable already named, on one thread and on eight at once.
#include "backends/TimeSeriesDb.h"
#include "configuration/ConfigDbManager.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Measures how fast a back end returns the topic and key of a variable when it writes nowhere: the
// stub subclass accepts every batch and reads nothing. The first benchmark that needs it builds
// one fixture, a SQLite configuration database in a temporary folder with a back end on top, and
// all benchmark threads then share it. Building it also asks once for every topic, so the timed
// loops repeat lookups. The placeholder benchmark at the end needs no fixture, because it calls a
// static method on plain strings.
class NamingBackend : public TimeSeriesDb {
public:
    explicit NamingBackend(const DbSettings& settings) : TimeSeriesDb(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
    bool Read(std::vector<TsdbRecord>&, uint32_t, const DateTime&, const DateTime&) override { return false; }

protected:
    bool WriteBatch(Batch& /*batch*/) override { return true; }
};

constexpr size_t variableCount = 1000;

// One configuration database and one back end with every variable named, shared by the runs.
struct NamedVariables {
    // Declared first and so destroyed last: the back end and the manager go before the folder
    // holding their database.
    quarvo::test::TempFolder folder{"name-cache-bench"};
    std::shared_ptr<ConfigDbManager> manager = std::make_shared<ConfigDbManager>();
    std::unique_ptr<NamingBackend> backend;
    std::vector<uint32_t> ids;
    // Stays false when any step of writing the configuration fails; the benchmark must check it
    // before using ids or backend.
    bool ready = false;

    NamedVariables()
    {
        const auto runtime = boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime";
        boost::filesystem::copy_file(runtime / "init-config-db-sqlite.sql",
                                     folder.path() / "init-config-db-sqlite.sql");
        const auto previous = boost::filesystem::current_path();
        boost::filesystem::current_path(folder.path());
        ::setenv("KZL_USER_PASSWORD", "Bench-Passw0rd", 1);
        DbSettings configSettings;
        configSettings.type = "SQLite";
        configSettings.path = folder.file("config.db");
        ready = manager->Init(configSettings);
        // The working directory belongs to the whole process, so it is put back before ready is
        // checked, and an Init that returns false leaves it restored too.
        boost::filesystem::current_path(previous);
        if (!ready) {
            return;
        }
        Server server;
        server.name = "Plant A";
        VariableGroup group;
        group.name = "Line 1";
        ready = manager->AddServer(server, 1) && manager->AddVariableGroup(group);
        std::vector<LoggingVariable> variables(variableCount);
        for (size_t i = 0; i < variables.size(); ++i) {
            variables[i].serverId = server.id;
            variables[i].groupId = group.id;
            variables[i].displayName = "Variable " + std::to_string(i);
            variables[i].browsePath = "/Objects/Plant/Line/Variable" + std::to_string(i);
        }
        ready = ready && manager->AddLoggingVariables(variables);
        DbSettings settings;
        settings.type = "Kafka";
        settings.topicNameGenerationMode = DbSettings::NameGenerationMode::UseTemplateOption;
        settings.keyNameGenerationMode = DbSettings::NameGenerationMode::UseVariableDisplayName;
        settings.json = R"({"topicTemplate": "[ServerName]/[GroupName]/[BrowsePath[2:N]|.]"})";
        backend = std::make_unique<NamingBackend>(settings);
        backend->Init(false, false);
        backend->setConfigManager(manager);
        // Runs after AddLoggingVariables because the ids are read back from the same vector.
        for (const auto& variable : variables) {
            ids.push_back(variable.id);
            backend->getTopicName(variable.id);
        }
    }
};

NamedVariables& named()
{
    // Initialisation of a local static is thread-safe: of eight threads arriving together one
    // builds the fixture and the others wait.
    static NamedVariables instance;
    return instance;
}

void BM_CachedTopicAndKey(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    NamedVariables& shared = named();
    // After a failed Init, ids is empty and backend is null, so going on would take a remainder by
    // zero.
    if (!shared.ready) {
        state.SkipWithError("configuration database did not open");
        return;
    }
    // Threads start 97 variables apart, thread 0 at 0 and thread 7 at 679, so they walk the same
    // list at different places.
    size_t index = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        const uint32_t id = shared.ids[index++ % shared.ids.size()];
        std::string topic = shared.backend->getTopicName(id);
        std::string key = shared.backend->getKeyName(id);
        benchmark::DoNotOptimize(topic);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time includes what the threads spend waiting for one another.
BENCHMARK(BM_CachedTopicAndKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_BrowsePathPlaceholder(benchmark::State& state)
{
    const std::string path = "/Objects/Plant/Line/Variable12";
    for (auto _ : state) {
        // Made anew in each pass, since the call replaces the placeholder in the string itself.
        std::string text = "[BrowsePath[2:N]|.]/value";
        TimeSeriesDb::ReplaceBrowsePathPlaceholder(path, text);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrowsePathPlaceholder);

} // namespace
