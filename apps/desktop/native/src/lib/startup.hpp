// Start-up: assemble the application on the framework and run it; the setup hook, the second-start callback and
// the shortcut handler.
//
// Threads: `run` is called on the process's main thread, which becomes the event-loop thread; the context is built
// on a short-lived thread with an 8 MiB stack. The hooks run on the event-loop thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/assets.hpp"
#include "framework/host.hpp"

namespace lib {

inline constexpr const char* record_shortcut = "CommandOrControl+Shift+R";
inline constexpr const char* pause_shortcut = "CommandOrControl+Shift+P";

// Runs the program and answers its exit code: 0 after a forwarded second start or a closed window, 101 when the
// context, the application or the setup hook fails (one line on standard error says which).
int run(int argc, char** argv, const framework::AssetTable& assets);

// The one-time hook once window "main" exists. Errors: a shortcut that cannot be registered.
std::expected<void, std::string> setup_app(framework::Host& host);

// A second start: its link (if any) has already gone to the deep-link listeners; focus window "main".
void on_second_instance(framework::Host& host, const std::vector<std::string>& args, const std::string& cwd);

// Emits "shortcut-record" or "shortcut-pause" (payload null) on a press; a release does nothing.
void handle_shortcut(const framework::App& app, const std::string& shortcut, framework::ShortcutState state);

}  // namespace lib
