#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvo::test {

// Keeps loopback TCP ports from the other test processes. Each port is bound with SO_REUSEADDR and
// never listened on, so a connection to it is refused while nothing listens there, the kernel hands
// it to no one asking for a free port or making an outgoing connection, and a peer that binds with
// SO_REUSEADDR as well (all the test peers and the program's own listener do) still listens on it.
// A peer's fixture holds its ports as long as it lives: without this, a test program running beside
// others can find its peer's port taken by another program's peer between the pick and the listen,
// or when it starts the peer again after a stop.
class PortReservation {
public:
    PortReservation() = default;
    ~PortReservation();
    PortReservation(PortReservation&& other) noexcept;
    PortReservation& operator=(PortReservation&& other) noexcept;
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;

    // `count` distinct ports on 127.0.0.1 that were free, held from now on. Throws
    // std::runtime_error when the kernel has none to give.
    static PortReservation freePorts(size_t count);

    // Holds these ports as well. A port that cannot be bound (something still listens on it) is
    // left out.
    void hold(const std::vector<uint16_t>& ports);

    // The ports held, in the order they were taken.
    const std::vector<uint16_t>& ports() const { return heldPorts; }

    // Lets the ports go.
    void release();

private:
    std::vector<int> descriptors;
    std::vector<uint16_t> heldPorts;
};

// True when something listens on 127.0.0.1:port and takes a connection.
bool acceptsLoopbackConnection(uint16_t port);

} // namespace quarvo::test
