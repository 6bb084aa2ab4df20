// The meetings-service client: the engine's only road to the service.
//
// Four blocking calls, each one HTTP request with the client's bearer token: create a meeting, take one over
// (adopt), upload one chunk, ask to finalize. Each answer is turned into the outcome its caller acts on; the
// client has no retries, no queue and no state beyond its settings.
//
// Requests: no user agent; "accept: */*"; "authorization: Bearer <token>"; redirects never followed (a 3xx
// is judged like any other status); TLS verified; only http and https. Limits: sending the request (connect
// included) fails after 60 s without progress, however long the whole send takes; once the service has the
// whole body (on Linux: the system holds none of it unacknowledged, not merely handed over), 60 s for the
// answer's status and headers, then a further 60 s for the answer's body; a body larger than
// `ClientLimits::max_body_bytes` counts as unreadable (null), as does one that times out or breaks off.
//
// Meeting ids (from the service or from a journal) are percent-encoded as one path segment, so an id can
// never change which address is called; ids made of letters, digits, "-", "_", "." and "~" are unchanged.
//
// Errors: transport failures are MeetingError::Server with the HTTP client's text: "builder error" for an
// address that does not parse or a token that is not a valid header value (the request is then never
// sent), "error sending request for url (<url>)" for connection, TLS and time-out failures; nothing is written
// to standard error. Once the status has arrived it decides the outcome: a body that cannot be
// read is no body.
//
// Thread safety: a ServerClient is immutable; copies share one connection pool and may be used from several
// threads at once. Every call blocks its thread until the answer has been read or a limit has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting_recorder/meeting_error.hpp"
#include "meeting_recorder/records.hpp"
#include "support/json.hpp"

namespace meeting_recorder {

// One accepted row of the segment list: the segment's file name, its start and end in milliseconds from
// the capture start (end > start), and its chunk number.
struct SegmentRow {
    std::string file_name;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint32_t seq = 0;

    friend bool operator==(const SegmentRow&, const SegmentRow&) = default;
};

// The outcome of one chunk upload.
struct ChunkOutcome {
    enum class Kind { Uploaded, Retry, NeedsPairing, Quarantine };
    Kind kind = Kind::Uploaded;
    std::string text;  // why, for Retry and Quarantine

    static ChunkOutcome uploaded() { return {Kind::Uploaded, {}}; }
    static ChunkOutcome retry(std::string t) { return {Kind::Retry, std::move(t)}; }
    static ChunkOutcome needs_pairing() { return {Kind::NeedsPairing, {}}; }
    static ChunkOutcome quarantine(std::string t) { return {Kind::Quarantine, std::move(t)}; }

    friend bool operator==(const ChunkOutcome&, const ChunkOutcome&) = default;
};

// The raw answer: the status and the whole body parsed as one JSON value (null when the body is empty,
// unreadable, too large or not JSON).
struct ServerResponse {
    std::uint16_t status = 0;
    support::json::Value body;
};

// A request ready to send; the bearer authorization and "accept" are added when it is sent.
struct HttpRequest {
    std::string method;  // "POST", "PUT"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;                                          // sent as it is ("" for none)
};

// The client's limits. Production uses the defaults; tests shorten them.
struct ClientLimits {
    std::chrono::milliseconds answer_timeout{60'000};  // status and headers, from the service having the body
    std::chrono::milliseconds body_timeout{60'000};    // the body, after the headers
    std::size_t max_body_bytes = 1 << 20;
    // Sending the request, the drain of the system's send buffer included: longest time without progress.
    std::chrono::milliseconds send_stall_timeout{60'000};
};

class ServerClient {
public:
    const std::string& base_url() const { return base_url_; }
    const std::string& token() const { return token_; }
    const ClientLimits& limits() const { return limits_; }

    struct Shared;  // the connection pool, shared by every copy
    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    friend std::expected<ServerClient, MeetingError> new_server_client(std::string_view, std::string_view,
                                                                       ClientLimits);
    std::string base_url_;
    std::string token_;
    ClientLimits limits_;
    std::shared_ptr<Shared> shared_;
};

// A client for `base_url` (every trailing "/" removed) presenting `token` (kept as supplied). Fails with
// MeetingError::Server when the HTTP client cannot be set up.
std::expected<ServerClient, MeetingError> new_server_client(std::string_view base_url, std::string_view token,
                                                            ClientLimits limits = {});

// Sends a prepared request with the client's authorization. A transport failure of any kind, before the
// status and headers have arrived, is MeetingError::Server with the HTTP client's text.
std::expected<ServerResponse, MeetingError> send_request(const ServerClient& client, const HttpRequest& request);

// POST {base}/v1/meetings with the request as JSON. 200/201: the answer read as a MeetingView (its reading
// error as MeetingError::Server); 401: NeedsPairing; any other status: Server "creating the meeting returned N".
std::expected<MeetingView, MeetingError> create_meeting(const ServerClient& client,
                                                        const CreateMeetingRequest& request);

// POST {base}/v1/meetings/{id}/adopt with no body and no content type. 200: done; 401/404: NeedsPairing;
// any other: Server "taking over the meeting returned N <error>".
std::expected<void, MeetingError> adopt_meeting(const ServerClient& client, std::string_view meeting_id);

// PUT {base}/v1/meetings/{id}/chunks/{seq} with the segment's bytes, its checksum, start and duration.
ChunkOutcome upload_chunk(const ServerClient& client, std::string_view meeting_id, const SegmentRow& row,
                          std::span<const std::uint8_t> bytes);

// How a chunk answer is judged (used by upload_chunk; exposed for its tests).
ChunkOutcome chunk_outcome(const ServerResponse& response);

// The finalize request as a prepared request, and POST of it; the answer comes back unjudged.
HttpRequest finalize_request(const ServerClient& client, std::string_view meeting_id,
                             const FinalizeMeetingRequest& request);
std::expected<ServerResponse, MeetingError> post_finalize(const ServerClient& client, std::string_view meeting_id,
                                                          const FinalizeMeetingRequest& request);

// The pairing call's answer: its status and, for 200 only, the body as received, or the HTTP client's text
// when the body could not be received (cut off, too late, or over the size cap). The body of any other status
// is not read: the call ends once the status and headers are in.
struct RedeemAnswer {
    std::uint16_t status = 0;
    std::expected<std::string, std::string> body = std::string();
};

// The pairing call's limits: 30 s for the status and headers, 30 s for the body, 64 KiB of body.
ClientLimits redeem_limits();

// POST {base}/v1/pairings/redeem with `request_json` as "application/json" and no authorization (the caller
// has no token yet); no redirect followed. A transport failure before the status is the HTTP client's text
// ("error sending request for url (<url>)"; "builder error" for an address that does not parse).
std::expected<RedeemAnswer, std::string> redeem_pairing_code(std::string_view base_url, std::string_view request_json,
                                                             ClientLimits limits = redeem_limits());

// 64 lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// `id` percent-encoded as one path segment: bytes other than letters, digits, "-", "_", "." and "~" become
// %XX, and an id made only of dots has its dots encoded too (so "." and ".." stay segments).
std::string encode_path_segment(std::string_view id);

// The content type of a segment file: "video/webm" when its extension is exactly "webm", else "audio/ogg".
std::string_view chunk_content_type(std::string_view file_name);

}  // namespace meeting_recorder
