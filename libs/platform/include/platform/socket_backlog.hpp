// What the system still holds of the bytes a program handed to a TCP connection: the send backlog that the
// other end has not acknowledged yet. An upload on a slow link keeps its progress clock going while the system
// drains it.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows.
using SocketHandle = std::uint64_t;

// The bytes on `socket`'s connection that the other end has not acknowledged yet, when `socket` is the
// connection from `local_port` to `remote_port`; none when it is another one, when it cannot be asked, or where
// the system cannot tell (Windows: its send buffer follows the ideal send backlog, about one round trip of the
// link, so a body handed over is close to one received). Safe from any thread; the caller keeps the socket
// open meanwhile.
std::optional<long long> unacknowledged_bytes(SocketHandle socket, int local_port, int remote_port);

// Closes a socket; 0 on success, as the system's own close.
int close_socket(SocketHandle socket);

}  // namespace platform
