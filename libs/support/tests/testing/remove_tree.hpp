// Removes a test's folder tree, counting an entry that is gone by the time it is reached as removed.
// libstdc++'s std::filesystem::remove_all (MinGW) spins for ever when an entry it listed vanishes before it
// removes it: a recording's lock file, for one, goes when the last handle to it closes, and under wine the
// handle an ended child held is closed by the server a moment after the child's end was reported.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace tarnel_test {

inline void remove_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    for (int pass = 0; pass < 3; ++pass) {
        std::error_code ec;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        for (const auto& child : children) {
            std::error_code gone;
            const auto status = fs::symlink_status(child, gone);
            if (gone || !fs::exists(status)) continue;
            if (fs::is_directory(status)) remove_tree(child);
            else fs::remove(child, gone);
        }
        if (fs::remove(root, ec) || !fs::exists(fs::symlink_status(root, ec))) return;
    }
}

}  // namespace tarnel_test
