// Pairing with a client: the meetings service's address, the pairing record `meeting-device.json`, and the
// commands meeting_pair, meeting_device and meeting_unpair.
//
// The address is a build setting (TARNEL_MEETINGS_SERVICE_URL). It must be https and not a local host; a test
// build also accepts a loopback http:// address, so tests and `make run` can use the fake service.
//
// meeting_pair redeems a code (POST <address>/v1/pairings/redeem, no authorization, no redirect followed, with
// a time limit and a cap on the answer's size), stores the device token, then writes the record. The record is
// written to a sibling file and renamed over the old one, so a failure never leaves half a record.
//
// Errors: one sentence each, exact (the constants below, the credential store's texts, "unknown path", the
// system's I/O texts). read_pairing and meeting_device never fail: any problem is "not paired".
//
// Threads: meeting_pair runs on a runtime worker, meeting_device and meeting_unpair on the event-loop thread;
// read_pairing from either. Nothing locks the record or the token; concurrent writers end as the last one left.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "meeting/records.hpp"
#include "meeting_recorder/server_client.hpp"
#include "support/time.hpp"

namespace framework {
class App;
class CommandTable;
}  // namespace framework

namespace meeting {

inline constexpr const char* invalid_server_url_text = "Invalid server URL";
inline constexpr const char* server_must_be_https_text = "The Tarnel server must be an https address.";
inline constexpr const char* too_many_attempts_text = "Too many attempts. Wait a few minutes and try again.";
inline constexpr const char* wrong_code_text = "That code is wrong, already used or expired.";
inline constexpr const char* decode_error_text = "error decoding response body";
inline constexpr const char* pairing_file_name = "meeting-device.json";
// The record never holds more than this: the address, the kind, the expiry and the client's name, all from
// one answer of at most 64 KiB (redeem_limits), at most six bytes a byte once escaped. A larger file is not
// read.
inline constexpr std::uint64_t pairing_file_bytes_bound = 1 << 20;
inline constexpr const char* device_name = "Tarnel desktop";

// "The Tarnel server returned <status>."
std::string server_returned_text(int status);

// The address rules on a text: trimmed of Unicode white space and trailing "/", parsed as a URL; https, a
// host other than "localhost", "127.0.0.1" and "[::1]", no user name or password, no query or fragment.
// With `allow_loopback_http` an http:// address of a loopback host is accepted too. Answers the serialized
// address without trailing "/".
std::expected<std::string, std::string> check_server_url(std::string_view text, bool allow_loopback_http);

// An address read from a file (a journal's `server`), checked by the rules of the built-in one: loopback http
// only in a test build.
std::expected<std::string, std::string> check_stored_server_url(std::string_view text);

// The built-in address as configured, unchecked.
std::string_view built_in_server_url();

// The built-in address, checked (with loopback http allowed in a test build only).
std::expected<std::string, std::string> meeting_server_url();

// The roaming application-data folder ("unknown path" when it cannot be resolved).
std::expected<std::filesystem::path, std::string> app_data_folder(const framework::App& app);

// What the pairing operations need around them; `pairing_env` gives the running program's, tests their own.
struct PairingEnv {
    std::function<std::expected<std::string, std::string>()> server_url = meeting_server_url;
    std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
    std::function<support::UtcDateTime()> now = support::UtcDateTime::now;
    meeting_recorder::ClientLimits redeem_limits = meeting_recorder::redeem_limits();
};
PairingEnv pairing_env(const framework::App& app);

// The record's path in the data folder, or the folder's error.
std::expected<std::filesystem::path, std::string> pairing_file_path(const PairingEnv& env);
std::expected<std::filesystem::path, std::string> pairing_file_path(const framework::App& app);

// The current pairing: none when the folder cannot be resolved, the file is missing, unreadable, larger than
// pairing_file_bytes_bound, not UTF-8, not a PairInfo, or its expiresAt is not strictly later than now.
// Deletes nothing.
std::optional<PairInfo> read_pairing(const PairingEnv& env);
std::optional<PairInfo> read_pairing(const framework::App& app);

// The command bodies.
std::expected<PairInfo, std::string> meeting_pair(const PairingEnv& env, const std::string& code);
std::optional<PairInfo> meeting_device(const PairingEnv& env);
std::expected<void, std::string> meeting_unpair(const PairingEnv& env);

// Registers meeting_pair (worker), meeting_device and meeting_unpair (event loop).
void register_pairing_commands(framework::CommandTable& table);

}  // namespace meeting
