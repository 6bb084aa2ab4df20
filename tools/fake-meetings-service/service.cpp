/*
 * Plays the meetings service behind Service::handle, which works on one shared State under a
 * mutex. Paths below /__control/ go to control, where a test queues scripts, adds tokens, codes or
 * meetings, and reads back what was recorded. Other requests are classified, recorded, matched
 * against the queued scripts and answered by the script or by serve_call, which holds the
 * service's own rules. With a store folder, the constructor loads the state, and requests other
 * than GET save it again on their way out, while chunk bytes go to files of their own.
 */
#include "service.hpp"

#include <sodium.h>

#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "meeting_recorder/records.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace fake {

namespace json = support::json;
using json::Value;
using namespace meeting_recorder;

namespace {

// Gives 64 lowercase digits. Uploaded checksums are compared with this text as it stands, so
// letter case matters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

// Turns "%2F" into "/". An incomplete or malformed escape such as "%zz" is copied unchanged, and a
// plus sign stays a plus sign.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so "é", stored as C3
// A9, counts once.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Starts after the leading slash: "/v1/meetings" gives "v1" and "meetings". A trailing slash adds
// an empty last part, which changes the part count that callers compare.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

HttpAnswer json_answer(int status, const Value& body) { return HttpAnswer{status, json::write(body), "application/json", {}, 0, 0, false, {}}; }
HttpAnswer error_answer(int status, std::string error) { return json_answer(status, Value{{"error", std::move(error)}}); }

// What a request is, for scripts and records.
struct Call {
    std::string name;  // redeem, create, adopt, chunk, finalize, other
    std::string meeting_id;
    // Empty if the path's text is not a number that fits 32 bits. serve_call then refuses the
    // chunk.
    std::optional<std::uint32_t> seq;
    std::string seq_text;
};

// Decides from the method and path alone, without looking at tokens or stored meetings. What fits
// no pattern stays "other", which a script can still match by that name.
Call classify(const HttpRequest& r) {
    const auto parts = split_path(r.path);
    Call c{"other", {}, {}, {}};
    if (r.method == "POST" && r.path == "/v1/pairings/redeem") c.name = "redeem";
    else if (r.method == "POST" && r.path == "/v1/meetings") c.name = "create";
    else if (parts.size() >= 4 && parts[0] == "v1" && parts[1] == "meetings") {
        // Decoded after the split, so an escaped slash inside an id does not count as a separator.
        c.meeting_id = percent_decode(parts[2]);
        if (r.method == "POST" && parts.size() == 4 && parts[3] == "adopt") c.name = "adopt";
        else if (r.method == "POST" && parts.size() == 4 && parts[3] == "finalize") c.name = "finalize";
        else if (r.method == "PUT" && parts.size() == 5 && parts[3] == "chunks") {
            c.name = "chunk";
            c.seq_text = parts[4];
            // At most ten digits, so std::stoull cannot overflow. 9999999999 passes here and is
            // refused by the comparison below, while 4294967295 is the largest number taken.
            const bool digits = !parts[4].empty() && parts[4].size() <= 10 &&
                                parts[4].find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoull(parts[4]) <= 0xFFFFFFFFull) c.seq = static_cast<std::uint32_t>(std::stoull(parts[4]));
        }
    }
    return c;
}

// The most chunk numbers a "missing" list names.
constexpr std::size_t missing_listed = 1000;

// The first three members select requests, and an empty meeting_id or seq matches whatever the
// call has. The others shape the answer.
struct Script {
    std::string call = "any";
    std::optional<std::string> meeting_id;
    std::optional<std::uint32_t> seq;
    int times = 1;  // 0: every matching request from now on
    // Without a status or a redirect the service answers by its own rules, and the script adds
    // just its delays, headers and hostile settings.
    std::optional<int> status;
    // Used together with a status or a redirect. A script with neither keeps the service's own
    // body.
    std::optional<std::string> body;
    std::string content_type = "application/json";
    int delay_ms = 0;
    int body_delay_ms = 0;
    bool no_answer = false;
    HttpAnswer::Hostile hostile;
    std::optional<std::string> redirect;
    Headers headers;
};

struct Chunk {
    std::string bytes;
    std::string sha256;
    std::string content_type;
    // This and the duration are kept as the header's text, not parsed or checked.
    std::string start_ms;
    std::string duration_ms;
    // Zero only in an entry just made by the map, which is how an upload tells a first arrival
    // from a repeat.
    int uploads = 0;
};

struct Meeting {
    std::string id;
    std::string title;
    CaptureMode capture_mode = CaptureMode::audio;
    PairingKind pairing_kind = PairingKind::staff_client;
    std::string idempotency_key;
    // The token that created the meeting. Together with idempotency_key it recognises a repeated
    // create call.
    std::string creator;
    // Tokens that may upload chunks and finalize. Adopting the meeting adds one.
    std::set<std::string> owners;
    MeetingState state = MeetingState::recording;
    std::map<std::uint32_t, Chunk> chunks;
    std::optional<StopReason> stop_reason;
    // The well-formed finalize bodies in order of arrival, including those refused because of
    // missing chunks.
    Value finalize_requests = Value::array();
};

struct Code {
    PairingKind pairing_kind = PairingKind::staff_client;
    std::optional<std::string> client_display_name;
    // A redeemed code stays in the map with this set, and redeeming it again gets the same answer
    // as an unknown code.
    bool used = false;
};

// A code as the service files it: a service that hands out codes such as "ABCD-2345" takes them back in any
// letter case, with or without the hyphen, so "abcd2345" redeems the same code.
std::string code_key(std::string_view code) {
    std::string key;
    for (char ch : code) {
        if (ch == '-') continue;
        key += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    return key;
}

std::string text_or_null_key(const Value& v, const char* key, std::string fallback) {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

// Guarded by mutex, which Service::handle holds for the whole call. The member functions take no
// lock themselves, so a new caller has to hold it first.
struct Service::State {
    std::mutex mutex;
    std::filesystem::path store;  // empty: nothing is kept
    bool any_token = false;
    std::set<std::string> tokens;
    std::map<std::string, Code> codes;  // by code_key
    // Searched from the front, so of two scripts that match the same call the one queued earlier
    // wins.
    std::deque<Script> scripts;
    std::map<std::string, Meeting> meetings;
    Value requests = Value::array();
    // Not set back by a reset, so an index names one request for as long as the process runs. It
    // is not kept in the store.
    std::uint64_t next_index = 0;

    // Fills token as soon as one is present, even if the answer is then false. The scheme must be
    // spelled exactly "Bearer " with one space.
    bool authorized(const HttpRequest& r, std::string& token) const {
        const std::string auth = r.header("authorization");
        if (auth.rfind("Bearer ", 0) != 0) return false;
        token = auth.substr(7);
        if (token.empty()) return false;
        return any_token || tokens.count(token) > 0;
    }

    Value view(const Meeting& m) const {
        MeetingView v;
        v.id = m.id;
        v.pairing_kind = m.pairing_kind;
        v.capture_mode = m.capture_mode;
        v.title = m.title;
        v.state = m.state;
        v.received_chunks = static_cast<std::uint32_t>(m.chunks.size());
        v.missing_chunks = missing(m, std::nullopt);
        v.stop_reason = m.stop_reason;
        return *json::to_value(v);
    }

    // Chunk numbers below the highest known one (or up to `last_seq`) that were never received: the first
    // `missing_listed` of them, found by walking the stored chunks, so a client naming chunk 4294967295 costs no
    // more than one naming chunk 1000.
    static std::vector<std::uint32_t> missing(const Meeting& m, std::optional<std::uint32_t> last_seq) {
        std::vector<std::uint32_t> out;
        // One past the last number to check, in 64 bits: a last_seq of 4294967295 gives 4294967296
        // instead of wrapping to 0. Without chunks and last_seq it is 0, so nothing is missing.
        std::uint64_t top = last_seq ? *last_seq + 1ull : (m.chunks.empty() ? 0 : m.chunks.rbegin()->first + 1ull);
        std::uint64_t s = 0;
        auto stored = m.chunks.begin();
        while (s < top && out.size() < missing_listed) {
            // The map is ordered, so one iterator keeps pace with s. With chunks 0 and 2 stored
            // and last_seq 3, numbers 1 and 3 are listed.
            if (stored != m.chunks.end() && stored->first == s) {
                ++stored;
            } else {
                out.push_back(static_cast<std::uint32_t>(s));
            }
            ++s;
        }
        return out;
    }

    // Makes up an id when none is given and replaces a meeting that already has the given id. The
    // returned reference stays valid while others are added, because map nodes do not move. An
    // empty owner leaves the meeting without owners until a token adopts it.
    Meeting& new_meeting(const std::string& owner, std::string title, CaptureMode mode, std::string id) {
        if (id.empty()) id = support::Uuid::new_v4().hyphenated();
        Meeting m;
        m.id = id;
        m.title = std::move(title);
        m.capture_mode = mode;
        m.creator = owner;
        if (!owner.empty()) m.owners.insert(owner);
        return meetings[id] = std::move(m);
    }

    void record(const HttpRequest& r, const Call& c) {
        Value headers = Value::array();
        // Pairs in a list, not members of an object, keep the order and repeated names.
        for (const auto& [n, v] : r.headers) headers.push_back(Value::array({n, v}));
        // A body over 64 KiB or not valid UTF-8 is recorded as null. Its size and hash still let a
        // test check what arrived.
        Value rec = {
            {"index", next_index++},
            {"connection", r.connection},
            {"call", c.name},
            {"method", r.method},
            {"target", r.target},
            {"path", r.path},
            {"meeting_id", c.meeting_id.empty() ? Value(nullptr) : Value(c.meeting_id)},
            {"seq", c.seq ? Value(*c.seq) : Value(nullptr)},
            {"headers", headers},
            {"head", json::is_valid_utf8(r.head) ? Value(r.head) : Value(nullptr)},
            {"body", r.body.size() <= 64 * 1024 && json::is_valid_utf8(r.body) ? Value(r.body) : Value(nullptr)},
            {"body_size", r.body.size()},
            {"body_sha256", sha256_hex(r.body)},
        };
        requests.push_back(std::move(rec));
    }

    // Returns a copy of the first script that fits and uses up one of its turns. With times 2, the
    // first match leaves 1 and the second removes the entry, while times 0 is not counted down and
    // stays until a reset.
    std::optional<Script> take_script(const Call& c) {
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            if (it->call != "any" && it->call != c.name) continue;
            if (it->meeting_id && *it->meeting_id != c.meeting_id) continue;
            // A script for one chunk number passes over calls that carry no valid number.
            if (it->seq && (!c.seq || *it->seq != *c.seq)) continue;
            // Copied before the erase below, which destroys the entry.
            Script s = *it;
            if (it->times > 0 && --it->times == 0) scripts.erase(it);
            return s;
        }
        return std::nullopt;
    }

    HttpAnswer control(const HttpRequest& r);
    HttpAnswer serve_call(const HttpRequest& r, const Call& c);

    // The store: state.json holds the codes, tokens and meetings, the chunks' bytes lie in
    // chunks/<meeting id in hexadecimal>/<seq>.
    std::filesystem::path chunk_file(const std::string& meeting_id, std::uint32_t seq) const {
        static const char* hex = "0123456789abcdef";
        std::string name;
        // Hexadecimal turns an id with slashes or dots into one plain folder name: "a/b" becomes
        // "612f62".
        for (unsigned char ch : meeting_id) {
            name += hex[ch >> 4];
            name += hex[ch & 0xF];
        }
        // A dash stands for the empty id and cannot clash with a real one, since it is no
        // hexadecimal digit.
        return store / "chunks" / (name.empty() ? std::string("-") : name) / std::to_string(seq);
    }
    Value snapshot() const;
    void restore(const Value& kept);
    void load();
    void save() const;
};

// Leaves out scripts, recorded requests and the any_token switch, which last no longer than the
// process. Chunk entries carry their description but not their bytes. A member added here has to
// be read in restore, and the reverse.
Value Service::State::snapshot() const {
    Value code_list = Value::array();
    for (const auto& [key, c] : codes) {
        // The key form is written, without hyphens and in capitals, so restore can use it as the
        // map key directly.
        code_list.push_back(Value{{"code", key},
                                  {"pairing_kind", std::string(json::enum_name(c.pairing_kind))},
                                  {"client_display_name", c.client_display_name ? Value(*c.client_display_name) : Value(nullptr)},
                                  {"used", c.used}});
    }
    Value meeting_list = Value::array();
    for (const auto& [id, m] : meetings) {
        Value chunks = Value::array();
        for (const auto& [seq, c] : m.chunks) {
            chunks.push_back(Value{{"seq", seq},
                                   {"sha256", c.sha256},
                                   {"content_type", c.content_type},
                                   {"start_ms", c.start_ms},
                                   {"duration_ms", c.duration_ms},
                                   {"uploads", c.uploads}});
        }
        meeting_list.push_back(Value{
            {"id", m.id},
            {"title", m.title},
            {"capture_mode", std::string(json::enum_name(m.capture_mode))},
            {"pairing_kind", std::string(json::enum_name(m.pairing_kind))},
            {"idempotency_key", m.idempotency_key},
            {"creator", m.creator},
            {"owners", std::vector<std::string>(m.owners.begin(), m.owners.end())},
            {"state", std::string(json::enum_name(m.state))},
            {"stop_reason", m.stop_reason ? Value(std::string(json::enum_name(*m.stop_reason))) : Value(nullptr)},
            {"finalize_requests", m.finalize_requests},
            {"chunks", chunks},
        });
    }
    return Value{{"tokens", std::vector<std::string>(tokens.begin(), tokens.end())},
                 {"codes", code_list},
                 {"meetings", meeting_list}};
}

// Adds the kept state to this object. A missing member or a wrong type throws, while an unknown
// name for a kind, mode or state falls back to the member's default.
void Service::State::restore(const Value& kept) {
    for (const auto& t : kept.at("tokens")) tokens.insert(t.get<std::string>());
    for (const auto& e : kept.at("codes")) {
        Code c;
        c.pairing_kind = json::enum_from_name<PairingKind>(e.at("pairing_kind").get<std::string>()).value_or(c.pairing_kind);
        if (e.at("client_display_name").is_string()) c.client_display_name = e.at("client_display_name").get<std::string>();
        c.used = e.at("used").get<bool>();
        codes[e.at("code").get<std::string>()] = c;
    }
    for (const auto& e : kept.at("meetings")) {
        Meeting m;
        m.id = e.at("id").get<std::string>();
        m.title = e.at("title").get<std::string>();
        m.capture_mode = json::enum_from_name<CaptureMode>(e.at("capture_mode").get<std::string>()).value_or(m.capture_mode);
        m.pairing_kind = json::enum_from_name<PairingKind>(e.at("pairing_kind").get<std::string>()).value_or(m.pairing_kind);
        m.idempotency_key = e.at("idempotency_key").get<std::string>();
        m.creator = e.at("creator").get<std::string>();
        for (const auto& o : e.at("owners")) m.owners.insert(o.get<std::string>());
        m.state = json::enum_from_name<MeetingState>(e.at("state").get<std::string>()).value_or(m.state);
        if (e.at("stop_reason").is_string()) m.stop_reason = json::enum_from_name<StopReason>(e.at("stop_reason").get<std::string>());
        m.finalize_requests = e.at("finalize_requests");
        for (const auto& c : e.at("chunks")) {
            const auto seq = c.at("seq").get<std::uint32_t>();
            auto bytes = support::read_file(chunk_file(m.id, seq));
            // A chunk that is listed but has no readable file stops the start, so the service does
            // not claim to hold bytes it lacks.
            if (!bytes) throw std::runtime_error("chunk " + std::to_string(seq) + " of " + m.id + ": " + bytes.error());
            m.chunks[seq] = Chunk{std::move(*bytes), c.at("sha256").get<std::string>(),
                                  c.at("content_type").get<std::string>(), c.at("start_ms").get<std::string>(),
                                  c.at("duration_ms").get<std::string>(), c.at("uploads").get<int>()};
        }
        meetings[m.id] = std::move(m);
    }
}

// Reports failure by throwing, which ends the constructor before it reaches its save. An existing
// but unreadable store is therefore left as it was.
void Service::State::load() {
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) throw std::runtime_error("cannot make " + store.string() + ": " + ec.message());
    auto text = support::read_file(store / "state.json");
    if (!text) {
        // Tells a store that exists but cannot be read from a new one. Treating it as new would
        // let the next save replace it with an empty state.
        if (std::filesystem::exists(store / "state.json", ec)) throw std::runtime_error(text.error());
        return;  // a new store
    }
    auto kept = json::parse(*text);
    if (!kept) throw std::runtime_error((store / "state.json").string() + ": " + kept.error());
    try {
        restore(*kept);
    } catch (const std::runtime_error&) {
        // These messages already name the chunk concerned, so they pass unchanged. Other
        // exceptions get the file's path put in front.
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error((store / "state.json").string() + ": " + e.what());
    }
}

// Writes the whole state anew, replacing the file in one step. A failure is reported on standard
// error and does not change the answer to the request that caused the save.
void Service::State::save() const {
    if (store.empty()) return;
    if (auto saved = support::replace_file_atomically(store / "state.json", json::write(snapshot())); !saved)
        std::fprintf(stderr, "fake-meetings-service: cannot keep its store: %s\n", saved.error().c_str());
}

// The order matters: the store is loaded first and the options are laid over it. A pairing code
// given again at the start can therefore be redeemed once more, even if the store had it as used.
Service::Service(const Options& options) : state_(std::make_unique<State>()) {
    [[maybe_unused]] const int sodium_ready = sodium_init();
    state_->any_token = options.any_token;
    state_->store = options.store;
    if (!state_->store.empty()) state_->load();
    for (const auto& t : options.tokens) state_->tokens.insert(t);
    for (const auto& c : options.pairing_codes) state_->codes[code_key(c)] = Code{};
    state_->save();
}

Service::~Service() = default;

HttpAnswer Service::handle(const HttpRequest& r) {
    // Held until the answer is ready, so requests take effect one after another. Delays are passed
    // back as numbers and slept through by the connection after the lock is released, so a slow
    // answer does not hold up other calls.
    std::unique_lock lock(state_->mutex);
    // Only a GET changes nothing that the store keeps.
    struct Keep {
        const State& state;
        bool changes;
        // Runs on every way out of handle, early returns and exceptions included. Because keep is
        // declared after lock, it is destroyed first and the save still happens under the mutex.
        ~Keep() {
            if (changes) state.save();
        }
    } keep{*state_, r.method != "GET"};
    // Control calls leave before recording and matching, so they do not show up among the requests
    // or use up a script.
    if (r.path.rfind("/__control/", 0) == 0) return state_->control(r);
    const Call call = classify(r);
    // Recorded before a script can take over, so a request that gets no answer can still be found
    // in the list.
    state_->record(r, call);
    const auto script = state_->take_script(call);
    // The connection closes without sending anything, so the status 0 is not seen by the client.
    // The request does not reach serve_call and changes no meeting.
    if (script && script->no_answer) return HttpAnswer{0, {}, {}, {}, script->delay_ms, 0, true, {}};
    HttpAnswer answer;
    // A redirect comes before a plain status and uses that status if one is set: 307 with a target
    // is sent as 307, a target alone as 302.
    if (script && script->redirect) {
        answer = HttpAnswer{script->status.value_or(302), script->body.value_or(""), script->content_type,
                            {{"Location", *script->redirect}}, 0, 0, false, {}};
    } else if (script && script->status) {
        // serve_call is skipped, so a chunk answered with a scripted 503 is not stored.
        answer = HttpAnswer{*script->status, script->body.value_or(""), script->content_type, {}, 0, 0, false, {}};
    } else {
        answer = state_->serve_call(r, call);
    }
    // Applies to the service's own answers too. A chunk can thus be stored while the client sees
    // its answer late or cut short, and the client's repeat then meets a chunk that is already
    // there.
    if (script) {
        answer.delay_ms = script->delay_ms;
        answer.body_delay_ms = script->body_delay_ms;
        answer.hostile = script->hostile;
        for (const auto& h : script->headers) answer.headers.push_back(h);
    }
    return answer;
}

// The checks run in a fixed order that decides which error a client sees: redeem needs no token,
// an unknown call is 404 even without one, then come the token, the meeting and its ownership.
HttpAnswer Service::State::serve_call(const HttpRequest& r, const Call& c) {
    if (c.name == "redeem") {
        const auto body = json::parse(r.body);
        if (!body || !body->is_object()) return error_answer(400, "invalid_request");
        const std::string code = text_or_null_key(*body, "code", "");
        auto it = codes.find(code_key(code));
        // A used code and an unknown one get the same answer, so a client cannot tell them apart.
        if (it == codes.end() || it->second.used) return error_answer(404, "invalid_code");
        it->second.used = true;
        const std::string token = "dev_" + support::Uuid::new_v4().simple();
        tokens.insert(token);
        // 90 days of 86400 seconds, 7776000 seconds from now.
        const auto expires = support::UtcDateTime{support::UtcDateTime::now().seconds + 90 * 86400, 0};
        Value answer = {
            {"device_token", token},
            {"tenant_id", "tenant-fake"},
            {"pairing_kind", std::string(json::enum_name(it->second.pairing_kind))},
            {"client_id", nullptr},
            {"client_display_name",
             it->second.client_display_name ? Value(*it->second.client_display_name) : Value(nullptr)},
            {"expires_at", support::format_rfc3339(expires)},
            {"scopes", Value::array({"meetings:write"})},
        };
        return json_answer(200, answer);
    }
    if (c.name == "other") return error_answer(404, "not_found");

    std::string token;
    if (!authorized(r, token)) return error_answer(401, "unauthorized");

    if (c.name == "create") {
        const auto body = json::parse(r.body);
        if (!body) return error_answer(400, "invalid_request");
        auto request = json::from_value<CreateMeetingRequest>(*body);
        if (!request) return json_answer(400, Value{{"error", "invalid_request"}, {"detail", request.error()}});
        // Counted in code points, so a title of accented letters may take more bytes than the
        // limit.
        if (code_points(request->title) > max_title_chars) return error_answer(400, "title_too_long");
        for (auto& [id, m] : meetings) {
            // The same key from the same token gets the existing meeting with 200 instead of a
            // second one with 201, and the repeated title and mode are ignored. Another token may
            // use the same key for a meeting of its own.
            if (m.idempotency_key == request->idempotency_key && m.creator == token) return json_answer(200, view(m));
        }
        Meeting& m = new_meeting(token, request->title, request->capture_mode, "");
        m.idempotency_key = request->idempotency_key;
        return json_answer(201, view(m));
    }

    auto it = meetings.find(c.meeting_id);
    if (it == meetings.end()) return error_answer(404, "not_found");
    Meeting& m = it->second;
    if (c.name == "adopt") {
        // Comes before the ownership check, because adopting is how a further token becomes an
        // owner. The set makes a repeated call harmless.
        m.owners.insert(token);
        return json_answer(200, view(m));
    }
    // Answers as if the meeting did not exist, so a token without ownership does not learn that
    // the id is in use.
    if (!m.owners.count(token)) return error_answer(404, "not_found");

    if (c.name == "chunk") {
        if (!c.seq) return error_answer(400, "bad_chunk_number");
        const std::string type = r.header("content-type");
        // Compared as a whole, so a type with parameters such as "audio/ogg; codecs=opus" is
        // refused as well.
        if (type != "audio/ogg" && type != "video/webm") return error_answer(415, "unsupported");
        const std::string sum = r.header("x-chunk-sha256");
        if (sum.empty()) return error_answer(400, "missing_checksum");
        if (sum != sha256_hex(r.body)) return error_answer(422, "checksum_mismatch");
        // Tested after the checksum: a damaged chunk for a finalized meeting gets 422, an intact
        // one 409.
        if (m.state != MeetingState::recording) return error_answer(409, "meeting_finalized");
        // The file is written before the chunk enters the map, so a failed write answers 507 and
        // leaves the meeting's chunks in memory as they were.
        if (!store.empty()) {
            const auto file = chunk_file(m.id, *c.seq);
            std::error_code ec;
            std::filesystem::create_directories(file.parent_path(), ec);
            if (auto kept = support::replace_file_atomically(file, r.body, support::Flush::none); !kept)
                return error_answer(507, "cannot keep the chunk: " + kept.error());
        }
        // The lookup creates a missing entry with uploads at 0. The first upload therefore answers
        // 201 and the second 200, and a repeat replaces the bytes and headers of the one before.
        Chunk& chunk = m.chunks[*c.seq];
        const bool repeat = chunk.uploads > 0;
        chunk.bytes = r.body;
        chunk.sha256 = sum;
        chunk.content_type = type;
        chunk.start_ms = r.header("x-chunk-start-ms");
        chunk.duration_ms = r.header("x-chunk-duration-ms");
        ++chunk.uploads;
        return json_answer(repeat ? 200 : 201, Value{{"seq", *c.seq}, {"received_chunks", m.chunks.size()}});
    }

    // finalize
    const auto body = json::parse(r.body);
    if (!body) return error_answer(400, "invalid_request");
    auto request = json::from_value<FinalizeMeetingRequest>(*body);
    if (!request) return json_answer(400, Value{{"error", "invalid_request"}, {"detail", request.error()}});
    // Kept before the gaps are checked, so a refused attempt is listed too.
    m.finalize_requests.push_back(*body);
    // Finalizing again is accepted with 202 and changes neither the state nor the stop reason, so
    // a client that missed the first answer can repeat the call.
    if (m.state == MeetingState::recording) {
        const auto gaps = missing(m, request->last_seq);
        // With chunks 0, 1 and 3 stored and last_seq 3, the answer is 409 naming chunk 2. The
        // meeting stays in recording, so the client can upload it and try again, or set
        // allow_missing.
        if (!gaps.empty() && !request->allow_missing) {
            return json_answer(409, Value{{"error", "missing_chunks"}, {"missing_chunks", gaps}});
        }
        m.state = MeetingState::finalized;
        m.stop_reason = request->stop_reason;
    }
    return json_answer(202, view(m));
}

namespace {

// An integer member in T's range, or none when absent; anything else is refused.
template <class T>
std::optional<T> integer_member(const Value& e, const char* name) {
    if (!e.contains(name)) return std::nullopt;
    const Value& v = e[name];
    const auto refuse = [name] { return std::invalid_argument(std::string("`") + name + "` is not an integer in range"); };
    if (!v.is_number_integer()) throw refuse();
    // Unsigned values are compared as unsigned, so one too large for a signed 64-bit number is
    // refused instead of turning negative. For int, 3000000000 exceeds 2147483647 and throws.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw refuse();
        return static_cast<T>(u);
    }
    const auto i = v.get<std::int64_t>();
    // The lower limit refuses -1 for an unsigned T, whose minimum is 0. The upper limit is
    // compared only for positive values, because a negative one cast to unsigned would look huge.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        throw refuse();
    return static_cast<T>(i);
}

// One script entry; throws for anything malformed (a wrong type, a number out of range, bad hexadecimal).
Script read_script(const Value& e) {
    if (!e.is_object()) throw std::invalid_argument("a script is an object");
    Script s;
    s.call = e.value("call", std::string("any"));
    if (e.contains("meeting_id")) s.meeting_id = e["meeting_id"].get<std::string>();
    s.seq = integer_member<std::uint32_t>(e, "seq");
    s.times = integer_member<int>(e, "times").value_or(1);
    if (s.times < 0) throw std::invalid_argument("`times` is negative");
    s.status = integer_member<int>(e, "status");
    // The four ways to give a body are read in order and a later one wins: json, body, body_bytes,
    // then body_hex.
    if (e.contains("json")) s.body = json::write(e["json"]);
    if (e.contains("body")) s.body = e["body"].get<std::string>();
    if (auto n = integer_member<std::uint32_t>(e, "body_bytes")) s.body = std::string(*n, 'x');
    if (e.contains("body_hex")) {
        // Raw bytes, for bodies a JSON string cannot carry (not UTF-8, say).
        const std::string hex = e["body_hex"].get<std::string>();
        if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw std::invalid_argument("`body_hex` is not hexadecimal");
        std::string raw;
        // Two digits make one byte: "c328" becomes C3 28, which is not valid UTF-8. The even
        // length was checked above, so no digit is left over.
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        s.body = std::move(raw);
    }
    s.content_type = e.value("content_type", std::string("application/json"));
    s.delay_ms = integer_member<int>(e, "delay_ms").value_or(0);
    s.body_delay_ms = integer_member<int>(e, "body_delay_ms").value_or(0);
    s.no_answer = e.value("no_answer", false);
    // Stays empty when absent, because 0 has a meaning of its own: the head is sent and the
    // connection closes before the first body byte.
    s.hostile.cut_body_at = integer_member<std::uint32_t>(e, "cut_body_at");
    s.hostile.reset = e.value("reset", false);
    s.hostile.header_bytes = integer_member<std::uint32_t>(e, "header_bytes").value_or(0);
    s.hostile.drip_ms = integer_member<int>(e, "drip_ms").value_or(0);
    if (e.contains("redirect")) s.redirect = e["redirect"].get<std::string>();
    if (e.contains("headers")) {
        for (const auto& [n, v] : e["headers"].items()) s.headers.emplace_back(n, v.get<std::string>());
    }
    return s;
}

}  // namespace

// Runs under the lock that handle took. The body is parsed before the call is looked at, so
// malformed JSON is refused with 400 even for a call that needs no body.
HttpAnswer Service::State::control(const HttpRequest& r) {
    const auto parts = split_path(r.path);  // "__control", …
    const std::string what = parts.size() > 1 ? parts[1] : "";
    Value body = Value::object();
    if (!r.body.empty()) {
        auto parsed = json::parse(r.body);
        if (!parsed) return error_answer(400, "control body is not JSON: " + parsed.error());
        body = std::move(*parsed);
    }
    if (r.method == "GET" && what == "health") return json_answer(200, Value{{"ok", true}});
    if (r.method == "GET" && what == "requests") return json_answer(200, requests);
    // Clears the recorded requests and the scripts, and with "all" also the meetings and their
    // chunk files. Tokens and pairing codes stay in both cases.
    if (r.method == "POST" && what == "reset") {
        requests = Value::array();
        scripts.clear();
        if (body.value("all", false)) {
            meetings.clear();
            std::error_code ec;
            // An error while removing is ignored. state.json is brought in line afterwards, when
            // handle saves on its way out.
            if (!store.empty()) std::filesystem::remove_all(store / "chunks", ec);
        }
        return json_answer(200, Value{{"ok", true}});
    }
    if (r.method == "POST" && what == "script") {
        // All or nothing: a list with one malformed entry is refused whole, so a test never runs with half of
        // what it scripted.
        const Value list = body.is_array() ? body : Value::array({body});
        std::vector<Script> read;
        try {
            for (const auto& e : list) read.push_back(read_script(e));
        } catch (const std::exception& x) {
            return error_answer(400, std::string("invalid script: ") + x.what());
        }
        for (auto& s : read) scripts.push_back(std::move(s));
        // The count includes scripts queued by earlier calls and not yet used up.
        return json_answer(200, Value{{"ok", true}, {"pending", scripts.size()}});
    }
    if (r.method == "POST" && what == "tokens") {
        const std::string token = text_or_null_key(body, "token", "");
        if (token.empty()) return error_answer(400, "token required");
        // Revoking takes the token out of the accepted set but not out of the meetings it owns.
        // Adding it again gives back access to them.
        if (parts.size() > 2 && parts[2] == "revoke") tokens.erase(token);
        else tokens.insert(token);
        return json_answer(200, Value{{"ok", true}});
    }
    if (r.method == "POST" && what == "pairing-codes") {
        const std::string code = text_or_null_key(body, "code", "");
        if (code.empty()) return error_answer(400, "code required");
        Code c;
        // An unknown kind is not refused; the code keeps the default kind.
        if (auto kind = json::enum_from_name<PairingKind>(text_or_null_key(body, "pairing_kind", "staff_client"))) {
            c.pairing_kind = *kind;
        }
        if (body.contains("client_display_name") && body["client_display_name"].is_string()) {
            c.client_display_name = body["client_display_name"].get<std::string>();
        }
        // Replaces an entry with the same key, so adding a redeemed code again makes it redeemable
        // once more.
        codes[code_key(code)] = c;
        return json_answer(200, Value{{"ok", true}});
    }
    if (what == "meetings") {
        if (r.method == "POST" && parts.size() == 2) {
            const auto mode = json::enum_from_name<CaptureMode>(text_or_null_key(body, "capture_mode", "audio"));
            // The owner is the text of a device token, since serve_call compares owners with the
            // token of the request. It is not added to the accepted tokens here. Giving the id of
            // an existing meeting replaces that meeting.
            Meeting& m = new_meeting(text_or_null_key(body, "owner", ""), text_or_null_key(body, "title", "Meeting"),
                                     mode.value_or(CaptureMode::audio), text_or_null_key(body, "id", ""));
            return json_answer(201, view(m));
        }
        if (r.method == "GET" && parts.size() == 2) {
            Value out = Value::array();
            for (const auto& [id, m] : meetings) {
                Value chunks = Value::array();
                for (const auto& [seq, c] : m.chunks) {
                    chunks.push_back(Value{{"seq", seq},
                                           {"size", c.bytes.size()},
                                           {"sha256", c.sha256},
                                           {"content_type", c.content_type},
                                           {"start_ms", c.start_ms},
                                           {"duration_ms", c.duration_ms},
                                           {"uploads", c.uploads}});
                }
                // Starts from the view that clients get and adds what they are not shown. Of the
                // chunks it gives sizes and hashes, and the bytes come from the chunk call below.
                Value v = view(m);
                v["owners"] = Value(std::vector<std::string>(m.owners.begin(), m.owners.end()));
                v["idempotency_key"] = m.idempotency_key;
                v["chunks"] = chunks;
                v["finalize_requests"] = m.finalize_requests;
                out.push_back(std::move(v));
            }
            return json_answer(200, out);
        }
        if (r.method == "GET" && parts.size() == 5 && parts[3] == "chunks") {
            auto it = meetings.find(percent_decode(parts[2]));
            if (it == meetings.end()) return error_answer(404, "no such meeting");
            for (const auto& [seq, c] : it->second.chunks) {
                // Compared as text, so "07" does not find chunk 7, and a part that is no number
                // finds nothing without a parse that could throw.
                if (std::to_string(seq) == parts[4]) return HttpAnswer{200, c.bytes, c.content_type, {}, 0, 0, false, {}};
            }
            return error_answer(404, "no such chunk");
        }
    }
    return error_answer(404, "unknown control call");
}

}  // namespace fake
