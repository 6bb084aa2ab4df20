/*
 * Stamps a folder with its device, inode, and modification and change times in nanoseconds, or
 * nothing when stat fails.
 */
#include <sys/stat.h>

#include "lib/recording_commands.hpp"

namespace lib {

std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FolderStamp{st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace lib
