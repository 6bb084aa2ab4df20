/*
 * Finds the per-user data folder, builds the core that the closures here share, and moves event
 * delivery onto the loop thread. An emit checks the event name first, then delivers at once when
 * already on the loop thread or posts the work there.
 */
#include "framework/app.hpp"

namespace framework {

// With identifier "app", an XDG value of "data" is skipped as relative and a home of "/home/u"
// gives /home/u/.local/share/app. Empty values count as unset.
std::expected<std::filesystem::path, std::string> data_dir_from_env(const char* xdg_data_home, const char* home,
                                                                      std::string_view identifier) {
    // Relative values are ignored: the XDG base-directory rules call them invalid, and a relative folder
    // would follow the working directory.
    if (xdg_data_home && *xdg_data_home) {
        std::filesystem::path p(xdg_data_home);
        if (p.is_absolute()) return p / std::string(identifier);
    }
    if (home && *home) {
        std::filesystem::path p(home);
        if (p.is_absolute()) return p / ".local" / "share" / std::string(identifier);
    }
    return std::unexpected(std::string(unknown_path_text));
}

App App::create(AppOptions options) {
    auto core = std::make_shared<Core>();
    core->identifier = std::move(options.identifier);
    core->loop = std::move(options.loop);
    if (!core->loop) throw std::invalid_argument("App::create needs an event loop");
    core->runtime = options.runtime ? std::move(options.runtime) : std::make_shared<Runtime>();
    return App(std::move(core));
}

// Off the loop thread, success means only that the name was valid and the delivery was queued. An
// emit made on the loop thread runs at once, so it can overtake ones posted earlier.
std::expected<void, std::string> App::emit(std::string_view event, support::json::Value payload) const {
    if (auto ok = check_event_name(event); !ok) return ok;
    if (core_->loop->is_loop_thread()) {
        core_->events.deliver(event, payload);
        return {};
    }
    // The core is kept alive by the posted closure, so a late emit never touches freed listeners.
    core_->loop->post([core = core_, event = std::string(event), payload = std::move(payload)] {
        core->events.deliver(event, payload);
    });
    return {};
}

std::expected<void, std::string> App::emit_latched(std::string_view event, support::json::Value payload) const {
    if (auto ok = check_event_name(event); !ok) return ok;
    // Latch and delivery share one task, so a listen handled on the loop cannot fall between them
    // and miss or repeat the event.
    run_on_loop([core = core_, event = std::string(event), payload = std::move(payload)] {
        core->events.latch(event, payload);
        core->events.deliver(event, payload);
    });
    return {};
}

void App::run_on_loop(Task task) const {
    if (core_->loop->is_loop_thread()) {
        task();
        return;
    }
    core_->loop->post(std::move(task));
}

}  // namespace framework
