// The page's files, served to the view on our own scheme from the asset table, with the content security policy
// and the content type in the response's headers.
#include "host/bridge.hpp"

#include <exception>
#include <string>

#include "host/host_gtk.hpp"

#include <libsoup/soup.h>

namespace framework {

namespace {

void fail(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

void Host::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (!uri || !host::same_origin(uri, self->origin)) return fail(request, "not found");
        auto r = serve_asset(*self->s.assets, path ? path : "/", self->s.policy);
        if (!r) return fail(request, r.error());
        GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r->body.size()));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, r->content_type.c_str());
        // Content-Type goes in the headers too: with nosniff WebKit refuses a stylesheet without it.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", r->content_type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (r->policy) soup_message_headers_append(headers, "Content-Security-Policy", r->policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        if (host::startup_trace()) host::trace("served", path ? path : "/");
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } catch (const std::exception& e) {
        fail(request, e.what());
    }
}

}  // namespace framework
