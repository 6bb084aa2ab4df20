// The self-updater: a JSON release manifest at one https endpoint, installers signed with minisign, and the
// install that replaces the running program.
//
// Flow: `Updater::create` (settings + running version) -> `check` (a newer release, or none) -> `download`
// (the installer whole in memory) -> `verify` (minisign signature, then the version the signature names) ->
// `install` (replace the executable; on Windows start the installer) -> `restart` (execv, does not return on
// success; on Windows the program ends with exit code 0 and the installer replaces it).
//
// Errors are values: every failure is one sentence that the install command hands to the page unchanged.
// Thread safety: every function here is safe from any thread; an Updater is immutable after `create` and
// shares nothing with other Updaters. `check` and `download` block on the network (bounded by the connect and
// stall time-outs of `Transport`).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::updater {

// ---- versions -------------------------------------------------------------------------------------------

// A semantic version: major.minor.patch, an optional pre-release ("beta.7") and build part ("+abc").
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers of the pre-release
    std::vector<std::string> build;

    // The normalized text: no "v" prefix, "0.2.0-beta.7+build".
    std::string text() const;
};

// Parses a strict semantic version; one leading "v" is accepted and dropped ("v0.3.0" reads as 0.3.0).
// Errors: "unexpected character 'x' while parsing major version number" and the like.
std::expected<Version, std::string> parse_version(std::string_view text);

// Semantic-versioning precedence: the build part is ignored; a pre-release orders before its release;
// numeric pre-release identifiers compare as numbers (beta.10 > beta.7), and before alphanumeric ones.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// ---- manifest -------------------------------------------------------------------------------------------

struct PlatformEntry {
    std::string url;
    std::string signature;  // base64 of the release's .minisig file
};

// The release manifest, in one of two forms: `{"version", "notes"?, "pub_date"?, "platforms": {key: entry}}`,
// or the top-level form where `url` and `signature` stand beside `version` (one build for every platform).
struct Release {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<PlatformEntry> top_level;
    std::map<std::string, PlatformEntry> platforms;
};

// Reads a manifest. Errors are the JSON reader's texts ("missing field `version` at line 1 column 2") or the
// version's parse error.
std::expected<Release, std::string> parse_release(std::string_view json);

// "linux-x86_64", "windows-x86_64", "linux-aarch64" for this build of the program: the system's name
// (platform::system_name) and the processor the build is for.
std::string current_platform_key();

// The platform keys tried in order when no explicit target is set: the key with the installer kind first
// ("linux-x86_64-appimage" when running as an AppImage, "windows-x86_64-nsis", then "-msi"), then the plain key.
std::vector<std::string> default_fallback_platforms(const std::string& platform_key, bool running_as_appimage);

// Chooses the entry: the top-level form answers its own entry; an explicit `target` must be present
// ("the platform `{}` was not found in the response `platforms` object"); otherwise the first present of the
// `fallbacks` ("None of the fallback platforms `[...]` were found in the response `platforms` object").
std::expected<PlatformEntry, std::string> select_platform(const Release& release,
                                                          const std::optional<std::string>& target,
                                                          const std::vector<std::string>& fallbacks);

// ---- signatures -----------------------------------------------------------------------------------------

// Verifies `data` against a minisign signature with a minisign public key:
//   `public_key_b64`: base64 of the two-line public-key file; `signature_b64`: base64 of the .minisig file.
// Both algorithms are accepted: "ED" (Ed25519 over the BLAKE2b-512 of the data) and legacy "Ed" (over the
// data). The key ids must match, the signature must verify, and the global signature over the signature and
// the trusted comment must verify. Only then, when `required_version` is given, the trusted comment must hold
// a "version:<v>" field naming that same version ("v" prefix allowed). Lines may end in CRLF.
std::expected<void, std::string> verify_signature(std::string_view public_key_b64, std::string_view signature_b64,
                                                  std::string_view data,
                                                  const std::optional<Version>& required_version);

// The version a trusted comment names: the value of its "version:" field (fields separated by white space).
std::optional<std::string> signed_version_field(std::string_view trusted_comment);

// ---- transport ------------------------------------------------------------------------------------------

struct Transport {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that moves less than `low_speed_bytes` a second for `stall_timeout` fails, so neither a
    // silent server nor one that drips its answer holds an install for ever.
    std::chrono::milliseconds stall_timeout{60'000};
    std::uint32_t low_speed_bytes = 1024;
    std::uint64_t max_manifest_bytes = 1u << 20;
    std::uint64_t max_download_bytes = 512ull << 20;
    // Trust only this CA file instead of the system's store (test builds point it at a test certificate;
    // certificate and host checks stay on). Empty: the system's store.
    std::filesystem::path ca_file;
};

// Transfers end before the program does. libcurl's TLS library frees its state in an exit handler; a transfer
// still running on another thread then would work on freed memory, and the thread state it leaves is never
// freed. `end_transfers` makes every transfer under way fail at its next progress report (libcurl makes one about
// every second while it waits, connecting included), refuses every later one with `program_ending_text`, and
// waits at most `limit` for those under way to end. Answers whether none is left. It is for the program's exit:
// nothing undoes it.
inline constexpr const char* program_ending_text = "The program is ending.";
bool end_transfers(std::chrono::milliseconds limit);
// How many transfers are under way now.
std::size_t transfers_under_way();

// ---- the updater ----------------------------------------------------------------------------------------

struct Settings {
    std::vector<std::string> endpoints;  // tried in order; each must be https
    std::string public_key;              // base64 of the minisign public-key file (152 characters)
    bool require_signed_version = true;
    std::optional<std::string> target;   // explicit platform key; none: the default fallbacks
    std::vector<std::string> fallbacks;  // empty: default_fallback_platforms for this program
    Transport transport;
};

// A newer release, as a successful check found it.
struct Update {
    std::string version;  // normalized text of the announced version (no "v" prefix)
    Version parsed;
    std::string current_version;
    std::string download_url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

class Updater {
public:
    // Errors: "Updater does not have any endpoints set.", "The configured updater endpoint must use a secure
    // protocol like `https`.", or the running version's parse error.
    static std::expected<Updater, std::string> create(Settings settings, std::string_view current_version);

    // A newer release, none (204 No Content, or a release that is not newer), or an error: the transport's
    // text, "Could not fetch a valid release JSON from the remote" (an answer that is not 2xx), the manifest's
    // reading error, or the platform selection's text.
    std::expected<std::optional<Update>, std::string> check() const;

    // The installer, whole. Errors: "The update download address must use a secure protocol like `https`.",
    // the transport's text (redirects to anything but https are refused, and so are stalls),
    // "Download request failed with status: 404 Not Found", or the size cap's text.
    std::expected<std::string, std::string> download(const Update& update) const;

    // The signature check of `verify_signature` with the configured key, requiring the announced version when
    // the settings say so.
    std::expected<void, std::string> verify(const Update& update, std::string_view bytes) const;

    const Settings& settings() const { return m_settings; }

private:
    Updater(Settings s, Version v) : m_settings(std::move(s)), m_current(std::move(v)) {}
    Settings m_settings;
    Version m_current;
};

// ---- install --------------------------------------------------------------------------------------------

#ifndef _WIN32
// Linux: the new executable replaces the running one, which then restarts in place.

// The file an install replaces: $APPIMAGE when the running executable lies inside that AppImage's mount
// folder ($APPDIR), else the running executable.
std::expected<std::filesystem::path, std::string> install_target();

// The choice behind install_target, from the two variables (null when unset) and the running executable.
// $APPIMAGE counts only as an absolute path to a regular file, and only when `executable` lies inside the
// folder $APPDIR names; a variable inherited from another AppImage, or set by hand, never redirects the install.
std::filesystem::path choose_install_target(const char* appimage, const char* appdir,
                                            const std::filesystem::path& executable);

// Replaces `target` with `bytes` (an ELF executable, else "invalid updater binary format"): writes a sibling
// file with the target's permissions, flushes it, renames it over the target and flushes the folder. On any
// failure the target is untouched and the sibling removed; a folder the user cannot write answers the
// system's text ("Permission denied (os error 13)").
std::expected<void, std::string> install_executable(const std::filesystem::path& target, std::string_view bytes);

// Starts `program` in place of this process with `args` (argv[0] first). Returns only on failure, with the
// system's text.
std::expected<void, std::string> restart(const std::filesystem::path& program, const std::vector<std::string>& args);

// This process's own arguments (argv[0] first), as the kernel recorded them.
std::vector<std::string> own_arguments();
#endif

// Windows: the installer is written to a temporary folder and started through the shell, and the program then
// ends with exit code 0. The decisions are pure and live here; the shell call lives in the Windows build.
enum class WindowsInstallerKind { nsis, msi };
struct WindowsInstallPlan {
    WindowsInstallerKind kind;
    std::filesystem::path installer_path;  // where the bytes are written
    std::string shell_file;                // what ShellExecuteW opens
    std::string shell_parameters;
};
// Recognises an executable ("MZ") or an MSI package (compound file); anything else is
// "invalid updater binary format".
std::expected<WindowsInstallPlan, std::string> plan_windows_install(std::string_view bytes,
                                                                    const std::filesystem::path& temp_folder);
// "ShellExecuteW failed with code {}".
std::string shell_execute_error_text(long code);

#ifdef _WIN32
// The user's temporary folder (GetTempPathW), where installers are written.
std::expected<std::filesystem::path, std::string> windows_temp_folder();

// Starts an installer whose bytes `verify` accepted. They are written into a new folder of their own under
// `temp_root` (never one that exists already), read back through a handle that lets nobody change, rename or
// delete the file, and started only when they are still exactly `bytes`; the file stays held until the program
// ends. The installer is started outside any job this program runs in when that job lets it break away (a job
// that ends its processes when it closes would otherwise end the installer with us), else through the shell.
// On failure nothing is left behind; errors are the system's text, "invalid updater binary format", or
// "ShellExecuteW failed with code {}". Answers the plan that was carried out.
std::expected<WindowsInstallPlan, std::string> start_windows_installer(std::string_view bytes,
                                                                       const std::filesystem::path& temp_root);

// Ends the program with exit code 0 once its installer runs, so the installer can replace its files.
[[noreturn]] void end_for_installer();
#endif

}  // namespace framework::updater
