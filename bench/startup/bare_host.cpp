// The floor of the start-up benchmark: the least a WebKitGTK program does to show a page from a custom scheme
// and answer one command from it. One window of the program's size, one web view, the page and its module
// script served from memory with a content security policy, one message handler that answers at once. The page
// sends its command as soon as its script runs and writes the answer into the document.
//
// It reports the same "tarnel-trace <what> <wall-clock ms> <detail>" lines on standard error as the program
// does with TARNEL_STARTUP_TRACE: each file served, the command answered, each draw of the view.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const bool is_script = path && std::strcmp(path, "/main.js") == 0;
    const char* body = is_script ? script : page;
    const char* type = is_script ? "text/javascript" : "text/html";
    GBytes* bytes = g_bytes_new_static(body, std::strlen(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(body)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!is_script) soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'self'");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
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

}  // namespace

int main(int argc, char** argv) {
    trace("main", "");
    gtk_init(&argc, &argv);
    trace("gtk-ready", "");
    WebKitWebContext* context = webkit_web_context_new();
    trace("web-context", "");
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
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
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    trace("load", "");
    gtk_main();
    return 0;
}
