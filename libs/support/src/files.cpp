#include "support/files.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "files_internal.hpp"
#include "random.hpp"
#include "support/gcc_warnings.hpp"

namespace support {
namespace {

// Names a temporary sibling "<name>.<pid>-<token>-<n>.tmp": unique per write, so two writers in one folder
// never write into each other's file, and telling which process made it, so leftovers of a crashed writer can
// be told from a live writer's file. The token tells this process from an earlier one that had the same id.
const std::string& process_token() {
    static const std::string token = [] {
        std::uint32_t r = 0;
        if (!fill_random(&r, sizeof r)) {
            r = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", r);
        return std::string(buf);
    }();
    return token;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path tmp = target;
    SUPPORT_STRING_CONCAT_BEGIN
    tmp += "." + std::to_string(files_os::current_process_id()) + "-" + process_token() + "-" +
           std::to_string(counter++) + ".tmp";
    SUPPORT_STRING_CONCAT_END
    return tmp;
}

// Whether `middle` ("<pid>-<token>-<n>", or "" for the fixed name of earlier versions) names a temporary file
// whose writer is gone.
bool left_by_dead_writer(std::string_view middle) {
    if (middle.empty()) return true;
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    const auto token_end = middle.find('-', dash + 1);
    if (token_end == std::string_view::npos) return false;
    long long pid = 0;
    for (char c : middle.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > 1'000'000'000) return false;
        pid = pid * 10 + (c - '0');
    }
    if (pid == files_os::current_process_id()) return middle.substr(dash + 1, token_end - dash - 1) != process_token();
    return files_os::process_is_gone(pid);
}

// Removes the temporary siblings of `target` that a crashed writer left behind; they are never read.
void remove_leftovers(const std::filesystem::path& target) {
    const std::string prefix = target.filename().string() + ".";
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0 ||
            !name.ends_with("tmp")) {
            continue;
        }
        std::string_view middle(name);
        middle.remove_prefix(prefix.size());
        middle.remove_suffix(3);
        if (!middle.empty() && middle.back() != '.') continue;
        if (!middle.empty()) middle.remove_suffix(1);
        if (left_by_dead_writer(middle)) files_os::remove_file(it->path());
    }
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         Flush flush) {
    const std::filesystem::path tmp = temporary_sibling(target);
    if (auto written = files_os::write_new_file(tmp, bytes, flush); !written) return written;
    if (auto renamed = files_os::rename_over(tmp, target); !renamed) {
        files_os::remove_file(tmp);
        return renamed;
    }
    remove_leftovers(target);
    // The rename has happened; a folder that cannot be flushed leaves the new content in place.
    if (flush == Flush::to_device) files_os::flush_folder_of(target);
    return {};
}

ReadableFile FileOpener::adopt(std::intptr_t handle, std::uint64_t size) {
    ReadableFile file;
    file.handle_ = handle;
    file.size_ = size;
    return file;
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        ReadableFile gone(std::move(*this));
        handle_ = std::exchange(other.handle_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::expected<std::optional<std::string>, std::string> read_file_within(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes, Links links) {
    auto file = open_for_reading(path, links);
    if (!file) return std::unexpected(std::move(file.error().text));
    return file->read_within(max_bytes);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, Links links) {
    auto bytes = read_file_within(path, std::numeric_limits<std::uint64_t>::max(), links);
    if (!bytes) return std::unexpected(bytes.error());
    return std::move(**bytes);  // no file holds more than the largest bound
}

std::expected<std::string, std::string> read_file_at_most(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                          Links links) {
    auto bytes = read_file_within(path, max_bytes, links);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) {
        const std::u8string name = path.filename().u8string();
        return std::unexpected(std::string(name.begin(), name.end()) + " is too large (over " +
                               std::to_string(max_bytes) + " bytes)");
    }
    return std::move(**bytes);
}

}  // namespace support
