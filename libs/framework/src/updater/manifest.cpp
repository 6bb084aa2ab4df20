// The release manifest: reading both forms and choosing this platform's entry.
#include <cstdlib>

#include "framework/updater.hpp"
#include "platform/system.hpp"
#include "support/json.hpp"

namespace framework::updater {
namespace {

// Takes in both manifest forms at once, so parse_release can decide between them after the JSON
// has been read. The url and signature here belong to the single-entry form, which is why both may
// be absent without failing the read.
struct RawRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> url;
    std::optional<std::string> signature;
    support::json::Value platforms;  // absent: null
};

}  // namespace
}  // namespace framework::updater

template <>
struct support::json::Record<framework::updater::RawRelease> {
    using T = framework::updater::RawRelease;
    static constexpr std::string_view name = "RemoteRelease";
    static constexpr auto fields =
        std::make_tuple(field("version", &T::version), field("notes", &T::notes), field("pub_date", &T::pub_date),
                        field("url", &T::url), field("signature", &T::signature),
                        field("platforms", &T::platforms).defaulted());
};

template <>
struct support::json::Record<framework::updater::PlatformEntry> {
    using T = framework::updater::PlatformEntry;
    static constexpr std::string_view name = "ReleaseManifestPlatform";
    static constexpr auto fields = std::make_tuple(field("url", &T::url), field("signature", &T::signature));
};

namespace framework::updater {

// Reads in stages and stops at the first failure. The version is parsed before the platforms are
// looked at, so a manifest with a bad version and no platforms reports the version.
std::expected<Release, std::string> parse_release(std::string_view json) {
    auto raw = support::json::from_text<RawRelease>(json);
    if (!raw) return std::unexpected(raw.error());
    auto version = parse_version(raw->version);
    if (!version) return std::unexpected(version.error());

    Release release;
    release.version = std::move(*version);
    release.notes = std::move(raw->notes);
    release.pub_date = std::move(raw->pub_date);
    // An object here wins over a top-level url and signature, which are then ignored. An empty
    // object is accepted too and leaves a release without entries; select_platform is where that
    // turns into an error.
    if (raw->platforms.is_object()) {
        for (const auto& [key, value] : raw->platforms.items()) {
            auto entry = support::json::from_value<PlatformEntry>(value);
            // One malformed entry rejects the whole manifest, even when it belongs to a platform
            // other than the running one.
            if (!entry) return std::unexpected(entry.error());
            release.platforms.emplace(key, std::move(*entry));
        }
    } else if (!raw->platforms.is_null()) {
        return std::unexpected(std::string("invalid type: `platforms` must be an object"));
    } else if (raw->url && raw->signature) {
        release.top_level = PlatformEntry{*raw->url, *raw->signature};
    } else {
        // Neither form: name what the platforms form lacks, as the reader would.
        return std::unexpected(std::string("missing field `platforms`"));
    }
    return release;
}

// Joins system and processor with a hyphen: a system name of "linux" on a 64-bit x86 build gives
// "linux-x86_64". default_fallback_platforms tests for the part before the hyphen, so the two must
// keep the same form.
std::string current_platform_key() {
    // The processor the compiler built for; the system's name comes from the platform layer.
#if defined(__x86_64__) || defined(_M_X64)
    std::string arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    std::string arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    std::string arch = "i686";
#else
    std::string arch = "unknown";
#endif
    return std::string(platform::system_name()) + "-" + arch;
}

// Lists keys from most to least specific, because select_platform takes the first match.
// "windows-x86_64" gives "windows-x86_64-nsis", "windows-x86_64-msi", "windows-x86_64"; the plain
// key stays last as the general entry.
std::vector<std::string> default_fallback_platforms(const std::string& platform_key, bool running_as_appimage) {
    std::vector<std::string> keys;
    if (platform_key.starts_with("windows-")) {
        keys.push_back(platform_key + "-nsis");
        keys.push_back(platform_key + "-msi");
    } else if (platform_key.starts_with("linux-") && running_as_appimage) {
        keys.push_back(platform_key + "-appimage");
    }
    keys.push_back(platform_key);
    return keys;
}

// A top-level entry is returned whatever target says, since that form carries no platform names to
// compare. A given target must match exactly: on a miss the fallbacks are not tried, so a caller's
// explicit choice is not quietly replaced.
std::expected<PlatformEntry, std::string> select_platform(const Release& release,
                                                          const std::optional<std::string>& target,
                                                          const std::vector<std::string>& fallbacks) {
    if (release.top_level) return *release.top_level;
    if (target) {
        auto it = release.platforms.find(*target);
        if (it == release.platforms.end())
            return std::unexpected("the platform `" + *target + "` was not found in the response `platforms` object");
        return it->second;
    }
    for (const auto& key : fallbacks) {
        auto it = release.platforms.find(key);
        if (it != release.platforms.end()) return it->second;
    }
    std::string list = "[";
    // Builds the quoted list for the message, with the comma placed before the second and later
    // keys: ["linux-x86_64-appimage", "linux-x86_64"].
    for (std::size_t i = 0; i < fallbacks.size(); ++i) list += (i ? ", \"" : "\"") + fallbacks[i] + "\"";
    list += "]";
    return std::unexpected("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace framework::updater
