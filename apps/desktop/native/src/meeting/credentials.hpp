// Meeting mode's entries in the credential store, all under the service "tarnel-desktop":
//   "meeting-device-token"  the device token of the current pairing (written by meeting_pair);
//   "meeting-token:<id>"    the device token a meeting was created under (written when its capture starts,
//                           deleted once it is finalized);
//   "meeting-server-url"    never written or read; meeting_unpair removes it if an older program left it.
// Tokens live only there: nothing here logs, prints, caches or writes them anywhere else.
//
// Every function may be called from any thread; each operation is one call to the store, with its time limit
// (see platform/credentials.hpp for the error texts).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"

namespace meeting {

inline constexpr const char* credential_service = "tarnel-desktop";
inline constexpr const char* device_token_user = "meeting-device-token";
inline constexpr const char* server_url_user = "meeting-server-url";

// "meeting-token:" followed directly by the id, nothing escaped or shortened.
std::string meeting_token_user(std::string_view meeting_id);

// The store every entry uses: the system's store, unless a test has installed another.
std::shared_ptr<platform::CredentialStore> credential_store();
// Installs `store` for every later entry (tests: a MemoryCredentialStore); nullptr goes back to the system's.
void set_credential_store(std::shared_ptr<platform::CredentialStore> store);

// A handle to one entry: the pair of names and the store. Holds no secret.
class CredentialEntry {
public:
    const std::string& user() const { return user_; }
    std::expected<std::string, std::string> read() const;
    std::expected<void, std::string> write(std::string_view secret) const;
    std::expected<void, std::string> remove() const;

private:
    friend std::expected<CredentialEntry, std::string> credential_entry(std::string user);
    std::shared_ptr<platform::CredentialStore> store_;
    std::string user_;
};

// The entry (service "tarnel-desktop", `user`); the "user" limit text when the name is over 513 bytes.
std::expected<CredentialEntry, std::string> credential_entry(std::string user);

// The device token, or none on every failure (no entry, store unreachable, not text).
std::optional<std::string> read_device_token();

// Writes the device token; the store's text on failure (the old token then stays).
std::expected<void, std::string> write_device_token(std::string_view token);

// Saves `token` as the meeting's own entry; the store's text on failure.
std::expected<void, std::string> save_meeting_token(std::string_view meeting_id, std::string_view token);

// Deletes "meeting-token:<id>"; every failure (none stored, store unreachable) is ignored.
void delete_meeting_credential(std::string_view meeting_id);

}  // namespace meeting
