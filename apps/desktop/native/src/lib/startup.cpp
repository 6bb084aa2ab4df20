#include "lib/startup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "lib/app_config.hpp"
#include "lib/commands.hpp"
#include "lib/recording_commands.hpp"
#include "lib/start_up_listing.hpp"
#include "lib/update.hpp"
#include "meeting/control.hpp"
#include "meeting/links.hpp"
#include "meeting/recovery.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace lib {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
// How long the exit waits for meeting uploads, recovery passes and a repair listing still at work.
constexpr std::chrono::milliseconds meeting_exit_limit{10000};
// How long the exit waits for an update transfer it has cut short (libcurl notices within about a second).
constexpr std::chrono::milliseconds transfers_exit_limit{5000};

// The end of recorders an earlier run left behind, which may take seconds; only the exit waits for it.
StartRepair& left_recorders_end() {
    static StartRepair ending;
    return ending;
}

// A link that reached the program, at start or from a second start.
// The links that reached the program, at start or from a second start: pairing requests. Bringing the window
// forward needs the host, which outlives every link it delivers.
void deliver_deep_links(framework::Host& host, const std::vector<std::string>& links) {
    meeting::on_deep_link(host.app(), meeting::host_window(host), links);
}

struct ContextJob {
    const framework::AssetTable* assets;
    std::optional<AppContext> context;
    std::string panic;
};

void* run_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_app_context(*job->assets);
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown failure";
    }
    return nullptr;
}

}  // namespace

std::expected<void, std::string> setup_app(framework::Host& host) {
    const framework::App& app = host.app();
    // 1-2. The global shortcuts; another program holding one aborts start-up.
    if (auto ok = host.register_shortcut(record_shortcut); !ok) return ok;
    if (auto ok = host.register_shortcut(pause_shortcut); !ok) return ok;

    // 3-4. The projects folder (its error aborts start-up), then a listing that marks the recordings a crash
    //      interrupted. It runs on a thread of its own while the page loads; every projects command waits for
    //      it, so no recording can run before it has ended. The listing is kept for the page's first
    //      list_projects: with thousands of recordings, once is enough. It waits for no recorder: one that the
    //      previous run left writing is ended on a thread of its own, and a folder locked by anything else is
    //      not judged at this start.
    {
        auto base = app.local_data_dir();
        if (!base) return std::unexpected(base.error());
        auto projects = projects::projects_dir(*base);
        if (projects) {
            framework::trace_startup("setup-listing");
            app.state<DesktopState>().start_repair.start(*projects, [](const std::filesystem::path& root) {
                auto listed = list_at_start_up(root, left_recorders_end());
                framework::trace_startup("setup-listed");
                return listed;
            });
        } else if (!projects::projects_dir_is_link(*base)) {
            return std::unexpected(projects.error());
        }
        // A link planted in the projects folder's place is refused by every projects command, which answers
        // the page the system's text; meeting mode and its recovery do not depend on it, so the program starts.
    }
    // 5. Meetings an earlier run left unfinished, on a thread of their own.
    meeting::spawn_meeting_recovery(app);
    // 6. The update check, on a thread of its own; nobody waits for it but the exit.
    check_for_update(app);

    // 7. The scheme registration may fail (no xdg-utils, read-only folder); links then only work when forwarded.
    framework::trace_startup("setup-links");
    (void)host.register_deep_link_schemes();
    framework::trace_startup("setup-linked");

    // 8. New links from second starts.
    host.on_new_links([&host](const std::vector<std::string>& links) {
        deliver_deep_links(host, links);
    });

    // 9. The link this start was given.
    if (auto link = host.start_link()) meeting::handle_deep_link(app, meeting::host_window(host), *link);
    return {};
}

void on_second_instance(framework::Host& host, const std::vector<std::string>&, const std::string&) {
    host.focus_window("main");
}

void handle_shortcut(const framework::App& app, const std::string& shortcut, framework::ShortcutState state) {
    if (state != framework::ShortcutState::pressed) return;
    const char* event = shortcut == record_shortcut ? "shortcut-record" : "shortcut-pause";
    (void)app.emit(event, support::json::Value(nullptr));
}

int run(int argc, char** argv, const framework::AssetTable& assets) {
    framework::trace_startup("main");
    support::ignore_sigpipe();

    // Our own flag is taken out before the single-instance machinery sees the command line.
    bool automation = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
            automation = true;
            continue;
        }
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);

    // 1. The application: its event loop on GLib's main context, the task runtime.
    const AppConfig& config = app_config();
    framework::App app = framework::App::create({config.identifier, framework::make_glib_event_loop(), nullptr});

    // 2-3. Single instance and deep links are parts of the window host (below).
    // 4.   Managed states, in this order, from the one list the tests use too.
    manage_states(app);
    DesktopState& desktop = app.state<DesktopState>();
    // 5-6. The opener needs no state (xdg-open); the updater's settings come with the context.
    // 7-8. The shortcut handler, the setup hook and the dispatcher are handed to the host below.

    // 9. The context, on its own thread for the stack size.
    ContextJob job{&assets, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, run_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", support::os_error_text(rc).c_str());
        return 101;
    }
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    framework::trace_startup("context-built");
    if (!job.context) {
        std::fprintf(stderr, "creating the generated context panicked: %s\n", job.panic.c_str());
        return 101;
    }

    // 10. Build and run. A recording still running when the loop ends is finished before the program goes.
    int code = 0;
    try {
        auto dispatcher = std::make_shared<framework::Dispatcher>(app, command_table(), job.context->permissions);
        framework::HostHooks hooks;
        hooks.setup = setup_app;
        hooks.second_instance = on_second_instance;
        hooks.shortcut = [](framework::Host& host, const std::string& shortcut, framework::ShortcutState state) {
            handle_shortcut(host.app(), shortcut, state);
        };
        framework::Host host(host_settings(*job.context, automation), app, dispatcher, std::move(hooks));
        code = host.run(static_cast<int>(args.size()) - 1, args.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to run Tarnel desktop: %s\n", e.what());
        code = 101;
    }
    stop_recording_at_exit(desktop);
    // Start-up's update check ends before the program: dropped if it has not begun, cut short if its request is
    // under way (so is an install's download), its thread joined.
    const bool transfers_done = finish_update_check(transfers_exit_limit);
    // A meeting still recording is stopped so its files are complete; its uploader and any recovery pass get a
    // bounded time to finish, and so does start-up's repair listing if the window closed that early. Threads
    // still at work after that must not meet the program's static destructors: the process then ends at once,
    // and the next start finishes what they left (a repair replaces each record in one step).
    const bool meetings_done = meeting::finish_meetings_at_exit(app.state<meeting::MeetingState>(), meeting_exit_limit);
    // The recorders' end starts from the listing's thread: it is looked at only once that thread has ended.
    const bool repair_done =
        desktop.start_repair.finish(meeting_exit_limit) && left_recorders_end().finish(meeting_exit_limit);
    if (!transfers_done || !meetings_done || !repair_done) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace lib
