// The window "main" and its view: the window and the web context made at the first start, where the view may
// navigate, WebDriver's automation session, and the window steps the application asks for.
#include "host/bridge.hpp"

#include <string>
#include <string_view>

#include "host/host_gtk.hpp"

namespace framework {

// Builds from the inside out: context, view, window, then the load. The scheme, the bridge and the
// signal handlers are all in place before the first document is requested, so that request already
// passes through them.
void Host::Impl::create_window() {
    // A light window needs both steps: the dark preference is switched off, and a theme that is
    // dark by its own name is replaced by its base name, "Adwaita-dark" becoming "Adwaita".
    if (GtkSettings* gs = gtk_settings_get_default(); gs && s.window.light_theme) {
        g_object_set(gs, "gtk-application-prefer-dark-theme", FALSE, nullptr);
        gchar* theme = nullptr;
        g_object_get(gs, "gtk-theme-name", &theme, nullptr);
        if (theme) {
            // `g_object_get` hands over a copy of the string, which is freed as soon as `name`
            // holds it.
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
    if (host::startup_trace()) host::trace("web-context", "");
    // Automation takes two settings that must agree: the context allows a session here, and the
    // view below is created as controlled by it, so that `on_create_web_view` can hand it out.
    if (s.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    webkit_web_context_register_uri_scheme(context, s.asset_scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure puts pages of this scheme on the footing of https ones, for features limited to
    // secure contexts; CORS-enabled lets requests to it take part in cross-origin checks.
    webkit_security_manager_register_uri_scheme_as_secure(security, s.asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.asset_scheme.c_str());

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    add_bridge(ucm);

    // These three properties can be set only at construction, hence `g_object_new` with the
    // context and the bridge's manager already prepared.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                        "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the manager from here on.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    if (host::startup_trace()) {
        // Connected after the default handler, so the trace follows the view's own drawing; FALSE
        // lets the signal go on.
        g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                                   host::trace("drawn", "");
                                   return FALSE;
                               }),
                               nullptr);
    }

    window = gtk_application_window_new(gapp);
    gtk_window_set_title(GTK_WINDOW(window), s.window.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), s.window.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), s.window.width, s.window.height);
    // One positive minimum is enough to set the hint; the other dimension then goes in as
    // configured.
    if (s.window.min_width > 0 || s.window.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = s.window.min_width;
        hints.min_height = s.window.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
    // The window now owns the view, so destroying the window takes the view with it;
    // `on_window_destroy` clears both pointers for that reason.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    if (host::startup_trace()) host::trace("shown", "");
    // The web process starts with the view's first load and reads its font configuration then.
    std::string start = origin + "/" + s.window.start_document;
    // Captures by reference are fine here: `load` runs before this function returns, on either
    // path below.
    auto load = [&] {
        if (host::startup_trace()) host::trace("web-fonts", "");
        webkit_web_view_load_uri(view, start.c_str());
    };
    // Waits for the font worker to finish, then runs `load` with FONTCONFIG_FILE pointing at the
    // finished file. Loading outside this call would start the web process with the user's own
    // font configuration.
    if (web_fonts) web_fonts->start_web_process(load);
    else load();
    if (host::startup_trace()) host::trace("load", "");
}

// A page number of 0 means none is attached, so the page is detached at most once. With `window`
// null, `has_window` answers false and the window steps below do nothing instead of using a
// destroyed widget.
void Host::Impl::on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->page) self->app.events().detach_page(self->page);
    self->page = 0;
    self->window = nullptr;
    self->view = nullptr;
}

// Closing from the page goes through the window's destruction, so `on_window_destroy` does the
// cleanup on this path too. TRUE keeps other handlers from running.
gboolean Host::Impl::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window) gtk_widget_destroy(self->window);
    return TRUE;
}

// FALSE leaves a decision to WebKit's default, as for response policies; TRUE says it has been
// made here, by use or ignore.
gboolean Host::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A `string_view` must not be built from a null pointer, so a missing URI becomes an empty
    // target.
    std::string_view target = uri ? uri : "";
    // Our own pages, and inline frames of them, load; everything else (other sites, dropped files, new
    // windows) is refused.
    bool ours = host::same_origin(target, self->origin) || target == "about:srcdoc";
    // The type is tested as well as the address: a request for a new window is refused even when
    // it leads to one of our own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Gives the session the product name to report to the WebDriver client, and the handler that
// supplies its view. The session keeps its own reference to the info.
void Host::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->s.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// No second view is made: the client drives the one `create_window` built, or gets null once the
// window is destroyed.
WebKitWebView* Host::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
}

// False before the window is made and after it is destroyed, whatever the label; the steps below
// rely on this check before touching the widget.
bool Host::has_window(std::string_view label) const { return impl_->window && label == impl_->s.window.label; }

void Host::focus_window(std::string_view label) {
    if (!has_window(label)) return;
    // A widget has no GdkWindow until it is realized; there is nothing to focus then.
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
