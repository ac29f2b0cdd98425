#include <peers/PortReservation.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

namespace {

using quarvo::test::acceptsLoopbackConnection;
using quarvo::test::PortReservation;

// A socket on 127.0.0.1:port, with SO_REUSEADDR as peers bind their listeners, or without it;
// -1 with errno when the bind fails.
int bindLoopback(uint16_t port, bool reuse)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

uint16_t portOf(int descriptor)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A held port looks like one nobody listens on, goes to no one asking for a free port, and can
// still be taken by a listener that binds as the peers do.
TEST(PortReservationTest, HeldPortsAreRefusedKeptFromOthersAndLeftToTheirPeer)
{
    PortReservation reservation = PortReservation::freePorts(3);
    const auto ports = reservation.ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 3u);
    const uint16_t port = ports.front();

    EXPECT_FALSE(acceptsLoopbackConnection(port));
    EXPECT_EQ(bindLoopback(port, false), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    for (int pick = 0; pick < 2000; ++pick) {
        const int other = bindLoopback(0, true);
        ASSERT_GE(other, 0);
        const uint16_t picked = portOf(other);
        ::close(other);
        ASSERT_EQ(std::count(ports.begin(), ports.end(), picked), 0) << "the kernel handed out held port " << picked;
    }

    const int listener = bindLoopback(port, true);
    ASSERT_GE(listener, 0) << "a peer binding with SO_REUSEADDR could not take its held port";
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_TRUE(acceptsLoopbackConnection(port));
    ::close(listener);

    // Held again while the peer is down, and free for anyone once let go.
    reservation.release();
    reservation.hold({port});
    EXPECT_EQ(reservation.ports(), std::vector<uint16_t>{port});
    EXPECT_EQ(bindLoopback(port, false), -1);
    reservation.release();
    const int plain = bindLoopback(port, false);
    EXPECT_GE(plain, 0);
    ::close(plain);
}

// A port something listens on cannot be held, and is left out rather than failing the others.
TEST(PortReservationTest, APortInUseIsLeftOut)
{
    const int listener = bindLoopback(0, true);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const uint16_t busy = portOf(listener);
    const PortReservation free = PortReservation::freePorts(1);
    const uint16_t other = free.ports().front();

    PortReservation reservation;
    reservation.hold({busy, other});
    EXPECT_EQ(reservation.ports(), std::vector<uint16_t>{other});
    EXPECT_TRUE(acceptsLoopbackConnection(busy));
    ::close(listener);
}

} // namespace
