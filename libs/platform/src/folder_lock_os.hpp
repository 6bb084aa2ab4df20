// What the folder lock's two implementations (folder_lock_linux.cpp, folder_lock_windows.cpp) share.
#pragma once

namespace platform {

// Closes this holder's descriptor of the lock.
void release_folder_lock(int fd);

}  // namespace platform
