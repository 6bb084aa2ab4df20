#include "platform/reveal.hpp"

#include <thread>

#include "support/process.hpp"

namespace platform {

std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder) {
    support::SpawnOptions options;
    options.out = support::Stdio::inherit;
    options.err = support::Stdio::inherit;
    auto child = support::spawn({"xdg-open", folder.string()}, options);
    if (!child) return std::unexpected(child.error());
    // xdg-open may wait for the file manager; reap it without holding up the caller.
    std::thread([c = std::move(*child)]() mutable {
        try {
            c.wait();
        } catch (...) {
        }
    }).detach();
    return {};
}

}  // namespace platform
