// Pairing requests from `tarnel://pair?code=…&mode=…&title=…` links.
//
// A usable link becomes a NoteTakerLink: kept in PendingLink (a newer one replaces an older one the page has
// not taken), the window "main" brought forward, and "note-taker-request" emitted. A link that fails any check
// is dropped without a trace. The page takes the request once with meeting_pending_link.
//
// Threads: everything here runs on the event-loop thread; PendingLink's mutex is held only to copy in or out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/records.hpp"
#include "support/guarded.hpp"

namespace framework {
class App;
class CommandTable;
class Host;
}  // namespace framework

namespace meeting {

inline constexpr const char* note_taker_request_event = "note-taker-request";
inline constexpr std::size_t max_title_chars = 200;

// Managed state: the last pairing request the page has not taken.
struct PendingLink {
    support::Guarded<std::optional<NoteTakerLink>> link;
};

// The window steps a link needs; the host gives them in the program, tests their own. Each may be absent.
struct LinkWindow {
    std::function<bool()> has_main;
    std::function<void()> unminimize;
    std::function<void()> show;
    std::function<void()> focus;
};
LinkWindow host_window(framework::Host& host);

// The 8 symbols of a pairing code ("ABCD2345"), or none: a-z upper-cased, blanks and "-" skipped, I and L
// read as 1, O as 0; anything else outside "0123456789ABCDEFGHJKMNPQRSTVWXYZ" gives none.
std::optional<std::string> normalize_pairing_code(std::string_view text);

// "audio" or "video" exactly, else none (the link is then dropped).
std::optional<CaptureMode> parse_meeting_mode(std::string_view text);

// Trimmed (Unicode white space); none when empty, over `max_chars` code points or holding a control character.
std::optional<std::string> clean_optional_text(std::string_view text, std::size_t max_chars);

// The request a link asks for, or none when the link is to be dropped. Pure.
std::optional<NoteTakerLink> parse_pairing_link(std::string_view link);

// One link: parse, store in PendingLink, bring the window forward, emit "note-taker-request".
void handle_deep_link(const framework::App& app, const LinkWindow& window, std::string_view link);

// The deep-link event's payload: a JSON array of URL texts. Anything else, or any element that is not a URL,
// drops the whole event; otherwise each URL (as the parser writes it) goes to handle_deep_link, in order.
void on_deep_link(const framework::App& app, const LinkWindow& window, std::string_view payload);
// The same for the host's list of new links.
void on_deep_link(const framework::App& app, const LinkWindow& window, const std::vector<std::string>& links);

// The command: takes the request out (null when there is none or the lock is poisoned). Never fails.
std::optional<NoteTakerLink> meeting_pending_link(PendingLink& state);

// Registers meeting_pending_link (event loop).
void register_link_commands(framework::CommandTable& table);

}  // namespace meeting
