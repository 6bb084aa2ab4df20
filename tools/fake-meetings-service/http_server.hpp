// A small HTTP/1.1 server on plain sockets for the fake meetings service: one thread per connection,
// keep-alive, Content-Length and chunked request bodies. It keeps each request's head exactly as received,
// and lets a handler delay its answer, delay the body after the head, or close without answering.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without the query
    Headers headers;     // in the order received
    std::string head;    // request line and headers exactly as received, up to and including the blank line
    std::string body;
    std::uint64_t connection = 0;  // which connection carried it (1, 2, …)

    // First value of a header, names compared without regard to case; "" when absent.
    std::string header(std::string_view name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers;        // extra headers
    int delay_ms = 0;       // before anything is sent
    int body_delay_ms = 0;  // between the head and the body
    bool no_answer = false; // close the connection without a byte
    // Hostile answers. The head always announces the whole body's length.
    struct Hostile {
        std::optional<std::size_t> cut_body_at;  // send only this many body bytes, then close the connection
        bool reset = false;                      // with cut_body_at: close with a reset instead
        std::size_t header_bytes = 0;            // one extra header line of about this many bytes
        int drip_ms = 0;                         // send the body one byte at a time, this far apart
    } hostile;
};

using Handler = std::function<HttpAnswer(const HttpRequest&)>;

// Binds 127.0.0.1:`port` (0: any free port) and answers the chosen port, or -1 with errno set.
int bind_loopback(std::uint16_t port, int& listen_fd);

// Reading limits: with `read_bytes_per_second` set, each connection reads at most a tenth of it per 100 ms
// through a small receive buffer, like a slow uplink seen from the service's side.
struct ServeOptions {
    std::size_t read_bytes_per_second = 0;  // 0: as fast as the data comes
};

// Accepts connections forever, each on a thread of its own.
[[noreturn]] void serve(int listen_fd, Handler handler, ServeOptions options = {});

}  // namespace fake
