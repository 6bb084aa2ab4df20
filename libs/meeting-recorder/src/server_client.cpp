#include "meeting_recorder/server_client.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#ifdef __linux__
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "meeting_recorder/devices.hpp"

namespace meeting_recorder {

namespace json = support::json;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The connection pool (and DNS and TLS session caches) that every copy of one client uses. libcurl asks for
// a lock around each shared cache; one mutex per kind of data keeps unrelated work apart.
struct ServerClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
#ifdef __linux__
    // The sockets of the pool's connections, so that a transfer can find its own and ask the system how much
    // of what it handed over has not reached the service yet. Closing takes the lock too: a socket is never
    // closed while a transfer asks about it.
    std::mutex sockets_lock;
    std::vector<curl_socket_t> sockets;
#endif

    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        [[maybe_unused]] const int sodium_ready = sodium_init();
    });
}

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ServerClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<ServerClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

#ifdef __linux__
int on_socket_made(void* user, curl_socket_t s, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        auto* shared = static_cast<ServerClient::Shared*>(user);
        std::lock_guard lock(shared->sockets_lock);
        if (std::find(shared->sockets.begin(), shared->sockets.end(), s) == shared->sockets.end()) {
            shared->sockets.push_back(s);
        }
    }
    return CURL_SOCKOPT_OK;
}

int on_socket_closing(void* user, curl_socket_t s) {
    auto* shared = static_cast<ServerClient::Shared*>(user);
    std::lock_guard lock(shared->sockets_lock);
    std::erase(shared->sockets, s);
    return ::close(s);
}

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}
#endif

// Bytes of the transfer's connection that the system holds and the other end has not acknowledged yet; none
// when that cannot be told. The connection's socket is found among the pool's by the ports libcurl reports
// for the transfer (a reused connection included).
// On Windows it cannot be told this way; there libcurl keeps the send buffer of an upload at the system's
// ideal send backlog, about what the link carries in one round trip, so a body handed over is close to one
// received.
std::optional<long long> unacknowledged_bytes([[maybe_unused]] CURL* easy,
                                              [[maybe_unused]] ServerClient::Shared& shared) {
#ifdef __linux__
    long local_port = 0;
    long remote_port = 0;
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK || local_port <= 0 ||
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remote_port) != CURLE_OK || remote_port <= 0) {
        return std::nullopt;
    }
    std::lock_guard lock(shared.sockets_lock);
    for (const curl_socket_t s : shared.sockets) {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || port_of(local) != local_port ||
            port_of(peer) != remote_port) {
            continue;
        }
        int held = 0;
        if (::ioctl(s, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
        return held;
    }
#endif
    return std::nullopt;
}

// A header value must not hold control characters other than tab, nor DEL: a line break would end the
// header early and let the rest be read as headers of its own.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// The address must parse and be http or https.
bool valid_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (ok) {
        char* scheme = nullptr;
        ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    return ok;
}

// What one transfer gathers from libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    bool headers_done = false;
    Clock::time_point body_deadline;
    std::chrono::milliseconds body_timeout{};
    std::string body;
    std::size_t max_body = 0;
    bool body_too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // An interim 1xx answer is followed by the real one.
        if (code >= 200 && !t->headers_done) {
            t->headers_done = true;
            t->body_deadline = Clock::now() + t->body_timeout;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->max_body) {
        t->body_too_large = true;
        return 0;  // ends the transfer: the body counts as unreadable
    }
    t->body.append(data, n);
    return n;
}

// The HTTP client's plain text, naming the address; libcurl's detail stays inside: the program writes no
// diagnostic line of its own but the quarantine line of an upload pass.
MeetingError transport_error(const std::string& url) {
    return MeetingError::server("error sending request for url (" + url + ")");
}

// One request on the client's shared pool. The status and headers must arrive within the answer limit; the
// body then has a limit of its own. Once the status has arrived it decides: a body that is over the size
// limit, breaks off or times out reads as no body (null), never as a transport failure, so a chunk the service
// answered 201 is not sent again for a lost tail of its answer.
// `authorize` false sends no token (the pairing call); `raw_body`, when given, receives the body as it came,
// or `body_error` the reason it could not be read; `body_for_status`, when given, names the one status whose
// body is read: for any other the transfer ends as soon as the status and headers are in.
std::expected<ServerResponse, MeetingError> perform(const ServerClient& client, std::string_view method,
                                                    const std::string& url, const Headers& headers,
                                                    std::span<const std::uint8_t> body, bool authorize = true,
                                                    std::string* raw_body = nullptr,
                                                    std::string* body_error = nullptr,
                                                    std::optional<long> body_for_status = std::nullopt) {
    if (!valid_header_value(client.token()) || !valid_url(url)) return std::unexpected(MeetingError::server("builder error"));
    for (const auto& [name, value] : headers) {
        if (!valid_header_value(name) || !valid_header_value(value)) {
            return std::unexpected(MeetingError::server("builder error"));
        }
    }
    global_init();

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* list = nullptr;
    auto cleanup = [&] {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(list);
    };
    if (!easy || !multi) {
        cleanup();
        return std::unexpected(MeetingError::server("builder error"));
    }

    bool has_content_type = false;
    auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, value] : headers) {
        if (curl_strequal(name.c_str(), "content-type")) has_content_type = true;
        add(name + ": " + value);
    }
    if (authorize) add("authorization: Bearer " + client.token());
    add("accept: */*");
    // Nothing curl would add on its own: no "Expect: 100-continue" and, for a request without a body, no
    // form content type.
    add("Expect:");
    if (!has_content_type) add("Content-Type:");

    Transfer t;
    t.easy = easy;
    t.body_timeout = client.limits().body_timeout;
    t.max_body = client.limits().max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, client.shared()->share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
#ifdef __linux__
    // Connections live in the shared pool, and so their sockets are noted there; the pool outlives them.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_made);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, client.shared().get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, client.shared().get());
#endif
    curl_multi_add_handle(multi, easy);

    // Sending the request body is bounded by progress, not by a total: a 6 MB chunk on a slow uplink may take
    // minutes to send, and must not fail for that. The answer limit starts once the service has the whole
    // body: when the last byte has been handed to the system, up to a send buffer (megabytes) may still be on
    // its way, which on a slow link alone takes longer than the answer limit. That drain counts as progress.
    const Clock::time_point started = Clock::now();
    Clock::time_point last_progress = started;
    curl_off_t last_sent = 0;
    std::optional<long long> last_held;
    std::optional<Clock::time_point> body_sent_at;
    if (body.empty()) body_sent_at = started;
    CURLcode result = CURLE_OK;
    bool finished = false;
    bool timed_out = false;
    bool body_skipped = false;
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (t.headers_done && body_for_status) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (status != *body_for_status) {
                body_skipped = true;  // its body is not wanted: do not wait for it
                break;
            }
        }
        const auto now = Clock::now();
        if (!body_sent_at) {
            curl_off_t sent = 0;
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
            if (sent != last_sent) {
                last_sent = sent;
                last_progress = now;
            }
            if (sent >= static_cast<curl_off_t>(body.size())) {
                const auto held = unacknowledged_bytes(easy, *client.shared());
                if (!held || *held == 0) {
                    body_sent_at = now;
                } else {
                    if (last_held && *held < *last_held) last_progress = now;
                    last_held = held;
                }
            }
        }
        const Clock::time_point deadline = t.headers_done ? t.body_deadline
                                           : body_sent_at ? *body_sent_at + client.limits().answer_timeout
                                                          : last_progress + client.limits().send_stall_timeout;
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        // While the system drains the body libcurl has nothing to wait for: look again shortly.
        const auto step = last_held && !body_sent_at ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        const auto wait = std::min<Clock::duration>(deadline - now, step);
        const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        curl_multi_poll(multi, nullptr, 0, std::max(wait_ms, 1), nullptr);
    }

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    const bool headers_done = t.headers_done;
    const bool body_ok = finished && result == CURLE_OK;
    const std::string detail =
        timed_out ? "operation timed out" : (error_text[0] ? error_text : curl_easy_strerror(result));
    cleanup();

    if (!headers_done) return std::unexpected(transport_error(url));
    ServerResponse response;
    response.status = static_cast<std::uint16_t>(code);
    if (raw_body && !body_skipped) {
        if (body_ok && !t.body_too_large) *raw_body = std::move(t.body);
        else if (body_error) *body_error = t.body_too_large ? "error reading a body from connection: the answer is too large"
                                                            : "error reading a body from connection: " + detail;
        return response;
    }
    if (body_ok && !t.body_too_large && !t.body.empty()) {
        // The body is read as text: bytes that are not UTF-8 become U+FFFD rather than spoil the answer.
        auto parsed = json::parse(decode_utf8_lossy(t.body));
        if (parsed) response.body = std::move(*parsed);
    }
    return response;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string meeting_url(const ServerClient& client, std::string_view meeting_id, std::string_view rest) {
    return client.base_url() + "/v1/meetings/" + encode_path_segment(meeting_id) + std::string(rest);
}

}  // namespace

std::expected<ServerClient, MeetingError> new_server_client(std::string_view base_url, std::string_view token,
                                                            ClientLimits limits) {
    global_init();
    auto shared = std::make_shared<ServerClient::Shared>();
    shared->share = curl_share_init();
    if (!shared->share) return std::unexpected(MeetingError::server("failed to set up the HTTP client"));
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
            return std::unexpected(MeetingError::server("failed to set up the HTTP client"));
        }
    }
    ServerClient client;
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    client.base_url_ = std::move(base);
    client.token_ = std::string(token);
    client.limits_ = limits;
    client.shared_ = std::move(shared);
    return client;
}

std::expected<ServerResponse, MeetingError> send_request(const ServerClient& client, const HttpRequest& request) {
    return perform(client, request.method, request.url, request.headers, bytes_of(request.body));
}

std::expected<MeetingView, MeetingError> create_meeting(const ServerClient& client,
                                                        const CreateMeetingRequest& request) {
    const HttpRequest http{"POST", client.base_url() + "/v1/meetings", {{"content-type", "application/json"}},
                           write_create_meeting_request(request)};
    auto response = send_request(client, http);
    if (!response) return std::unexpected(response.error());
    switch (response->status) {
        case 200:
        case 201: {
            auto view = read_meeting_view(response->body);
            if (!view) return std::unexpected(MeetingError::server(view.error()));
            return *view;
        }
        case 401: return std::unexpected(MeetingError::needs_pairing());
        default:
            return std::unexpected(
                MeetingError::server("creating the meeting returned " + std::to_string(response->status)));
    }
}

std::expected<void, MeetingError> adopt_meeting(const ServerClient& client, std::string_view meeting_id) {
    const HttpRequest http{"POST", meeting_url(client, meeting_id, "/adopt"), {}, {}};
    auto response = send_request(client, http);
    if (!response) return std::unexpected(response.error());
    if (response->status == 200) return {};
    if (response->status == 401 || response->status == 404) return std::unexpected(MeetingError::needs_pairing());
    return std::unexpected(MeetingError::server("taking over the meeting returned " +
                                                std::to_string(response->status) + " " +
                                                read_error_text(response->body)));
}

std::string_view chunk_content_type(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos && file_name.substr(dot + 1) == "webm") return "video/webm";
    return "audio/ogg";
}

ChunkOutcome chunk_outcome(const ServerResponse& response) {
    const std::string error = read_error_text(response.body);
    const auto status = response.status;
    if (status == 200 || status == 201) return ChunkOutcome::uploaded();
    if (status == 401 || status == 404) return ChunkOutcome::needs_pairing();
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        return ChunkOutcome::retry("server returned " + std::to_string(status));
    }
    // The service's text may end in any Unicode white space (a no-break space, say), not only ASCII blanks.
    const std::string text = "server returned " + std::to_string(status) + " " + error;
    return ChunkOutcome::quarantine(std::string(trim_unicode_whitespace(text)));
}

ChunkOutcome upload_chunk(const ServerClient& client, std::string_view meeting_id, const SegmentRow& row,
                          std::span<const std::uint8_t> bytes) {
    const std::uint64_t duration = row.end_ms > row.start_ms ? row.end_ms - row.start_ms : 1;
    const Headers headers = {
        {"content-type", std::string(chunk_content_type(row.file_name))},
        {"x-chunk-sha256", sha256_hex(bytes)},
        {"x-chunk-start-ms", std::to_string(row.start_ms)},
        {"x-chunk-duration-ms", std::to_string(duration)},
    };
    auto response = perform(client, "PUT", meeting_url(client, meeting_id, "/chunks/" + std::to_string(row.seq)),
                            headers, bytes);
    if (!response) return ChunkOutcome::retry(meeting_error_text(response.error()));
    return chunk_outcome(*response);
}

HttpRequest finalize_request(const ServerClient& client, std::string_view meeting_id,
                             const FinalizeMeetingRequest& request) {
    return HttpRequest{"POST", meeting_url(client, meeting_id, "/finalize"), {{"content-type", "application/json"}},
                       write_finalize_meeting_request(request)};
}

std::expected<ServerResponse, MeetingError> post_finalize(const ServerClient& client, std::string_view meeting_id,
                                                          const FinalizeMeetingRequest& request) {
    return send_request(client, finalize_request(client, meeting_id, request));
}

ClientLimits redeem_limits() {
    return ClientLimits{std::chrono::seconds(30), std::chrono::seconds(30), 64 * 1024};
}

std::expected<RedeemAnswer, std::string> redeem_pairing_code(std::string_view base_url, std::string_view request_json,
                                                             ClientLimits limits) {
    auto client = new_server_client(base_url, "", limits);
    if (!client) return std::unexpected(client.error().text);
    const std::string url = client->base_url() + "/v1/pairings/redeem";
    std::string raw;
    std::string body_error;
    auto response = perform(*client, "POST", url, {{"content-type", "application/json"}}, bytes_of(request_json),
                            false, &raw, &body_error, 200);
    if (!response) return std::unexpected(response.error().text);
    RedeemAnswer answer;
    answer.status = response->status;
    if (answer.status == 200) {
        if (body_error.empty()) answer.body = std::move(raw);
        else answer.body = std::unexpected(std::move(body_error));
    }
    return answer;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    global_init();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

std::string encode_path_segment(std::string_view id) {
    const bool only_dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '~' || (c == '.' && !only_dots);
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace meeting_recorder
