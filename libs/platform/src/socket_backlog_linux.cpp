/*
 * Asks the kernel how much sent data a TCP peer has not yet acknowledged, after checking that the
 * descriptor is the expected connection, and closes sockets.
 */
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_backlog.hpp"

namespace platform {
namespace {

// Converts from network byte order; -1 for other address families equals no real port.
int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

}  // namespace

std::optional<long long> unacknowledged_bytes(SocketHandle socket, int local_port, int remote_port) {
    const int fd = static_cast<int>(socket);
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    // A descriptor that is not a connected socket, or whose ports differ from those expected,
    // gives none rather than another connection's figure.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || port_of(local) != local_port ||
        port_of(peer) != remote_port) {
        return std::nullopt;
    }
    int held = 0;
    // For TCP this counts sent but unacknowledged bytes as well as those still waiting to be sent.
    if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
    return held;
}

int close_socket(SocketHandle socket) { return ::close(static_cast<int>(socket)); }

}  // namespace platform
