// What a crash, a planted link or an odd argument must not do to recordings: a record judged while its file is
// still written, a write through a link, a READY recording without a frame, an id spelling that does nothing,
// a NUL that cuts a device name short.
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

namespace {

std::string slurp(const fs::path& p) {
    auto bytes = support::read_file(p);
    return bytes ? *bytes : "<" + bytes.error() + ">";
}

bool alive(pid_t pid) {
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
constexpr const char* deaf_script = "trap '' TERM; echo ready; while :; do sleep 0.05; done";

// FFmpeg's arguments for a recording into `output` from a generated picture, paced to real time.
std::vector<std::string> picture_into(const fs::path& output) {
    return {"-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-c:v", "mpeg4", "-f", "mp4", "-y",
            output.string()};
}

// FFmpeg's arguments for a recording into `output` that waits for ever to open `fifo`, which nobody writes:
// a SIGTERM interrupts nothing there, so it is a recorder that will not end.
std::vector<std::string> waiting_into(const fs::path& fifo, const fs::path& output) {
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

TEST_F(LeftRecorderTest, AFolderHeldByAnythingElseIsLeftAsItIsAndItsHolderAlone) {
    const auto other = crashed("other");
    const auto fifo = base_ / "silent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Named like the recorder, and its last argument is the folder's media file, as the recorder's is.
    fs::create_directories(base_ / "bin");
    const auto impostor = base_ / "bin" / "ffmpeg";
    std::ofstream(impostor) << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n";
    fs::permissions(impostor, fs::perms::owner_all);
    struct Case {
        const char* name;
        std::function<pid_t(const fs::path& folder)> holder;
    };
    const std::vector<Case> cases = {
        {"a script deaf to SIGTERM", [&](const fs::path& folder) { return writer(folder, deaf_script); }},
        {"FFmpeg left with another folder's mark",
         [&](const fs::path& folder) {
             return left_ffmpeg(folder, waiting_into(fifo, folder / "source.mp4"), [] { return true; }, other);
         }},
        {"a program named ffmpeg writing the folder's media file, not marked",
         [&](const fs::path& folder) {
             return left_ffmpeg(folder, waiting_into(fifo, folder / "source.mp4"), [] { return true; }, fs::path(),
                                impostor.string());
         }},
        {"FFmpeg of this run",
         [&](const fs::path& folder) {
             auto lock = projects::lock_recording_folder(folder);
             EXPECT_TRUE(lock);
             support::SpawnOptions o;
             o.hold_fd = lock->fd();
             std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error"};
             for (auto& a : waiting_into(fifo, folder / "source.mp4")) argv.push_back(a);
             auto child = support::spawn(argv, o);
             EXPECT_TRUE(child) << child.error();
             children_.push_back(std::move(*child));
             return children_.back().pid();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = crashed("held");
        const pid_t pid = c.holder(folder);
        std::vector<fs::path> left_behind;
        auto list = projects::load_projects(root_, std::nullopt, &left_behind);
        ASSERT_TRUE(list) << list.error();
        EXPECT_TRUE(left_behind.empty());
        EXPECT_EQ(on_disk(folder), ProjectStatus::RECORDING);
        // Even when asked to, the end leaves a holder that is not the folder's recorder alone.
        projects::end_left_recorders(root_, {"held"}, {1ms, 1ms});
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(on_disk(folder), ProjectStatus::RECORDING);
        ::kill(pid, SIGKILL);
        while (alive(pid)) std::this_thread::sleep_for(10ms);
        fs::remove_all(folder);
    }
}

// FFmpeg dropped its writes when it was sent a second SIGTERM: one that got its program's SIGTERM is only
// continued and given time to finish; one that never got it is sent one; one that will not end is killed.
TEST_F(LeftRecorderTest, ARecorderLeftBehindIsEndedAndItsRecordJudgedFromTheFinishedFile) {
    const auto fifo = base_ / "silent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool waits;           // blocked on its input, deaf to SIGTERM
        bool paused_with_term;  // stopped, its program's SIGTERM pending
        projects::EndLimits limits;
        ProjectStatus status;
    };
    const std::vector<Case> cases = {
        {"paused, its SIGTERM pending", false, true, {60s, 1ms}, ProjectStatus::RECOVERABLE},
        {"never told to end", false, false, {1ms, 60s}, ProjectStatus::RECOVERABLE},
        {"deaf to SIGTERM", true, false, {1ms, 1ms}, ProjectStatus::FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = crashed("left");
        const auto media = folder / "source.mp4";
        const pid_t pid = c.waits ? left_ffmpeg(folder, waiting_into(fifo, media), [] { return true; })
                                  : left_ffmpeg(folder, picture_into(media), [&] { return writing(media); });
        if (c.paused_with_term) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
        }
        std::vector<fs::path> left_behind;
        auto list = projects::load_projects(root_, std::nullopt, &left_behind);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(left_behind, std::vector<fs::path>{"left"});
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().status, ProjectStatus::RECORDING) << "the listing judged a folder still written";
        EXPECT_TRUE(alive(pid)) << "the listing ended the recorder";

        projects::end_left_recorders(root_, left_behind, c.limits);
        EXPECT_FALSE(alive(pid));
        EXPECT_EQ(on_disk(folder), c.status);
        if (!c.waits) {
            EXPECT_TRUE(finished(media)) << "the recorder did not finish its file";
        }
        fs::remove_all(folder);
    }
}

TEST_F(SafetyTest, NothingUnderTheProjectsFolderIsReachedThroughALink) {
    // An outside folder with a RECORDING record, reached through a linked project folder and a linked record.
    const auto elsewhere = outside_ / "victim";
    ASSERT_TRUE(projects::save_project(elsewhere, recording("victim", elsewhere)));
    std::ofstream(elsewhere / "source.mp4") << "x";
    const std::string before = slurp(elsewhere / "project.json");
    fs::create_directory_symlink(elsewhere, root_ / "linked-folder");
    fs::create_directories(root_ / "linked-record");
    fs::create_symlink(elsewhere / "project.json", root_ / "linked-record" / "project.json");

    // Records whose media path leaves their folder, or whose media file is a link, are judged without it.
    const auto away = root_ / "media-away";
    auto p = recording("media-away", away);
    p.mediaPath = elsewhere / "source.mp4";
    ASSERT_TRUE(projects::save_project(away, p));
    const auto linked_media = root_ / "media-linked";
    ASSERT_TRUE(projects::save_project(linked_media, recording("media-linked", linked_media)));
    fs::create_symlink(elsewhere / "source.mp4", linked_media / "source.mp4");

    auto list = projects::load_projects(root_);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(slurp(elsewhere / "project.json"), before) << "a record outside was rewritten";
    ASSERT_EQ(list->size(), 2u) << "linked entries are left out";
    for (const auto& listed : *list) {
        SCOPED_TRACE(listed.id);
        EXPECT_EQ(listed.status, ProjectStatus::FAILED);
    }

    // Saving into a linked folder is refused and writes nothing there.
    auto saved = projects::save_project(root_ / "linked-folder", recording("victim", elsewhere));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(slurp(elsewhere / "project.json"), before);
    EXPECT_FALSE(projects::lock_recording_folder(root_ / "linked-folder"));

    // A linked projects folder is refused as a whole.
    const auto other_base = base_ / "other";
    fs::create_directories(other_base);
    fs::create_directory_symlink(outside_, other_base / "projects");
    auto dir = projects::projects_dir(other_base);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(projects::load_projects(other_base / "projects"));
}

// Fragmented MP4 files as FFmpeg writes them: a whole one and the header alone that an early stop leaves.
class FrameTest : public SafetyTest {
protected:
    void SetUp() override {
        SafetyTest::SetUp();
        full_ = base_ / "full.mp4";
        auto made = support::run_and_capture(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-frames:v", "3",
             "-c:v", "libx264", "-g", "1", "-pix_fmt", "yuv420p", "-movflags",
             "+frag_keyframe+empty_moov+default_base_moof", full_.string()});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error());
        bytes_ = slurp(full_);
        header_end_ = bytes_.find("moof");
        ASSERT_NE(header_end_, std::string::npos);
        header_end_ -= 4;
    }
    fs::path write(const std::string& name, const std::string& content) {
        const auto p = base_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path full_;
    std::string bytes_;
    std::size_t header_end_ = 0;
};

TEST_F(FrameTest, AFileHoldsAFrameOnlyWithAWholeVideoFragment) {
    const std::size_t first_mdat = bytes_.find("mdat");
    struct Case {
        const char* name;
        std::string content;
        bool frame;
    };
    const std::vector<Case> cases = {
        {"whole file", bytes_, true},
        {"header only", bytes_.substr(0, header_end_), false},
        {"cut inside the first media data", bytes_.substr(0, first_mdat + 40), false},
        {"whole first fragment, the next cut short", bytes_.substr(0, bytes_.find("moof", first_mdat) + 16), true},
        {"empty", "", false},
        {"not MP4", "media", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::media_has_video_frame(write("case.mp4", c.content)), c.frame);
    }
    EXPECT_FALSE(lib::media_has_video_frame(base_ / "missing.mp4"));
}

// FFmpeg asked to finish before its first frame ends with 0 and a header: that recording failed.
TEST_F(FrameTest, AStopBeforeTheFirstFrameIsAFailureNeverReady) {
    struct Case {
        const char* name;
        std::string media;
        ProjectStatus status;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"header only", bytes_.substr(0, header_end_), ProjectStatus::FAILED,
         "The recording stopped before any video was captured"},
        {"frames", bytes_, ProjectStatus::READY, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = write("recorded.mp4", c.media);
        env_.spawn = [source](const lib::CaptureOptions&, const fs::path& media)
            -> std::expected<lib::RecorderProcess, std::string> {
            support::SpawnOptions o;
            o.in = support::Stdio::pipe;
            auto child = support::spawn({"sh", "-c", "cp \"$0\" \"$1\"; while read -r l; do [ \"$l\" = q ] && exit 0; done",
                                         source.string(), media.string()},
                                        o);
            if (!child) return std::unexpected(child.error());
            lib::RecorderProcess process{};
            process.ffmpeg = std::move(*child);
            return process;
        };
        const auto o = screen("Quick");
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        // The stand-in copies the file before it reads the "q".
        auto copied = [&] {
            std::error_code ec;
            return fs::file_size(started->mediaPath, ec) == c.media.size();
        };
        for (int i = 0; i < 500 && !copied(); ++i) std::this_thread::sleep_for(10ms);
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->status, c.status);
        EXPECT_EQ(stopped->failure, c.failure);
    }
}

// With the real recorder a stop right after the start is READY only with a frame in the file.
TEST_F(SafetyTest, FastStartStopWithTheRealRecorderIsNeverAnEmptyReady) {
    if (!std::getenv("DISPLAY")) TARNEL_SERVICE_MISSING() << "needs Xvfb (run inside scripts/with-test-services)";
    const auto o = screen("Quick", 320, 240);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto started = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(started) << started.error();
        if (i == 0) {
            // The recorder holds its folder with the mark by which a later run would know it as its own.
            const auto holders = platform::folder_lock_holders(fs::path(started->mediaPath).parent_path());
            ASSERT_EQ(holders.size(), 1u);
            EXPECT_TRUE(holders[0].marked);
        }
        auto stopped = lib::stop_recording(env_, state_);
        ASSERT_TRUE(stopped) << stopped.error();
        if (stopped->status == ProjectStatus::READY) {
            EXPECT_TRUE(lib::media_has_video_frame(stopped->mediaPath)) << fs::file_size(stopped->mediaPath);
        } else {
            EXPECT_EQ(stopped->status, ProjectStatus::FAILED);
            EXPECT_TRUE(stopped->failure) << "a failure without its text";
        }
    }
}

TEST_F(SafetyTest, EverySpellingOfAnIdNamesItsProject) {
    env_.spawn = [](const lib::CaptureOptions&, const fs::path&) -> std::expected<lib::RecorderProcess, std::string> {
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        auto child = support::spawn({"cat"}, o);
        if (!child) return std::unexpected(child.error());
        lib::RecorderProcess process{};
        process.ffmpeg = std::move(*child);
        return process;
    };
    const auto o = screen("Spelled");

    auto spellings = [](const std::string& id) {
        std::string upper = id, simple;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char ch : id) {
            if (ch != '-') simple += ch;
        }
        return std::vector<std::string>{upper, "{" + id + "}", "urn:uuid:" + id, simple, "{" + upper + "}"};
    };

    // The running recording is protected under every spelling.
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_TRUE(started) << started.error();
    for (const auto& id : spellings(started->id)) {
        SCOPED_TRACE(id);
        EXPECT_EQ(lib::delete_project(env_, state_, id).error(), "Stop the recording before deleting it");
        ASSERT_TRUE(lib::reveal_project(env_, id));
        EXPECT_EQ(revealed_.back(), root_ / started->id);
    }
    ASSERT_TRUE(lib::stop_recording(env_, state_));

    // Once stopped, each spelling deletes that project.
    for (const auto& pick : {0, 1, 2, 3, 4}) {
        auto made = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(lib::stop_recording(env_, state_));
        const std::string id = spellings(made->id)[static_cast<std::size_t>(pick)];
        SCOPED_TRACE(id);
        ASSERT_TRUE(fs::exists(root_ / made->id));
        ASSERT_TRUE(lib::delete_project(env_, state_, id));
        EXPECT_FALSE(fs::exists(root_ / made->id)) << "answered done and deleted nothing";
    }
    EXPECT_EQ(lib::delete_project(env_, state_, "{" + started->id).error(), "Invalid project ID");
    EXPECT_EQ(lib::reveal_project(env_, "urn:uuid:xyz").error(), "Invalid project ID");
}

// Start-up's repair listing runs on a thread of its own while the page loads and sends its first calls.
class StartRepairTest : public LeftRecorderTest {
protected:
    using LeftRecorderTest::crashed;

    // A record that a crash left in RECORDING, with its media file.
    fs::path crashed() {
        const auto folder = root_ / support::Uuid::new_v4().hyphenated();
        EXPECT_TRUE(projects::save_project(folder, recording(folder.filename().string(), folder)));
        std::ofstream(folder / "source.mp4") << "x";
        return folder;
    }

    // A stand-in recorder that, like FFmpeg, holds its folder's lock with the program.
    void use_locking_recorder() { env_.spawn = tarnel_test::locking_stand_in({"cat"}); }

    // Starts the repair listing of the projects folder held back at its start, runs `command` on a thread of its
    // own (standing in for the event loop) and, once the command waits for the listing or has ended without
    // waiting, lets the listing run. Answers whether the command waited.
    bool waited_for_repair(lib::DesktopState& state, const std::function<void()>& command) {
        std::promise<void> go;
        std::shared_future<void> held = go.get_future().share();
        state.start_repair.start(root_, [this, held](const fs::path& root) {
            held.wait();
            return lib::list_at_start_up(root, ending_, {300ms, 300ms});
        });
        std::atomic<bool> done{false};
        std::thread caller([&] {
            command();
            done = true;
        });
        while (state.start_repair.waiting() == 0 && !done) std::this_thread::yield();
        const bool waited = !done;
        go.set_value();
        caller.join();
        return waited;
    }

    lib::StartRepair ending_;  // the end of recorders left behind, which the listings above may start
};

// Each command that uses the projects folder waits for the listing, and so finds the interrupted recording
// already repaired when it first looks at the folder.
TEST_F(StartRepairTest, ProjectsCommandsWaitForTheListingAndSeeItsRepairs) {
    use_locking_recorder();
    struct Case {
        const char* name;
        std::function<void(lib::DesktopState&, const std::string& crashed_id)> command;
    };
    const std::vector<Case> cases = {
        {"list_projects",
         [this](lib::DesktopState& s, const std::string& id) {
             auto list = lib::list_projects(env_, s);
             ASSERT_TRUE(list) << list.error();
             auto it = std::find_if(list->begin(), list->end(), [&](const Project& p) { return p.id == id; });
             ASSERT_NE(it, list->end());
             EXPECT_EQ(it->status, ProjectStatus::RECOVERABLE);
         }},
        {"start_recording",
         [this](lib::DesktopState& s, const std::string&) {
             ASSERT_TRUE(lib::start_recording(env_, s, screen("New")));
             ASSERT_TRUE(lib::stop_recording(env_, s));
         }},
        {"delete_project",
         [this](lib::DesktopState& s, const std::string& id) { EXPECT_TRUE(lib::delete_project(env_, s, id)); }},
        {"reveal_project",
         [this](lib::DesktopState& s, const std::string& id) { EXPECT_TRUE(lib::reveal_project(env_, s, id)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = crashed();
        // What the interrupted record said when the command first asked for the projects folder.
        std::optional<ProjectStatus> seen;
        env_.projects_dir = [&] {
            if (!seen) seen = on_disk(folder);
            return projects::projects_dir(base_);
        };
        lib::DesktopState state;
        EXPECT_TRUE(waited_for_repair(state, [&] { c.command(state, folder.filename().string()); }));
        EXPECT_EQ(seen, ProjectStatus::RECOVERABLE);
        env_.projects_dir = [this] { return projects::projects_dir(base_); };
        fs::remove_all(folder);
    }
}

// A recording started while the listing runs is not taken for one that a crash left behind: its recorder is
// neither asked to end nor killed, and its record stays RECORDING.
TEST_F(StartRepairTest, ARecordingStartedDuringTheListingKeepsItsRecorder) {
    use_locking_recorder();
    const auto old = crashed();
    std::expected<Project, std::string> started = std::unexpected(std::string("not started"));
    EXPECT_TRUE(waited_for_repair(state_, [&] { started = lib::start_recording(env_, state_, screen("New")); }));
    ASSERT_TRUE(started) << started.error();
    const auto folder = root_ / started->id;
    pid_t pid = 0;
    {
        auto active = state_.active.lock();
        ASSERT_TRUE(active && **active);
        pid = (**active)->recorder.ffmpeg.pid();
    }
    // The listing has ended, and so has any end it started; anything they would do to the new recording is done.
    (void)state_.start_repair.wait();
    (void)ending_.wait();
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(on_disk(folder), ProjectStatus::RECORDING);
    EXPECT_FALSE(projects::lock_recording_folder(folder)) << "the recorder's lock was let go";
    EXPECT_EQ(on_disk(old), ProjectStatus::RECOVERABLE);
    auto stopped = lib::stop_recording(env_, state_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_NE(stopped->failure, std::optional<std::string>(projects::interrupted_recording_text));
}

// The listing answers the page's first list_projects when it succeeded and the folder is unchanged; a listing
// that failed is dropped and list_projects lists the folder itself.
TEST_F(StartRepairTest, TheFirstListReusesTheListingUnlessItFailed) {
    const auto own = root_ / "own";
    auto record = recording("own", own);
    record.status = ProjectStatus::READY;
    ASSERT_TRUE(projects::save_project(own, record));
    Project marker = record;
    marker.id = "from-the-start-up-listing";
    struct Case {
        const char* name;
        lib::StartRepair::Listing listing;
        const char* first_id;
    };
    const std::vector<Case> cases = {
        {"listed", [&](const fs::path&) { return std::vector<Project>{marker}; }, "from-the-start-up-listing"},
        {"failed",
         [](const fs::path&) -> std::expected<std::vector<Project>, std::string> {
             return std::unexpected(std::string("unreadable"));
         },
         "own"},
        {"threw",
         [](const fs::path&) -> std::expected<std::vector<Project>, std::string> {
             throw std::runtime_error("out of memory");
         },
         "own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib::DesktopState state;
        state.start_repair.start(root_, c.listing);
        for (const char* expected : {c.first_id, "own"}) {
            auto list = lib::list_projects(env_, state);
            ASSERT_TRUE(list) << list.error();
            ASSERT_EQ(list->size(), 1u);
            EXPECT_EQ(list->front().id, expected);
        }
    }
}

// The page's first calls wait for the listing, never for the end of a recorder that the previous run left: that
// goes on apart, and its record is repaired once the recorder has let go.
TEST_F(StartRepairTest, ThePageIsNotHeldUpWhileARecorderLeftBehindIsEnded) {
    const auto fifo = base_ / "silent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = crashed("left");
    const pid_t pid = left_ffmpeg(folder, waiting_into(fifo, folder / "source.mp4"), [] { return true; });
    lib::StartRepair ending;
    state_.start_repair.start(root_, [&](const fs::path& root) {
        // Long enough that only the page's call can end first.
        return lib::list_at_start_up(root, ending, {10min, 10min});
    });
    auto list = lib::list_projects(env_, state_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().status, ProjectStatus::RECORDING);
    EXPECT_FALSE(ending.finish(0ms)) << "the recorder's end was over before the page was answered";
    EXPECT_TRUE(alive(pid));

    // Once it has let go (here it is killed), its record is judged.
    ::kill(pid, SIGKILL);
    (void)ending.wait();
    EXPECT_EQ(on_disk(folder), ProjectStatus::FAILED);
}

// A window closed while the listing still runs: the exit waits for it only so long, then lets its thread go.
TEST_F(StartRepairTest, TheExitLetsAListingStillRunningGo) {
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    lib::StartRepair repair;
    repair.start(root_, [held](const fs::path& root) {
        held.wait();
        return projects::load_projects(root);
    });
    EXPECT_FALSE(repair.finish(0ms));
    go.set_value();
    EXPECT_TRUE(repair.wait());
    EXPECT_TRUE(repair.finish(0ms));
}

TEST_F(SafetyTest, ANulInTheMicrophoneNameIsRefused) {
    auto o = screen("Mic");
    o.microphoneId = std::string("virtmic\0-i /etc/passwd", 22);
    auto plan = lib::plan_recording(o);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "The microphone name holds a NUL character");
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The microphone name holds a NUL character");
    EXPECT_FALSE(*state_.active.lock().value());
}

}  // namespace
