// The connection pool behind a ServerClient and every copy of it: libcurl's shared connection, DNS and TLS
// session caches, and the sockets of the pool's connections.
//
// Why the sockets are noted here and a transfer's own is found by its ports: the send clock must see the
// system drain what libcurl handed over (unacknowledged_bytes), during the transfer. libcurl names a
// transfer's socket (CURLINFO_ACTIVESOCKET) only after the transfer is complete, and a reused connection's
// socket was opened by an earlier transfer. So every socket the pool opens is noted (CURLOPT_SOCKOPTFUNCTION,
// CURLOPT_CLOSESOCKETFUNCTION), and a transfer picks its own among them by the local and remote ports that
// libcurl does report while it runs.
//
// Threads: any; the caches and the socket list each have their own lock. A socket is never closed while a
// transfer asks about it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "meeting_recorder/server_client.hpp"

namespace meeting_recorder {

struct ServerClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of cached data
    std::mutex sockets_lock;                            // guards `sockets`
    std::vector<curl_socket_t> sockets;

    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
};

// libcurl's and libsodium's one-time set-up, done once per program.
void global_init();

// A pool with the three caches shared; none when libcurl cannot make one.
std::shared_ptr<ServerClient::Shared> new_connection_pool();

// Makes `easy` use the pool: its caches, and the noting of its sockets.
void use_connection_pool(CURL* easy, ServerClient::Shared& pool);

// The bytes of `easy`'s connection that the other end has not acknowledged yet; none when that cannot be told.
std::optional<long long> unacknowledged_bytes(CURL* easy, ServerClient::Shared& pool);

}  // namespace meeting_recorder
