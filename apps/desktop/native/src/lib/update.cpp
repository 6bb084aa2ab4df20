#include "lib/update.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/app.hpp"
#include "framework/dispatcher.hpp"
#include "lib/app_config.hpp"
#include "lib/recording_commands.hpp"
#include "meeting/control.hpp"

namespace lib {

namespace updater = framework::updater;

std::expected<void, std::string> refuse_while_recording(DesktopState& desktop,
                                                        const std::function<bool()>& meeting_recording) {
    {
        auto active = desktop.active.lock();
        if (!active) return std::unexpected(active.error());
        if (active.value()->has_value()) return std::unexpected(std::string(stop_recording_before_update_text));
    }  // released before the meeting lock is taken: the two are never held together
    if (meeting_recording && meeting_recording()) return std::unexpected(std::string(stop_recording_before_update_text));
    return {};
}

std::optional<std::string> find_update(const UpdateEnv& env) {
    auto u = updater::Updater::create(env.settings, env.current_version);
    if (!u) return std::nullopt;
    auto found = u->check();
    if (!found || !found->has_value()) return std::nullopt;
    return (*found)->version;
}

// The check at start-up waits this long before its request. That first request loads libcurl and the libraries
// it needs (about 25 ms, holding the dynamic loader's lock); made while the window starts, it held up every
// thread the window started meanwhile (measured: the scheme registration's 0.4 ms became 24-32 ms). A second
// later the page is up and nothing waits on it.
constexpr auto start_up_check_delay = std::chrono::seconds(1);

namespace {

// Start-up's check, on a thread of its own that the exit joins. On the runtime instead, a check still waiting or
// running when the window closed kept the runtime alive past the program's end: its request then ran in libcurl
// and OpenSSL while their exit handlers freed them.
struct StartUpCheck {
    std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;  // under mutex
    std::thread thread;   // under mutex
};

// Never destroyed: the exit handlers must not meet a joinable thread here.
StartUpCheck& start_up_check() {
    static auto* check = new StartUpCheck;
    return *check;
}

}  // namespace

void check_for_update(const framework::App& app) {
    StartUpCheck& check = start_up_check();
    std::lock_guard lock(check.mutex);
    if (check.ending || check.thread.joinable()) return;
    try {
        check.thread = std::thread([app] {
            StartUpCheck& check = start_up_check();
            {
                std::unique_lock lock(check.mutex);
                if (check.changed.wait_for(lock, start_up_check_delay, [&] { return check.ending; })) return;
            }
            try {
                if (auto version = find_update(update_env(app)))
                    (void)app.emit_latched(update_available_event, support::json::Value(*version));
            } catch (...) {
                // The check reports nothing, whatever happens.
            }
        });
    } catch (const std::system_error&) {
        // No thread, no check: it reports nothing either.
    }
}

bool finish_update_check(std::chrono::milliseconds limit) {
    StartUpCheck& check = start_up_check();
    std::thread thread;
    {
        std::lock_guard lock(check.mutex);
        check.ending = true;
        thread = std::move(check.thread);
    }
    check.changed.notify_all();
    // Every transfer ends or is refused from here on, so the thread has nothing left that can hold it.
    const bool ended = updater::end_transfers(limit);
    if (!thread.joinable()) return ended;
    if (!ended) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

void check_for_update(const framework::App& app, std::function<UpdateEnv()> env) {
    app.spawn([app, env = std::move(env)] {
        try {
            if (auto version = find_update(env()))
                (void)app.emit_latched(update_available_event, support::json::Value(*version));
        } catch (...) {
            // The check reports nothing, whatever happens.
        }
    });
}

std::expected<void, std::string> install_update(const UpdateEnv& env, DesktopState& desktop) {
    if (auto refused = refuse_while_recording(desktop, env.meeting_recording); !refused) return refused;

    auto u = updater::Updater::create(env.settings, env.current_version);
    if (!u) return std::unexpected(u.error());
    auto found = u->check();
    if (!found) return std::unexpected(found.error());
    if (!found->has_value()) return std::unexpected(std::string(already_up_to_date_text));
    const updater::Update& update = **found;

    auto bytes = u->download(update);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto verified = u->verify(update, *bytes); !verified) return verified;

    // A recording may have started while the release downloaded; replacing the program now would end it. The
    // recorder lock then stays held through the install and the restart, so none can start in between and be
    // cut off (its FFmpeg left recording with nobody to stop it). Meetings are held off the same way, and first:
    // the two locks are never taken in the other order.
    std::shared_ptr<void> meetings_held;
    if (env.hold_meetings) {
        meetings_held = env.hold_meetings();
        if (!meetings_held) return std::unexpected(std::string(stop_recording_before_update_text));
    } else if (env.meeting_recording && env.meeting_recording()) {
        return std::unexpected(std::string(stop_recording_before_update_text));
    }
    auto held = desktop.active.lock();
    if (!held) return std::unexpected(held.error());
    if (held.value()->has_value()) return std::unexpected(std::string(stop_recording_before_update_text));

    auto target = env.install_target();
    if (!target) return std::unexpected(target.error());
    if (auto installed = os::install_release(*target, *bytes); !installed) return installed;
    if (!env.hand_over) return {};
    return env.hand_over(*target);
}

UpdateEnv update_env(const framework::App& app) {
    UpdateEnv env;
    const AppConfig& config = app_config();
    // The endpoint and key are build settings (TARNEL_UPDATE_ENDPOINT, TARNEL_UPDATE_PUBLIC_KEY).
    env.settings.endpoints = {config.update_endpoint};
    env.settings.public_key = config.update_public_key;
    env.settings.require_signed_version = config.require_signed_version;
    env.current_version = config.version;
    if (auto* meetings = app.try_state<meeting::MeetingState>()) {
        env.meeting_recording = [meetings] { return meeting::is_meeting_recording(*meetings); };
        env.hold_meetings = [meetings] { return meeting::hold_while_no_meeting(*meetings); };
    }
    env.hand_over = os::hand_over;
    return env;
}

void register_update_commands(framework::CommandTable& t) {
    t.add("install_update", framework::RunsOn::worker,
          [](framework::App app, DesktopState& desktop) { return install_update(update_env(app), desktop); },
          framework::AppArg{}, framework::State<DesktopState>{"desktop"});
}

}  // namespace lib
