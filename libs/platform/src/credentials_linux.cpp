// The credential store on Linux: the Secret Service over the session bus, through libsecret.
//
// Each call runs libsecret's asynchronous API on a private GLib main context of the calling thread, with a
// cancellable and a time-out source on that context: when the time-out fires the call is cancelled, so a
// prompt for a locked keyring, or a bus that never answers, ends in an error instead of a stalled thread.
// The calling thread is the only thread involved; nothing is shared between calls except libsecret's own
// connection to the service.
//
// That connection (libsecret's shared service object, with the session it opened for secrets) belongs to one
// run of the keyring daemon. When the daemon has been restarted under a running program, a call through it
// goes to a bus name that is gone or names a session the new daemon never opened; such a call drops the shared
// object, opens a new one and tries once more, within the same time limit.
#include <libsecret/secret.h>

#include <algorithm>
#include <functional>

#include "platform/credentials.hpp"

namespace platform {

namespace {

const SecretSchema* schema() {
    // Items made by other tools with the same two attributes are the same entries, whatever their schema.
    static const SecretSchema s = {
        "dev.ombrel.tarnel.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// One asynchronous libsecret step, driven to its end on a private context within a deadline.
//
// At the deadline the step is cancelled and gets a short grace to finish. Not every step honours the
// cancellation (an unlock prompt may not), so after the grace the step is abandoned: its completion slot is
// left allocated and the context is never iterated again, so its callback never runs. That leaks a few bytes
// on a path that is already an error, rather than holding the thread for good.
class Call {
public:
    explicit Call(std::chrono::milliseconds limit) : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = add_timer(limit, [](gpointer data) -> gboolean {
            auto* self = static_cast<Call*>(data);
            self->timed_out_ = true;
            g_cancellable_cancel(self->cancellable_);
            self->grace_ = self->add_timer(grace, [](gpointer d) -> gboolean {
                static_cast<Call*>(d)->abandoned_ = true;
                return G_SOURCE_REMOVE;
            });
            return G_SOURCE_REMOVE;
        });
    }
    ~Call() {
        for (GSource* source : {timer_, grace_}) {
            if (!source) continue;
            g_source_destroy(source);
            g_source_unref(source);
        }
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool timed_out() const { return timed_out_; }

    // Starts one asynchronous operation with `step` and runs the context until it has finished; answers its
    // result (the caller unrefs it), or nullptr when it was abandoned.
    GAsyncResult* run(const std::function<void(GAsyncReadyCallback, gpointer)>& step) {
        struct Slot {
            GAsyncResult* result = nullptr;
        };
        auto* slot = new Slot;
        step(
            [](GObject*, GAsyncResult* result, gpointer data) {
                static_cast<Slot*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
            },
            slot);
        while (!slot->result && !abandoned_) g_main_context_iteration(context_, TRUE);
        if (!slot->result) return nullptr;  // abandoned: the slot stays for a callback that never comes
        GAsyncResult* result = slot->result;
        delete slot;
        return result;
    }

private:
    static constexpr std::chrono::milliseconds grace{500};

    GSource* add_timer(std::chrono::milliseconds after, GSourceFunc fn) {
        GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(after.count(), 1)));
        g_source_set_callback(source, fn, this, nullptr);
        g_source_attach(source, context_);
        return source;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    GSource* grace_ = nullptr;
    bool timed_out_ = false;
    bool abandoned_ = false;
};

// gnome-keyring's answer to a call made in a session it does not know. libsecret does not register this D-Bus
// error, so it would arrive as a generic one; registered here, it arrives as (`gone_session_domain()`, 1).
GQuark gone_session_domain() {
    static const GQuark domain = [] {
        const GQuark quark = g_quark_from_static_string("tarnel-secret-service-session");
        g_dbus_error_register_error(quark, 1, "org.freedesktop.Secret.Error.NoSession");
        return quark;
    }();
    return domain;
}

// Whether `error` says that the service this process reached earlier has gone: its bus name has no owner any
// more, or the session for secrets was opened with a daemon that has since ended.
bool service_gone(const GError* error) {
    return error && (g_error_matches(error, gone_session_domain(), 1) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

// Runs `attempt` (reaching the service, then one operation); when it met a service that has gone, drops
// libsecret's shared service object and runs it once more, so that it reaches the daemon running now. The
// second attempt keeps the call's deadline. `attempt` sets its flag when its failure was `service_gone`.
template <class Attempt>
auto once_more_if_gone(const Call& call, Attempt attempt) {
    bool gone = false;
    auto result = attempt(gone);
    if (gone && !call.timed_out()) {
        secret_service_disconnect();
        gone = false;
        result = attempt(gone);
    }
    return result;
}

std::string error_text(GError* error, const Call& call, std::chrono::milliseconds limit) {
    std::string text = call.timed_out() ? "the credential store did not answer within " +
                                              std::to_string(limit.count()) + " ms"
                                        : (error && error->message ? error->message : "unknown error");
    if (error) g_error_free(error);
    return text;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(SecretServiceOptions options) : options_(options) {
        (void)gone_session_domain();  // registered before any call can meet the error
    }

protected:
    std::expected<std::string, std::string> read_impl(std::string_view service, std::string_view user) const override {
        Call call(options_.time_limit);
        const std::string s(service), u(user);
        return once_more_if_gone(call, [&](bool& gone) -> std::expected<std::string, std::string> {
            if (auto ok = connect(call); !ok) return std::unexpected(ok.error());
            GAsyncResult* result = call.run([&](GAsyncReadyCallback done, gpointer data) {
                secret_password_lookup(schema(), call.cancellable(), done, data, "service", s.c_str(), "username",
                                       u.c_str(), nullptr);
            });
            if (!result) return std::unexpected(store_failure_text(error_text(nullptr, call, options_.time_limit)));
            GError* error = nullptr;
            SecretValue* value = secret_password_lookup_binary_finish(result, &error);
            g_object_unref(result);
            if (error || call.timed_out()) {
                if (value) secret_value_unref(value);
                gone = service_gone(error);
                return std::unexpected(store_failure_text(error_text(error, call, options_.time_limit)));
            }
            if (!value) return std::unexpected(std::string(no_entry_text));
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string secret(bytes ? bytes : "", bytes ? length : 0);
            secret_value_unref(value);
            if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) {
                return std::unexpected(std::string(not_utf8_text));
            }
            return secret;
        });
    }

    std::expected<void, std::string> write_impl(std::string_view service, std::string_view user,
                                                std::string_view secret) const override {
        Call call(options_.time_limit);
        const std::string s(service), u(user), label = u + "." + s;
        return once_more_if_gone(call, [&](bool& gone) -> std::expected<void, std::string> {
            if (auto ok = connect(call); !ok) return ok;
            SecretValue* value =
                secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
            GAsyncResult* result = call.run([&](GAsyncReadyCallback done, gpointer data) {
                secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                             call.cancellable(), done, data, "service", s.c_str(), "username",
                                             u.c_str(), nullptr);
            });
            secret_value_unref(value);
            if (!result) return std::unexpected(store_failure_text(error_text(nullptr, call, options_.time_limit)));
            GError* error = nullptr;
            const gboolean stored = secret_password_store_finish(result, &error);
            g_object_unref(result);
            if (!stored || error || call.timed_out()) {
                gone = service_gone(error);
                return std::unexpected(store_failure_text(error_text(error, call, options_.time_limit)));
            }
            return {};
        });
    }

    std::expected<void, std::string> remove_impl(std::string_view service, std::string_view user) const override {
        Call call(options_.time_limit);
        const std::string s(service), u(user);
        return once_more_if_gone(call, [&](bool& gone) -> std::expected<void, std::string> {
            if (auto ok = connect(call); !ok) return ok;
            GAsyncResult* result = call.run([&](GAsyncReadyCallback done, gpointer data) {
                secret_password_clear(schema(), call.cancellable(), done, data, "service", s.c_str(), "username",
                                      u.c_str(), nullptr);
            });
            if (!result) return std::unexpected(store_failure_text(error_text(nullptr, call, options_.time_limit)));
            GError* error = nullptr;
            const gboolean removed = secret_password_clear_finish(result, &error);
            g_object_unref(result);
            if (error || call.timed_out()) {
                gone = service_gone(error);
                return std::unexpected(store_failure_text(error_text(error, call, options_.time_limit)));
            }
            if (!removed) return std::unexpected(std::string(no_entry_text));
            return {};
        });
    }

private:
    // Reaching the service (the bus, the daemon, a session for secrets) is a step of its own, so that its
    // failure is told apart as "cannot access".
    std::expected<void, std::string> connect(Call& call) const {
        GAsyncResult* result = call.run([&](GAsyncReadyCallback done, gpointer data) {
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), done, data);
        });
        if (!result) return std::unexpected(no_access_text(error_text(nullptr, call, options_.time_limit)));
        GError* error = nullptr;
        SecretService* service = secret_service_get_finish(result, &error);
        g_object_unref(result);
        if (service) g_object_unref(service);
        if (!service || error || call.timed_out()) {
            return std::unexpected(no_access_text(error_text(error, call, options_.time_limit)));
        }
        return {};
    }

    SecretServiceOptions options_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store(SecretServiceOptions options) {
    return std::make_shared<SecretServiceStore>(options);
}

}  // namespace platform
