/*
 * Measures three look-ups in a NamespaceManager that holds 500 structure definitions: by encoding
 * id, by qualified name, and from prefixed text to a qualified name. Each benchmark fills its own
 * manager before the timed loop, so the loop contains the look-up alone. The first two ask for an
 * entry from the middle of the set, which filledManager() has to contain for them to measure a
 * hit.
 */
#include <benchmark/benchmark.h>

#include <opcua/messages/NamespaceManager.h>

using namespace TEV::OpcUa;

namespace {

// A manager the size of a mid-sized server's: a few hundred structures with
// their encoding ids.
std::shared_ptr<NamespaceManager> filledManager()
{
    auto manager = std::make_shared<NamespaceManager>();
    manager->clear();
    // The position in this list is the namespace index, so "urn:types" has index 2, the index used
    // in the names and ids below.
    manager->setSessionNamespaces({NamespaceManager::OpcUaNamespaceUri, "urn:server", "urn:types"});
    manager->addSessionNamespace("urn:types", "tns");
    for (uint32_t number = 0; number < 500; ++number) {
        auto definition = std::make_shared<StructuredTypeDefinition>(QualifiedName("Type" + std::to_string(number), 2),
                                                                     QualifiedName());
        definition->fields.resize(8);
        manager->addTypeDefinition(definition->name, NodeId(10000 + number, 2),
                                   ExpandedNodeId(NodeId(20000 + number, 2)), definition);
    }
    return manager;
}

} // namespace

// Every structured value a decoder meets starts with this look-up.
static void BM_GetTypeDefinitionByEncodingId(benchmark::State& state)
{
    auto manager = filledManager();
    // 20250 is 20000 + 250, the encoding id registered for Type250; its type id would be 10250.
    const ExpandedNodeId typeId(NodeId(20250, 2));
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager->getTypeDefinition(typeId));
    }
}
BENCHMARK(BM_GetTypeDefinitionByEncodingId);

static void BM_GetTypeDefinitionByName(benchmark::State& state)
{
    auto manager = filledManager();
    const QualifiedName name("Type250", 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager->getTypeDefinition(name));
    }
}
BENCHMARK(BM_GetTypeDefinitionByName);

static void BM_ToQualifiedName(benchmark::State& state)
{
    auto manager = filledManager();
    // Starts with the "tns" prefix that filledManager() registered for "urn:types".
    const std::string text = "tns:Type250";
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager->toQualifiedName(text, 0));
    }
}
BENCHMARK(BM_ToQualifiedName);
