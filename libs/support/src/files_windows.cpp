// Files on Windows: wide paths throughout, nothing opened through a reparse point where Linux refuses a link,
// handles never inherited, and the rename over the target written through to the device.
#include <windows.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "files_internal.hpp"
#include "support/utf16.hpp"

namespace support {
namespace {

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

std::unexpected<std::string> last_failure() { return std::unexpected(os_error_text(static_cast<int>(GetLastError()))); }

std::unexpected<std::string> failure(DWORD code) { return std::unexpected(os_error_text(static_cast<int>(code))); }

}  // namespace

// The system's message for a Windows error code (GetLastError), like "The system cannot find the file
// specified. (os error 2)".
std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (n > 0 && buffer) message.assign(buffer, n);
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    const std::string text = message.empty() ? "Unknown error" : to_utf8(message);
    return text + " (os error " + std::to_string(code) + ")";
}

namespace files_os {

long long current_process_id() { return static_cast<long long>(GetCurrentProcessId()); }

bool process_is_gone(long long pid) {
    if (pid <= 0 || pid > UINT_MAX) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no process has that id
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                Flush flush) {
    Handle file;
    // CREATE_NEW fails on any existing name, a planted link included; the reparse-point flag keeps even a
    // link created in between from being followed.
    file.h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return last_failure();
    auto abandon = [&](DWORD code) {
        CloseHandle(file.h);
        file.h = INVALID_HANDLE_VALUE;
        DeleteFileW(path.c_str());
        return failure(code);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file.h, bytes.data() + done, chunk, &n, nullptr)) return abandon(GetLastError());
        if (n == 0) {
            abandon(ERROR_WRITE_FAULT);
            return std::unexpected(std::string("failed to write whole buffer"));
        }
        done += n;
    }
    if (flush == Flush::to_device && !FlushFileBuffers(file.h)) return abandon(GetLastError());
    const HANDLE h = file.h;
    file.h = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) {
        const DWORD code = GetLastError();
        DeleteFileW(path.c_str());
        return failure(code);
    }
    return {};
}

namespace {

// FileRenameInfoEx, which the headers declare only for Windows 10 1607 and later builds.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The rename with POSIX semantics (Windows 10 1709 and later, on NTFS): it replaces the target even while a
// reader has it open, as read_file allows. Empty when the system or the volume has no such rename (wine).
std::optional<DWORD> rename_posix(const std::filesystem::path& from, const std::filesystem::path& to) {
    Handle source;
    source.h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (source.h == INVALID_HANDLE_VALUE) return GetLastError();
    const std::wstring& name = to.native();
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    if (SetFileInformationByHandle(source.h, file_rename_info_ex, info, static_cast<DWORD>(buffer.size()))) return 0;
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED)
        return std::nullopt;
    return code;
}

}  // namespace

std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const auto posix = rename_posix(from, to)) {
        if (*posix == 0) return {};
        return failure(*posix);
    }
    // Without it a reader that has the target open (even one that allows deleting, as read_file does), a virus
    // scanner or an indexer makes the rename fail with "access denied" for as long as it has the file open:
    // try again for about a second before giving up. A folder in the target's place is denied for good and
    // fails at once.
    for (DWORD pause = 0;; pause = pause == 0 ? 1 : pause * 2) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(to.c_str());
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || folder || pause > 512)
            return failure(code);
        Sleep(pause);
    }
}

void remove_file(const std::filesystem::path& path) { DeleteFileW(path.c_str()); }

// MOVEFILE_WRITE_THROUGH already waits until the rename is on the device.
void flush_folder_of(const std::filesystem::path&) {}

}  // namespace files_os

namespace {

std::unexpected<OpenFailure> open_failure(DWORD code) {
    const auto kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY
                          ? OpenFailure::Kind::missing
                      : code == ERROR_CANT_RESOLVE_FILENAME ? OpenFailure::Kind::link
                                                            : OpenFailure::Kind::other;
    return std::unexpected(OpenFailure{kind, os_error_text(static_cast<int>(code))});
}

std::string name_text(const std::filesystem::path& path) { return to_utf8(path.filename().native()); }

}  // namespace

ReadableFile::~ReadableFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string ReadableFile::read_at(std::uint64_t offset, std::uint64_t n) const {
    std::string buf(n, '\0');
    std::uint64_t done = 0;
    while (done < n) {
        OVERLAPPED at{};
        const std::uint64_t position = offset + done;
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD got = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(n - done, 1u << 30));
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data() + done, chunk, &got, &at) || got == 0) break;
        done += got;
    }
    buf.resize(done);
    return buf;
}

std::expected<std::optional<std::string>, std::string> ReadableFile::read_within(std::uint64_t max_bytes) {
    std::string out;
    char buf[65536];
    while (true) {
        // One byte past the bound tells a file that holds more.
        const std::uint64_t left = max_bytes - out.size();
        const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
        DWORD n = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, static_cast<DWORD>(want), &n, nullptr)) return last_failure();
        if (n == 0) break;
        out.append(buf, n);
        if (out.size() > max_bytes) return std::nullopt;
    }
    return out;
}

std::expected<ReadableFile, OpenFailure> open_for_reading(const std::filesystem::path& path, Links links) {
    Handle file;
    // Shared for deleting too, so a writer can rename a new version over the file while it is read. A folder is
    // refused by the open itself (it needs FILE_FLAG_BACKUP_SEMANTICS).
    file.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | (links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return open_failure(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.h) != FILE_TYPE_DISK)
        return std::unexpected(OpenFailure{OpenFailure::Kind::other, name_text(path) + " is not a regular file"});
    if (!GetFileInformationByHandle(file.h, &info)) return open_failure(GetLastError());
    // The link itself was opened: refuse it as Linux refuses a link with ELOOP.
    if (links == Links::refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return open_failure(ERROR_CANT_RESOLVE_FILENAME);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return open_failure(ERROR_ACCESS_DENIED);
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return FileOpener::adopt(reinterpret_cast<std::intptr_t>(std::exchange(file.h, INVALID_HANDLE_VALUE)), size);
}

// Each folder on the way is looked at before the next step: none may be a reparse point (a link or junction).
std::expected<ReadableFile, OpenFailure> open_for_reading_beneath(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& relative) {
    if (relative.empty() || relative.has_root_path() || !relative.has_filename()) return open_failure(ERROR_FILE_NOT_FOUND);
    std::filesystem::path at = folder;
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return open_failure(ERROR_CANT_RESOLVE_FILENAME);
        at /= parts[i];
        if (i + 1 == parts.size()) break;
        const DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return open_failure(GetLastError());
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return open_failure(ERROR_CANT_RESOLVE_FILENAME);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return open_failure(ERROR_DIRECTORY);
    }
    return open_for_reading(at, Links::refuse);
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::filesystem::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
    // A link or junction in the folder's place is refused as Linux refuses it with ELOOP.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return failure(ERROR_CANT_RESOLVE_FILENAME);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return failure(ERROR_DIRECTORY);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return last_failure();
    std::vector<FolderEntry> entries;
    bool failed_last = false;
    for (bool have = true;;) {
        if (have) {
            failed_last = false;
            const std::wstring_view name = found.cFileName;
            if (name != L"." && name != L"..") entries.emplace_back(std::filesystem::path(name));
        }
        if (FindNextFileW(search, &found)) {
            have = true;
            continue;
        }
        const DWORD code = GetLastError();
        // After a failure, the next read either gets past the entry or fails again, and then nothing further
        // can be read.
        if (code == ERROR_NO_MORE_FILES || failed_last) break;
        entries.emplace_back(failure(code));
        failed_last = true;
        have = false;
    }
    FindClose(search);
    return entries;
}

}  // namespace support
