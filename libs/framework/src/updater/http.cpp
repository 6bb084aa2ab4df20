/*
 * Runs one blocking https transfer per call and can stop them all when the program ends. https_get
 * joins a process-wide count, sets up its own curl handle, collects the body through a
 * size-checking callback and turns curl's result into an answer or an error text. end_transfers
 * closes the count to newcomers, raises the abort flag that curl's progress callback polls, and
 * waits for the count to reach zero. That ending is final: neither flag is ever cleared, so later
 * calls fail at once.
 */
#include "updater/http.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace framework::updater {
namespace {

// Transfers may begin on several threads at once; call_once makes the others wait until the global
// setup is finished.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transfers under way, for end_transfers. Never destroyed: a transfer may still be running while the
// program's static objects go.
struct Transfers {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;  // under mutex
    bool ending = false;      // under mutex
    // Atomic because the progress callback reads it on the transfer's thread without taking the
    // mutex.
    std::atomic<bool> abort{false};
};

Transfers& transfers() {
    static auto* t = new Transfers;
    return *t;
}

// Counts one transfer under way for as long as it lives; none starts once the program is ending.
class TransferTurn {
public:
    // Testing `ending` and raising the count under one lock means a transfer is either refused or
    // seen by end_transfers. Call it once per object, since the destructor takes back only one.
    bool begin() {
        std::lock_guard l(transfers().mutex);
        if (transfers().ending) return false;
        ++transfers().running;
        counted_ = true;
        return true;
    }
    ~TransferTurn() {
        // A refused turn never raised the count, so lowering it here would wrap an unsigned zero.
        if (!counted_) return;
        {
            std::lock_guard l(transfers().mutex);
            --transfers().running;
        }
        transfers().changed.notify_all();
    }

private:
    bool counted_ = false;
};

// A nonzero return makes curl give up with CURLE_ABORTED_BY_CALLBACK, which https_get reports as
// the program ending.
int abort_when_ending(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return transfers().abort.load() ? 1 : 0;
}

struct Sink {
    std::string* body;
    std::uint64_t max_bytes;
    bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // A body of exactly max_bytes passes. With a limit of 100 and 90 bytes held, a block of 10 is
    // kept and one of 20 is refused whole.
    if (sink->body->size() + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // makes curl fail the transfer
    }
    sink->body->append(data, n);
    return n;
}

}  // namespace

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // The bare scheme is refused too: at least one character must follow its 8.
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

std::expected<HttpAnswer, std::string> https_get(const std::string& url, const Transport& transport,
                                                 std::uint64_t max_bytes, const std::string& too_large_text) {
    // Declared before the handle: the transfer counts as under way until its handle is cleaned up.
    TransferTurn turn;
    if (!turn.begin()) return std::unexpected(std::string(program_ending_text));
    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("could not start an HTTP transfer"));
    HttpAnswer answer;
    Sink sink{&answer.body, max_bytes};
    char error[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl takes a narrow path: on Windows the path's own c_str() is a wide string.
    const std::string ca_file = transport.ca_file.string();
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connect_timeout.count()));
    // Less than the low speed for the stall time ends the transfer ("Operation too slow. Less than 1024
    // bytes/sec transferred the last 60 seconds").
    const long stall_s = std::max<long>(1, static_cast<long>((transport.stall_timeout.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max<long>(1, static_cast<long>(transport.low_speed_bytes)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s);
    // Stops early when the server declares too large a size; write_body covers bodies whose size
    // is not announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    // Keeps curl from using signals for timeouts, which is unsuitable with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarnel-updater");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // curl calls the progress function only when this is off, so without it end_transfers could
    // not interrupt a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_when_ending);

    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(program_ending_text));
    // Tested before the general failure, because a refused block surfaces from curl as a mere
    // write error.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large_text);
    if (rc != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    // An HTTP error such as 404 still counts as a completed transfer; the caller must look at the
    // status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

bool end_transfers(std::chrono::milliseconds limit) {
    Transfers& t = transfers();
    std::unique_lock l(t.mutex);
    t.ending = true;
    t.abort.store(true);
    // Returns at once when nothing runs, and false if transfers remain when the limit passes.
    return t.changed.wait_for(l, limit, [&] { return t.running == 0; });
}

std::size_t transfers_under_way() {
    std::lock_guard l(transfers().mutex);
    return transfers().running;
}

std::string reason_phrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace framework::updater
