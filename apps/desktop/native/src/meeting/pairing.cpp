/*
 * Exchanges a pairing code for a device token and keeps the outcome in two places: the token in
 * the credential store, the rest in a JSON record in the data folder. The commands build a
 * PairingEnv from the app and pass it to the functions that do the work, so address, folder, clock
 * and limits can all be replaced. The service address goes through check_server_url before any
 * request is sent. Whether the program counts as paired is decided from the record alone;
 * read_pairing does not look at the token.
 */
#include "meeting/pairing.hpp"

#include <system_error>

#include "framework/app.hpp"
#include "framework/dispatcher.hpp"
#include "meeting/credentials.hpp"
#include "meeting_recorder/devices.hpp"
#include "support/files.hpp"
#include "support/url.hpp"

namespace meeting {

namespace json = support::json;

namespace {

// The service's answer to a redeemed code. Only the token, the kind, the client's name and the expiry are
// used; the other members must still be there and well typed.
struct RedeemPairingResponse {
    std::string device_token;
    std::string tenant_id;
    PairingKind pairing_kind = PairingKind::client_intake;
    std::optional<std::string> client_id;
    std::optional<std::string> client_display_name;
    support::UtcDateTime expires_at;
    std::vector<std::string> scopes;
};

// Compares the parsed host, not the raw text, so the IPv6 form is expected in its brackets.
bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

}  // namespace meeting

// The specialization belongs to support::json, so the meeting namespace is closed around it. It
// must stand before meeting_pair, whose from_text call needs it.
template <>
struct support::json::Record<meeting::RedeemPairingResponse> {
    using T = meeting::RedeemPairingResponse;
    static constexpr std::string_view name = "RedeemPairingResponse";
    // The quoted names are the keys of the service's JSON; renaming one breaks decoding, and
    // meeting_pair then answers decode_error_text.
    static constexpr auto fields = std::make_tuple(
        field("device_token", &T::device_token), field("tenant_id", &T::tenant_id),
        field("pairing_kind", &T::pairing_kind), field("client_id", &T::client_id),
        field("client_display_name", &T::client_display_name), field("expires_at", &T::expires_at),
        field("scopes", &T::scopes));
};

namespace meeting {

std::string server_returned_text(int status) { return "The Tarnel server returned " + std::to_string(status) + "."; }

// Trims, parses, applies the rules to the parsed parts and answers the parser's own spelling. A
// text ending in "/base// " comes out ending in "/base".
std::expected<std::string, std::string> check_server_url(std::string_view text, bool allow_loopback_http) {
    std::string_view trimmed = meeting_recorder::trim_unicode_whitespace(text);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto url = support::parse_url(trimmed);
    if (!url) return std::unexpected(std::string(invalid_server_url_text));
    const bool has_host = url->host && !url->host->empty();
    const bool loopback = has_host && is_loopback_host(*url->host);
    // Each scheme has its own kind of host: https needs one that is not loopback, http needs
    // loopback and the flag. So https to "localhost" is refused even when the flag is set.
    const bool scheme_ok = (url->scheme == "https" && !loopback) || (allow_loopback_http && url->scheme == "http" && loopback);
    // Query and fragment are tested for presence, not content.
    if (!scheme_ok || !has_host || !url->username.empty() || !url->password.empty() || url->query || url->fragment) {
        return std::unexpected(std::string(server_must_be_https_text));
    }
    // Serializing can put a "/" back when the address has no path, so the end is trimmed a second
    // time. Callers can then append a path that starts with "/" without doubling it.
    std::string out = url->href();
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string_view built_in_server_url() { return TARNEL_MEETINGS_SERVICE_URL; }

std::expected<std::string, std::string> check_stored_server_url(std::string_view text) {
    // The build setting must be a number: 0 refuses loopback http, any other value allows it.
    return check_server_url(text, TARNEL_MEETINGS_ALLOW_LOOPBACK_HTTP != 0);
}

std::expected<std::string, std::string> meeting_server_url() {
    return check_server_url(built_in_server_url(), TARNEL_MEETINGS_ALLOW_LOOPBACK_HTTP != 0);
}

std::expected<std::filesystem::path, std::string> app_data_folder(const framework::App& app) {
    return app.roaming_data_dir();
}

PairingEnv pairing_env(const framework::App& app) {
    PairingEnv env;
    // Captures the app by value, so the function does not depend on the caller's reference staying
    // alive. The address, clock and limits keep the defaults declared in PairingEnv.
    env.data_folder = [app] { return app_data_folder(app); };
    return env;
}

std::expected<std::filesystem::path, std::string> pairing_file_path(const PairingEnv& env) {
    auto folder = env.data_folder();
    if (!folder) return std::unexpected(folder.error());
    return *folder / pairing_file_name;
}

std::expected<std::filesystem::path, std::string> pairing_file_path(const framework::App& app) {
    return pairing_file_path(pairing_env(app));
}

std::optional<PairInfo> read_pairing(const PairingEnv& env) {
    auto file = pairing_file_path(env);
    if (!file) return std::nullopt;
    auto bytes = support::read_file_at_most(*file, pairing_file_bytes_bound, support::Links::refuse);
    // The encoding is checked before the JSON is parsed, so read_pair_info is given only valid
    // UTF-8.
    if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
    auto info = read_pair_info(*bytes);
    // The clock is read on every call, so a pairing lapses by itself: a record expiring at
    // 12:00:00 is returned at 11:59:59 and no longer at 12:00:00.
    if (!info || !(info->expiresAt > env.now())) return std::nullopt;
    return std::move(*info);
}

std::optional<PairInfo> read_pairing(const framework::App& app) { return read_pairing(pairing_env(app)); }

// Nothing is stored until the service has answered 200 and the whole answer has been decoded, so a
// refused code leaves the current token and record as they were.
std::expected<PairInfo, std::string> meeting_pair(const PairingEnv& env, const std::string& code) {
    auto base = env.server_url();
    if (!base) return std::unexpected(base.error());

    // The code goes as the page sent it; the service decides what it accepts. No code_verifier: left out.
    json::Value request = json::Value::object();
    request["code"] = code;
    request["device_name"] = device_name;
    request["device_kind"] = "desktop";
    auto answer = meeting_recorder::redeem_pairing_code(*base, json::write(request), env.redeem_limits);
    if (!answer) return std::unexpected(answer.error());
    // The status is judged before the body is looked at, so a 404 gives its own sentence even when
    // its body could not be read.
    switch (answer->status) {
        case 200: break;
        case 429: return std::unexpected(std::string(too_many_attempts_text));
        case 404: return std::unexpected(std::string(wrong_code_text));
        default: return std::unexpected(server_returned_text(answer->status));
    }
    if (!answer->body) return std::unexpected(answer->body.error());
    auto response = json::from_text<RedeemPairingResponse>(*answer->body);
    if (!response) return std::unexpected(std::string(decode_error_text));

    // The token first: a record without its token would look paired and fail at the first meeting.
    if (auto stored = write_device_token(response->device_token); !stored) return std::unexpected(stored.error());

    // The record keeps the checked address that was actually used, not one from the answer, and
    // leaves out the token.
    PairInfo info{*base, response->pairing_kind, response->client_display_name, response->expires_at};
    auto file = pairing_file_path(env);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    // A folder that already exists is not an error. The error_code form reports failures as a
    // value, which becomes the command's error text.
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(support::os_error_text(ec.value()));
    auto text = json::to_text(info);
    if (!text) return std::unexpected(text.error());
    // A sibling file renamed over the old record: a failure leaves the previous pairing whole.
    if (auto written = support::replace_file_atomically(*file, *text); !written) {
        return std::unexpected(written.error());
    }
    return info;
}

std::optional<PairInfo> meeting_device(const PairingEnv& env) { return read_pairing(env); }

std::expected<void, std::string> meeting_unpair(const PairingEnv& env) {
    for (const char* user : {server_url_user, device_token_user}) {
        // A failed removal is ignored so that the other entry and the record are still dealt with.
        if (auto entry = credential_entry(user)) (void)entry->remove();
    }
    auto file = pairing_file_path(env);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    // A file that is already gone is no error, so unpairing twice succeeds; with the error_code
    // form, a failing removal does not throw.
    std::filesystem::remove(*file, ec);
    return {};
}

void register_pairing_commands(framework::CommandTable& t) {
    using framework::AppArg;
    using framework::Json;
    using framework::RunsOn;
    // Runs on a worker because it waits for the service, which would hold up the event loop. The
    // argument descriptors after the lambda match its parameters in order.
    t.add(
        "meeting_pair", RunsOn::worker,
        [](framework::App app, std::string code) -> std::expected<PairInfo, std::string> {
            return meeting_pair(pairing_env(app), code);
        },
        AppArg{}, Json<std::string>{"code"});
    t.add(
        "meeting_device", RunsOn::event_loop,
        [](framework::App app) -> std::expected<std::optional<PairInfo>, std::string> {
            // Being unpaired reaches the page as an empty value, not as an error.
            return meeting_device(pairing_env(app));
        },
        AppArg{});
    t.add(
        "meeting_unpair", RunsOn::event_loop,
        [](framework::App app) -> std::expected<void, std::string> { return meeting_unpair(pairing_env(app)); },
        AppArg{});
}

}  // namespace meeting
