// App: the handle that commands, the window host and the engine's callbacks share.
//
// Cheap to copy (one shared pointer); every copy reaches the same managed states, event loop, runtime and
// listeners. Built once at start-up with `App::create`, states registered with `manage` before the handle is
// handed to other threads.
//
// Thread safety: every member may be called from any thread. `emit` run on the event-loop thread delivers at
// once (so an event emitted by a synchronous command reaches the page before that command's answer); from any
// other thread it is posted to the loop and delivered in posting order.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "framework/event_loop.hpp"
#include "framework/events.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "support/json.hpp"

namespace framework {

inline constexpr const char* unknown_path_text = "unknown path";

struct AppOptions {
    std::string identifier;               // "dev.ombrel.tarnel": names the data folders
    std::shared_ptr<EventLoop> loop;      // required
    std::shared_ptr<Runtime> runtime;     // made with default options when absent
};

// The data folder for `identifier` from the environment's values: $XDG_DATA_HOME (when absolute) else
// $HOME/.local/share (when HOME is absolute), joined with the identifier; "unknown path" otherwise.
// Pure, so it is tested with any environment.
std::expected<std::filesystem::path, std::string> data_dir_from_env(const char* xdg_data_home, const char* home,
                                                                      std::string_view identifier);

class App {
public:
    static App create(AppOptions options);

    // ---- managed state --------------------------------------------------------------------------------------
    template <class T, class... Args>
    T& manage(Args&&... args) const {
        return core_->states.manage<T>(std::forward<Args>(args)...);
    }
    // The registered T or nullptr.
    template <class T>
    T* try_state() const {
        return core_->states.find<T>();
    }
    // The registered T; throws std::logic_error when T was never registered (a start-up mistake).
    template <class T>
    T& state() const {
        if (T* s = try_state<T>()) return *s;
        throw std::logic_error(std::string(state_not_managed_text) + ": " + typeid(T).name());
    }

    // ---- events ---------------------------------------------------------------------------------------------
    // Sends `payload` to every listener of `event` on every page. Fails only for a bad event name.
    std::expected<void, std::string> emit(std::string_view event, support::json::Value payload) const;
    // Like `emit`, and the event is latched (see `Events::latch`): a page that subscribes to it later still
    // receives it. Latching and delivery happen together on the loop, so no listener receives it twice.
    std::expected<void, std::string> emit_latched(std::string_view event, support::json::Value payload) const;
    Events& events() const { return core_->events; }

    // ---- threads --------------------------------------------------------------------------------------------
    EventLoop& loop() const { return *core_->loop; }
    std::shared_ptr<EventLoop> loop_handle() const { return core_->loop; }
    Runtime& runtime() const { return *core_->runtime; }
    // Runs `task` now when called on the loop thread, else posts it there.
    void run_on_loop(Task task) const;
    // Runs `task` on a runtime worker.
    void spawn(Task task) const { core_->runtime->spawn(std::move(task)); }
    template <class F>
    auto spawn_blocking(F f) const {
        return core_->runtime->spawn_blocking(std::move(f));
    }

    // ---- paths ----------------------------------------------------------------------------------------------
    // The local and the roaming application-data folders joined with the identifier: on Windows the user's
    // known folders LocalAppData and RoamingAppData, on Linux the XDG data folder for both; "unknown path" when
    // the system gives none. Neither creates the folder.
    std::expected<std::filesystem::path, std::string> local_data_dir() const;
    std::expected<std::filesystem::path, std::string> roaming_data_dir() const;
    const std::string& identifier() const { return core_->identifier; }

private:
    struct Core {
        std::string identifier;
        std::shared_ptr<EventLoop> loop;
        std::shared_ptr<Runtime> runtime;
        StateRegistry states;
        Events events;
    };
    explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace framework
