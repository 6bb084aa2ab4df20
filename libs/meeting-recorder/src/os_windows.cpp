#include "os.hpp"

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

}  // namespace meeting_recorder::os
