// Deep links: new links (a second start's) to the application's listeners and to pages, the start link, and the
// scheme registration (the desktop file, and xdg-mime to make it each scheme's default handler).
#include "support/files.hpp"
#include "support/process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_gtk.hpp"

namespace framework {

void Host::Impl::deliver_links(const std::vector<std::string>& links) {
    for (auto& listener : link_listeners) {
        try {
            listener(links);
        } catch (...) {
        }
    }
    support::json::Value list = support::json::Value::array();
    for (const auto& l : links) list.push_back(l);
    (void)app.emit("deep-link://new-url", std::move(list));
}

std::expected<void, std::string> Host::register_deep_link_schemes() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string exe;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        exe = appimage;
    } else {
        exe = fs::read_symlink("/proc/self/exe", ec).string();
        if (ec) return std::unexpected(support::os_error_text(ec.value()));
    }
    fs::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute()) {
        base = fs::path(h) / ".local" / "share";
    } else {
        return std::unexpected(std::string("unknown path"));
    }
    fs::path folder = base / "applications";
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(support::os_error_text(ec.value()));
    std::string name = impl_->s.identifier + ".desktop";
    auto written = support::replace_file_atomically(
        folder / name, deep_link_desktop_entry(impl_->s.product_name, exe, impl_->s.deep_link_schemes),
        support::Flush::none);
    if (!written) return written;
    // xdg-mime is a shell script that takes a few hundred milliseconds, and starting it forks this large process
    // (about 100 ms measured at start-up); done here, on the event-loop thread during setup, either would hold
    // back the page's first files and commands. It is started and awaited on a thread of its own, which touches
    // nothing of the host; a failure to start it is as silent as its failure to finish.
    std::vector<std::vector<std::string>> commands;
    for (const auto& scheme : impl_->s.deep_link_schemes)
        commands.push_back({"xdg-mime", "default", name, "x-scheme-handler/" + scheme});
    std::thread([commands = std::move(commands)] {
        try {
            for (const auto& command : commands) {
                auto child = support::spawn(command);
                if (!child) continue;
                if (!child->wait_for(std::chrono::seconds(10))) {
                    child->kill();
                    child->wait();
                }
            }
        } catch (...) {
        }
    }).detach();
    return {};
}

std::optional<std::string> Host::start_link() const { return impl_->start_link; }

void Host::on_new_links(std::function<void(const std::vector<std::string>&)> listener) {
    impl_->link_listeners.push_back(std::move(listener));
}

}  // namespace framework
