// Files that must survive a crash, and the text of operating-system errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The system's message for an error code, then " (os error N)": "No such file or directory (os error 2)". On
// Windows the code is a Windows error code (GetLastError) and the message the system's own for it.
std::string os_error_text(int errnum);

enum class Flush { none, to_device };

// Replaces `target` atomically: writes a fresh temporary sibling "<name>.<pid>-<token>-<n>.tmp" (unique per
// write, so concurrent writers never share one), optionally flushes it to the device, renames it over the
// target and (with Flush::to_device) flushes the folder. A reader sees the old content or the new, never a
// mix; on failure the old file is untouched and the temporary file removed. The temporary file is created
// exclusively, close-on-exec and without following a link. After the rename, temporary siblings that a
// crashed writer left behind (its process gone, or the fixed "<name>.tmp" of earlier versions) are removed.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         Flush flush = Flush::to_device);

enum class Links { follow, refuse };

// Every file the program reads back is opened here. The open never waits: a FIFO planted in a file's place
// would otherwise hold it until some writer came, for ever. Only a regular file is taken: a FIFO, a device, a
// socket ("<file name> is not a regular file") or a folder ("Is a directory") fails at once.

// Why an open failed, for a caller that treats a file that is not there apart from one that cannot be read.
struct OpenFailure {
    enum class Kind {
        missing,  // nothing of that name (or a component on the way is no folder)
        link,     // a link where links are refused
        other,
    };
    Kind kind = Kind::other;
    std::string text;  // the system's text, or the texts above
};

// A regular file open for reading. Move-only; safe to use from one thread at a time.
class ReadableFile {
public:
    ReadableFile() = default;
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    bool is_open() const { return handle_ != -1; }
    // Its size when it was opened.
    std::uint64_t size() const { return size_; }
    // Up to `n` bytes from `offset`; fewer at the end of the file or on a read error.
    std::string read_at(std::uint64_t offset, std::uint64_t n) const;
    // The rest of the file when it holds at most `max_bytes`, else none; no more than `max_bytes` + 1 bytes
    // are read, whatever size the file claims.
    std::expected<std::optional<std::string>, std::string> read_within(std::uint64_t max_bytes);

private:
    friend struct FileOpener;
    std::intptr_t handle_ = -1;  // a descriptor on POSIX systems, a HANDLE on Windows
    std::uint64_t size_ = 0;
};

// Opens `path`; with Links::refuse a symbolic link (on Windows a reparse point) in the file's own place fails.
std::expected<ReadableFile, OpenFailure> open_for_reading(const std::filesystem::path& path,
                                                          Links links = Links::follow);

// Opens `relative` inside `folder` with no link anywhere on the way from `folder` (one in `folder`'s own path is
// followed), and never leaving it ("..", an absolute path): for files under a folder that strangers may write
// into. On Linux the kernel resolves the path in one step where it can (openat2), else it is walked a
// component at a time.
std::expected<ReadableFile, OpenFailure> open_for_reading_beneath(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& relative);

// The whole content of a file; with Links::refuse a symbolic link in the file's own place fails (ELOOP).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, Links links = Links::follow);

// The whole content of a file that holds at most `max_bytes`; none for a larger file, of which no more than
// `max_bytes` + 1 bytes are read (a file that a stranger grew or planted costs no more memory than one that
// fits). For files read back whose size the program's own writing bounds.
std::expected<std::optional<std::string>, std::string> read_file_within(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes,
                                                                        Links links = Links::follow);

// read_file_within for a file that a reader takes whole or not at all: a larger file fails like one that cannot
// be read, with the text "<file name> is too large (over <max_bytes> bytes)".
std::expected<std::string, std::string> read_file_at_most(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                          Links links = Links::follow);

// One entry of a folder listing: its name, or the system's text for an entry it failed to read.
using FolderEntry = std::expected<std::filesystem::path, std::string>;

// The entries of `folder` ("." and ".." left out) in the order the system yields them; the folder itself is
// never reached through a link in its place. An entry the system fails to read is answered as its error and
// the listing goes on with the next one; it ends at the folder's end, or when reading fails again right after
// a failure (the system gets no further there). A folder that cannot be opened answers its error.
std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::filesystem::path& folder);

}  // namespace support
