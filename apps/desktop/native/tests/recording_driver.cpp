// A small program that records the screen as the application does, driven line by line on its standard input,
// so that a test can hold it up (SIGSTOP) or kill it as a whole process, as the machine or a crash would.
//
//   recording_driver <data folder> <options as JSON>
//
// Commands, one a line: start, first, pause, resume, stop. Each is answered with one line: "<command> ok <t>", t the
// steady clock in nanoseconds as the command answered (for "first": when FFmpeg captured its first picture,
// once known), or "<command> error <text>". After a start, a line "pids <FFmpeg>" follows; after a stop,
// "file <media path> <durationMs> <status>".
#include <stdio.h>

#include <chrono>
#include <iostream>
#include <string>

#include "lib/recording_commands.hpp"
#include "projects/store.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void answer(const std::string& command, const std::expected<void, std::string>& result) {
    if (result) std::cout << command << " ok " << now_ns() << std::endl;
    else std::cout << command << " error " << result.error() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: recording_driver <data folder> <options as JSON>\n";
        return 2;
    }
    support::ignore_sigpipe();
    const std::filesystem::path root = argv[1];
    auto options = support::json::from_text<lib::CaptureOptions>(argv[2]);
    if (!options) {
        std::cerr << "recording_driver: " << options.error() << "\n";
        return 2;
    }
    lib::RecordingEnv env;
    env.projects_dir = [root] { return projects::projects_dir(root); };
    env.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
    lib::DesktopState state;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "start") {
            auto started = lib::start_recording(env, state, *options);
            answer(line, started ? std::expected<void, std::string>{} : std::unexpected(started.error()));
            if (started) {
                auto guard = state.active.lock();
                const auto& recorder = (**guard)->recorder;
                std::cout << "pids " << recorder.ffmpeg.pid() << std::endl;
            }
        } else if (line == "first") {
            std::shared_ptr<meeting_recorder::RecordingTimeline> timeline;
            if (auto guard = state.active.lock(); guard && **guard) timeline = (**guard)->recorder.timeline;
            // The limit only ends a hang.
            const auto start = timeline ? timeline->wait_for_start(std::chrono::seconds(30)).start : std::nullopt;
            if (start) {
                std::cout << "first ok "
                          << std::chrono::duration_cast<std::chrono::nanoseconds>(start->time_since_epoch()).count()
                          << std::endl;
            } else {
                std::cout << "first error unknown" << std::endl;
            }
        } else if (line == "pause") {
            answer(line, lib::pause_recording(state));
        } else if (line == "resume") {
            answer(line, lib::resume_recording(state));
        } else if (line == "stop") {
            auto stopped = lib::stop_recording(env, state);
            answer(line, stopped ? std::expected<void, std::string>{} : std::unexpected(stopped.error()));
            if (stopped) {
                std::cout << "file " << stopped->mediaPath.string() << " " << stopped->durationMs << " "
                          << (stopped->status == projects::ProjectStatus::READY ? "READY" : "FAILED") << std::endl;
            }
        } else {
            std::cout << line << " error unknown command" << std::endl;
        }
    }
    return 0;
}
