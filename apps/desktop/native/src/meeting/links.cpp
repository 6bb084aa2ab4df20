/*
 * Turns link texts into pairing requests and hands them to the page by two routes, a stored slot
 * and an event. Both on_deep_link overloads end in handle_all, which checks the whole batch before
 * handle_deep_link acts on the first link. The slot is filled before the window moves and the
 * event goes out, so a page that reacts at once finds the request there, and one that was not yet
 * listening can still fetch it with the command. Fetching empties the slot.
 */
#include "meeting/links.hpp"

#include "framework/app.hpp"
#include "framework/dispatcher.hpp"
#include "meeting_recorder/devices.hpp"
#include "support/url.hpp"

namespace meeting {

namespace {

// I, L, O and U are absent: the first three are turned into digits before the lookup, while U is
// refused.
constexpr std::string_view code_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::optional<std::string> normalize_pairing_code(std::string_view text) {
    std::string symbols;
    for (char ch : text) {
        // Upper-casing comes first so that i, l and o also reach the replacements below:
        // "abcd-o1il" gives "ABCD0111".
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (ch == ' ' || ch == '-') continue;
        if (ch == 'I' || ch == 'L') ch = '1';
        if (ch == 'O') ch = '0';
        if (code_alphabet.find(ch) == std::string_view::npos) return std::nullopt;
        symbols += ch;
        // Stops at the ninth symbol, so an overlong text never builds a long string.
        if (symbols.size() > 8) return std::nullopt;
    }
    if (symbols.size() != 8) return std::nullopt;
    return symbols;
}

std::optional<CaptureMode> parse_meeting_mode(std::string_view text) {
    if (text == "audio") return CaptureMode::audio;
    if (text == "video") return CaptureMode::video;
    return std::nullopt;
}

std::optional<std::string> clean_optional_text(std::string_view text, std::size_t max_chars) {
    const std::string_view trimmed = meeting_recorder::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const auto c = static_cast<unsigned char>(trimmed[i]);
        // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte "é" is one character
        // towards the limit.
        if ((c & 0xC0) != 0x80) ++chars;
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < trimmed.size()) {
            const auto next = static_cast<unsigned char>(trimmed[i + 1]);
            // Only the C2 80 to C2 9F pairs are refused; C2 A0, the no-break space, may stand
            // inside a title.
            if (next >= 0x80 && next <= 0x9F) return std::nullopt;
        }
    }
    if (chars > max_chars) return std::nullopt;
    return std::string(trimmed);
}

std::optional<NoteTakerLink> parse_pairing_link(std::string_view link) {
    auto url = support::parse_url(link);
    if (!url || url->scheme != "tarnel" || !url->host || *url->host != "pair") return std::nullopt;
    std::optional<std::string> code;
    CaptureMode mode = CaptureMode::audio;
    std::optional<std::string> title;
    // The last parameter of a name wins, even when it is worse: a second "code" that does not
    // normalize clears a good first one. Unknown names are skipped.
    for (const auto& [name, value] : support::parse_form_urlencoded(url->query.value_or(""))) {
        if (name == "code") {
            code = normalize_pairing_code(value);
        } else if (name == "mode") {
            auto m = parse_meeting_mode(value);
            // An unknown mode drops the link, whereas an unusable title below only leaves the
            // request without one.
            if (!m) return std::nullopt;
            mode = *m;
        } else if (name == "title") {
            title = clean_optional_text(value, max_title_chars);
        }
    }
    if (!code) return std::nullopt;
    // The eight symbols are certain here, so both halves have four: "ABCD0111" becomes
    // "ABCD-0111".
    return NoteTakerLink{code->substr(0, 4) + "-" + code->substr(4), mode, std::move(title)};
}

void handle_deep_link(const framework::App& app, const LinkWindow& window, std::string_view link) {
    auto request = parse_pairing_link(link);
    if (!request) return;
    if (auto* pending = app.try_state<PendingLink>()) {
        // Copied, not moved, because the request is still needed for the event payload.
        if (auto guard = pending->link.lock()) **guard = *request;
    }
    // Each window step on its own: one that fails must not keep the others, nor the event, from happening.
    if (window.has_main && window.has_main()) {
        for (const auto* step : {&window.unminimize, &window.show, &window.focus}) {
            try {
                if (*step) (*step)();
            } catch (...) {
            }
        }
    }
    auto payload = support::json::to_value(*request);
    if (payload) (void)app.emit(note_taker_request_event, std::move(*payload));
}

namespace {

void handle_all(const framework::App& app, const LinkWindow& window, const std::vector<std::string>& links) {
    // Collected first and handled afterwards, so a bad third URL also keeps the first two from
    // having any effect.
    std::vector<std::string> normalized;
    for (const auto& link : links) {
        auto url = support::parse_url(link);
        if (!url) return;  // one bad URL drops the whole batch
        normalized.push_back(url->href());
    }
    for (const auto& link : normalized) handle_deep_link(app, window, link);
}

}  // namespace

void on_deep_link(const framework::App& app, const LinkWindow& window, std::string_view payload) {
    auto value = support::json::parse(payload);
    if (!value || !value->is_array()) return;
    std::vector<std::string> links;
    for (const auto& element : *value) {
        if (!element.is_string()) return;
        links.push_back(element.get<std::string>());
    }
    handle_all(app, window, links);
}

void on_deep_link(const framework::App& app, const LinkWindow& window, const std::vector<std::string>& links) {
    handle_all(app, window, links);
}

std::optional<NoteTakerLink> meeting_pending_link(PendingLink& state) {
    auto guard = state.link.lock();
    if (!guard) return std::nullopt;
    // The exchange reads and clears under one lock, so a second call gets none until another link
    // arrives.
    return std::exchange(**guard, std::nullopt);
}

void register_link_commands(framework::CommandTable& t) {
    t.add(
        "meeting_pending_link", framework::RunsOn::event_loop,
        [](PendingLink& state) -> std::expected<std::optional<NoteTakerLink>, std::string> {
            return meeting_pending_link(state);
        },
        framework::State<PendingLink>{"state"});
}

}  // namespace meeting
