// The folder lock on Windows: the file "recording.lock" in the folder, opened with no sharing, so nobody else
// can open it while any handle to it is open. A byte-range lock belongs to one handle and would not pass to
// FFmpeg; the open file does (FFmpeg inherits a copy of the handle), so the lock is free only once both have
// let go of it. The file is deleted when the last handle closes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>

#include "folder_lock_os.hpp"
#include "platform/folder_lock.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"

namespace platform {

std::expected<FolderLock, FolderLockFailure> lock_folder(const std::filesystem::path& folder) {
    const auto kind = entry_kind(folder);
    if (!kind) return std::unexpected(FolderLockFailure{false, kind.error()});
    if (*kind != EntryKind::directory)
        return std::unexpected(FolderLockFailure{false, support::os_error_text(ERROR_CANT_RESOLVE_FILENAME)});
    HANDLE h = ::CreateFileW((folder / L"recording.lock").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return std::unexpected(
            FolderLockFailure{code == ERROR_SHARING_VIOLATION, support::os_error_text(static_cast<int>(code))});
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return std::unexpected(FolderLockFailure{false, support::os_error_text(ERROR_TOO_MANY_OPEN_FILES)});
    }
    return FolderLock(fd);
}

void release_folder_lock(int fd) { ::_close(fd); }

// Names the lock file itself, which is made anew for each lock.
std::string folder_holder_mark(const FolderLock& lock) {
    std::string mark = "TARNEL_FOLDER_HOLDER=";
    BY_HANDLE_FILE_INFORMATION info{};
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(lock.fd()));
    if (lock.fd() < 0 || h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return mark;
    const unsigned long long index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return mark + std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

std::vector<FolderHolder> folder_lock_holders(const std::filesystem::path&) { return {}; }

}  // namespace platform
