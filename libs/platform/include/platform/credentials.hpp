// The credential store: secrets addressed by (service, user name), kept by the operating system.
//
// On Linux the store is the Secret Service (gnome-keyring, KWallet) over the session bus, reached with
// libsecret: one item per entry in the default collection, with the attributes `service` and `username`;
// the secret is the text's UTF-8 bytes. On Windows it is the Credential Manager: one generic credential per
// entry, target name "<user>.<service>", user name <user>, the secret as UTF-16 without a terminator, kept
// with the roaming profile (enterprise persistence); its calls are local and never prompt, so the time limit
// does not apply there.
//
// Nothing is cached: every call goes to the store. Every call has a time limit (`SecretServiceOptions`), so a
// store that waits for a prompt (a locked keyring) or a bus that does not answer gives an error instead of
// holding the calling thread.
//
// Errors are the texts the user sees, exact:
//   - no entry (reading, deleting): "No matching entry found in secure storage" (`no_entry_text`);
//   - the store cannot be reached (no session bus, no Secret Service): "Couldn't access platform secure
//     storage: <the system's text>";
//   - any other failure of the store, a time-out included: "Platform secure storage failure: <the system's
//     text>";
//   - a user name over 513 bytes of UTF-8 or a secret over 2,560 bytes once encoded as UTF-16:
//     "Attribute 'user' is longer than platform limit of 513 chars", "Attribute 'password encoded as UTF-16' is
//     longer than platform limit of 2560 chars" (checked before the store is asked);
//   - a stored secret that is not text: "Data is not UTF-8 encoded".
// A failed write leaves the entry as it was.
//
// Thread safety: every member may be called from any thread at once; a store holds no state of its own
// beyond its settings (the memory store's map is behind its own mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

inline constexpr const char* no_entry_text = "No matching entry found in secure storage";
inline constexpr const char* not_utf8_text = "Data is not UTF-8 encoded";
inline constexpr std::size_t max_user_bytes = 513;
inline constexpr std::size_t max_secret_utf16_bytes = 2560;

// "Couldn't access platform secure storage: <detail>"
std::string no_access_text(std::string_view detail);
// "Platform secure storage failure: <detail>"
std::string store_failure_text(std::string_view detail);
// "Attribute '<attribute>' is longer than platform limit of <limit> chars"
std::string too_long_text(std::string_view attribute, std::size_t limit);

// Checks both limits: the user name's UTF-8 bytes, then the secret's UTF-16 bytes (when given).
std::expected<void, std::string> check_credential_limits(std::string_view user,
                                                         std::optional<std::string_view> secret = std::nullopt);

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret of (service, user); `no_entry_text` when there is none.
    std::expected<std::string, std::string> read(std::string_view service, std::string_view user) const;
    // Creates or replaces the secret of (service, user).
    std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                           std::string_view secret) const;
    // Removes (service, user); `no_entry_text` when there was none.
    std::expected<void, std::string> remove(std::string_view service, std::string_view user) const;

protected:
    // Called only with names and secrets within the limits.
    virtual std::expected<std::string, std::string> read_impl(std::string_view service,
                                                              std::string_view user) const = 0;
    virtual std::expected<void, std::string> write_impl(std::string_view service, std::string_view user,
                                                        std::string_view secret) const = 0;
    virtual std::expected<void, std::string> remove_impl(std::string_view service, std::string_view user) const = 0;
};

struct SecretServiceOptions {
    // The longest one call may take, bus connection and any unlock prompt included.
    std::chrono::milliseconds time_limit{10'000};
};

// The operating system's store (Linux: the Secret Service on the session bus).
std::shared_ptr<CredentialStore> system_credential_store(SecretServiceOptions options = {});

// A store in memory that fails on demand, for the tests of the store's callers. Limits are checked as by
// every store; `fail_*` make the next calls of that kind fail with the given text until cleared.
class MemoryCredentialStore final : public CredentialStore {
public:
    void fail_reads(std::optional<std::string> text);
    void fail_writes(std::optional<std::string> text);
    void fail_removes(std::optional<std::string> text);
    // The entries, for checks: (service, user) -> secret.
    std::map<std::pair<std::string, std::string>, std::string> entries() const;
    // How many calls reached the store (after the limits), by kind.
    int reads() const;
    int writes() const;
    int removes() const;

protected:
    std::expected<std::string, std::string> read_impl(std::string_view service, std::string_view user) const override;
    std::expected<void, std::string> write_impl(std::string_view service, std::string_view user,
                                                std::string_view secret) const override;
    std::expected<void, std::string> remove_impl(std::string_view service, std::string_view user) const override;

private:
    mutable std::mutex mutex_;  // guards everything below
    mutable std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> fail_reads_, fail_writes_, fail_removes_;
    mutable int reads_ = 0, writes_ = 0, removes_ = 0;
};

}  // namespace platform
