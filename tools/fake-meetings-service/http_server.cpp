/*
 * Serves HTTP/1.1 on a loopback socket: bind_loopback opens the listener, and serve accepts
 * connections and gives each one a Connection on a detached thread. A Connection reads one request
 * at a time out of a buffer that outlives the request, calls the handler, and writes the answer
 * with its delays or deliberate damage before it reads again. A false return from a read or send
 * helper, or an exception, ends that connection without touching the others. Handlers run on
 * several threads at once, so state they share needs its own lock.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <strings.h>
#include <thread>

namespace fake {

namespace {

// Compared before each receive, so the buffer can pass it by up to one 64 KiB chunk before reading
// stops. The same limit holds for chunk-size and trailer lines.
constexpr std::size_t max_head = 64 * 1024;
// Bounds a declared Content-Length and the running sum of a chunked body. A larger body ends the
// connection without an answer.
constexpr std::size_t max_body = 256u * 1024 * 1024;

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // A client acts on the number, not the phrase, so a status missing above still makes a
        // valid line: 507 is sent as "507 Status".
        default: return "Status";
    }
}

// Owns the socket, which the destructor closes on whichever way run ends. One thread uses an
// instance, so its members need no lock.
class Connection {
public:
    Connection(int fd, std::uint64_t id, std::size_t read_per_tick = 0)
        : fd_(fd), id_(id), read_per_tick_(read_per_tick) {}
    ~Connection() { ::close(fd_); }

    void run(const Handler& handler) {
        for (;;) {
            // A fresh request for each turn, since read_request appends to the headers and the
            // body instead of clearing them.
            HttpRequest request;
            if (!read_request(request)) return;
            const HttpAnswer answer = handler(request);
            // Sleeps on this connection's own thread after the handler has returned, so other
            // connections go on being served.
            if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
            if (answer.no_answer) return;
            std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
            if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
            for (const auto& [n, v] : answer.headers) head += n + ": " + v + "\r\n";
            if (answer.hostile.header_bytes > 0)
                head += "X-Filler: " + std::string(answer.hostile.header_bytes, 'h') + "\r\n";
            // The length is that of the whole body even if less is sent: a body of 100 bytes cut
            // at 10 leaves the client waiting for 90 more when the connection closes.
            head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
            if (answer.hostile.cut_body_at) {
                // A cut point past the end sends the whole body, but the connection closes all the
                // same.
                const std::size_t n = std::min(*answer.hostile.cut_body_at, answer.body.size());
                if (send_all(head + answer.body.substr(0, n)) && answer.hostile.reset) {
                    // A zero linger time makes close() send a reset instead of the orderly end.
                    const linger reset_on_close{1, 0};
                    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
                }
                return;
            }
            // Dripping takes precedence, and body_delay_ms is then ignored. A body of 100 bytes at
            // 20 ms takes at least 2 seconds.
            if (answer.hostile.drip_ms > 0) {
                if (!send_all(head)) return;
                for (char c : answer.body) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(answer.hostile.drip_ms));
                    if (!send_all(std::string_view(&c, 1))) return;
                }
            } else if (answer.body_delay_ms > 0) {
                if (!send_all(head)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(answer.body_delay_ms));
                if (!send_all(answer.body)) return;
            } else if (!send_all(head + answer.body)) {
                return;
            }
            if (strcasecmp(request.header("connection").c_str(), "close") == 0) return;
        }
    }

private:
    // Appends the bytes of one receive to buffer_. An orderly end and an error both answer false,
    // as neither leaves anything more to read.
    bool fill() {
        char chunk[64 * 1024];
        std::size_t want = sizeof chunk;
        const bool throttled = read_per_tick_ > 0 && reading_body_;
        if (throttled) {
            // At most read_per_tick_ bytes per 100 ms tick.
            constexpr auto tick = std::chrono::milliseconds(100);
            // Starts a new tick on first use or after a pause. What an earlier tick left unused is
            // not carried over.
            if (std::chrono::steady_clock::now() >= tick_end_) {
                tick_end_ = std::chrono::steady_clock::now() + tick;
                tick_used_ = 0;
            }
            // With 1600 bytes per tick, the call after the 1600th byte sleeps until the tick ends
            // and then starts on the next tick's allowance.
            if (tick_used_ >= read_per_tick_) {
                std::this_thread::sleep_until(tick_end_);
                tick_end_ += tick;
                tick_used_ = 0;
            }
            // At least 1 here, because a used-up tick was replaced above. A receive of zero bytes
            // would return 0 and look like a closed connection.
            want = std::min(want, read_per_tick_ - tick_used_);
        }
        const ssize_t n = ::recv(fd_, chunk, want, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        if (throttled) tick_used_ += static_cast<std::size_t>(n);
        return true;
    }

    bool read_line(std::string& line) {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (buffer_.size() > max_head || !fill()) return false;
        }
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }

    // Appends to out, so the pieces of a chunked body gather in one string. Bytes beyond n stay in
    // the buffer for the next read.
    bool read_exact(std::size_t n, std::string& out) {
        while (buffer_.size() < n) {
            if (!fill()) return false;
        }
        out.append(buffer_, 0, n);
        buffer_.erase(0, n);
        return true;
    }

    bool read_request(HttpRequest& r) {
        // The path that decides about the limit is not known yet, so the head is received at full
        // speed.
        reading_body_ = false;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > max_head || !fill()) return false;
        }
        r.head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        r.connection = id_;
        std::string_view head(r.head);
        const auto first_end = head.find("\r\n");
        const std::string_view line = head.substr(0, first_end);
        const auto s1 = line.find(' ');
        // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at
        // 3 and 6, which gives the two characters "/a". A line with fewer than two spaces is
        // refused.
        const auto s2 = line.rfind(' ');
        if (s1 == std::string_view::npos || s2 == s1) return false;
        r.method = std::string(line.substr(0, s1));
        r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
        r.path = r.target.substr(0, r.target.find('?'));
        std::string_view rest = head.substr(first_end + 2);
        while (!rest.empty()) {
            const auto e = rest.find("\r\n");
            const std::string_view h = rest.substr(0, e);
            // The head ends with a blank line, so a line end is found for each header and e is not
            // npos here.
            rest.remove_prefix(e + 2);
            if (h.empty()) break;
            const auto colon = h.find(':');
            if (colon == std::string_view::npos) return false;
            r.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
        }
        // Control calls are never slowed: only the service's own calls see the slow link.
        reading_body_ = r.path.rfind("/__control/", 0) != 0;
        // Checked before Content-Length, which is ignored for a chunked body.
        if (strcasecmp(r.header("transfer-encoding").c_str(), "chunked") == 0) {
            for (;;) {
                std::string size_line;
                if (!read_line(size_line)) return false;
                // The size is hexadecimal and parsing stops at the first other character, so
                // "1a;x=1" gives 26. Text without a leading number throws, which ends the
                // connection in serve.
                const std::size_t size = std::stoul(size_line, nullptr, 16);
                if (size == 0) {
                    std::string trailer;
                    // Trailer lines are read and dropped up to the empty line, so that the next
                    // request starts at the right byte.
                    do {
                        if (!read_line(trailer)) return false;
                    } while (!trailer.empty());
                    return true;
                }
                if (r.body.size() + size > max_body || !read_exact(size, r.body)) return false;
                std::string crlf;
                // The line end after a chunk's data is not counted in its size and has to be
                // consumed before the next size line.
                if (!read_line(crlf)) return false;
            }
        }
        const std::string length = r.header("content-length");
        if (!length.empty()) {
            const std::size_t n = std::stoull(length);
            if (n > max_body) return false;
            return read_exact(n, r.body);
        }
        return true;
    }

    // One send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE.
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_;
    std::uint64_t id_;
    std::size_t read_per_tick_;  // bytes per 100 ms of a request body; 0: no limit
    bool reading_body_ = false;  // of a call that the limit applies to
    std::chrono::steady_clock::time_point tick_end_{};
    std::size_t tick_used_ = 0;
    // Bytes received but not yet consumed. They can include the start of the next request, so the
    // buffer is kept between requests.
    std::string buffer_;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return v;
    }
    return {};
}

int bind_loopback(std::uint16_t port, int& listen_fd) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return -1;
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (::listen(listen_fd, 128) != 0) return -1;
    socklen_t len = sizeof addr;
    // Asks the socket for its port, since with port 0 the kernel has chosen one.
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

void serve(int listen_fd, Handler handler, ServeOptions options) {
    if (options.read_bytes_per_second > 0) {
        // A small window, set before any connection is accepted, keeps the sender's kernel from soaking up
        // the whole body at once: what the client has sent is then close to what the service has read.
        int window = 16 * 1024;
        ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    std::atomic<std::uint64_t> next_id{1};
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without Nagle's algorithm, single dripped bytes and a head sent ahead of its body leave
        // at once instead of being collected.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A tenth of the rate for a tick of 100 ms: 16000 bytes a second become 1600 per tick.
        const std::size_t per_tick = options.read_bytes_per_second / 10;
        const std::uint64_t id = next_id++;
        // Everything is captured by value, because the detached thread outlives this turn of the
        // loop.
        std::thread([fd, id, handler, per_tick] {
            try {
                Connection(fd, id, per_tick).run(handler);
            } catch (...) {
                // A malformed request ends its connection only.
            }
        }).detach();
    }
}

}  // namespace fake
