/*
 * Stress test that has three lookup threads and one serializing thread work on a NamespaceManager
 * while the main thread re-registers definitions, moves an alias and calls revise(). The threads
 * share the manager, two counters and a stop flag, and the readers walk fetched definitions
 * without holding the manager's mutex. The main thread runs ten rounds, waits for reader passes,
 * raises the flag and joins before it checks the final tables, so those last expectations cannot
 * race with anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <opcua/messages/NamespaceManager.h>

#include <support/LogCapture.h>

using namespace TEV::OpcUa;

// Decoders read definitions without the manager's lock while type discovery
// keeps registering and revising; under ThreadSanitizer (QUARVO_TSAN) this
// shows any write to a definition that was already handed out.
TEST(NamespaceConcurrency, LookupsAdditionsAndReviseRunSideBySide)
{
    quarvo::test::LogCapture quiet;
    auto manager = std::make_shared<NamespaceManager>();
    manager->setName("conn1");
    manager->clear();
    manager->setSessionNamespaces({NamespaceManager::OpcUaNamespaceUri, "urn:demo"});

    constexpr int Types = 50;
    // Types are given by node id alone, with typeName and baseType left unset, so the names
    // expected at the end must come from the manager resolving the ids. Each call builds a new
    // object, because changing one that was registered earlier would itself be a race with the
    // readers.
    auto unresolvedDefinition = [](int number) {
        auto definition = std::make_shared<StructuredTypeDefinition>();
        definition->name = QualifiedName("T" + std::to_string(number), 1);
        definition->baseTypeId = NodeId(22, 0);
        for (uint32_t typeId : {1u, 6u, 11u, 12u}) {
            FieldType field;
            field.name = "F" + std::to_string(typeId);
            field.typeNodeId = NodeId(typeId, 0);
            definition->fields.push_back(field);
        }
        return definition;
    };
    for (int number = 0; number < Types; ++number) {
        auto definition = unresolvedDefinition(number);
        manager->addTypeDefinition(definition->name, NodeId(1000 + number, 1), ExpandedNodeId(NodeId(2000 + number, 1)),
                                   definition);
    }

    std::atomic<bool> stop{false};
    std::atomic<size_t> fieldsRead{0};
    std::atomic<int> readerPasses{0};
    std::vector<std::thread> threads;
    for (int reader = 0; reader < 3; ++reader) {
        threads.emplace_back([&, reader] {
            size_t seen = 0;
            while (!stop.load()) {
                // Readers step by three from their own number: reader 0 takes 0, 3 ... 48, reader
                // 1 takes 1, 4 ... 49 and reader 2 takes 2, 5 ... 47, which together covers the 50
                // types.
                for (int number = reader; number < Types; number += 3) {
                    auto definition = manager->getTypeDefinition(ExpandedNodeId(NodeId(2000 + number, 1)));
                    if (!definition) {
                        continue;
                    }
                    for (const FieldType& field : definition->fields) {
                        seen += field.typeName.name.size() + field.name.size();
                    }
                    seen += definition->baseType.name.size();
                    // The alias is moved to a new URI in each round, so this lookup runs against a
                    // table that is being changed.
                    seen += manager->toQualifiedName("tns:T" + std::to_string(number), 1).name.size();
                    seen += manager->getTypeName(NodeId(2000 + number, 1)).name.size();
                }
                ++readerPasses;
            }
            fieldsRead += seen;
        });
    }
    threads.emplace_back([&] {
        std::string text;
        while (!stop.load()) {
            manager->serializeToString(text);
        }
    });

    for (int round = 0; round < 10; ++round) {
        // Replaces types 0, 5 ... 45 by unresolved copies, ten per round, so that every revise()
        // has definitions to resolve while readers may still hold the previous objects.
        for (int number = 0; number < Types; number += 5) {
            auto definition = unresolvedDefinition(number);
            manager->addTypeDefinition(definition->name, NodeId(1000 + number, 1),
                                       ExpandedNodeId(NodeId(2000 + number, 1)), definition);
        }
        manager->addSessionNamespace("urn:round" + std::to_string(round), "tns");
        manager->revise();
    }
    // Let every reader finish at least one pass, bounded in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readerPasses.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_GT(fieldsRead.load(), 0u);
    for (int number = 0; number < Types; ++number) {
        auto definition = manager->getTypeDefinition(QualifiedName("T" + std::to_string(number), 1));
        ASSERT_TRUE(definition);
        EXPECT_EQ(definition->baseType, QualifiedName("Structure", 0));
        EXPECT_EQ(definition->fields[2].typeName, QualifiedName("Double", 0));
    }
}
