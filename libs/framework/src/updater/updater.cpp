// The updater: configuration checks, the release check over the endpoints, the download and the verification.
#include <cstdlib>

#include "framework/updater.hpp"
#include "updater/http.hpp"

namespace framework::updater {

// Checks everything that can be known without a request, so bad settings show at start-up and not
// at the first check. One endpoint without https rejects the whole configuration.
std::expected<Updater, std::string> Updater::create(Settings settings, std::string_view current_version) {
    if (settings.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
    for (const auto& endpoint : settings.endpoints)
        if (!is_https(endpoint))
            return std::unexpected(
                std::string("The configured updater endpoint must use a secure protocol like `https`."));
    auto current = parse_version(current_version);
    if (!current) return std::unexpected(current.error());
    // Fallbacks supplied by the caller are kept as they are; the platform defaults fill in only an
    // empty list.
    if (settings.fallbacks.empty()) {
        const char* appimage = std::getenv("APPIMAGE");
        // Only an absolute path in the variable counts as running from an AppImage. Unset, empty
        // or relative values lead to the plain platform key.
        settings.fallbacks = default_fallback_platforms(current_platform_key(), appimage && *appimage == '/');
    }
    return Updater(std::move(settings), std::move(*current));
}

// Has three outcomes: an error, an empty optional when there is nothing newer, or the update to
// offer.
std::expected<std::optional<Update>, std::string> Updater::check() const {
    const std::string no_release = "Could not fetch a valid release JSON from the remote";
    // Overwritten by each failing endpoint, so when all fail the caller sees the reason of the
    // last one tried.
    std::string last_error = no_release;
    // Endpoints are tried in order; the first that answers a readable release (or 204) decides.
    for (const auto& endpoint : m_settings.endpoints) {
        auto answer = https_get(endpoint, m_settings.transport, m_settings.transport.max_manifest_bytes,
                                "The release manifest is larger than " +
                                    std::to_string(m_settings.transport.max_manifest_bytes) + " bytes.");
        if (!answer) {
            last_error = answer.error();
            continue;
        }
        // Has to come before the range test: 204 lies within 200 to 299 and would otherwise reach
        // parse_release without a manifest to read.
        if (answer->status == 204) return std::optional<Update>();
        if (answer->status < 200 || answer->status > 299) {
            last_error = no_release;
            continue;
        }
        auto release = parse_release(answer->body);
        if (!release) {
            last_error = release.error();
            continue;
        }
        // An equal or older release ends the check, and later endpoints are not asked. Build
        // metadata has no weight here, so 1.2.0+2 is not an update for 1.2.0+1.
        if (compare_versions(release->version, m_current) != std::strong_ordering::greater)
            return std::optional<Update>();
        auto entry = select_platform(*release, m_settings.target, m_settings.fallbacks);
        // A readable release without an entry for this platform is a final error; the next
        // endpoint is not tried.
        if (!entry) return std::unexpected(entry.error());
        Update update;
        update.version = release->version.text();
        // Kept beside the text so that verify can compare against the announced version without
        // parsing it again.
        update.parsed = release->version;
        update.current_version = m_current.text();
        update.download_url = entry->url;
        update.signature = entry->signature;
        update.notes = release->notes;
        update.pub_date = release->pub_date;
        return std::optional<Update>(std::move(update));
    }
    return std::unexpected(last_error);
}

// Returns the bytes unverified; they must go through verify with the same update before being
// used. The address came from the endpoint's answer, so create has not checked it and the https
// test is needed here.
std::expected<std::string, std::string> Updater::download(const Update& update) const {
    if (!is_https(update.download_url))
        return std::unexpected(std::string("The update download address must use a secure protocol like `https`."));
    const auto limit = m_settings.transport.max_download_bytes;
    auto answer = https_get(update.download_url, m_settings.transport, limit,
                            "The update download is larger than the limit of " + std::to_string(limit) + " bytes.");
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) {
        std::string text = "Download request failed with status: " + std::to_string(answer->status);
        if (auto phrase = reason_phrase(answer->status); !phrase.empty()) text += " " + phrase;
        return std::unexpected(text);
    }
    return std::move(answer->body);
}

// Without require_signed_version the required version stays empty, and verify_signature then
// checks both signatures but does not compare versions.
std::expected<void, std::string> Updater::verify(const Update& update, std::string_view bytes) const {
    std::optional<Version> required;
    if (m_settings.require_signed_version) required = update.parsed;
    return verify_signature(m_settings.public_key, update.signature, bytes, required);
}

}  // namespace framework::updater
