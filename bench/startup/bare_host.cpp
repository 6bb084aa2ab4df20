// The floor of the start-up benchmark: the least a WebKitGTK program does to show a page from a custom scheme
// and answer one command from it. One window of the program's size, one web view, the page and its module
// script served from memory with a content security policy, one message handler that answers at once. The page
// sends its command as soon as its script runs and writes the answer into the document.
//
// Built a second time as bare_webkit_host_page (BARE_HOST_REAL_PAGE): the same host serving the application's
// own page from its asset table, with the program's policy and the program's injected bridge, and answering
// the page's commands at once with fixed answers shaped like the program's (one monitor, one microphone, no
// recordings, not paired), and giving its web process the program's font configuration (host/web_fonts.hpp).
// What WebKit needs to show this page, without the program's back end behind it.
//
// It reports the same "tarnel-trace <what> <wall-clock ms> <detail>" lines on standard error as the program
// does with TARNEL_STARTUP_TRACE: each file served, each command called and answered, each draw of the view.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#ifdef BARE_HOST_REAL_PAGE
#include <filesystem>
#include <map>

#include "framework/assets.hpp"
#include "host/bridge.hpp"
#include "host/web_fonts.hpp"
#include "web_assets/web_assets.hpp"
#endif

namespace {

void trace(const char* what, const char* detail) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    std::fprintf(stderr, "tarnel-trace %s %.3f %s\n", what,
                 static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6, detail);
}

constexpr const char* page = R"(<html>
  <head>
    <script type="module" crossorigin src="/main.js"></script>
  </head>
  <body>
    <div id="root">waiting</div>
  </body>
</html>
)";

constexpr const char* script = R"(
window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd: "list_projects", args: {}})).then((reply) => {
  document.getElementById("root").textContent = "answer: " + JSON.parse(reply).value.length + " projects";
});
)";

// Answers `request` with `body` (copied) as the program does: its type in the headers too, nosniff, and the policy
// when there is one.
void respond(WebKitURISchemeRequest* request, std::string_view body, const char* type, const char* policy) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

#ifdef BARE_HOST_REAL_PAGE
constexpr const char* scheme = "tarnel";
constexpr const char* start_uri = "tarnel://localhost/index.html";
constexpr const char* handler_name = framework::host::message_handler.data();
constexpr const char* policy =
    "default-src 'self'; connect-src 'none'; img-src 'self'; style-src 'self' 'unsafe-inline'";

// The answers the page gets, shaped like the program's on a machine with one screen and one microphone.
const std::map<std::string, std::string>& answers() {
    static const std::map<std::string, std::string> table = {
        {"capture_capabilities",
         R"j({"platform":"linux","permissionGuidance":[],"sources":[)j"
         R"j({"id":"monitor:0","name":"Screen 1 (1280x1024)","kind":"MONITOR"},)j"
         R"j({"id":"mic:default","name":"Default microphone","kind":"MICROPHONE"},)j"
         R"j({"id":"system-audio","name":"Computer sound","kind":"SYSTEM_AUDIO"}]})j"},
        {"list_projects", "[]"},
        {"meeting_device", "null"},
        {"meeting_recording", "null"},
        {"meeting_pending_link", "null"},
        {"meeting_audio_devices",
         R"j({"microphones":[{"id":"default","name":"Default microphone"}],"systemAudioAvailable":true,)j"
         R"j("platform":"linux"})j"},
        {"plugin:event|listen", "1"},
    };
    return table;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = framework::serve_asset(web_assets::table(), path ? path : "/", policy);
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    respond(request, asset->body, asset->content_type.c_str(), asset->policy ? asset->policy->c_str() : nullptr);
    trace("served", path ? path : "/");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    auto message = framework::host::parse_bridge_message(text ? text : "");
    g_free(text);
    const std::string command = message ? message->command : "?";
    trace("called", command.c_str());
    auto found = answers().find(command);
    const std::string envelope =
        std::string(R"({"ok":true,"value":)") + (found == answers().end() ? "null" : found->second) + "}";
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), envelope.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    trace("answered", command.c_str());
    return TRUE;
}
#else
constexpr const char* scheme = "bare";
constexpr const char* start_uri = "bare://localhost/index.html";
constexpr const char* handler_name = "bare";

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const bool is_script = path && std::strcmp(path, "/main.js") == 0;
    const char* body = is_script ? script : page;
    const char* type = is_script ? "text/javascript" : "text/html";
    respond(request, body, type, is_script ? nullptr : "default-src 'self'");
    trace("served", path ? path : "/");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    trace("called", "list_projects");
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* answer = jsc_value_new_string(context, R"({"ok":true,"value":[]})");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    trace("answered", "list_projects");
    return TRUE;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    trace("main", "");
#ifdef BARE_HOST_REAL_PAGE
    // The program's font configuration for the web process, as the program gives it.
    framework::host::WebFonts fonts(g_get_user_cache_dir(), "bare-host");
#endif
    gtk_init(&argc, &argv);
    trace("gtk-ready", "");
    WebKitWebContext* context = webkit_web_context_new();
    trace("web-context", "");
    webkit_web_context_register_uri_scheme(context, scheme, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name, nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), nullptr);
#ifdef BARE_HOST_REAL_PAGE
    {
        const std::string bridge = framework::host::bridge_script("bare-host-key");
        WebKitUserScript* user_script =
            webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, user_script);
        webkit_user_script_unref(user_script);
    }
#endif
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                               trace("drawn", "");
                               return FALSE;
                           }),
                           nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    trace("shown", "");
#ifdef BARE_HOST_REAL_PAGE
    fonts.start_web_process([view] { webkit_web_view_load_uri(view, start_uri); });
#else
    webkit_web_view_load_uri(view, start_uri);
#endif
    trace("load", "");
    gtk_main();
    return 0;
}
