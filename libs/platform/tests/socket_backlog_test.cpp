// The send backlog of a real loopback connection: found only by its own ports, and counted while the other
// end does not read.
#include "platform/socket_backlog.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

int port_of(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return rc == 0 ? ntohs(a.sin_port) : -1;
}

TEST(SocketBacklog, IsTheConnectionsUnreadBytesAndOnlyForItsOwnPorts) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // A small receive buffer (taken over by the accepted socket): the receiver soon stops acknowledging.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    const auto socket = static_cast<platform::SocketHandle>(client);
    const int local = port_of(client, false);
    const int remote = port_of(client, true);

    EXPECT_EQ(platform::unacknowledged_bytes(socket, local, remote), 0);
    EXPECT_EQ(platform::unacknowledged_bytes(socket, local + 1, remote), std::nullopt) << "another connection's ports";
    EXPECT_EQ(platform::unacknowledged_bytes(socket, local, remote + 1), std::nullopt) << "another connection's ports";

    // The other end acknowledges what its receive buffer takes; the rest stays with the sender.
    const std::string bytes(4 << 20, 'x');
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const auto held = platform::unacknowledged_bytes(socket, local, remote);
    ASSERT_TRUE(held);
    EXPECT_GT(*held, 0);
    EXPECT_LE(*held, static_cast<long long>(sent));

    EXPECT_EQ(platform::close_socket(socket), 0);
    ::close(server);
    ::close(listener);
}

}  // namespace
