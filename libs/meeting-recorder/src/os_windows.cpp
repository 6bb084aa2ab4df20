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
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return std::unexpected(support::os_error_text(static_cast<int>(::GetLastError())));
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::other;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
    return EntryKind::regular;
}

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
