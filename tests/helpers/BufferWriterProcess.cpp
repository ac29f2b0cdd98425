// Stores numbered batches of values in a local buffer and reports each acknowledged batch on
// standard output ("ack <batch>"), until it is killed or a store is refused. The buffer tests run
// it to kill a writer at any moment and to stand in for a full disk.
//
//   buffer_writer_process <folder> <settings JSON> [file size limit in bytes]
#include "buffer/LocalbufferManager.h"

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <settings JSON> [file size limit]\n", argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::off);
    TEV::kzl::LocalBufferSettings settings;
    settings.parse(argv[2]);
    settings.folderName = argv[1];
    if (argc > 3) {
        // Writes beyond the limit fail with EFBIG instead of raising SIGXFSZ: a disk that is full.
        std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit: it is lifted again once a store was refused, as when space is freed.
        const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
        const rlimit fileSize{limit, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &fileSize);
    }
    auto manager = TEV::kzl::LocalbufferManager::Create();
    if (!manager->Init(settings).isGood()) {
        std::printf("init failed\n");
        return 1;
    }
    constexpr uint32_t valuesPerBatch = 50;
    for (uint32_t batch = 1;; ++batch) {
        std::vector<TEV::OpcUa::MonitoredItemNotification> items(valuesPerBatch);
        std::vector<TEV::kzl::DataChangeContext> contexts(valuesPerBatch);
        for (uint32_t i = 0; i < valuesPerBatch; ++i) {
            items[i].clientHandle = batch * 1000 + i;
            // Varied text, so that the records do not shrink much when compressed.
            std::string text(300, ' ');
            uint32_t state = items[i].clientHandle * 2654435761u + 1;
            for (auto& c : text) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>('!' + (state >> 24) % 90);
            }
            items[i].dataValue.value = text.c_str();
            contexts[i].isUpdated = true;
        }
        const auto result = manager->Write(items, 1, contexts);
        if (!result.isGood()) {
            std::printf("refused %u %s\n", static_cast<uint32_t>(result.code), result.text.text.c_str());
            if (argc > 3) {
                const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
                setrlimit(RLIMIT_FSIZE, &unlimited);
                // The refused values wait in the buffer's memory queue: an empty store stores them.
                std::vector<TEV::OpcUa::MonitoredItemNotification> none;
                std::vector<TEV::kzl::DataChangeContext> noContexts;
                const auto retry = manager->Write(none, 1, noContexts);
                std::printf("%s %u\n", retry.isGood() ? "ack" : "failed again", batch);
            }
            std::fflush(stdout);
            return 0;
        }
        // Acknowledged once committed: the buffer's writer has taken what was staged.
        manager->getStats();
        std::printf("ack %u\n", batch);
        std::fflush(stdout);
    }
}
