#include "os.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "support/files.hpp"

namespace meeting_recorder::os {

// _dup makes its copy inheritable; the copy is the program's own, so it is marked not to pass to a child that
// a shell or another library starts with every inheritable handle.
std::expected<int, std::string> duplicate_fd(int fd) {
    const int copy = ::_dup(fd);
    if (copy < 0) return std::unexpected(std::string(std::strerror(errno)));
    SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0);
    return copy;
}

std::ptrdiff_t read_some(int fd, unsigned char* buf, std::size_t size) {
    return ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

bool write_byte(int fd, char byte) { return ::_write(fd, &byte, 1) == 1; }

void close_fd(int fd) { ::_close(fd); }

std::expected<EntryKind, std::string> entry_kind(const std::filesystem::path& path) {
    auto failed = [](DWORD code) { return std::unexpected(support::os_error_text(static_cast<int>(code))); };
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return failed(::GetLastError());
    DWORD attributes = data.dwFileAttributes;
    DWORD tag = 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The tag tells a link from a reparse point that keeps the entry itself: read it from the entry's own
        // handle, opened without following it.
        const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
        FILE_ATTRIBUTE_TAG_INFO info{};
        const BOOL ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        if (!ok) return failed(error);
        attributes = info.FileAttributes;
        tag = info.ReparseTag;
    }
    return windows_entry_kind(attributes, tag);
}

std::expected<void, std::string> refuse_link(const std::filesystem::path& path) {
    WIN32_FIND_DATAW data{};
    HANDLE found = ::FindFirstFileW(path.c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) return {};
    ::FindClose(found);
    // dwReserved0 holds the reparse tag; the name-surrogate bit marks links and junctions.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (data.dwReserved0 & windows_tag_name_surrogate))
        return std::unexpected(support::os_error_text(ERROR_CANT_RESOLVE_FILENAME));
    return {};
}

// The lock is the file "recording.lock" in the folder, opened with no sharing: nobody else can open it while
// any handle to it is open. A byte-range lock belongs to one handle and would not pass to FFmpeg; the open
// file does (FFmpeg inherits a copy of the handle), so the lock is free only once both have let go of it.
std::expected<int, LockFailure> lock_folder(const std::filesystem::path& folder) {
    const auto kind = entry_kind(folder);
    if (!kind) return std::unexpected(LockFailure{false, kind.error()});
    if (*kind != EntryKind::directory)
        return std::unexpected(LockFailure{false, support::os_error_text(ERROR_CANT_RESOLVE_FILENAME)});
    HANDLE h = ::CreateFileW((folder / L"recording.lock").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return std::unexpected(LockFailure{code == ERROR_SHARING_VIOLATION, support::os_error_text(static_cast<int>(code))});
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return std::unexpected(LockFailure{false, support::os_error_text(ERROR_TOO_MANY_OPEN_FILES)});
    }
    return fd;
}

void release_folder_lock(int fd) { ::_close(fd); }


std::expected<void, std::string> truncate_file(const std::filesystem::path& path, std::uint64_t size) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(support::os_error_text(static_cast<int>(::GetLastError())));
    DWORD failed = 0;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
        failed = ::GetLastError();
    } else if (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        failed = ERROR_INVALID_PARAMETER;
    }
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!failed && (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))) failed = ::GetLastError();
    if (!failed && !::FlushFileBuffers(file)) failed = ::GetLastError();
    ::CloseHandle(file);
    if (failed) return std::unexpected(support::os_error_text(static_cast<int>(failed)));
    return {};
}

}  // namespace meeting_recorder::os
