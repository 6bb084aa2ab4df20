// The application of the window host: the single instance (GtkApplication), the first and later starts, the run
// of the loop, and the start-up trace.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "host/host_gtk.hpp"

#include <glib-unix.h>

namespace framework {

namespace host {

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

}  // namespace host

void trace_startup(const char* what, std::string_view detail) {
    if (host::startup_trace()) host::trace(what, detail);
}

int Host::Impl::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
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

void Host::Impl::first_start(const std::vector<std::string>& args) {
    start_link = start_link_from_args(args, s.deep_link_schemes);
    if (host::startup_trace()) host::trace("window", "");
    create_window();
    if (!hooks.setup) return;
    std::expected<void, std::string> ok;
    try {
        if (host::startup_trace()) host::trace("setup", "");
        ok = hooks.setup(*owner);
        if (host::startup_trace()) host::trace("setup-done", "");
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

void Host::Impl::second_start(const std::vector<std::string>& args, const std::string& cwd) {
    // Only exactly the program and one link of our scheme is taken as a link; anything else just focuses.
    if (args.size() == 2) {
        if (auto link = deep_link(args[1], s.deep_link_schemes)) deliver_links({*link});
    }
    if (hooks.second_instance) hooks.second_instance(*owner, args, cwd);
}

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
    if (host::startup_trace()) {
        // Registration on the session bus, then GTK's own start (gtk_init) in the startup signal's class handler.
        g_signal_connect(impl_->gapp, "notify::is-registered",
                         G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { host::trace("registered", ""); }), nullptr);
        g_signal_connect(impl_->gapp, "startup",
                         G_CALLBACK(+[](GApplication*, gpointer) { host::trace("gtk-ready", ""); }), nullptr);
        host::trace("app-run", "");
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

}  // namespace framework
