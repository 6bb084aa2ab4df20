#include "lib/recording_commands.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "framework/app.hpp"
#include "framework/dispatcher.hpp"
#include "lib/capture.hpp"
#include "platform/reveal.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace lib {
namespace {

using namespace std::chrono_literals;
using projects::Project;
using projects::ProjectStatus;

std::expected<support::json::Value, std::string> payload(const Project& project) {
    return support::json::to_value(project);
}

std::expected<void, std::string> emit_project(const RecordingEnv& env, std::string_view event, const Project& p) {
    auto value = payload(p);
    if (!value) return std::unexpected(value.error());
    return env.emit(event, std::move(*value));
}

// Start-up's repair listing has ended; its result, not taken yet, waits for the first list_projects.
void after_start_repair(DesktopState& state) {
    if (auto kept = state.start_repair.wait()) *state.start_listing.lock_ignoring_poison() = std::move(*kept);
}

}  // namespace

StartRepair::~StartRepair() {
    if (thread_.joinable()) thread_.join();
}

void StartRepair::list(Shared& shared, const std::filesystem::path& root, const Listing& listing) {
    std::optional<StartListing> kept;
    try {
        auto stamp = folder_stamp(root);
        auto listed = listing(root);
        if (listed && stamp) kept = StartListing{root, *stamp, std::move(*listed)};
    } catch (...) {
        // Dropped like a listing that answers an error: the first list_projects lists again.
    }
    std::lock_guard lock(shared.mutex);
    shared.result = std::move(kept);
    shared.running = false;
    shared.ended.notify_all();
}

void StartRepair::start(std::filesystem::path root, Listing listing) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->running = true;
    }
    try {
        thread_ = std::thread([shared = shared_, root, listing] { list(*shared, root, listing); });
    } catch (const std::system_error&) {
        list(*shared_, root, listing);
    }
}

std::optional<StartListing> StartRepair::wait() {
    std::unique_lock lock(shared_->mutex);
    if (shared_->running) {
        ++shared_->waiting;
        shared_->ended.wait(lock, [this] { return !shared_->running; });
        --shared_->waiting;
    }
    return std::exchange(shared_->result, std::nullopt);
}

bool StartRepair::finish(std::chrono::milliseconds limit) {
    bool ended = false;
    {
        std::unique_lock lock(shared_->mutex);
        ended = shared_->ended.wait_for(lock, limit, [this] { return !shared_->running; });
    }
    if (thread_.joinable()) {
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    return ended;
}

std::size_t StartRepair::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting;
}

std::expected<std::vector<Project>, std::string> list_projects(const RecordingEnv& env, DesktopState& state) {
    after_start_repair(state);
    auto root = env.projects_dir();
    if (!root) return std::unexpected(root.error());
    // The running recording's record says RECORDING too; it is live, not interrupted, so it is listed as it is.
    std::optional<std::filesystem::path> live;
    {
        auto guard = state.active.lock_ignoring_poison();
        if (*guard) live = (*guard)->project_dir;
    }
    std::optional<StartListing> kept = std::exchange(*state.start_listing.lock_ignoring_poison(), std::nullopt);
    if (kept && !live && kept->root == *root && folder_stamp(*root) == kept->stamp) return std::move(kept->projects);
    return projects::load_projects(*root, live);
}

std::expected<Project, std::string> start_recording(const RecordingEnv& env, DesktopState& state,
                                                    const CaptureOptions& options) {
    // The repair would take this recording's lock for a crashed run's and end its FFmpeg.
    after_start_repair(state);
    state.start_listing.lock_ignoring_poison()->reset();
    if (trim_white_space(options.title).empty() || count_scalar_values(options.title) > 160)
        return std::unexpected(std::string(title_required_text));

    auto guard = state.active.lock();
    if (!guard) return std::unexpected(std::string(state_unavailable_text));
    if (**guard) return std::unexpected(std::string(already_active_text));

    const std::string id = support::Uuid::new_v4().hyphenated();
    auto root = env.projects_dir();
    if (!root) return std::unexpected(root.error());
    // save_project below makes the folder and answers the system's text when it cannot.
    const auto folder = *root / id;

    Project project;
    project.id = id;
    project.title = std::string(trim_white_space(options.title));
    project.status = ProjectStatus::RECORDING;
    project.mediaPath = folder / "source.mp4";
    project.durationMs = 0;
    project.createdAt = support::UtcDateTime::now();
    project.updatedAt = project.createdAt;
    project.completionKey = support::Uuid::new_v4().hyphenated();
    // A refused start leaves nothing behind: the folder is new and holds only what this start wrote, and left
    // in place it would list as a failed recording that the user never made.
    auto refuse = [&folder](std::string text) -> std::expected<Project, std::string> {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return std::unexpected(std::move(text));
    };
    if (auto saved = projects::save_project(folder, project); !saved) return refuse(saved.error());

    auto recorder = env.spawn(options, project.mediaPath);
    if (!recorder) return refuse(recorder.error());
    const auto started = std::chrono::steady_clock::now();
    (**guard).emplace(ActiveRecording{std::move(*recorder), project, folder, started, false});

    if (auto sent = emit_project(env, "recording-started", project); !sent) return std::unexpected(sent.error());
    return project;
}

namespace {

// A pause suspends FFmpeg, whose file keeps the wall clock: the pause stays in it as the last picture before
// it. The sound the program hands FFmpeg is placed by the timeline, so what is heard from the pause's mark to
// the resume's becomes silence. The mark comes first, so that no sound of the pause is placed as heard; a
// suspension that fails takes it back (a pause of no length).
std::expected<void, std::string> set_paused(DesktopState& state, bool paused) {
    auto guard = state.active.lock();
    if (!guard) return std::unexpected(std::string(state_unavailable_text));
    if (!**guard) return std::unexpected(std::string(no_active_text));
    ActiveRecording& active = ***guard;
    if (active.paused == paused) return {};
    auto& timeline = *active.recorder.timeline;
    if (paused) {
        const auto at = std::chrono::steady_clock::now();
        timeline.pause(at);
        if (auto r = set_process_suspended(active.recorder.ffmpeg, true); !r) {
            timeline.resume(at);
            return r;
        }
    } else {
        if (auto r = set_process_suspended(active.recorder.ffmpeg, false); !r) return r;
        timeline.resume(std::chrono::steady_clock::now());
    }
    active.paused = paused;
    return {};
}

}  // namespace

std::expected<void, std::string> pause_recording(DesktopState& state) { return set_paused(state, true); }
std::expected<void, std::string> resume_recording(DesktopState& state) { return set_paused(state, false); }

std::expected<Project, std::string> stop_recording(const RecordingEnv& env, DesktopState& state) {
    after_start_repair(state);
    state.start_listing.lock_ignoring_poison()->reset();
    std::optional<ActiveRecording> taken;
    {
        auto guard = state.active.lock();
        if (!guard) return std::unexpected(std::string(state_unavailable_text));
        if (!**guard) return std::unexpected(std::string(no_active_text));
        taken = std::move(**guard);
        (**guard).reset();
    }
    // From here on the recording is ours alone; whatever happens, dropping `taken` stops its system audio and
    // closes FFmpeg's handles.
    ActiveRecording& active = *taken;
    support::Child& ffmpeg = active.recorder.ffmpeg;

    // When FFmpeg cannot be asked to finish, it is ended here: released running, it would record on with nobody
    // left to stop it. Its file stays playable up to the last fragment, and the record, still RECORDING, is
    // repaired by the next listing.
    auto abandon = [&ffmpeg](std::string text) -> std::expected<Project, std::string> {
        ffmpeg.kill();
        ffmpeg.wait();
        return std::unexpected(std::move(text));
    };
    // Everything up to this instant is kept; FFmpeg gets at most stop_limit to finish the file.
    const auto stopped_at = std::chrono::steady_clock::now();
    active.recorder.timeline->stop(stopped_at);
    // A suspended FFmpeg cannot read its "q".
    if (active.paused) {
        if (auto r = set_process_suspended(ffmpeg, false); !r) return abandon(r.error());
    }
    // The sound is completed up to the stop and its pipe closed while FFmpeg reads its "q".
    if (auto* sound = active.recorder.piped_sound()) meeting_recorder::ask_sound_capture_to_end(*sound);
    std::optional<support::ExitStatus> status;
    // A broken pipe means FFmpeg has already ended (a rectangle off screen): its exit status tells the outcome.
    if (auto written = ffmpeg.write_stdin("q\n"); !written && !broken_pipe_error(written.error()))
        return abandon(written.error());
    ffmpeg.close_stdin();
    status = ffmpeg.wait_for(env.stop_limit, std::chrono::milliseconds(50));
    if (!status) {
        ffmpeg.kill();
        status = ffmpeg.wait();
    }

    Project& project = active.project;
    // The recording's length is what the file holds: from the start to the Stop, pauses included. The time FFmpeg
    // then takes to close the file (up to the whole limit on a busy machine) is in no file.
    project.durationMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(stopped_at - active.started).count());
    project.updatedAt = support::UtcDateTime::now();
    std::error_code size_error;
    const auto media_size = std::filesystem::file_size(project.mediaPath, size_error);
    const bool media_ok = !size_error && media_size > 0;
    // Asked to finish before its first frame, FFmpeg ends cleanly with a header and nothing to play.
    const bool has_frame = media_ok && media_has_video_frame(project.mediaPath);
    if (status->success() && has_frame) {
        project.status = ProjectStatus::READY;
    } else {
        project.status = ProjectStatus::FAILED;
        project.failure = status->success() && media_ok ? std::string(no_video_frame_text)
                                                        : "Recorder exited with " + exit_status_text(*status);
    }
    // Release the recorder (its log, the sound and its pipe's folder) before the record is final.
    taken->recorder.log.reset();
    taken->recorder.system_audio.reset();
    taken->recorder.microphone.reset();

    if (auto saved = projects::save_project(active.project_dir, project); !saved) return std::unexpected(saved.error());
    if (auto sent = emit_project(env, "recording-stopped", project); !sent) return std::unexpected(sent.error());
    return project;
}

std::expected<void, std::string> delete_project(const RecordingEnv& env, DesktopState& state,
                                                const std::string& project_id) {
    after_start_repair(state);
    state.start_listing.lock_ignoring_poison()->reset();
    auto parsed = support::parse_uuid(project_id);
    {
        auto guard = state.active.lock();
        if (!guard) return std::unexpected(std::string(state_unavailable_text));
        // Compared as UUIDs, so another spelling of the live id cannot remove the folder being recorded into.
        if (**guard) {
            auto active = support::parse_uuid((**guard)->project.id);
            if ((**guard)->project.id == project_id || (parsed && active && *parsed == *active))
                return std::unexpected(std::string(stop_before_delete_text));
        }
    }
    if (!parsed) return std::unexpected(std::string(invalid_project_id_text));
    auto root = env.projects_dir();
    if (!root) return std::unexpected(root.error());
    // Every spelling of an id names the folder of its canonical form, the only one projects are made with.
    return projects::remove_project_folder(*root / parsed->hyphenated());
}

std::expected<void, std::string> reveal_project(const RecordingEnv& env, const std::string& project_id) {
    auto parsed = support::parse_uuid(project_id);
    if (!parsed) return std::unexpected(std::string(invalid_project_id_text));
    auto root = env.projects_dir();
    if (!root) return std::unexpected(root.error());
    return env.reveal(*root / parsed->hyphenated());
}

std::expected<void, std::string> reveal_project(const RecordingEnv& env, DesktopState& state,
                                                const std::string& project_id) {
    after_start_repair(state);
    return reveal_project(env, project_id);
}

void stop_recording_at_exit(DesktopState& state) {
    {
        auto guard = state.active.lock();
        if (!guard || !**guard) return;
    }
    RecordingEnv env;
    env.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
    (void)stop_recording(env, state);
}

RecordingEnv recording_env(const framework::App& app) {
    RecordingEnv env;
    env.projects_dir = [app]() -> std::expected<std::filesystem::path, std::string> {
        auto base = app.local_data_dir();
        if (!base) return std::unexpected(base.error());
        return projects::projects_dir(*base);
    };
    env.emit = [app](std::string_view event, support::json::Value value) { return app.emit(event, std::move(value)); };
    env.reveal = platform::reveal_folder;
    return env;
}

void register_recording_commands(framework::CommandTable& t) {
    using framework::AppArg;
    using framework::Json;
    using framework::RunsOn;
    using framework::State;
    t.add("list_projects", RunsOn::event_loop,
          [](framework::App app, DesktopState& s) { return list_projects(recording_env(app), s); }, AppArg{},
          State<DesktopState>{});
    t.add("start_recording", RunsOn::event_loop,
          [](framework::App app, DesktopState& s, CaptureOptions o) { return start_recording(recording_env(app), s, o); },
          AppArg{}, State<DesktopState>{}, Json<CaptureOptions>{"options"});
    t.add("pause_recording", RunsOn::event_loop, [](DesktopState& s) { return pause_recording(s); },
          State<DesktopState>{});
    t.add("resume_recording", RunsOn::event_loop, [](DesktopState& s) { return resume_recording(s); },
          State<DesktopState>{});
    t.add("stop_recording", RunsOn::event_loop,
          [](framework::App app, DesktopState& s) { return stop_recording(recording_env(app), s); }, AppArg{},
          State<DesktopState>{});
    t.add("delete_project", RunsOn::event_loop,
          [](framework::App app, DesktopState& s, std::string id) { return delete_project(recording_env(app), s, id); },
          AppArg{}, State<DesktopState>{}, Json<std::string>{"projectId"});
    t.add("reveal_project", RunsOn::event_loop,
          [](framework::App app, DesktopState& s, std::string id) { return reveal_project(recording_env(app), s, id); },
          AppArg{}, State<DesktopState>{}, Json<std::string>{"projectId"});
    t.add("capture_capabilities", RunsOn::event_loop, [] { return capture_capabilities(); });
}

}  // namespace lib
