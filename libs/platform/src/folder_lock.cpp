/*
 * Hands a folder lock's descriptor from one object to another, leaving -1 behind, so that a
 * moved-from lock releases nothing.
 */
#include "platform/folder_lock.hpp"

#include <utility>

#include "folder_lock_os.hpp"

namespace platform {

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    // Without this test, a self-assignment would release the lock and keep its closed descriptor.
    if (this != &other) {
        if (fd_ >= 0) release_folder_lock(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) release_folder_lock(fd_);
}

}  // namespace platform
