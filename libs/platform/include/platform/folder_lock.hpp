// The lock on a folder that a child process writes into: a screen recording's project folder, a meeting's
// folder. The program holds it, and so does the child (FFmpeg), which inherits it as a descriptor
// (SpawnOptions::hold_fd), so it is free only once both have ended, however they ended: a killed program's
// FFmpeg goes on closing its files. Whoever judges such a folder (a start-up repair, a recovery pass) does so
// only with the lock in hand. On Linux a flock on the folder itself; on Windows the folder's "recording.lock"
// opened with no sharing, deleted when its last handle closes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Move-only; dropping it releases this holder's part.
class FolderLock {
public:
    FolderLock() = default;
    explicit FolderLock(int fd) : fd_(fd) {}
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();
    int fd() const { return fd_; }  // what a child is given to hold; -1 when empty

private:
    int fd_ = -1;
};

struct FolderLockFailure {
    bool held = false;  // another holder has the lock: the folder is still being written
    std::string text;   // the system's text
};

// Takes the lock of `folder`, opened without following a link in its place (a link, or on Windows a link or
// junction, is refused with the system's text for it). Never waits; a lock that another holder has fails with
// `held` set. This is also how a folder is tested: whoever gets the lock may judge the folder. Safe from any
// thread.
std::expected<FolderLock, FolderLockFailure> lock_folder(const std::filesystem::path& folder);

// The environment entry ("NAME=value") that marks a child as one the program handed its part of `lock` to
// (SpawnOptions::env), naming the locked folder. A later run that finds the folder still held tells such a
// child, left behind by the run that started it, from any other holder by this mark alone
// (folder_lock_holders): whatever spawns a holder the program may have to end gives it this entry.
std::string folder_holder_mark(const FolderLock& lock);

struct FolderHolder {
    long long pid = 0;
    long long parent = 0;  // its parent's process id
    bool marked = false;   // it was started with folder_holder_mark of this very folder
};

// The processes other than this one that hold the lock of `folder` (the very folder a path to it names, such as
// /proc/self/fd/N/.). On Linux read from /proc; a process whose details cannot be read counts as unmarked.
// Windows ends every child with the program (a job object), and there nothing is listed.
std::vector<FolderHolder> folder_lock_holders(const std::filesystem::path& folder);

}  // namespace platform
