/*
 * Classifies a path, refuses links and sets a file's length through Win32 calls that look at the
 * entry itself, not at what a link leads to. Reparse points need the extra care, since the
 * attribute alone does not tell a link from other kinds; the tag decides that. The functions share
 * no state, and each hands back the system's error text on failure.
 */
#include <windows.h>

#include "platform/paths.hpp"
#include "support/files.hpp"

namespace platform {

std::expected<EntryKind, std::string> entry_kind(const std::filesystem::path& path) {
    auto failed = [](DWORD code) { return std::unexpected(support::os_error_text(static_cast<int>(code))); };
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return failed(::GetLastError());
    DWORD attributes = data.dwFileAttributes;
    DWORD tag = 0;
    // Other entries are classified from the first query alone, with tag 0 and no handle opened.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The tag tells a link from a reparse point that keeps the entry itself: read it from the entry's own
        // handle, opened without following it.
        const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
        FILE_ATTRIBUTE_TAG_INFO info{};
        const BOOL ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
        // Read before CloseHandle, which may overwrite the thread's last error.
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        if (!ok) return failed(error);
        // Attributes and tag now come from the same handle, so they describe one and the same
        // entry.
        attributes = info.FileAttributes;
        tag = info.ReparseTag;
    }
    return windows_entry_kind(attributes, tag);
}

std::expected<void, std::string> refuse_link(const std::filesystem::path& path) {
    WIN32_FIND_DATAW data{};
    HANDLE found = ::FindFirstFileW(path.c_str(), &data);
    // A path that cannot be found or read passes; only a link that was seen is refused.
    if (found == INVALID_HANDLE_VALUE) return {};
    ::FindClose(found);
    // dwReserved0 holds the reparse tag; the name-surrogate bit marks links and junctions.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (data.dwReserved0 & windows_tag_name_surrogate))
        return std::unexpected(support::os_error_text(ERROR_CANT_RESOLVE_FILENAME));
    return {};
}

std::expected<void, std::string> truncate_file(const std::filesystem::path& path, std::uint64_t size) {
    // The flag opens a link itself instead of its target, so the check below can see and refuse
    // it. Sharing everything lets the call succeed while others have the file open, if their own
    // sharing allows writing.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(support::os_error_text(static_cast<int>(::GetLastError())));
    DWORD failed = 0;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // Runs before the length changes: a link or a directory ends here with an error and is left as
    // it was.
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
        failed = ::GetLastError();
    } else if (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        failed = ERROR_INVALID_PARAMETER;
    }
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to be moved first.
    if (!failed && (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))) failed = ::GetLastError();
    // Success is reported only after the new length has been flushed to disk.
    if (!failed && !::FlushFileBuffers(file)) failed = ::GetLastError();
    ::CloseHandle(file);
    if (failed) return std::unexpected(support::os_error_text(static_cast<int>(failed)));
    return {};
}

}  // namespace platform
