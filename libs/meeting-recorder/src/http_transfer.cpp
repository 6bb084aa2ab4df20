#include "http_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "connection_pool.hpp"
#include "meeting_recorder/devices.hpp"
#include "support/gcc_warnings.hpp"

namespace meeting_recorder {
namespace {

using Clock = std::chrono::steady_clock;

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

bool valid_call(const ServerClient& client, const HttpCall& call) {
    if (!valid_header_value(client.token()) || !valid_url(call.url)) return false;
    return std::all_of(call.headers.begin(), call.headers.end(),
                       [](const auto& h) { return valid_header_value(h.first) && valid_header_value(h.second); });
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
    char error_text[CURL_ERROR_SIZE] = {0};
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

// The easy and multi handles of one call and its header list, released together.
struct CurlHandles {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* list = nullptr;
    bool added = false;

    CurlHandles() = default;
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;
    ~CurlHandles() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(list);
    }
};

// Sets up the request: its headers (nothing curl would add on its own) and the client's pool and rules.
void prepare(CurlHandles& h, const ServerClient& client, const HttpCall& call, Transfer& t) {
    bool has_content_type = false;
    auto add = [&](const std::string& line) { h.list = curl_slist_append(h.list, line.c_str()); };
    for (const auto& [name, value] : call.headers) {
        if (curl_strequal(name.c_str(), "content-type")) has_content_type = true;
        add(name + ": " + value);
    }
    if (call.authorize) add("authorization: Bearer " + client.token());
    add("accept: */*");
    // No "Expect: 100-continue" and, for a request without a body, no form content type.
    add("Expect:");
    if (!has_content_type) add("Content-Type:");

    t.easy = h.easy;
    t.body_timeout = client.limits().body_timeout;
    t.max_body = client.limits().max_body_bytes;

    CURL* easy = h.easy;
    curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str());
    use_connection_pool(easy, *client.shared());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.body.empty() ? "" : reinterpret_cast<const char*>(call.body.data()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    if (call.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(call.method).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h.list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// The three clocks of a call. Sending is bounded by progress, not by a total: a 6 MB chunk on a slow uplink may
// take minutes to send, and must not fail for that. The answer limit starts once the service has the whole
// body: when the last byte has been handed to the system, up to a send buffer (megabytes) may still be on its
// way, which on a slow link alone takes longer than the answer limit. That drain counts as progress.
SUPPORT_OPTIONAL_MEMBER_BEGIN
class CallClocks {
public:
    CallClocks(const ClientLimits& limits, std::size_t body_size, Clock::time_point now)
        : limits_(limits), body_size_(body_size), last_progress_(now) {
        if (body_size == 0) body_sent_at_ = now;
    }

    // Notes how far sending has come; nothing once the service has the whole body.
    void note_sending(CURL* easy, ServerClient::Shared& pool, Clock::time_point now) {
        if (body_sent_at_) return;
        curl_off_t sent = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (sent != last_sent_) {
            last_sent_ = sent;
            last_progress_ = now;
        }
        if (sent < static_cast<curl_off_t>(body_size_)) return;
        const auto held = unacknowledged_bytes(easy, pool);
        if (!held || *held == 0) {
            body_sent_at_ = now;
            return;
        }
        if (last_held_ && *held < *last_held_) last_progress_ = now;
        last_held_ = held;
    }

    Clock::time_point deadline(const Transfer& t) const {
        if (t.headers_done) return t.body_deadline;
        if (body_sent_at_) return *body_sent_at_ + limits_.answer_timeout;
        return last_progress_ + limits_.send_stall_timeout;
    }

    // While the system drains the body libcurl has nothing to wait for: look again shortly.
    std::chrono::milliseconds poll_step() const {
        return last_held_ && !body_sent_at_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    }

private:
    const ClientLimits& limits_;
    std::size_t body_size_;
    Clock::time_point last_progress_;
    curl_off_t last_sent_ = 0;
    std::optional<long long> last_held_;
    std::optional<Clock::time_point> body_sent_at_;
};
SUPPORT_OPTIONAL_MEMBER_END

struct RunEnd {
    bool finished = false;
    CURLcode result = CURLE_OK;
    bool timed_out = false;
    bool body_skipped = false;  // the status was not the one whose body is wanted
};

// Drives the transfer until libcurl is done, a clock runs out, or the status says the body is not wanted.
RunEnd run(CurlHandles& h, const ServerClient& client, const HttpCall& call, Transfer& t) {
    curl_multi_add_handle(h.multi, h.easy);
    h.added = true;
    CallClocks clocks(client.limits(), call.body.size(), Clock::now());
    RunEnd end;
    while (true) {
        int running = 0;
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
            end.result = CURLE_FAILED_INIT;
            return end;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                end.result = msg->data.result;
                end.finished = true;
            }
        }
        if (end.finished) return end;
        if (t.headers_done && call.body_for_status) {
            long status = 0;
            curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
            if (status != *call.body_for_status) {
                end.body_skipped = true;  // its body is not wanted: do not wait for it
                return end;
            }
        }
        const auto now = Clock::now();
        clocks.note_sending(h.easy, *client.shared(), now);
        const Clock::time_point deadline = clocks.deadline(t);
        if (now >= deadline) {
            end.timed_out = true;
            return end;
        }
        const auto wait = std::min<Clock::duration>(deadline - now, clocks.poll_step());
        const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        curl_multi_poll(h.multi, nullptr, 0, std::max(wait_ms, 1), nullptr);
    }
}

}  // namespace

std::expected<HttpAnswer, MeetingError> perform(const ServerClient& client, const HttpCall& call) {
    if (!valid_call(client, call)) return std::unexpected(MeetingError::server("builder error"));
    global_init();
    CurlHandles h;
    if (!h.easy || !h.multi) return std::unexpected(MeetingError::server("builder error"));
    Transfer t;
    prepare(h, client, call, t);
    const RunEnd end = run(h, client, call, t);

    // Before the status the call failed in transport; the text names the address alone.
    if (!t.headers_done) return std::unexpected(MeetingError::server("error sending request for url (" + call.url + ")"));
    long code = 0;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
    HttpAnswer answer;
    answer.response.status = static_cast<std::uint16_t>(code);
    const bool body_ok = end.finished && end.result == CURLE_OK && !t.body_too_large;
    if (call.raw_body) {
        if (end.body_skipped) return answer;
        if (body_ok) {
            answer.raw_body = std::move(t.body);
        } else if (t.body_too_large) {
            answer.body_error = "error reading a body from connection: the answer is too large";
        } else {
            const std::string detail =
                end.timed_out ? "operation timed out" : (t.error_text[0] ? t.error_text : curl_easy_strerror(end.result));
            answer.body_error = "error reading a body from connection: " + detail;
        }
        return answer;
    }
    if (body_ok && !t.body.empty()) {
        // The body is read as text: bytes that are not UTF-8 become U+FFFD rather than spoil the answer.
        auto parsed = support::json::parse(decode_utf8_lossy(t.body));
        if (parsed) answer.response.body = std::move(*parsed);
    }
    return answer;
}

}  // namespace meeting_recorder
