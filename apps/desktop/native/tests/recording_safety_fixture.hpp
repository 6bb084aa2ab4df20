// What the recording safety tests share: a projects folder of their own, the environment of the commands,
// stand-in recorders that hold their folder's lock, and records as a crash leaves them. Each test file puts
// its tests under fixtures of its own names (a test suite lives in one file).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "lib/recording_commands.hpp"
#include "lib/start_up_listing.hpp"
#include "locking_stand_in.hpp"
#include "platform/folder_lock.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "testing/services.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using projects::Project;
using projects::ProjectStatus;


namespace tarnel_test::safety {


inline std::string slurp(const fs::path& p) {
    auto bytes = support::read_file(p);
    return bytes ? *bytes : "<" + bytes.error() + ">";
}

inline bool alive(pid_t pid) {
    // A zombie nobody reaps still answers kill(0); it no longer runs.
    auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class SafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        support::ignore_sigpipe();
        char tmpl[] = "/tmp/tarnel-safety-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        root_ = base_ / "projects";
        outside_ = base_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        env_.projects_dir = [this] { return projects::projects_dir(base_); };
        env_.emit = [](std::string_view, support::json::Value) -> std::expected<void, std::string> { return {}; };
        env_.reveal = [this](const fs::path& p) -> std::expected<void, std::string> {
            revealed_.push_back(p);
            return {};
        };
    }
    void TearDown() override {
        for (auto& c : children_) {
            ::kill(c.pid(), SIGCONT);
            c.kill();
            c.wait();
        }
        if (auto g = state_.active.lock(); g && **g) {
            (**g)->recorder.ffmpeg.kill();
            (**g)->recorder.ffmpeg.wait();
        }
        fs::remove_all(base_);
    }

    Project recording(const std::string& id, const fs::path& folder) {
        Project p;
        p.id = id;
        p.title = "T";
        p.status = ProjectStatus::RECORDING;
        p.mediaPath = folder / "source.mp4";
        p.createdAt = {1700000000, 0};
        p.updatedAt = p.createdAt;
        p.completionKey = "k";
        return p;
    }

    static lib::CaptureOptions screen(std::string title, std::uint32_t width = 640, std::uint32_t height = 480) {
        lib::CaptureOptions o;
        o.title = std::move(title);
        o.videoSourceId = "monitor:1:0:0:" + std::to_string(width) + ":" + std::to_string(height);
        o.width = width;
        o.height = height;
        o.frameRate = 15;
        o.quality = 30;
        return o;
    }

    // A stand-in for a recorder left behind by a run that ended: it holds the folder's lock, as FFmpeg does,
    // and runs `script` (with the media path as $0).
    pid_t writer(const fs::path& folder, const std::string& script) {
        auto lock = projects::lock_recording_folder(folder);
        EXPECT_TRUE(lock) << lock.error();
        support::SpawnOptions o;
        o.hold_fd = lock->fd();
        o.out = support::Stdio::pipe;
        auto child = support::spawn({"sh", "-c", script, (folder / "source.mp4").string()}, o);
        EXPECT_TRUE(child) << child.error();
        char c;
        EXPECT_EQ(::read(child->stdout_fd(), &c, 1), 1) << "the writer never got ready";
        children_.push_back(std::move(*child));
        return children_.back().pid();
    }

    fs::path base_, root_, outside_;
    lib::RecordingEnv env_;
    lib::DesktopState state_;
    std::vector<fs::path> revealed_;
    std::vector<support::Child> children_;
};

// The holder that is no recorder: a script that holds the lock and ignores SIGTERM.
inline constexpr const char* deaf_script = "trap '' TERM; echo ready; while :; do sleep 0.05; done";

// FFmpeg's arguments for a recording into `output` from a generated picture, paced to real time.
inline std::vector<std::string> picture_into(const fs::path& output) {
    return {"-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-c:v", "mpeg4", "-f", "mp4", "-y",
            output.string()};
}

// FFmpeg's arguments for a recording into `output` that waits for ever to open `fifo`, which nobody writes:
// a SIGTERM interrupts nothing there, so it is a recorder that will not end.
inline std::vector<std::string> waiting_into(const fs::path& fifo, const fs::path& output) {
    return {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", fifo.string(), "-y", output.string()};
}

// The folder that a listing holds for the recording running now is never judged, and neither is one that
// another process holds: only this program's recorder for that very folder, left by an earlier run, may be
// ended, and then apart from the listing.
class LeftRecorderTest : public SafetyTest {
protected:
    void TearDown() override {
        for (pid_t pid : left_) ::kill(pid, SIGKILL);
        SafetyTest::TearDown();
    }

    // FFmpeg (or `program`) left recording by a run that ended: it holds `folder`'s lock alone, as the recorder
    // does, with the mark the program gives its recorder (of `marked_for`, by default the folder itself; none
    // when empty), and is no child of this process (the shell that started it has ended). Returns once `ready`
    // holds.
    pid_t left_ffmpeg(const fs::path& folder, const std::vector<std::string>& args, const std::function<bool()>& ready,
                      std::optional<fs::path> marked_for = {}, const std::string& program = "ffmpeg") {
        std::string mark;
        if (marked_for && !marked_for->empty()) {
            auto other = projects::lock_recording_folder(*marked_for);
            EXPECT_TRUE(other) << other.error();
            if (other) mark = platform::folder_holder_mark(*other);
        }
        auto lock = projects::lock_recording_folder(folder);
        EXPECT_TRUE(lock) << lock.error();
        if (!lock) return 0;
        if (!marked_for) mark = platform::folder_holder_mark(*lock);
        support::SpawnOptions o;
        o.hold_fd = lock->fd();
        o.out = support::Stdio::pipe;
        if (!mark.empty()) o.env.push_back(mark);
        std::vector<std::string> argv = {"sh", "-c", "\"$0\" -hide_banner -nostdin -loglevel error \"$@\" "
                                                     "</dev/null >/dev/null 2>&1 & echo $!", program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto shell = support::spawn(argv, o);
        EXPECT_TRUE(shell) << shell.error();
        if (!shell) return 0;
        std::string out;
        char c;
        while (::read(shell->stdout_fd(), &c, 1) == 1) out += c;
        shell->wait();
        const pid_t pid = static_cast<pid_t>(std::atol(out.c_str()));
        EXPECT_GT(pid, 0);
        left_.push_back(pid);
        while (alive(pid) && !ready()) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(alive(pid)) << "FFmpeg ended at its start";
        return pid;
    }

    // A recording that a crash cut off, its record in RECORDING.
    fs::path crashed(const std::string& name) {
        const auto folder = root_ / name;
        EXPECT_TRUE(projects::save_project(folder, recording(name, folder)));
        return folder;
    }

    static bool writing(const fs::path& media) {
        std::error_code ec;
        return fs::file_size(media, ec) > 4096 && !ec;
    }

    // Whether `media` is a finished MP4: FFmpeg writes its index last, when it closes the file.
    static bool finished(const fs::path& media) { return slurp(media).find("moov") != std::string::npos; }

    static std::optional<ProjectStatus> on_disk(const fs::path& folder) {
        auto record = projects::read_project_file(slurp(folder / "project.json"));
        if (!record) return std::nullopt;
        return record->status;
    }

    std::vector<pid_t> left_;
};

}  // namespace tarnel_test::safety
