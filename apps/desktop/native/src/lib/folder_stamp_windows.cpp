// The folder's volume and file index in place of device and inode; its last write and change times as the two
// times, left in Windows' 100 ns steps (they are only compared: in nanoseconds they would not fit).
#include <windows.h>

#include "lib/recording_commands.hpp"

namespace lib {

std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder) {
    HANDLE h = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    const bool ok = GetFileInformationByHandle(h, &info) &&
                    GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return FolderStamp{info.dwVolumeSerialNumber,
                       std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
                       times.LastWriteTime.QuadPart, times.ChangeTime.QuadPart};
}

}  // namespace lib
