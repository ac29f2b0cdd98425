// Starts librdkafka's mock cluster for tests that run the program itself, prints the cluster's
// bootstrap address as its first line and runs until standard input closes or it is signalled.
#include "peers/KafkaMockCluster.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
} // namespace

int main(int argc, char** argv)
{
    const int brokers = argc > 1 ? std::atoi(argv[1]) : 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    quarvo::test::KafkaMockCluster cluster(brokers > 0 ? brokers : 1);
    std::cout << cluster.bootstrapServers() << std::endl;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char byte = 0;
    while (!stopRequested) {
        if (poll(&input, 1, 200) > 0 && read(STDIN_FILENO, &byte, 1) <= 0) {
            break;
        }
    }
    return 0;
}
