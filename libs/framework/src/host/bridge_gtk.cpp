// The page bridge in the view: calls from the page through one script-message handler with reply, each checked
// before the dispatcher sees it, and events to the page's current document.
#include "host/bridge.hpp"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "host/host_gtk.hpp"

namespace framework {

namespace {

// Delivers events to one document of the view. The view pointer is a weak reference: a closed window drops events.
class ViewSink final : public PageSink {
public:
    explicit ViewSink(WebKitWebView* view) : view_(view) {
        // GObject keeps the address of view_ and sets it to null when the view is finalized, so
        // this object must stay at one place in memory; on_load_changed creates it behind a
        // shared_ptr.
        g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    ~ViewSink() override {
        // Without this, a view that outlives the sink would later write null into freed memory. A
        // null view_ means the registration has already been used up.
        if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    void run_callback(std::uint64_t handler, const support::json::Value& record) override {
        if (!view_) return;
        try {
            std::string text = support::json::write(record);
            GVariantDict dict;
            g_variant_dict_init(&dict, nullptr);
            // The page script counts its callback ids as JavaScript numbers, which are doubles, so
            // an id below 2^53 arrives exactly and finds its entry in the map.
            g_variant_dict_insert(&dict, "handler", "d", static_cast<double>(handler));
            g_variant_dict_insert(&dict, "record", "s", text.c_str());
            // The payload travels as an argument, parsed by the page; it is never spliced into script text.
            webkit_web_view_call_async_javascript_function(
                view_, "window.__TARNEL_INTERNALS__.runCallback(handler, JSON.parse(record)); return null;", -1,
                g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    // Finishing the call collects its value or error, and both are only released:
                    // an event has no one waiting for its outcome.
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
    // Takes its own references because the answer may come long after the signal handler that
    // supplied these objects has returned.
    BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // The source is left null, so its destructor sends nothing and the call is still answered
    // once.
    BridgeReply(BridgeReply&& o) noexcept : reply_(std::exchange(o.reply_, nullptr)), context_(std::exchange(o.context_, nullptr)) {}
    BridgeReply(const BridgeReply&) = delete;
    ~BridgeReply() {
        if (reply_) send(std::unexpected(std::string("the call was dropped before it was answered")));
    }
    void send(const Answer& answer) {
        // A second send does nothing, because the first one clears reply_ below; the destructor
        // relies on the same mark.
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

}  // namespace

// 32 hex digits carry 128 random bits and need no escaping inside the bridge script's string
// literal.
std::string Host::Impl::new_frame_key() {
    std::random_device rd;
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
    return out;
}

void Host::Impl::add_bridge(WebKitUserContentManager* ucm) {
    // data() can serve as a C string here because message_handler views a whole string literal,
    // which ends in a zero byte.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, host::message_handler.data(), nullptr);
    // The part after "::" is the signal's detail, which limits on_message to posts for this one
    // handler.
    std::string signal = "script-message-with-reply-received::" + std::string(host::message_handler);
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), this);
    std::string script = host::bridge_script(frame_key);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);
}

// Parses, checks, then dispatches; a failure at either of the first two steps is answered at once.
// TRUE tells WebKit that the reply is taken care of, even when it is sent later.
gboolean Host::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        // Shared so that the reply callback can keep it alive after this function returns. If an
        // exception leaves the block, or the callback is discarded uncalled, the last release runs
        // the destructor, which sends an error.
        auto answer = std::make_shared<BridgeReply>(reply, jsc_value_get_context(value));
        std::string text;
        // A message that is not a string is left as empty text for the parser to judge.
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
        // A missing view or URI is compared as empty text, which cannot match a non-empty origin.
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
        if (host::startup_trace()) {
            host::trace("called", inv.command);
            // The command is copied into the callback because `inv` is moved away by the invoke
            // below. Tracing after send makes the logged time include writing the reply.
            inv.reply = [answer, command = inv.command](Answer a) {
                answer->send(a);
                host::trace("answered", command);
            };
        } else {
            inv.reply = [answer](Answer a) { answer->send(a); };
        }
        self->dispatcher->invoke(std::move(inv));
    } catch (...) {
    }
    return TRUE;
}

void Host::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        // Commit is the point where the new document replaces the old; earlier and later load
        // events must not touch the listeners.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // A new document: the old one's listeners go with it.
        if (self->page) self->app.events().detach_page(self->page);
        self->page = self->app.events().attach_page(std::make_shared<ViewSink>(view));
    } catch (...) {
    }
}

}  // namespace framework
