// The window steps of a link, given by the window host.
#include "meeting/links.hpp"

#include "framework/host.hpp"

namespace meeting {

LinkWindow host_window(framework::Host& host) {
    constexpr std::string_view main = "main";
    return LinkWindow{
        [&host, main] { return host.has_window(main); },
        [&host, main] { host.unminimize_window(main); },
        [&host, main] { host.show_window(main); },
        [&host, main] { host.focus_window(main); },
    };
}

}  // namespace meeting
