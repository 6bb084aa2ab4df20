// The capture start and the handle's operations. The start runs on its caller's thread and is the capture's
// only user until it starts the uploader and the supervisor; it holds the journal lock only to write the
// first journal and in the device check. Threads it starts: the level meter (detached at once), the uploader
// (never joined) and the supervisor (joined by stop_meeting_capture).
#include "meeting_recorder/capture.hpp"


#include <future>
#include <system_error>
#include <utility>

#include "meeting_recorder/ffmpeg_args.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/level_meter.hpp"
#include "meeting_recorder/records.hpp"
#include "platform/descriptors.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"
#include "support/time.hpp"

namespace meeting_recorder {
namespace {

std::string thread_error_text(const std::system_error& e) {
    return e.code().category() == std::system_category() || e.code().category() == std::generic_category()
               ? support::os_error_text(e.code().value())
               : std::string(e.what());
}

// What a start has running once FFmpeg is up, for the clean-up of a start that fails. The folder's lock is
// shared with the uploader once the capture runs, and goes when the last of them lets go.
struct Started {
    std::shared_ptr<MeetingFolderLock> lock;
    support::Child ffmpeg;
    std::vector<SystemAudioCapture> system_audio;

    void end_ffmpeg_and_audio() {
        ffmpeg.kill();
        ffmpeg.wait();
        for (auto& capture : system_audio) stop_system_audio(capture);
    }
};

// A start that fails after FFmpeg is running: nothing of it stays, on disk or running.
MeetingError abandon_failed_start(const std::filesystem::path& meeting_dir, Started& started, std::string text) {
    started.end_ffmpeg_and_audio();
    started.lock.reset();  // on Windows the lock is a file in the folder, which must be closed to go
    std::error_code ignored;
    std::filesystem::remove_all(meeting_dir, ignored);
    return MeetingError::message(std::move(text));
}

// The capture ended as it began, after the meeting was created and its journal written: the folder and
// journal stay, with the reason, for the recovery pass; no thread of the capture's own runs and no event is
// emitted.
MeetingError stopped_at_start(const std::filesystem::path& meeting_dir, Started& started,
                              support::Guarded<Journal>& journal, const std::string& meeting_id, StopReason reason) {
    started.end_ffmpeg_and_audio();
    if (auto guard = lock_journal(journal)) {
        (**guard).stop_reason = reason;
        (void)write_journal(meeting_dir, **guard);
    }
    return MeetingError::device_stopped_at_start(meeting_id);
}

}  // namespace

MeetingCapture& MeetingCapture::operator=(MeetingCapture&& other) noexcept {
    if (this != &other) {
        detach_threads();
        control = std::move(other.control);
        meeting_id = std::move(other.meeting_id);
        supervisor = std::move(other.supervisor);
        other.supervisor.reset();
        uploader = std::move(other.uploader);
        supervisor_finished = std::move(other.supervisor_finished);
    }
    return *this;
}

MeetingCapture::~MeetingCapture() { detach_threads(); }

void MeetingCapture::detach_threads() noexcept {
    if (supervisor && supervisor->joinable()) supervisor->detach();
    supervisor.reset();
    if (uploader.joinable()) uploader.detach();
}

std::expected<void, MeetingError> check_meeting_folder(const std::filesystem::path& path) {
    const auto kind = platform::entry_kind(path);
    if (!kind) return std::unexpected(MeetingError::io(kind.error()));
    if (*kind != platform::EntryKind::directory) return std::unexpected(MeetingError::io(not_plain_directory_text));
    return {};
}

std::expected<MeetingCapture, MeetingError> start_meeting_capture(MeetingCaptureSettings s, const CaptureHooks& hooks) {
    auto start_thread = [&](std::function<void()> body) {
        return hooks.start_thread ? hooks.start_thread(std::move(body)) : std::thread(std::move(body));
    };

    // 1. The meeting folder. The meetings folder that holds it is followed by nothing: a link planted in its
    //    place would send the recording somewhere else.
    std::error_code ec;
    if (s.meeting_dir.has_parent_path()) {
        std::filesystem::create_directories(s.meeting_dir.parent_path(), ec);
        if (ec) return std::unexpected(MeetingError::io(support::os_error_text(ec.value())));
        if (auto ok = platform::refuse_link(s.meeting_dir.parent_path()); !ok)
            return std::unexpected(MeetingError::io(ok.error()));
    }
    std::filesystem::create_directories(s.meeting_dir, ec);
    if (ec) return std::unexpected(MeetingError::io(support::os_error_text(ec.value())));
    if (auto ok = check_meeting_folder(s.meeting_dir); !ok) return std::unexpected(ok.error());
    Started started;
    {
        auto lock = lock_meeting_folder(s.meeting_dir);
        if (!lock) return std::unexpected(MeetingError::io(lock.error().text));
        started.lock = std::make_shared<MeetingFolderLock>(std::move(*lock));
    }

    // 2. Inputs: each request for the computer's sound becomes a pipe of its own capture.
    std::vector<CaptureInput> inputs;
    for (const CaptureInput& input : s.inputs) {
        if (input.is<CaptureInput::SystemAudio>()) {
            auto capture = start_system_audio();
            if (!capture) return std::unexpected(MeetingError::message(capture.error()));
            inputs.push_back(CaptureInput::SystemAudioPipe{capture->pipe_name()});
            started.system_audio.push_back(std::move(*capture));
        } else {
            inputs.push_back(input);
        }
    }

    // 3-5. Start time, clock offset, FFmpeg.
    const support::UtcDateTime started_at = support::UtcDateTime::now();
    std::optional<ClockOffset> offset;
    if (current_platform() != Platform::windows && clock_offset_applies(inputs, s.mode)) {
        offset = clock_offset_at(started_at);
    }
    std::vector<std::string> argv{s.ffmpeg};
    const auto args = build_meeting_ffmpeg_args(inputs, s.mode, s.meeting_dir, s.segment_seconds, offset);
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions options;
    options.in = support::Stdio::pipe;
    options.out = support::Stdio::pipe;
    options.err = support::Stdio::null;
    // When the program dies, FFmpeg must see one SIGTERM: a second makes it drop the writes of the segment in
    // progress and of its line in the segment list.
    options.single_end_signal = true;
    // Killed before its sound threads have opened their pipes, the program would leave FFmpeg waiting in their
    // open.
    for (const auto& capture : started.system_audio) options.release_on_end.emplace_back(capture.pipe_name());
    // FFmpeg holds the folder's lock for as long as it lives, so no recovery pass judges the folder while it
    // still closes segments after the program has gone.
    options.hold_fd = started.lock->fd();
    auto child = support::spawn(argv, options);
    if (!child) return std::unexpected(MeetingError::message("could not start FFmpeg: " + child.error()));
    started.ffmpeg = std::move(*child);

    // 6. The level stream goes to the meter on a descriptor of its own; stdin stays with the process.
    const auto level_copy = platform::duplicate_fd(started.ffmpeg.stdout_fd());
    if (!level_copy) return std::unexpected(abandon_failed_start(s.meeting_dir, started, level_copy.error()));
    const int level_fd = *level_copy;

    // 7. Shared objects and the capture clock.
    auto tracker = std::make_shared<support::Guarded<ActivityTracker>>();
    tracker->lock_ignoring_poison()->limits = s.limits;
    const auto clock_start = std::chrono::steady_clock::now();
    const CaptureClock clock = hooks.clock ? hooks.clock(clock_start) : steady_capture_clock(clock_start);
    auto level_stream_alive = std::make_shared<std::atomic<bool>>(true);
    auto level_progress = std::make_shared<LevelProgress>();
    auto first_audio = std::make_shared<std::promise<void>>();
    std::future<void> first_audio_arrived = first_audio->get_future();

    // 8. The level meter, detached: it ends with FFmpeg's output.
    try {
        start_thread([level_fd, tracker, clock, level_stream_alive, first_audio, level_progress] {
            run_level_meter(level_fd, tracker, clock, level_stream_alive, std::optional(std::move(*first_audio)),
                            level_progress);
        }).detach();
    } catch (const std::system_error& e) {
        platform::close_fd(level_fd);
        return std::unexpected(abandon_failed_start(s.meeting_dir, started, thread_error_text(e)));
    }

    // 9. The first audio; a meter that ended without a block breaks its promise, which ends the wait at once.
    bool audio = first_audio_arrived.wait_for(s.first_audio_timeout) == std::future_status::ready;
    if (audio) {
        try {
            first_audio_arrived.get();
        } catch (const std::future_error&) {
            audio = false;
        }
    }
    if (!audio) return std::unexpected(abandon_failed_start(s.meeting_dir, started, no_audio_text));

    // 10. Only now, with audio flowing, the meeting is created.
    auto view = create_meeting(s.client, new_create_meeting_request(s.title, started_at, s.mode));
    if (!view) return std::unexpected(abandon_failed_start(s.meeting_dir, started, meeting_error_text(view.error())));
    const std::string meeting_id = view->id;

    // 11. The first journal.
    auto journal = std::make_shared<support::Guarded<Journal>>(
        Journal{meeting_id, s.client.base_url(), s.mode, {}, {}, std::nullopt, false});
    {
        auto guard = lock_journal(*journal);
        if (!guard) return std::unexpected(abandon_failed_start(s.meeting_dir, started, meeting_error_text(guard.error())));
        if (auto w = write_journal(s.meeting_dir, **guard); !w) {
            return std::unexpected(abandon_failed_start(s.meeting_dir, started, meeting_error_text(w.error())));
        }
    }

    // 12. The device may have stopped while the meeting was being created.
    if (hooks.before_device_check) hooks.before_device_check();
    if (!level_stream_alive->load() || started.ffmpeg.try_wait()) {
        return std::unexpected(stopped_at_start(s.meeting_dir, started, *journal, meeting_id, StopReason::device_lost));
    }

    // 13-14. Uploader and supervisor. The uploader waits at a gate until the supervisor runs too, so a
    // supervisor that cannot be started leaves no uploader behind to finalize a capture that never ran.
    auto uploader_stop = std::make_shared<std::atomic<bool>>(false);
    auto stop_reason_slot = std::make_shared<support::Guarded<std::optional<StopReason>>>();
    auto uploader_parts = std::make_shared<UploaderParts>(UploaderParts{
        s.client, s.meeting_dir, s.upload_interval, journal, uploader_stop, stop_reason_slot, s.events,
        hooks.uploader});
    auto gate = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> gate_open = gate->get_future().share();
    std::thread uploader;
    try {
        uploader = start_thread([uploader_parts, gate_open, lock = started.lock] {
            try {
                if (!gate_open.get()) return;
            } catch (...) {
                return;
            }
            run_uploader(std::move(*uploader_parts));
        });
    } catch (const std::system_error&) {
        return std::unexpected(stopped_at_start(s.meeting_dir, started, *journal, meeting_id, StopReason::interrupted));
    }

    auto [sender, receiver] = make_control_channel();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto supervisor_parts = std::make_shared<SupervisorParts>(SupervisorParts{
        std::move(started.ffmpeg), std::move(receiver), s.meeting_dir, std::move(started.system_audio), clock,
        tracker, level_stream_alive, journal, s.events, uploader_stop, stop_reason_slot, std::move(s.liveness),
        hooks.supervisor, level_progress});
    std::thread supervisor;
    try {
        supervisor = start_thread([supervisor_parts, finished] {
            run_supervisor(std::move(*supervisor_parts));
            finished->store(true);
        });
    } catch (const std::system_error&) {
        gate->set_value(false);
        uploader.join();
        started.ffmpeg = std::move(supervisor_parts->ffmpeg);
        started.system_audio = std::move(supervisor_parts->system_audio);
        return std::unexpected(stopped_at_start(s.meeting_dir, started, *journal, meeting_id, StopReason::interrupted));
    }
    gate->set_value(true);

    // 15. The handle.
    MeetingCapture capture;
    capture.control = std::move(sender);
    capture.meeting_id = meeting_id;
    capture.supervisor = std::move(supervisor);
    capture.uploader = std::move(uploader);
    capture.supervisor_finished = std::move(finished);
    return capture;
}

bool meeting_capture_running(const MeetingCapture& capture) {
    return capture.supervisor && capture.supervisor->joinable() && capture.supervisor_finished &&
           !capture.supervisor_finished->load();
}

void stop_meeting_capture(MeetingCapture& capture) {
    (void)capture.control.send(ControlEvent::Stop);
    if (!capture.supervisor) return;
    std::thread supervisor = std::move(*capture.supervisor);
    capture.supervisor.reset();
    if (!supervisor.joinable()) return;
    try {
        supervisor.join();
    } catch (const std::system_error&) {
        // Called from the supervisor's own thread (an event sink that stops its capture): it cannot wait
        // for itself, and the stop sequence is already under way.
        supervisor.detach();
    }
}

std::expected<void, SendError> signal_meeting_capture(const MeetingCapture& capture, ControlEvent event) {
    return capture.control.send(event);
}

}  // namespace meeting_recorder
