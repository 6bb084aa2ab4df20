/*
 * Gives no backlog figure on Windows, and closes sockets with closesocket because they are not C
 * runtime descriptors.
 */
#include <winsock2.h>

#include "platform/socket_backlog.hpp"

namespace platform {

std::optional<long long> unacknowledged_bytes(SocketHandle, int, int) { return std::nullopt; }

int close_socket(SocketHandle socket) { return ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace platform
