// The real program under an unlucky user: killed outright while it records the screen, and flooded with
// recordings started and stopped through the page.
//
// The crash harness runs TARNEL_CRASH_TRIALS trials (3 by default; `make soak` runs 100) and prints a tally.
// Each trial starts a recording through the page's bridge, kills the program with SIGKILL at a random moment
// (while the start runs, while it records, or while the stop runs), starts the program again and checks what
// the crash left: no FFmpeg still running, every record readable, no record still RECORDING, the repair's
// statuses (RECOVERABLE exactly when the media file is there), and every media file that holds a whole
// fragment plays. TARNEL_CRASH_SEED replays one run; TARNEL_CRASH_VERBOSE lists the records after each restart.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "e2e_session.hpp"
#include "lib/recorder.hpp"
#include "projects/project.hpp"
#include "projects/store.hpp"
#include "support/files.hpp"
#include "testing/services.hpp"

namespace {

using namespace std::chrono_literals;
using support::json::Value;

#define REQUIRE_TOOLS() E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver", "ffmpeg", "ffprobe")

// Two layers of failure come back: the outer expected fails when the script itself could not run,
// while a command the program rejects arrives as a value with ok false and the error as text.
// Callers check both, in that order. cmd is pasted between single quotes and args as JavaScript
// source, so cmd must hold no quote and args must be a valid expression.
std::expected<Value, std::string> invoke(const e2e::Session& s, const std::string& cmd, const std::string& args) {
    return s.execute_async("const done = arguments[arguments.length - 1];"
                           "window.__TARNEL_INTERNALS__.invoke('" + cmd + "', " + args + ")"
                           ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));");
}

// Calls a command and returns at once, without waiting for its answer.
std::expected<Value, std::string> fire(const e2e::Session& s, const std::string& cmd, const std::string& args) {
    // done runs straight after the call is posted, so an error here means the script failed, never
    // that the command was refused. The empty catch swallows a later rejection, which nobody is
    // left to receive.
    return s.execute_async("const done = arguments[arguments.length - 1];"
                           "window.__TARNEL_INTERNALS__.invoke('" + cmd + "', " + args + ").catch(() => {});"
                           "done(true);");
}

// Gives the id of the first MONITOR source in the order the program lists them, or an empty string
// when the call fails or no monitor is listed. The tests assert that it is not empty before they
// record.
std::string first_monitor(const e2e::Session& s) {
    auto capabilities = invoke(s, "capture_capabilities", "{}");
    if (!capabilities || !(*capabilities)["ok"].get<bool>()) return "";
    for (const auto& source : (*capabilities)["value"]["sources"]) {
        if (source["kind"] == "MONITOR") return source["id"].get<std::string>();
    }
    return "";
}

std::string start_args(const std::string& monitor) {
    Value options = {{"title", "Crash clip"}, {"videoSourceId", monitor}, {"systemAudio", false}, {"width", 320},
                     {"height", 240}, {"frameRate", 15}, {"quality", 30}, {"cursor", false}};
    // JSON is also a valid JavaScript expression, so the result can be pasted into the script as
    // it is: {options: {"title": "Crash clip", ...}}.
    return "{options: " + support::json::write(options) + "}";
}

// Video packets ffprobe reads from the file, or its complaint.
std::expected<int, std::string> playable_packets(const e2e::Environment& env, const std::filesystem::path& media) {
    // Counting packets makes ffprobe read the first video stream to its end without decoding it.
    // The csv form with p=0 leaves out the section name, so the output is the bare number.
    auto out = env.run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                        "stream=nb_read_packets", "-of", "csv=p=0", media.string()},
                       30s);
    if (!out) return std::unexpected(out.error());
    if (!out->status.success()) return std::unexpected("ffprobe: " + out->out);
    try {
        // stoi stops at the first character that is no digit, so the newline after the count does
        // no harm. Output with no number at all throws and is returned as the complaint.
        return std::stoi(out->out);
    } catch (...) {
        return std::unexpected("ffprobe: " + out->out);
    }
}

// An unset and an empty variable both give the fallback. Text that does not begin with a number
// reads as 0.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

// The values 0 to 2 are drawn at random and also index moment_names and the by_moment tally, so a
// new moment needs a matching entry in both and a wider draw.
enum class Moment { start, recording, stop };
constexpr const char* moment_names[] = {"during start", "mid-recording", "during stop"};

// What one restart found; empty when all is as it must be.
std::vector<std::string> check_after_restart(const e2e::Environment& env, const e2e::Session& session,
                                             std::map<std::string, int>& statuses) {
    // Faults are collected rather than returned at the first one, so a single restart reports
    // everything wrong with every record. Only a failed list_projects ends the check early. The
    // counts are added to whatever statuses already holds.
    std::vector<std::string> faults;
    // Any command runs after the start-up repair, which ran in the setup hook before the page was served.
    auto listed = invoke(session, "list_projects", "{}");
    if (!listed || !(*listed)["ok"].get<bool>()) {
        faults.push_back("list_projects: " + (listed ? listed->dump() : listed.error()));
        return faults;
    }
    // The restarted program's own children (its device listing) are its business; anything else is a leftover.
    const auto program = e2e::program_pid(env);
    for (pid_t pid : e2e::processes(env, "ffmpeg")) {
        auto status = support::read_file("/proc/" + std::to_string(pid) + "/status");
        if (!status) continue;  // ended meanwhile
        // The field reads like "PPid:", a tab, then 4321: at + 5 skips the five characters of the
        // label and atoi skips the tab. Without the field the parent stays 0, which matches no
        // program, so the process is reported.
        const auto at = status->find("PPid:");
        const pid_t parent = at == std::string::npos ? 0 : std::atoi(status->c_str() + at + 5);
        // A recorder that outlived the killed program has been handed to another parent by the
        // kernel, so it cannot pass for a child of the new one. If no program is found, each
        // FFmpeg counts as a leftover.
        if (program && parent == *program) continue;
        auto cmdline = support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        faults.push_back("FFmpeg " + std::to_string(pid) + " (parent " + std::to_string(parent) +
                         ") still runs: " + (cmdline ? *cmdline : ""));
    }

    const auto root = env.root() / "home/.local/share/dev.ombrel.tarnel/projects";
    std::error_code ec;
    // The error_code overloads keep a file system error from throwing out of the test; the loop
    // ends on an error just as at the last entry, and ec is looked at afterwards. The environment
    // is shared by all trials, so records from earlier trials are checked again after each
    // restart.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto folder = it->path();
        const std::string name = folder.filename();
        auto bytes = support::read_file(folder / "project.json");
        if (!bytes) {
            faults.push_back(name + ": no record: " + bytes.error());
            continue;
        }
        auto project = projects::read_project_file(*bytes);
        if (!project) {
            faults.push_back(name + ": unreadable record: " + project.error());
            continue;
        }
        const auto media = project->mediaPath;
        const bool present = std::filesystem::is_regular_file(media);
        // A kill before the first fragment is complete can leave a file that exists but holds no
        // frame. present and framed are therefore kept apart: the repair is judged by the first,
        // playback by the second.
        const bool framed = lib::media_has_video_frame(media);
        std::string status(support::json::enum_name(project->status));
        if (project->status == projects::ProjectStatus::RECOVERABLE && !framed) status += " (no whole fragment)";
        // Counted before the failure text is appended, so the tally has one key per status (plus
        // the fragment note) and not one per distinct text. The switch below uses the project's
        // own status, not this label.
        ++statuses[status];
        if (project->failure) status += ": " + *project->failure;
        if (std::getenv("TARNEL_CRASH_VERBOSE")) std::cout << "  " << name << " " << status << std::endl;
        switch (project->status) {
        case projects::ProjectStatus::RECORDING:
            faults.push_back(name + ": still RECORDING after the restart");
            break;
        // A stop that finished before the kill leaves READY, which is a proper outcome here as
        // long as the media has a frame.
        case projects::ProjectStatus::READY:
            if (!framed) faults.push_back(name + ": READY without a video frame");
            break;
        case projects::ProjectStatus::RECOVERABLE:
            if (!present) faults.push_back(name + ": RECOVERABLE without its media file");
            // failure is optional: a missing text compares unequal to the expected one, so it is
            // reported too, as "null".
            if (project->failure != projects::interrupted_recording_text)
                faults.push_back(name + ": RECOVERABLE with failure " + project->failure.value_or("null"));
            break;
        case projects::ProjectStatus::FAILED:
            // FAILED with the interruption text is the repair's answer to a missing media file, so
            // the file's presence contradicts it. Any other text is accepted as a failure of the
            // recording itself.
            if (project->failure == projects::interrupted_recording_text && present)
                faults.push_back(name + ": FAILED by the repair although its media file is there");
            if (!project->failure) faults.push_back(name + ": FAILED without a text");
            break;
        default:
            faults.push_back(name + ": unexpected status " + status);
        }
        // Playback is tested whatever the status says, so a FAILED record with a whole fragment
        // must play as well.
        if (framed) {
            auto packets = playable_packets(env, media);
            if (!packets) faults.push_back(name + ": does not play: " + packets.error());
            else if (*packets < 1) faults.push_back(name + ": plays no video packet");
        }
    }
    if (ec) faults.push_back("projects folder: " + ec.message());
    return faults;
}

}  // namespace

TEST(CrashE2e, KilledWhileRecordingTheProgramLeavesNoRecorderAndOnlyPlayableRepairedRecords) {
    REQUIRE_TOOLS();
    const std::uint64_t trials = env_number("TARNEL_CRASH_TRIALS", 3);
    const std::uint64_t seed = env_number("TARNEL_CRASH_SEED", std::random_device{}());
    // Printed before the first trial, so the seed is known even if the run hangs or aborts.
    std::cout << "crash harness: " << trials << " trials, TARNEL_CRASH_SEED=" << seed << std::endl;
    // One generator supplies both the moments and the delays, in trial order. A draw added or
    // moved changes all later ones, and an old seed then replays a different run. The seed fixes
    // the delays, not how far the program gets within them.
    std::mt19937_64 rng(seed);
    auto between = [&](int lo_ms, int hi_ms) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo_ms, hi_ms)(rng));
    };

    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    // Held by pointer so that a trial can destroy the session before it opens the next one.
    auto session = std::make_unique<e2e::Session>(*e2e::Session::start(*env, TARNEL_PROGRAM));
    const std::string monitor = first_monitor(*session);
    ASSERT_FALSE(monitor.empty());

    int clean = 0;
    int by_moment[3] = {0, 0, 0};
    std::map<std::string, int> statuses;
    for (std::uint64_t trial = 1; trial <= trials; ++trial) {
        const auto moment = static_cast<Moment>(std::uniform_int_distribution<int>(0, 2)(rng));
        ++by_moment[static_cast<int>(moment)];
        std::vector<std::string> faults;
        switch (moment) {
        case Moment::start:
            // The start is fired without waiting for its answer; with a delay of 0 to 400 ms the
            // kill can land while the command is still at work.
            if (auto f = fire(*session, "start_recording", start_args(monitor)); !f) faults.push_back(f.error());
            std::this_thread::sleep_for(between(0, 400));
            break;
        case Moment::recording: {
            // Here the answer is awaited, so the delay counts from a start that has completed. A
            // failed start is noted, but the trial still goes through the kill and the checks.
            auto started = invoke(*session, "start_recording", start_args(monitor));
            if (!started || !(*started)["ok"].get<bool>())
                faults.push_back("start: " + (started ? started->dump() : started.error()));
            std::this_thread::sleep_for(between(0, 4000));
            break;
        }
        case Moment::stop: {
            auto started = invoke(*session, "start_recording", start_args(monitor));
            if (!started || !(*started)["ok"].get<bool>())
                faults.push_back("start: " + (started ? started->dump() : started.error()));
            std::this_thread::sleep_for(between(200, 3000));
            // The stop is fired, not awaited, or the kill would always come after it had finished.
            if (auto f = fire(*session, "stop_recording", "{}"); !f) faults.push_back(f.error());
            std::this_thread::sleep_for(between(0, 300));
            break;
        }
        }
        const auto pid = e2e::program_pid(*env);
        if (!pid) {
            faults.push_back("the program was not running");
        } else {
            ::kill(*pid, SIGKILL);
            // kill returns before the process is gone. A start made too early could meet the old
            // instance and hand over to it instead of opening its own window.
            e2e::eventually([&] { return !e2e::program_pid(*env); }, 10s);
        }
        session.reset();
        auto restarted = e2e::Session::start(*env, TARNEL_PROGRAM);
        // Fatal, unlike the faults: without a running program neither this check nor a later trial
        // can go on.
        ASSERT_TRUE(restarted.has_value()) << "trial " << trial << ": " << restarted.error();
        session = std::make_unique<e2e::Session>(std::move(*restarted));
        // Each check counts all records in the folder, so without this the first trial's record
        // would be counted three times in three trials. The printed tally is thus the state after
        // the last restart.
        statuses.clear();
        auto found = check_after_restart(*env, *session, statuses);
        faults.insert(faults.end(), found.begin(), found.end());
        if (faults.empty()) ++clean;
        for (const auto& f : faults) ADD_FAILURE() << "trial " << trial << " (" << moment_names[static_cast<int>(moment)]
                                                   << "): " << f;
    }

    std::cout << "crash harness tally: " << clean << " of " << trials << " trials clean (" << by_moment[0] << " "
              << moment_names[0] << ", " << by_moment[1] << " " << moment_names[1] << ", " << by_moment[2] << " "
              << moment_names[2] << "); records after the last restart:";
    for (const auto& [status, count] : statuses) std::cout << " " << status << " " << count << ";";
    std::cout << std::endl;
    EXPECT_EQ(clean, static_cast<int>(trials));
}

// A burst of page calls, then the program idles: nothing in it (nor the sanitizers of a test build) may end it.
TEST(BurstE2e, FortyStartStopCyclesThenTheProgramLivesOn) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();
    const std::string monitor = first_monitor(*session);
    ASSERT_FALSE(monitor.empty());
    // Taken before the burst, so the check at the end is about this very process and not one
    // started since.
    const auto pid = e2e::program_pid(*env);
    ASSERT_TRUE(pid.has_value());

    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        // Both answers are awaited, so cycles never overlap, and a failure ends the test at once
        // with the cycle number from the trace.
        auto started = invoke(*session, "start_recording", start_args(monitor));
        ASSERT_TRUE(started && (*started)["ok"].get<bool>()) << (started ? started->dump() : started.error());
        auto stopped = invoke(*session, "stop_recording", "{}");
        ASSERT_TRUE(stopped && (*stopped)["ok"].get<bool>()) << (stopped ? stopped->dump() : stopped.error());
    }
    // The failure showed some seconds after the burst, as the page's script engine collected its garbage.
    std::this_thread::sleep_for(15s);
    // The exe link is followed rather than the process folder looked up, because a process that
    // has ended but is not yet reaped keeps its folder while its exe no longer resolves.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(*pid) + "/exe")) << "the program ended";
    auto listed = invoke(*session, "list_projects", "{}");
    ASSERT_TRUE(listed && (*listed)["ok"].get<bool>()) << (listed ? listed->dump() : listed.error());
    // The environment began without recordings and each cycle leaves one record, however short the
    // recording was.
    EXPECT_EQ((*listed)["value"].size(), 40u);
}
