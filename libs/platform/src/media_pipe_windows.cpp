// The media pipe on Windows: a named pipe whose access list names this user's SID (from the process token) and
// the local system account only, so another user's program cannot open it and read what it carries.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "media_pipe_windows.hpp"
#include "windows_text.hpp"

namespace platform {

namespace {

// Sizes the pipe's outgoing buffer and caps each WriteFile, so the narrowing to DWORD loses
// nothing.
constexpr DWORD buffer_bytes = 1 << 20;

// Copies unit by unit, which is exact because wchar_t is 16 bits on Windows.
std::wstring wide(std::string_view utf8) {
    const std::u16string units = windows_text::to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

// The SID of the user this process runs as, in its string form; none on any failure.
std::optional<std::wstring> user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    // The first query has no buffer and is expected to fail; it only fills in the size needed.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::optional<std::wstring> sid;
    if (size > 0) {
        // Whole 8-byte units keep the TOKEN_USER inside aligned.
        std::vector<std::uint64_t> buffer((size + 7) / 8);
        if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size)) {
            wchar_t* text = nullptr;
            // The call allocates the text, so it is copied into sid before LocalFree.
            if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
                sid = text;
                ::LocalFree(text);
            }
        }
    }
    ::CloseHandle(token);
    return sid;
}

// Owns the server end of the pipe. A reader has to be connected through wait_for_reader before
// data is written.
class NamedPipe final : public MediaPipe {
public:
    NamedPipe(HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    ~NamedPipe() override { ::CloseHandle(handle_); }

    const std::string& name() const override { return name_; }

    bool wait_for_reader(const std::atomic<bool>& stop) override {
        // Blocks until a client opens the pipe; one that came before this call is reported as
        // ERROR_PIPE_CONNECTED and counts as success. stop is read only afterwards, so ending the
        // wait early takes setting stop first and then calling release_media_pipe_wait.
        const bool connected = ::ConnectNamedPipe(handle_, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
        return connected && !stop.load();
    }

    // Relies on the pipe still being in blocking mode, where WriteFile waits for room. Once
    // write_some has switched the mode, a full buffer writes 0 bytes and this returns false.
    bool write_all(const char* data, std::size_t size) override {
        while (size > 0) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, buffer_bytes));
            if (!::WriteFile(handle_, data, piece, &written, nullptr) || written == 0) return false;
            data += written;
            size -= written;
        }
        return true;
    }

    // A pipe written this way stays non-blocking: a full buffer then takes what fits (a byte pipe) or nothing.
    std::optional<std::size_t> write_some(const char* data, std::size_t size) override {
        // Switched on the first call and not at creation, because ConnectNamedPipe on a
        // non-blocking pipe would return at once instead of waiting for a reader.
        if (!nowait_) {
            DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
            if (!::SetNamedPipeHandleState(handle_, &mode, nullptr, nullptr)) return std::nullopt;
            nowait_ = true;
        }
        std::size_t done = 0;
        while (done < size) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - done, buffer_bytes));
            if (!::WriteFile(handle_, data + done, piece, &written, nullptr)) return std::nullopt;
            // Success with nothing written means the buffer is full, not that the reader has gone;
            // the count so far is returned, possibly 0.
            if (written == 0) break;
            done += written;
        }
        return done;
    }

private:
    bool nowait_ = false;
    HANDLE handle_;
    std::string name_;
};

}  // namespace

std::expected<std::unique_ptr<MediaPipe>, MediaPipeError> create_media_pipe_granting(std::string_view sid,
                                                                                     std::string_view stem,
                                                                                     const support::Uuid& id) {
    // The access list is turned into a descriptor before the pipe exists, so the pipe carries it
    // from its creation on.
    const std::wstring sddl = wide(windows_pipe_security_descriptor(sid));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return std::unexpected(MediaPipeError::unsecured);
    // FALSE keeps child processes from inheriting the pipe handle.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    std::string name = windows_pipe_name(stem, id);
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if a pipe of this name already exists, and
    // the limit of one instance prevents a second. Data flows outward only, and clients on other
    // machines are rejected.
    const HANDLE handle = ::CreateNamedPipeW(
        wide(name).c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, buffer_bytes, 0, 0,
        &attributes);
    ::LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(MediaPipeError::not_created);
    return std::make_unique<NamedPipe>(handle, std::move(name));
}

std::expected<std::unique_ptr<MediaPipe>, MediaPipeError> create_media_pipe(std::string_view stem,
                                                                            const support::Uuid& id) {
    const auto sid = user_sid();
    // Without the SID no pipe is made at all, rather than one with the default access list.
    if (!sid) return std::unexpected(MediaPipeError::unsecured);
    return create_media_pipe_granting(windows_text::from_utf16_lossy(std::u16string(sid->begin(), sid->end())), stem,
                                      id);
}

// A named pipe disappears with its last handle, so a process that ended leaves nothing to remove.
void remove_stale_media_pipes(std::initializer_list<std::string_view>) {}

// Connects briefly as a reader so that a blocked ConnectNamedPipe returns and wait_for_reader sees
// its stop flag. If the open fails, for instance because a reader already holds the one instance,
// nothing is done.
void release_media_pipe_wait(const std::string& name) {
    const HANDLE client =
        ::CreateFileW(wide(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
}

}  // namespace platform
