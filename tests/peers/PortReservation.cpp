/*
 * Takes loopback ports by binding sockets to them without listening, and gives them back by
 * closing the sockets. freePorts() and hold() both add a descriptor and its port number together,
 * so the two vectors stay in step. release() empties both, and the destructor and move assignment
 * rely on it. acceptsLoopbackConnection() is separate and probes a port by connecting to it.
 */
#include "PortReservation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace quarvo::test {

namespace {

// A socket bound with SO_REUSEADDR to 127.0.0.1:port (0: a free port the kernel picks), or -1.
int bindReusable(uint16_t port)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

uint16_t boundPort(int descriptor)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Port 0 is never a bound port, so it can stand for failure.
        return 0;
    }
    return ntohs(address.sin_port);
}

} // namespace

PortReservation::~PortReservation() { release(); }

// Leaves the source empty, so its destructor does not close descriptors that now belong to this
// object.
PortReservation::PortReservation(PortReservation&& other) noexcept
    : descriptors(std::exchange(other.descriptors, {})), heldPorts(std::exchange(other.heldPorts, {}))
{}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept
{
    // Without this check a self-move would close its own sockets.
    if (this != &other) {
        release();
        descriptors = std::exchange(other.descriptors, {});
        heldPorts = std::exchange(other.heldPorts, {});
    }
    return *this;
}

PortReservation PortReservation::freePorts(size_t count)
{
    PortReservation reservation;
    while (reservation.heldPorts.size() < count) {
        // The kernel never picks a port that is still bound, so the ports come out distinct.
        const int descriptor = bindReusable(0);
        const uint16_t port = descriptor >= 0 ? boundPort(descriptor) : 0;
        if (port == 0) {
            // Read before close(), which may overwrite errno. Ports taken so far are released by
            // the destructor of reservation when the exception leaves.
            const std::string error = std::strerror(errno);
            if (descriptor >= 0) {
                ::close(descriptor);
            }
            throw std::runtime_error("PortReservation: no free loopback port: " + error);
        }
        reservation.descriptors.push_back(descriptor);
        reservation.heldPorts.push_back(port);
    }
    return reservation;
}

// Adds to the ports already held. As some may be left out, ports() can be shorter than the list
// given.
void PortReservation::hold(const std::vector<uint16_t>& ports)
{
    for (const uint16_t port : ports) {
        const int descriptor = bindReusable(port);
        if (descriptor >= 0) {
            descriptors.push_back(descriptor);
            heldPorts.push_back(port);
        }
    }
}

bool acceptsLoopbackConnection(uint16_t port)
{
    // A port that is bound but not listened on refuses the connection, so a mere reservation
    // counts as false.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(descriptor);
    return connected;
}

void PortReservation::release()
{
    for (const int descriptor : descriptors) {
        ::close(descriptor);
    }
    // Emptying the lists makes a second call harmless; otherwise it could close descriptors since
    // reused elsewhere.
    descriptors.clear();
    heldPorts.clear();
}

} // namespace quarvo::test
