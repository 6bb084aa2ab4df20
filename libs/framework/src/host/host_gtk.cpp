// The GTK 3 / WebKitGTK 4.1 backend of the window host.
//
// Threads: everything here runs on the GTK main thread (the event-loop thread), except GlibEventLoop::post, which
// any thread may call. Every GTK/WebKit/X11 callback catches everything: no exception crosses the toolkit.
// Our headers first: X11's macros (None, Bool, Status) must not reach them.
#include "framework/host.hpp"
#include "host/bridge.hpp"
#include "host/web_fonts.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace framework {

namespace {

class GlibEventLoop final : public EventLoop {
public:
    void post(Task task) override {
        auto* boxed = new Task(std::move(task));
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
                try {
                    (*static_cast<Task*>(p))();
                } catch (...) {
                }
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<Task*>(p); });
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    bool is_loop_thread() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_ = std::this_thread::get_id();
};

// With TARNEL_STARTUP_TRACE set, start-up milestones go to standard error as "tarnel-trace <what> <wall-clock
// ms> <detail>" lines, for the start-up benchmark: each page file served, each command answered, each time the
// view is drawn. Nothing is traced otherwise.
bool startup_trace() {
    static const bool on = std::getenv("TARNEL_STARTUP_TRACE") != nullptr;
    return on;
}

void trace(const char* what, std::string_view detail) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    std::fprintf(stderr, "tarnel-trace %s %.3f %.*s\n", what,
                 static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6,
                 static_cast<int>(detail.size()), detail.data());
}

std::string random_key() {
    std::random_device rd;
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
    return out;
}

// Delivers events to one document of the view. The view pointer is a weak reference: a closed window drops events.
class ViewSink final : public PageSink {
public:
    explicit ViewSink(WebKitWebView* view) : view_(view) {
        g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    ~ViewSink() override {
        if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    void run_callback(std::uint64_t handler, const support::json::Value& record) override {
        if (!view_) return;
        try {
            std::string text = support::json::write(record);
            GVariantDict dict;
            g_variant_dict_init(&dict, nullptr);
            g_variant_dict_insert(&dict, "handler", "d", static_cast<double>(handler));
            g_variant_dict_insert(&dict, "record", "s", text.c_str());
            // The payload travels as an argument, parsed by the page; it is never spliced into script text.
            webkit_web_view_call_async_javascript_function(
                view_, "window.__TARNEL_INTERNALS__.runCallback(handler, JSON.parse(record)); return null;", -1,
                g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    GError* error = nullptr;
                    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                         result, &error);
                    if (v) g_object_unref(v);
                    if (error) g_error_free(error);
                },
                nullptr);
        } catch (...) {
        }
    }

private:
    WebKitWebView* view_;
};

// Answers one bridge call exactly once; a reply dropped unanswered still settles the page's promise.
class BridgeReply {
public:
    BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    BridgeReply(BridgeReply&& o) noexcept : reply_(std::exchange(o.reply_, nullptr)), context_(std::exchange(o.context_, nullptr)) {}
    BridgeReply(const BridgeReply&) = delete;
    ~BridgeReply() {
        if (reply_) send(std::unexpected(std::string("the call was dropped before it was answered")));
    }
    void send(const Answer& answer) {
        if (!reply_) return;
        std::string envelope = host::reply_envelope(answer);
        JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
        g_object_unref(std::exchange(context_, nullptr));
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

struct Grab {
    std::string text;
    unsigned modifiers;
    KeyCode code;
    bool down = false;
};

constexpr std::array<unsigned, 4> lock_variants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

std::shared_ptr<EventLoop> make_glib_event_loop() { return std::make_shared<GlibEventLoop>(); }

void trace_startup(const char* what, std::string_view detail) {
    if (startup_trace()) trace(what, detail);
}

struct Host::Impl {
    Host* owner;
    HostSettings s;
    App app;
    std::shared_ptr<Dispatcher> dispatcher;
    HostHooks hooks;
    std::string origin;
    std::string frame_key = random_key();

    GtkApplication* gapp = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    PageId page = 0;
    int exit_code = 0;
    bool started = false;

    std::optional<std::string> start_link;
    std::vector<std::function<void(const std::vector<std::string>&)>> link_listeners;
    std::vector<Grab> grabs;
    bool filter_installed = false;
    std::unique_ptr<host::WebFonts> web_fonts;

    Impl(Host* o, HostSettings settings, App a, std::shared_ptr<Dispatcher> d, HostHooks h)
        : owner(o), s(std::move(settings)), app(std::move(a)), dispatcher(std::move(d)), hooks(std::move(h)),
          origin(asset_origin(s.asset_scheme)) {}

    // ---- start-up --------------------------------------------------------------------------------------------

    static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        try {
            int argc = 0;
            gchar** argv = g_application_command_line_get_arguments(cl, &argc);
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            if (g_application_command_line_get_is_remote(cl) || self->started) {
                const gchar* cwd = g_application_command_line_get_cwd(cl);
                self->second_start(args, cwd ? cwd : "");
            } else {
                self->started = true;
                self->first_start(args);
            }
        } catch (...) {
        }
        return 0;
    }

    void first_start(const std::vector<std::string>& args) {
        start_link = start_link_from_args(args, s.deep_link_schemes);
        if (startup_trace()) trace("window", "");
        create_window();
        if (!hooks.setup) return;
        std::expected<void, std::string> ok;
        try {
            if (startup_trace()) trace("setup", "");
            ok = hooks.setup(*owner);
            if (startup_trace()) trace("setup-done", "");
        } catch (const std::exception& e) {
            ok = std::unexpected(std::string(e.what()));
        } catch (...) {
            // Whatever it threw, setup did not finish: start-up must not go on as if it had.
            ok = std::unexpected(std::string("unknown exception"));
        }
        if (!ok) {
            std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
            std::fflush(stderr);
            exit_code = 101;
            if (window) gtk_widget_destroy(window);
            g_application_quit(G_APPLICATION(gapp));
        }
    }

    void second_start(const std::vector<std::string>& args, const std::string& cwd) {
        // Only exactly the program and one link of our scheme is taken as a link; anything else just focuses.
        if (args.size() == 2) {
            if (auto link = deep_link(args[1], s.deep_link_schemes)) deliver_links({*link});
        }
        if (hooks.second_instance) hooks.second_instance(*owner, args, cwd);
    }

    void deliver_links(const std::vector<std::string>& links) {
        for (auto& listener : link_listeners) {
            try {
                listener(links);
            } catch (...) {
            }
        }
        support::json::Value list = support::json::Value::array();
        for (const auto& l : links) list.push_back(l);
        (void)app.emit("deep-link://new-url", std::move(list));
    }

    // ---- window and page -------------------------------------------------------------------------------------

    void create_window() {
        if (GtkSettings* gs = gtk_settings_get_default(); gs && s.window.light_theme) {
            g_object_set(gs, "gtk-application-prefer-dark-theme", FALSE, nullptr);
            gchar* theme = nullptr;
            g_object_get(gs, "gtk-theme-name", &theme, nullptr);
            if (theme) {
                std::string name = theme;
                g_free(theme);
                for (std::string_view suffix : {"-dark", "-Dark", ":dark"}) {
                    if (name.ends_with(suffix)) {
                        name.resize(name.size() - suffix.size());
                        g_object_set(gs, "gtk-theme-name", name.c_str(), nullptr);
                    }
                }
            }
        }

        context = webkit_web_context_new();
        if (startup_trace()) trace("web-context", "");
        if (s.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        webkit_web_context_register_uri_scheme(context, s.asset_scheme.c_str(), on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, s.asset_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.asset_scheme.c_str());

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, host::message_handler.data(),
                                                                               nullptr);
        std::string signal = "script-message-with-reply-received::" + std::string(host::message_handler);
        g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), this);
        std::string script = host::bridge_script(frame_key);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, user_script);
        webkit_user_script_unref(user_script);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
        g_object_unref(ucm);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
        if (startup_trace()) {
            g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                                       trace("drawn", "");
                                       return FALSE;
                                   }),
                                   nullptr);
        }

        window = gtk_application_window_new(gapp);
        gtk_window_set_title(GTK_WINDOW(window), s.window.title.c_str());
        gtk_window_set_role(GTK_WINDOW(window), s.window.label.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), s.window.width, s.window.height);
        if (s.window.min_width > 0 || s.window.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = s.window.min_width;
            hints.min_height = s.window.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        if (startup_trace()) trace("shown", "");
        // The web process starts with the view's first load and reads its font configuration then.
        std::string start = origin + "/" + s.window.start_document;
        auto load = [&] {
            if (startup_trace()) trace("web-fonts", "");
            webkit_web_view_load_uri(view, start.c_str());
        };
        if (web_fonts) web_fonts->start_web_process(load);
        else load();
        if (startup_trace()) trace("load", "");
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->page) self->app.events().detach_page(self->page);
        self->page = 0;
        self->window = nullptr;
        self->view = nullptr;
    }

    static gboolean on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->window) gtk_widget_destroy(self->window);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        try {
            if (event != WEBKIT_LOAD_COMMITTED) return;
            // A new document: the old one's listeners go with it.
            if (self->page) self->app.events().detach_page(self->page);
            self->page = self->app.events().attach_page(std::make_shared<ViewSink>(view));
        } catch (...) {
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view target = uri ? uri : "";
        // Our own pages, and inline frames of them, load; everything else (other sites, dropped files, new
        // windows) is refused.
        bool ours = host::same_origin(target, self->origin) || target == "about:srcdoc";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        try {
            const char* uri = webkit_uri_scheme_request_get_uri(request);
            const char* path = webkit_uri_scheme_request_get_path(request);
            if (!uri || !host::same_origin(uri, self->origin)) return fail(request, "not found");
            auto r = serve_asset(*self->s.assets, path ? path : "/", self->s.policy);
            if (!r) return fail(request, r.error());
            GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(r->body.size()));
            webkit_uri_scheme_response_set_status(response, 200, "OK");
            webkit_uri_scheme_response_set_content_type(response, r->content_type.c_str());
            // Content-Type goes in the headers too: with nosniff WebKit refuses a stylesheet without it.
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Type", r->content_type.c_str());
            soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
            if (r->policy) soup_message_headers_append(headers, "Content-Security-Policy", r->policy->c_str());
            webkit_uri_scheme_response_set_http_headers(response, headers);
            webkit_uri_scheme_request_finish_with_response(request, response);
            if (startup_trace()) trace("served", path ? path : "/");
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
        } catch (const std::exception& e) {
            fail(request, e.what());
        }
    }

    static void fail(WebKitURISchemeRequest* request, const std::string& text) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    // ---- bridge ----------------------------------------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        try {
            auto answer = std::make_shared<BridgeReply>(reply, jsc_value_get_context(value));
            std::string text;
            if (jsc_value_is_string(value)) {
                gchar* s = jsc_value_to_string(value);
                text = s ? s : "";
                g_free(s);
            }
            auto message = host::parse_bridge_message(text);
            if (!message) {
                answer->send(std::unexpected(message.error()));
                return TRUE;
            }
            const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
            if (auto refusal = host::bridge_refusal(message->key, self->frame_key, self->s.window.label,
                                                    self->s.window.label, uri ? uri : "", self->origin)) {
                answer->send(std::unexpected(*refusal));
                return TRUE;
            }
            Invocation inv;
            inv.command = std::move(message->command);
            inv.args = std::move(message->args);
            inv.caller = Caller{self->s.window.label, Content::local};
            inv.page = self->page;
            if (startup_trace()) {
                trace("called", inv.command);
                inv.reply = [answer, command = inv.command](Answer a) {
                    answer->send(a);
                    trace("answered", command);
                };
            } else {
                inv.reply = [answer](Answer a) { answer->send(a); };
            }
            self->dispatcher->invoke(std::move(inv));
        } catch (...) {
        }
        return TRUE;
    }

    // ---- automation ------------------------------------------------------------------------------------------

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->s.product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Impl*>(data)->view;
    }

    // ---- shortcuts -------------------------------------------------------------------------------------------

    static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* e = static_cast<XEvent*>(xevent);
        if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
        try {
            unsigned state = e->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
            for (Grab& g : self->grabs) {
                if (g.code != e->xkey.keycode) continue;
                if (e->type == KeyPress && g.modifiers == state) {
                    // Held keys repeat presses; only the first counts.
                    if (g.down) return GDK_FILTER_REMOVE;
                    g.down = true;
                    if (self->hooks.shortcut) self->hooks.shortcut(*self->owner, g.text, ShortcutState::pressed);
                    return GDK_FILTER_REMOVE;
                }
                if (e->type == KeyRelease && g.down) {
                    g.down = false;
                    if (self->hooks.shortcut) self->hooks.shortcut(*self->owner, g.text, ShortcutState::released);
                    return GDK_FILTER_REMOVE;
                }
            }
        } catch (...) {
        }
        return GDK_FILTER_CONTINUE;
    }
};

Host::Host(HostSettings settings, App app, std::shared_ptr<Dispatcher> dispatcher, HostHooks hooks)
    : impl_(std::make_unique<Impl>(this, std::move(settings), std::move(app), std::move(dispatcher),
                                   std::move(hooks))) {}

Host::~Host() {
    if (impl_->gapp) g_object_unref(impl_->gapp);
}

const App& Host::app() const { return impl_->app; }

int Host::run(int argc, char** argv) {
    if (!impl_->s.assets) {
        std::fprintf(stderr, "failed to run Tarnel desktop: no page assets\n");
        return 101;
    }
    impl_->gapp = gtk_application_new(impl_->s.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    if (!impl_->gapp) {
        std::fprintf(stderr, "failed to run Tarnel desktop: invalid application id %s\n", impl_->s.identifier.c_str());
        return 101;
    }
    // Written meanwhile on a thread of its own, for the web process that the window's first load starts.
    impl_->web_fonts = std::make_unique<host::WebFonts>(g_get_user_cache_dir(), impl_->s.identifier);
    g_signal_connect(impl_->gapp, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
    if (startup_trace()) {
        // Registration on the session bus, then GTK's own start (gtk_init) in the startup signal's class handler.
        g_signal_connect(impl_->gapp, "notify::is-registered",
                         G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { trace("registered", ""); }), nullptr);
        g_signal_connect(impl_->gapp, "startup", G_CALLBACK(+[](GApplication*, gpointer) { trace("gtk-ready", ""); }),
                         nullptr);
        trace("app-run", "");
    }
    // SIGTERM and SIGINT (a logout, Ctrl+C in a terminal) end the loop as closing the window does, so the
    // program's own exit steps still run and an active recording is finished and saved.
    auto quit = +[](gpointer gapp) -> gboolean {
        g_application_quit(G_APPLICATION(gapp));
        return G_SOURCE_CONTINUE;
    };
    const guint on_term = g_unix_signal_add(SIGTERM, quit, impl_->gapp);
    const guint on_int = g_unix_signal_add(SIGINT, quit, impl_->gapp);
    int status = g_application_run(G_APPLICATION(impl_->gapp), argc, argv);
    g_source_remove(on_term);
    g_source_remove(on_int);
    return impl_->exit_code != 0 ? impl_->exit_code : status;
}

std::expected<void, std::string> Host::register_shortcut(const std::string& text) {
    auto parsed = parse_shortcut(text);
    if (!parsed) return std::unexpected(parsed.error());
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::unexpected(std::string("no X11 display for global shortcuts"));
    Display* xd = GDK_DISPLAY_XDISPLAY(gd);
    Window root = DefaultRootWindow(xd);
    KeySym sym = XStringToKeysym(parsed->key.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(xd, sym);
    if (code == 0) return std::unexpected("the key of shortcut " + text + " is not on this keyboard");
    for (const Grab& g : impl_->grabs) {
        if (g.code == code && g.modifiers == parsed->modifiers) return {};
    }

    gdk_x11_display_error_trap_push(gd);
    for (unsigned v : lock_variants) XGrabKey(xd, code, parsed->modifiers | v, root, False, GrabModeAsync, GrabModeAsync);
    XSync(xd, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
        gdk_x11_display_error_trap_push(gd);
        for (unsigned v : lock_variants) XUngrabKey(xd, code, parsed->modifiers | v, root);
        XSync(xd, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
        return std::unexpected("Unable to register the shortcut " + text + ": another program already uses it");
    }
    if (!impl_->filter_installed) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(xd, True, &supported);
        gdk_window_add_filter(gdk_get_default_root_window(), Impl::on_x_event, impl_.get());
        impl_->filter_installed = true;
    }
    impl_->grabs.push_back(Grab{text, parsed->modifiers, code});
    return {};
}

void Host::unregister_all_shortcuts() {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return;
    Display* xd = GDK_DISPLAY_XDISPLAY(gd);
    gdk_x11_display_error_trap_push(gd);
    for (const Grab& g : impl_->grabs) {
        for (unsigned v : lock_variants) XUngrabKey(xd, g.code, g.modifiers | v, DefaultRootWindow(xd));
    }
    XSync(xd, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    impl_->grabs.clear();
}

std::expected<void, std::string> Host::register_deep_link_schemes() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string exe;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        exe = appimage;
    } else {
        exe = fs::read_symlink("/proc/self/exe", ec).string();
        if (ec) return std::unexpected(support::os_error_text(ec.value()));
    }
    fs::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute()) {
        base = fs::path(h) / ".local" / "share";
    } else {
        return std::unexpected(std::string("unknown path"));
    }
    fs::path folder = base / "applications";
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(support::os_error_text(ec.value()));
    std::string name = impl_->s.identifier + ".desktop";
    auto written = support::replace_file_atomically(
        folder / name, deep_link_desktop_entry(impl_->s.product_name, exe, impl_->s.deep_link_schemes),
        support::Flush::none);
    if (!written) return written;
    // xdg-mime is a shell script that takes a few hundred milliseconds, and starting it forks this large process
    // (about 100 ms measured at start-up); done here, on the event-loop thread during setup, either would hold
    // back the page's first files and commands. It is started and awaited on a thread of its own, which touches
    // nothing of the host; a failure to start it is as silent as its failure to finish.
    std::vector<std::vector<std::string>> commands;
    for (const auto& scheme : impl_->s.deep_link_schemes)
        commands.push_back({"xdg-mime", "default", name, "x-scheme-handler/" + scheme});
    std::thread([commands = std::move(commands)] {
        try {
            for (const auto& command : commands) {
                auto child = support::spawn(command);
                if (!child) continue;
                if (!child->wait_for(std::chrono::seconds(10))) {
                    child->kill();
                    child->wait();
                }
            }
        } catch (...) {
        }
    }).detach();
    return {};
}

std::optional<std::string> Host::start_link() const { return impl_->start_link; }

void Host::on_new_links(std::function<void(const std::vector<std::string>&)> listener) {
    impl_->link_listeners.push_back(std::move(listener));
}

bool Host::has_window(std::string_view label) const { return impl_->window && label == impl_->s.window.label; }

void Host::focus_window(std::string_view label) {
    if (!has_window(label)) return;
    GdkWindow* w = gtk_widget_get_window(impl_->window);
    if (w) gdk_window_focus(w, GDK_CURRENT_TIME);
}

void Host::show_window(std::string_view label) {
    if (has_window(label)) gtk_widget_show(impl_->window);
}

void Host::unminimize_window(std::string_view label) {
    if (has_window(label)) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

}  // namespace framework
