// The window host: GTK 3 + WebKitGTK 4.1 behind a small interface.
//
// It provides the event loop (GLib's main context), the single instance (GtkApplication over the per-user session
// bus), the window "main" with the page served from the asset table on our own scheme, the page bridge (one
// script-message handler with reply; events through call_async_javascript_function), deep links (a .desktop
// file and xdg-mime) and global shortcuts (XGrabKey on the root window).
//
// Every call from a page is checked before the dispatcher sees it: it must come from the main frame of window
// "main" while the view shows our own origin; then the framework's permission table decides.
//
// Errors: `run` answers the process exit code; setup-hook failures end the program (see HostHooks). No exception
// ever escapes a GTK or WebKit callback.
// Thread safety: `make_glib_event_loop()->post` may be called from any thread; everything else on the host is for
// the event-loop thread (the thread that calls `run`) only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/assets.hpp"
#include "framework/dispatcher.hpp"
#include "framework/event_loop.hpp"

namespace framework {

struct WindowSettings {
    std::string label = "main";
    std::string title;
    std::string start_document = "index.html";
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool light_theme = true;
};

struct HostSettings {
    std::string identifier;                  // application id on the session bus, desktop file name
    std::string product_name;                // Name= of the desktop file
    WindowSettings window;
    std::string asset_scheme;                // served as "<scheme>://localhost/"
    std::string policy;                      // content security policy of every HTML document
    const AssetTable* assets = nullptr;      // required
    std::vector<std::string> deep_link_schemes;
    bool automation = false;                 // allow WebKitWebDriver to drive the window
};

// The event loop on GLib's default main context; the thread that creates it is the loop thread.
std::shared_ptr<EventLoop> make_glib_event_loop();

// With TARNEL_STARTUP_TRACE set, writes the start-up milestone "tarnel-trace <what> <wall-clock ms> <detail>" to
// standard error (for the start-up benchmark); otherwise does nothing.
void trace_startup(const char* what, std::string_view detail = {});

enum class ShortcutState { pressed, released };

class Host;

struct HostHooks {
    // Runs once on the loop thread after window "main" exists. An error ends the program with
    // "Failed to setup app: <error>" on standard error and exit code 101.
    std::function<std::expected<void, std::string>(Host&)> setup;
    // A second start: its arguments (program first) and working folder, after the deep-link part has run.
    std::function<void(Host&, const std::vector<std::string>& args, const std::string& cwd)> second_instance;
    // A registered global shortcut (its text as registered) was pressed or released.
    std::function<void(Host&, const std::string& shortcut, ShortcutState)> shortcut;
};

// The origin the page is served from: "<scheme>://localhost".
std::string asset_origin(std::string_view scheme);

// `text` as a link of one of `schemes`: it parses as a URL (WHATWG rules: blanks and controls around it removed,
// tabs and line breaks dropped, inner blanks escaped) whose scheme is one of them. Answers the URL as the parser
// writes it back, or none.
std::optional<std::string> deep_link(std::string_view text, const std::vector<std::string>& schemes);

// The start link: exactly one argument after the program (flags of ours removed) that is a deep link.
std::optional<std::string> start_link_from_args(const std::vector<std::string>& args,
                                                const std::vector<std::string>& schemes);

// A global shortcut as X11 sees it: modifiers (ControlMask | ShiftMask ...) and the key's name ("r").
struct ParsedShortcut {
    unsigned modifiers = 0;
    std::string key;
};
// "CommandOrControl+Shift+R" -> Control|Shift + "r". Errors name the unknown part.
std::expected<ParsedShortcut, std::string> parse_shortcut(std::string_view text);

// The lines of the desktop file that registers `schemes` for `executable`.
std::string deep_link_desktop_entry(std::string_view product_name, const std::string& executable,
                                    const std::vector<std::string>& schemes);

class Host {
public:
    Host(HostSettings settings, App app, std::shared_ptr<Dispatcher> dispatcher, HostHooks hooks);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Runs the application: a second instance forwards its arguments and answers 0; the first opens the window,
    // runs the setup hook and the loop until the window closes. Call on the thread that made the event loop.
    int run(int argc, char** argv);

    const App& app() const;

    // ---- global shortcuts (XGrabKey) ---------------------------------------------------------------------
    // Errors: the text's parse error, "no X11 display for global shortcuts", or that another program holds it.
    std::expected<void, std::string> register_shortcut(const std::string& text);

    // ---- deep links --------------------------------------------------------------------------------------
    // Writes the desktop file into $XDG_DATA_HOME/applications and starts xdg-mime to make it the default
    // handler of each scheme; xdg-mime's end is awaited in the background (killed after 10 s), unreported.
    std::expected<void, std::string> register_deep_link_schemes();
    // The start link kept from the command line, if any.
    std::optional<std::string> start_link() const;
    // `listener` receives each batch of new links (a second start's link), on the loop thread. The framework
    // event "deep-link://new-url" carries the same list to pages.
    void on_new_links(std::function<void(const std::vector<std::string>&)> listener);

    // ---- window "main" -----------------------------------------------------------------------------------
    bool has_window(std::string_view label) const;
    void focus_window(std::string_view label);
    void show_window(std::string_view label);
    void unminimize_window(std::string_view label);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace framework
