// The meetings-service calls: each builds its request, sends it through the client's pool (http_transfer.hpp)
// and turns the answer into the outcome its caller acts on.
#include "meeting_recorder/server_client.hpp"

#include <sodium.h>

#include "connection_pool.hpp"
#include "http_transfer.hpp"
#include "meeting_recorder/devices.hpp"

namespace meeting_recorder {
namespace {

// Only a view: the string must outlive the span and whatever call carries it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The id is escaped so that a slash or question mark in it stays within one path segment. The rest
// is appended as it is, so callers pass a ready path such as "/chunks/7".
std::string meeting_url(const ServerClient& client, std::string_view meeting_id, std::string_view rest) {
    return client.base_url() + "/v1/meetings/" + encode_path_segment(meeting_id) + std::string(rest);
}

}  // namespace

std::expected<ServerClient, MeetingError> new_server_client(std::string_view base_url, std::string_view token,
                                                            ClientLimits limits) {
    auto shared = new_connection_pool();
    if (!shared) return std::unexpected(MeetingError::server("failed to set up the HTTP client"));
    ServerClient client;
    // All trailing slashes go, since the paths appended later begin with one: "host/api//" becomes
    // "host/api".
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    client.base_url_ = std::move(base);
    client.token_ = std::string(token);
    client.limits_ = limits;
    client.shared_ = std::move(shared);
    return client;
}

// An error here means that perform failed. An HTTP error status still comes back as a value, so
// callers must sort the status themselves.
std::expected<ServerResponse, MeetingError> send_request(const ServerClient& client, const HttpRequest& request) {
    auto answer = perform(client, HttpCall(request.method, request.url, request.headers, bytes_of(request.body)));
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->response);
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
            // A success status is not enough: a body that does not read as a meeting, or whose id
            // cannot be stored, turns the call into a server error.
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
    // An unknown meeting (404) asks for pairing just as a refused token does; create_meeting does
    // so for 401 alone.
    if (response->status == 401 || response->status == 404) return std::unexpected(MeetingError::needs_pairing());
    return std::unexpected(MeetingError::server("taking over the meeting returned " +
                                                std::to_string(response->status) + " " +
                                                read_error_text(response->body)));
}

// Only the exact lower-case ending "webm" gives video; "a.WEBM" and a name without a dot both fall
// back to Ogg audio.
std::string_view chunk_content_type(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos && file_name.substr(dot + 1) == "webm") return "video/webm";
    return "audio/ogg";
}

// Sorts by status alone; the body only adds text to a quarantine. Whatever no earlier test claims
// is quarantined, including an unexpected success such as 204 or a redirect.
ChunkOutcome chunk_outcome(const ServerResponse& response) {
    const std::string error = read_error_text(response.body);
    const auto status = response.status;
    if (status == 200 || status == 201) return ChunkOutcome::uploaded();
    if (status == 401 || status == 404) return ChunkOutcome::needs_pairing();
    // A timeout, a rate limit or a server error may pass with time, so the same bytes are worth
    // sending again. Another client error, such as 413, would most likely repeat.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        return ChunkOutcome::retry("server returned " + std::to_string(status));
    }
    // The service's text may end in any Unicode white space (a no-break space, say), not only ASCII blanks.
    const std::string text = "server returned " + std::to_string(status) + " " + error;
    // Trimming also removes the blank left after the number when the service gave no error text: a
    // bare 413 reads "server returned 413".
    return ChunkOutcome::quarantine(std::string(trim_unicode_whitespace(text)));
}

// The sequence number is part of the URL, so sending a segment again addresses the same chunk. The
// bytes are passed as a view and must stay alive until the call returns.
ChunkOutcome upload_chunk(const ServerClient& client, std::string_view meeting_id, const SegmentRow& row,
                          std::span<const std::uint8_t> bytes) {
    // The comparison keeps the unsigned subtraction from wrapping: 5000 to 65000 gives 60000,
    // while an end at or before the start is sent as 1 ms.
    const std::uint64_t duration = row.end_ms > row.start_ms ? row.end_ms - row.start_ms : 1;
    const Headers headers = {
        {"content-type", std::string(chunk_content_type(row.file_name))},
        {"x-chunk-sha256", sha256_hex(bytes)},
        {"x-chunk-start-ms", std::to_string(row.start_ms)},
        {"x-chunk-duration-ms", std::to_string(duration)},
    };
    auto answer = perform(client, HttpCall("PUT", meeting_url(client, meeting_id, "/chunks/" + std::to_string(row.seq)),
                                           headers, bytes));
    // Whatever error perform gives, the outcome is a retry and never a quarantine, since no status
    // from the service has judged the chunk.
    if (!answer) return ChunkOutcome::retry(meeting_error_text(answer.error()));
    return chunk_outcome(answer->response);
}

HttpRequest finalize_request(const ServerClient& client, std::string_view meeting_id,
                             const FinalizeMeetingRequest& request) {
    return HttpRequest{"POST", meeting_url(client, meeting_id, "/finalize"), {{"content-type", "application/json"}},
                       write_finalize_meeting_request(request)};
}

// The status is passed on uninterpreted, so a caller must check it even when the result holds a
// value.
std::expected<ServerResponse, MeetingError> post_finalize(const ServerClient& client, std::string_view meeting_id,
                                                          const FinalizeMeetingRequest& request) {
    return send_request(client, finalize_request(client, meeting_id, request));
}

ClientLimits redeem_limits() {
    return ClientLimits{std::chrono::seconds(30), std::chrono::seconds(30), 64 * 1024};
}

// Failure shows in three places: the outer error when the client or the call fails, the status
// when it is not 200, and the error inside body when a 200 came with a body that could not be
// taken.
std::expected<RedeemAnswer, std::string> redeem_pairing_code(std::string_view base_url, std::string_view request_json,
                                                             ClientLimits limits) {
    auto client = new_server_client(base_url, "", limits);
    if (!client) return std::unexpected(client.error().text);
    HttpCall call("POST", client->base_url() + "/v1/pairings/redeem", {{"content-type", "application/json"}},
                  bytes_of(request_json));
    call.authorize = false;
    call.body_for_status = 200;
    // The answer is wanted as text: it is moved out of raw_body below, not read from the parsed
    // response body.
    call.raw_body = true;
    auto answer = perform(*client, call);
    if (!answer) return std::unexpected(answer.error().text);
    RedeemAnswer redeemed;
    redeemed.status = answer->response.status;
    if (redeemed.status == 200) {
        if (answer->body_error.empty()) redeemed.body = std::move(answer->raw_body);
        else redeemed.body = std::unexpected(std::move(answer->body_error));
    }
    return redeemed;
}

// Gives 64 lower-case hex digits, the high half of each byte first, so a byte of 15 is written
// "0f".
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

// Keeps letters, digits and "-", "_", "~" and "." and escapes other bytes one by one, so a
// two-byte UTF-8 character becomes two escapes: "a/é" gives "a%2F%C3%A9".
std::string encode_path_segment(std::string_view id) {
    // An id of "." or ".." left plain would read as a step within the path instead of a name. Dots
    // are therefore escaped when the id holds nothing else: ".." becomes "%2E%2E", while "a.b" is
    // unchanged.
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
