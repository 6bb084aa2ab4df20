/*
 * Ties curl easy handles to one Shared object, whose mutexes curl takes and releases through
 * callbacks and whose socket list follows connections as they open and close. A pool is made first
 * and then attached to a handle before its transfer. While the transfer runs, the handle's port
 * pair picks its socket out of the list and the platform layer counts the bytes outstanding.
 */
#include "connection_pool.hpp"

#include <sodium.h>

#include <algorithm>

#include "platform/socket_backlog.hpp"

namespace meeting_recorder {
namespace {

// The kind of data is the index of its mutex, so a DNS lookup does not wait for TLS session work.
// Shared and single access are treated alike: the lock is exclusive.
void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ServerClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<ServerClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

int on_socket_made(void* user, curl_socket_t s, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        auto* pool = static_cast<ServerClient::Shared*>(user);
        std::lock_guard lock(pool->sockets_lock);
        if (std::find(pool->sockets.begin(), pool->sockets.end(), s) == pool->sockets.end()) pool->sockets.push_back(s);
    }
    return CURL_SOCKOPT_OK;
}

int on_socket_closing(void* user, curl_socket_t s) {
    auto* pool = static_cast<ServerClient::Shared*>(user);
    std::lock_guard lock(pool->sockets_lock);
    // Taken off the list before the close: the system may give a closed socket's number to a new
    // one, and a query through the old entry would then read a stranger's socket.
    std::erase(pool->sockets, s);
    return platform::close_socket(static_cast<platform::SocketHandle>(s));
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        [[maybe_unused]] const int sodium_ready = sodium_init();
    });
}

std::shared_ptr<ServerClient::Shared> new_connection_pool() {
    global_init();
    auto pool = std::make_shared<ServerClient::Shared>();
    pool->share = curl_share_init();
    if (!pool->share) return nullptr;
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    // curl keeps this raw pointer for the lock callbacks, so the Shared object must stay at its
    // address until the share handle is cleaned up.
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        // Leaving here drops the last reference, and the destructor frees the share handle.
        if (curl_share_setopt(pool->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) return nullptr;
    }
    return pool;
}

void use_connection_pool(CURL* easy, ServerClient::Shared& pool) {
    curl_easy_setopt(easy, CURLOPT_SHARE, pool.share);
    // Connections live in the pool, and so their sockets are noted there; the pool outlives them.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_made);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &pool);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &pool);
}

std::optional<long long> unacknowledged_bytes(CURL* easy, ServerClient::Shared& pool) {
    long local_port = 0;
    long remote_port = 0;
    // Without both ports there is no connection to look for, and the answer is "unknown", not zero
    // bytes.
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK || local_port <= 0 ||
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remote_port) != CURLE_OK || remote_port <= 0) {
        return std::nullopt;
    }
    std::lock_guard lock(pool.sockets_lock);
    for (const curl_socket_t s : pool.sockets) {
        if (auto held = platform::unacknowledged_bytes(static_cast<platform::SocketHandle>(s), static_cast<int>(local_port),
                                                       static_cast<int>(remote_port))) {
            return held;
        }
    }
    return std::nullopt;
}

}  // namespace meeting_recorder
