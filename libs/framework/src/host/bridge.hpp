// The page side of the bridge and the checks every call passes before the dispatcher (GTK-free, so tested alone).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace framework::host {

// Name of the one script-message handler the page posts its calls to.
inline constexpr std::string_view message_handler = "tarnel";

inline constexpr std::string_view not_main_frame_text =
    "Commands are accepted only from the main frame of the application's page.";
inline constexpr std::string_view not_own_window_text = "Commands are accepted only from the window \"main\".";
inline constexpr std::string_view not_own_origin_text = "Commands are accepted only from the application's own page.";

// The script injected at document start into the main frame of the window. `frame_key` is a random token that only
// this script knows: a message without it did not come through the main frame's bridge.
std::string bridge_script(std::string_view frame_key);

struct BridgeMessage {
    std::string key;
    std::string command;
    support::json::Value args;
};

// Reads one posted message: {"key": text, "cmd": text, "args": object (absent means {})}.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// Why a call may not go on, or nullopt when it may: the main frame (its key), window `expected_window`, and a
// view showing `origin` (exactly that scheme, host and port, followed by "/" or nothing).
std::optional<std::string> bridge_refusal(std::string_view key, std::string_view frame_key, std::string_view window,
                                          std::string_view expected_window, std::string_view view_uri,
                                          std::string_view origin);

// Whether `uri` belongs to `origin`.
bool same_origin(std::string_view uri, std::string_view origin);

// The reply envelope: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_envelope(const std::expected<support::json::Value, std::string>& answer);

}  // namespace framework::host
