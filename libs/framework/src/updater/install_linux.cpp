// Installing on Linux: the new executable replaces the running one (or the AppImage it runs from) through a
// flushed sibling and one rename, so the target is always either the old program or the whole new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "framework/updater.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "support/gcc_warnings.hpp"

namespace framework::updater {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<std::string> os_error() { return std::unexpected(support::os_error_text(errno)); }

}  // namespace

std::filesystem::path choose_install_target(const char* appimage, const char* appdir,
                                            const std::filesystem::path& executable) {
    namespace fs = std::filesystem;
    if (!appimage || appimage[0] != '/' || !appdir || appdir[0] != '/') return executable;
    std::error_code ec;
    if (!fs::is_regular_file(appimage, ec)) return executable;
    fs::path mount = fs::weakly_canonical(appdir, ec);
    if (ec) return executable;
    if (!mount.has_filename()) mount = mount.parent_path();  // a trailing separator
    const fs::path exe = fs::weakly_canonical(executable, ec);
    if (ec || !mount.has_filename()) return executable;
    // Inside means below the mount folder, compared name by name (/tmp/.mount_ab is not inside /tmp/.mount_a).
    auto e = exe.begin();
    for (const auto& name : mount) {
        if (e == exe.end() || name != *e) return executable;
        ++e;
    }
    if (e == exe.end()) return executable;
    return fs::path(appimage);
}

std::expected<std::filesystem::path, std::string> install_target() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(support::os_error_text(ec.value()));
    return choose_install_target(std::getenv("APPIMAGE"), std::getenv("APPDIR"), exe);
}

std::expected<void, std::string> install_executable(const std::filesystem::path& target, std::string_view bytes) {
    if (bytes.size() < 4 || bytes.substr(0, 4) != std::string_view("\x7f" "ELF", 4))
        return std::unexpected(std::string("invalid updater binary format"));

    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return os_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(support::os_error_text(EISDIR));

    const auto folder = target.parent_path();
    // A fresh name each time, so a left-over from a crashed install never collides with this one.
    SUPPORT_STRING_CONCAT_BEGIN
    const auto sibling = folder / ("." + target.filename().string() + ".update-" + support::Uuid::new_v4().simple());
    SUPPORT_STRING_CONCAT_END
    Fd file;
    file.fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (file.fd < 0) return os_error();

    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(file.fd);
        file.fd = -1;
        ::unlink(sibling.c_str());
        return std::unexpected(support::os_error_text(err));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The new program keeps the old one's permission bits (at least executable by its owner).
    if (::fchmod(file.fd, (st.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0) return fail(errno);
    if (::fsync(file.fd) != 0) return fail(errno);
    if (::close(file.fd) != 0) {
        file.fd = -1;
        const int err = errno;
        ::unlink(sibling.c_str());
        return std::unexpected(support::os_error_text(err));
    }
    file.fd = -1;
    if (::rename(sibling.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(sibling.c_str());
        return std::unexpected(support::os_error_text(err));
    }
    Fd dir;
    dir.fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);  // the rename is done; a failed folder flush does not undo it
    return {};
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::expected<void, std::string> restart(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return os_error();
}

}  // namespace framework::updater
