// The GTK 3 / WebKitGTK 4.1 backend of the window host: what its pieces share.
//
//   host_gtk.cpp          the application: single instance, start-up, the run, the start-up trace
//   window_gtk.cpp        the window "main" and its view: creation, navigation policy, automation, window steps
//   asset_scheme_gtk.cpp  the page's files, served on our own scheme
//   bridge_gtk.cpp        the page bridge: calls from the page, events to it
//   shortcuts_gtk.cpp     global shortcuts (XGrabKey on the root window)
//   deep_links_gtk.cpp    deep links: new links to listeners and pages, the desktop file and xdg-mime
//   event_loop_glib.cpp   the event loop on GLib's main context
//
// Threads: everything here runs on the GTK main thread (the event-loop thread), except GlibEventLoop::post, which
// any thread may call. Every GTK/WebKit/X11 callback catches everything: no exception crosses the toolkit.
//
// Include it after our other headers and the standard library's: the toolkit's headers bring X11's macros (None,
// Success, KeyPress), which must not reach them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host.hpp"
#include "host/web_fonts.hpp"

#include <X11/X.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace framework {

namespace host {

// With TARNEL_STARTUP_TRACE set, start-up milestones go to standard error as "tarnel-trace <what> <wall-clock
// ms> <detail>" lines, for the start-up benchmark: each page file served, each command answered, each time the
// view is drawn. Nothing is traced otherwise.
bool startup_trace();
// Writes one milestone line; callers ask startup_trace() first.
void trace(const char* what, std::string_view detail);

// A registered global shortcut: its text as registered, its grab, and whether its key is held down.
struct Grab {
    std::string text;
    unsigned modifiers;
    KeyCode code;
    bool down = false;
};

}  // namespace host

struct Host::Impl {
    Host* owner;
    HostSettings s;
    App app;
    std::shared_ptr<Dispatcher> dispatcher;
    HostHooks hooks;
    std::string origin;
    std::string frame_key = new_frame_key();

    GtkApplication* gapp = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    PageId page = 0;
    int exit_code = 0;
    bool started = false;

    std::optional<std::string> start_link;
    std::vector<std::function<void(const std::vector<std::string>&)>> link_listeners;
    std::vector<host::Grab> grabs;
    bool filter_installed = false;
    std::unique_ptr<host::WebFonts> web_fonts;

    Impl(Host* o, HostSettings settings, App a, std::shared_ptr<Dispatcher> d, HostHooks h)
        : owner(o), s(std::move(settings)), app(std::move(a)), dispatcher(std::move(d)), hooks(std::move(h)),
          origin(asset_origin(s.asset_scheme)) {}

    // ---- start-up (host_gtk.cpp) -----------------------------------------------------------------------------
    static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data);
    void first_start(const std::vector<std::string>& args);
    void second_start(const std::vector<std::string>& args, const std::string& cwd);

    // ---- deep links (deep_links_gtk.cpp) ---------------------------------------------------------------------
    void deliver_links(const std::vector<std::string>& links);

    // ---- window and view (window_gtk.cpp) --------------------------------------------------------------------
    void create_window();
    static void on_window_destroy(GtkWidget*, gpointer data);
    static gboolean on_view_close(WebKitWebView*, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

    // ---- page files (asset_scheme_gtk.cpp) -------------------------------------------------------------------
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

    // ---- bridge (bridge_gtk.cpp) -----------------------------------------------------------------------------
    static std::string new_frame_key();
    // Registers the bridge's message handler on `ucm` and injects the bridge script into the main frame.
    void add_bridge(WebKitUserContentManager* ucm);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

    // ---- shortcuts (shortcuts_gtk.cpp) -----------------------------------------------------------------------
    static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data);
};

}  // namespace framework
