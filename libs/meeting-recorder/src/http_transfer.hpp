// One HTTP request of the meetings-service client on its connection pool, with the client's three clocks: the
// send stall (no progress while sending, the system's drain of the send buffer counting as progress), the
// answer (status and headers, from the service having the whole body) and the body (after the headers).
//
// Threads: blocks the calling thread; any number run at once on copies of one client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting_recorder/server_client.hpp"

namespace meeting_recorder {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
    HttpCall(std::string_view method, std::string url, Headers headers, std::span<const std::uint8_t> body)
        : method(method), url(std::move(url)), headers(std::move(headers)), body(body) {}

    std::string_view method;  // "POST", "PUT"
    std::string url;
    Headers headers;  // sent in this order
    std::span<const std::uint8_t> body;
    bool authorize = true;  // false: no token (the pairing call)
    // The one status whose body is read: for any other the call ends as soon as the status and headers are in.
    std::optional<long> body_for_status;
    // The body is answered as it came (or the reason it could not be read), not parsed as JSON.
    bool raw_body = false;
};

struct HttpAnswer {
    ServerResponse response;  // the body parsed, unless the call asked for it raw
    std::string raw_body;
    std::string body_error;  // why the raw body could not be read; empty when it was
};

// The call's answer once its status has arrived; from then on the status decides: a body that is over the
// size limit, breaks off or times out reads as no body (null), never as a transport failure, so a chunk the
// service answered 201 is not sent again for a lost tail of its answer. Before the status: "builder error"
// for a request that cannot be made, "error sending request for url (<url>)" for any transport failure.
std::expected<HttpAnswer, MeetingError> perform(const ServerClient& client, const HttpCall& call);

}  // namespace meeting_recorder
