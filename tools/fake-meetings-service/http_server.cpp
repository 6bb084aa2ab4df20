#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <strings.h>
#include <thread>

namespace fake {

namespace {

constexpr std::size_t max_head = 64 * 1024;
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
        default: return "Status";
    }
}

class Connection {
public:
    Connection(int fd, std::uint64_t id) : fd_(fd), id_(id) {}
    ~Connection() { ::close(fd_); }

    void run(const Handler& handler) {
        for (;;) {
            HttpRequest request;
            if (!read_request(request)) return;
            const HttpAnswer answer = handler(request);
            if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
            if (answer.no_answer) return;
            std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
            if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
            for (const auto& [n, v] : answer.headers) head += n + ": " + v + "\r\n";
            head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
            if (answer.body_delay_ms > 0) {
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
    bool fill() {
        char chunk[64 * 1024];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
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

    bool read_exact(std::size_t n, std::string& out) {
        while (buffer_.size() < n) {
            if (!fill()) return false;
        }
        out.append(buffer_, 0, n);
        buffer_.erase(0, n);
        return true;
    }

    bool read_request(HttpRequest& r) {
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
        const auto s2 = line.rfind(' ');
        if (s1 == std::string_view::npos || s2 == s1) return false;
        r.method = std::string(line.substr(0, s1));
        r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
        r.path = r.target.substr(0, r.target.find('?'));
        std::string_view rest = head.substr(first_end + 2);
        while (!rest.empty()) {
            const auto e = rest.find("\r\n");
            const std::string_view h = rest.substr(0, e);
            rest.remove_prefix(e + 2);
            if (h.empty()) break;
            const auto colon = h.find(':');
            if (colon == std::string_view::npos) return false;
            r.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
        }
        if (strcasecmp(r.header("transfer-encoding").c_str(), "chunked") == 0) {
            for (;;) {
                std::string size_line;
                if (!read_line(size_line)) return false;
                const std::size_t size = std::stoul(size_line, nullptr, 16);
                if (size == 0) {
                    std::string trailer;
                    do {
                        if (!read_line(trailer)) return false;
                    } while (!trailer.empty());
                    return true;
                }
                if (r.body.size() + size > max_body || !read_exact(size, r.body)) return false;
                std::string crlf;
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
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

void serve(int listen_fd, Handler handler) {
    std::atomic<std::uint64_t> next_id{1};
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::uint64_t id = next_id++;
        std::thread([fd, id, handler] {
            try {
                Connection(fd, id).run(handler);
            } catch (...) {
                // A malformed request ends its connection only.
            }
        }).detach();
    }
}

}  // namespace fake
