// Screen recordings in the real window: through the page's bridge, and by clicking the recorder panel.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "e2e_session.hpp"
#include "support/files.hpp"
#include "testing/services.hpp"

namespace {

using namespace std::chrono_literals;
using support::json::Value;

// The program under test records with FFmpeg and the tests inspect the result with ffprobe;
// xdotool and import serve only the screenshot in the panel test.
#define REQUIRE_TOOLS() E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver", "ffmpeg", "ffprobe", "xdotool", "import")

// Calls a command from the page: {ok, value} or {ok: false, error}.
std::expected<Value, std::string> invoke(const e2e::Session& s, const std::string& cmd, const std::string& args) {
    // There are two layers of failure: the outer expected is empty when the script call itself
    // fails, while ok is false when the command was refused. Callers check both. String(e) is
    // needed because an Error object has no enumerable fields and would arrive as an empty object.
    return s.execute_async("const done = arguments[arguments.length - 1];"
                           "window.__TARNEL_INTERNALS__.invoke('" + cmd + "', " + args + ")"
                           ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));");
}

// True once FFmpeg has written its first fragment (a key frame every 2 s): the recording really captures.
bool has_fragment(const std::filesystem::path& media) {
    // "moof" is the box that opens each fragment of a fragmented MP4. The file's header is written
    // without one, so a file that merely exists or has some bytes is not enough. A file that
    // cannot be read yet counts as no fragment, which lets callers poll from the moment the
    // recording starts.
    auto bytes = support::read_file(media);
    return bytes && bytes->find("moof") != std::string::npos;
}

// Gives one line for each stream, so a silent clip reads "video\n" and one with sound would have a
// second line "audio". A failure comes back as text too: it can never equal the expected list, and
// the failed expectation then prints the reason.
std::string streams(const e2e::Environment& env, const std::string& media) {
    auto out = env.run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", media});
    return out && out->status.success() ? out->out : "ffprobe failed: " + (out ? out->out : out.error());
}

// Boolean() lets an expression end in an element or null, as in querySelector('.timer .rec-dot'),
// without sending an element reference back. A script that throws, for example by reading .open of
// an element that is not there yet, gives false, so polling simply goes on.
bool script_true(const e2e::Session& s, const std::string& expression) {
    auto v = s.execute("return Boolean(" + expression + ");");
    return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

// Drives the commands directly, without the panel, and compares three accounts of one recording:
// the command's reply, the event sent to the page and the file on disk. The project id and media
// path from the start reply tie them together.
TEST(RecordingE2e, BridgeStartAndStopDeliverTheirEventsAndLeaveAReadyRecording) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();

    // Both listeners have to be registered before the recording starts, or the first event could
    // pass unseen. Each payload is appended to a list instead of replacing the last one, so a
    // repeated event shows in the length.
    auto listening = session->execute_async(R"js(
        const done = arguments[arguments.length - 1]; const t = window.__TARNEL_INTERNALS__;
        window.seen = {started: [], stopped: []};
        const listen = (event, list) => t.invoke('plugin:event|listen',
          {event, target: {kind: 'Any'}, handler: t.transformCallback(r => list.push(r.payload))});
        Promise.all([listen('recording-started', window.seen.started),
                     listen('recording-stopped', window.seen.stopped)])
          .then(done, e => done('failed ' + e));
    )js");
    ASSERT_TRUE(listening.has_value()) << listening.error();
    // Promise.all resolves to an array with one entry per listener, whereas the rejection path
    // sends a string. The type alone therefore tells whether both registrations worked.
    ASSERT_TRUE(listening->is_array()) << *listening;

    auto capabilities = invoke(*session, "capture_capabilities", "{}");
    ASSERT_TRUE(capabilities && (*capabilities)["ok"].get<bool>())
        << (capabilities ? capabilities->dump() : capabilities.error());
    std::string monitor;
    for (const auto& source : (*capabilities)["value"]["sources"]) {
        // The sources can hold other kinds as well; the first monitor will do.
        if (source["kind"] == "MONITOR") {
            monitor = source["id"].get<std::string>();
            break;
        }
    }
    ASSERT_FALSE(monitor.empty()) << *capabilities;

    // With system audio off the recording needs no sound server, and the stream check further down
    // can expect video alone.
    Value options = {{"title", "Bridge clip"}, {"videoSourceId", monitor}, {"systemAudio", false}, {"width", 320},
                     {"height", 240},          {"frameRate", 15},          {"quality", 30},         {"cursor", false}};
    // The written JSON is itself a valid JavaScript object literal, so the page receives {options:
    // {"title":"Bridge clip",...}}.
    auto started = invoke(*session, "start_recording", "{options: " + support::json::write(options) + "}");
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE((*started)["ok"].get<bool>()) << *started;
    const Value project = (*started)["value"];
    EXPECT_EQ(project["status"], "RECORDING");
    const std::string media = project["mediaPath"].get<std::string>();

    // The command's reply and the event reach the page separately, so having the reply does not
    // mean that the event has arrived.
    ASSERT_TRUE(e2e::eventually([&] { return script_true(*session, "window.seen.started.length === 1"); }));
    auto event = session->execute("return window.seen.started[0];");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["id"], project["id"]);
    EXPECT_EQ((*event)["status"], "RECORDING");

    // Stopping only after a fragment is on disk makes sure there is media to measure and probe.
    // This is an EXPECT, so the recording is still stopped if the wait runs out.
    EXPECT_TRUE(e2e::eventually([&] { return has_fragment(media); })) << "no fragment in " << media;
    auto stopped = invoke(*session, "stop_recording", "{}");
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    ASSERT_TRUE((*stopped)["ok"].get<bool>()) << *stopped;
    EXPECT_EQ((*stopped)["value"]["status"], "READY");

    ASSERT_TRUE(e2e::eventually([&] { return script_true(*session, "window.seen.stopped.length === 1"); }));
    auto done = session->execute("return window.seen.stopped[0];");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["id"], project["id"]);
    EXPECT_EQ((*done)["status"], "READY") << *done;
    // A zero here would mean that the recording was closed without any measured length, even if
    // its status says READY.
    EXPECT_GT((*done)["durationMs"].get<std::int64_t>(), 0) << *done;
    EXPECT_EQ((*done)["mediaPath"], media);

    // The media file lives in the program's own data folder and plays: one video stream, no sound asked for.
    EXPECT_TRUE(std::filesystem::path(media).string().starts_with(env->root().string())) << media;
    ASSERT_TRUE(std::filesystem::is_regular_file(media)) << media;
    EXPECT_GT(std::filesystem::file_size(media), 0u);
    EXPECT_EQ(streams(*env, media), "video\n");

    // No second event after the fact.
    auto counts = session->execute("return [window.seen.started.length, window.seen.stopped.length];");
    // The waits above ended as soon as each list held one event. Reading both lengths again after
    // the file checks catches a duplicate that came in meanwhile.
    EXPECT_EQ(*counts, Value::array({1, 1}));
}

// Takes the user's way through the panel: open it, switch the sound off, start, stop, open it
// again. The bridge is used only to learn the media path while the recording runs.
TEST(RecordingE2e, RecorderPanelStartsAndStopsARecordingAndListsIt) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();

    // The element is looked up afresh for each click, since a reference kept from before a render
    // can go stale. The result carries the XPath, so a failed ASSERT names the control that could
    // not be clicked.
    auto click = [&](const std::string& xpath) {
        auto element = session->find(xpath);
        if (!element) return ::testing::AssertionFailure() << xpath << ": " << element.error();
        auto clicked = session->click(*element);
        if (!clicked) return ::testing::AssertionFailure() << xpath << ": " << clicked.error();
        return ::testing::AssertionSuccess();
    };

    // A click is aimed where the summary is when it is sent. The page's start-up answers change the layout above
    // the recorder (a status line in the meeting panel when the device listing fails, the setup view when paired),
    // so a click aimed before they have landed can hit beside the summary: click once the listing and the sources
    // are in and the summary has stopped moving.
    ASSERT_TRUE(e2e::eventually([&] {
        // Both elements can be queried while the panel is still folded, because a closed details
        // element keeps its content in the document.
        return script_true(*session, "document.querySelector('.empty-title') !== null && "
                                     "[...document.querySelectorAll('.record-actions button')]"
                                     ".some(b => b.textContent.trim() === 'Start recording' && !b.disabled)");
    }));
    ASSERT_TRUE(e2e::eventually([&] {
        // Each poll compares the summary's rectangle with the one the previous poll left in
        // window.__summaryAt. With tops of 300, 340 and 340 the answers are false, false and true.
        // The first poll has nothing to compare with, so at least two are needed.
        return script_true(*session, "(() => { const r = JSON.stringify(document.querySelector('.screen-tools > "
                                     "summary').getBoundingClientRect()); const same = window.__summaryAt === r; "
                                     "window.__summaryAt = r; return same; })()");
    }));

    // The panel is folded away until the user opens it; a fresh data folder has no recordings.
    ASSERT_TRUE(click("//details[contains(@class,'screen-tools')]/summary"));
    ASSERT_TRUE(e2e::eventually([&] { return script_true(*session, "document.querySelector('.screen-tools').open"); }));
    EXPECT_TRUE(e2e::eventually([&] { return script_true(*session, "document.querySelector('.empty-title')"); }));
    EXPECT_TRUE(script_true(*session, "document.querySelector('.empty-title').textContent === 'No recordings yet'"));

    // Start is enabled once the page has the desktop's monitors. The computer's sound is switched off so that
    // the test needs no sound server.
    const std::string start_button = "//button[normalize-space(.)='Start recording']";
    ASSERT_TRUE(e2e::eventually([&] {
        return script_true(*session, "[...document.querySelectorAll('.record-actions button')]"
                                     ".some(b => b.textContent.trim() === 'Start recording' && !b.disabled)");
    }));
    // Clicking the label toggles its checkbox. The wait below wants it unchecked, so it also
    // relies on system audio being on when the panel first opens.
    ASSERT_TRUE(click("//label[contains(@class,'switch')][contains(., 'System audio')]"));
    ASSERT_TRUE(e2e::eventually([&] {
        return script_true(*session, "[...document.querySelectorAll('label.switch')]"
                                     ".find(l => l.textContent.includes('System audio'))"
                                     ".querySelector('input').checked === false");
    }));
    // The recording is started only after the page shows the switch as off, so the start cannot
    // overtake the change.
    ASSERT_TRUE(click(start_button));

    // Recording: the timer and the Stop button show; FFmpeg writes into the project's media file.
    ASSERT_TRUE(e2e::eventually([&] { return script_true(*session, "document.querySelector('.timer .rec-dot')"); }))
        << "the panel never showed a running recording";
    // The path is fetched through the bridge while the recording is still running, so the project
    // has to be listed before it is finished. The size check makes entry 0 certain to be the
    // recording just started.
    auto listed = invoke(*session, "list_projects", "{}");
    ASSERT_TRUE(listed && (*listed)["ok"].get<bool>()) << (listed ? listed->dump() : listed.error());
    ASSERT_EQ((*listed)["value"].size(), 1u) << *listed;
    const std::string media = (*listed)["value"][0]["mediaPath"].get<std::string>();
    // Stop is clicked only after media has reached the disk, so that the finished file has a
    // stream to probe.
    EXPECT_TRUE(e2e::eventually([&] { return has_fragment(media); })) << "no fragment in " << media;
    ASSERT_TRUE(click("//div[contains(@class,'record-actions')]//button[normalize-space(.)='Stop']"));

    // Stopped: the panel folds away as the recording ends; opened again, the list shows the new recording.
    ASSERT_TRUE(e2e::eventually([&] { return script_true(*session, "!document.querySelector('.screen-tools').open"); }))
        << "the panel stayed open after the recording ended";
    // The panel has closed itself by now, so this click on the same summary opens it again.
    ASSERT_TRUE(click("//details[contains(@class,'screen-tools')]/summary"));
    ASSERT_TRUE(e2e::eventually([&] {
        // A row inside a closed panel is in the document but not visible, hence checkVisibility
        // and not mere presence. Until a row exists, ?. yields undefined, which counts as false
        // and keeps the poll going.
        return script_true(*session, "document.querySelector('.screen-tools').open &&"
                                     " document.querySelector('.recording-row')?.checkVisibility()");
    })) << "the recordings list never showed the recording";
    // Everything is read in one script, so the values describe the same moment of the page and no
    // render can fall between them.
    auto row = session->execute(R"js(
        const rows = [...document.querySelectorAll('.recording-row')];
        return {count: rows.length, title: rows[0].querySelector('.recording-title').textContent,
                badge: rows[0].querySelector('.badge').textContent,
                subtitle: document.querySelector('.screen-tools .card-subtitle').textContent,
                start: [...document.querySelectorAll('.record-actions button')].map(b => b.textContent.trim()),
                errors: [...document.querySelectorAll('.banner.error')].map(b => b.textContent)};
    )js");
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ((*row)["count"], 1) << *row;
    EXPECT_EQ((*row)["title"], "New recording") << *row;
    EXPECT_EQ((*row)["badge"], "Ready") << *row;
    EXPECT_EQ((*row)["subtitle"], "1 recording") << *row;
    // The complete list of buttons is compared: Start is back and Stop is gone.
    EXPECT_EQ((*row)["start"], Value::array({"Start recording"})) << *row;
    EXPECT_EQ((*row)["errors"], Value::array()) << *row;
    // A single video stream also confirms that switching System audio off in the panel reached the
    // recorder.
    EXPECT_EQ(streams(*env, media), "video\n");

    // The window as the user sees it, scrolled to the list, kept with the build's test artefacts.
    ASSERT_TRUE(session->execute("document.querySelector('.recording-row').scrollIntoView({block: 'center'});"
                                 " return true;").has_value());
    // The rectangle is measured against the viewport, so the row lies wholly on screen when its
    // top is at least 0 and its bottom is within innerHeight. The screenshot waits for that.
    ASSERT_TRUE(e2e::eventually([&] {
        return script_true(*session, "(r => r.top >= 0 && r.bottom <= innerHeight)"
                                     "(document.querySelector('.recording-row').getBoundingClientRect())");
    }));
    std::filesystem::create_directories(TARNEL_E2E_ARTIFACTS);
    const std::string shot = std::string(TARNEL_E2E_ARTIFACTS) + "/recorder-panel.png";
    // A picture left by an earlier run would let the file check below pass even if nothing was
    // saved this time.
    std::filesystem::remove(shot);
    auto window = env->run({"xdotool", "search", "--name", "^Tarnel for Tovani$"});
    ASSERT_TRUE(window && window->status.success()) << (window ? window->out : window.error());
    // xdotool prints one window id per line and import takes a single one, so the first line is
    // used.
    auto saved = env->run({"import", "-window", window->out.substr(0, window->out.find('\n')), shot});
    ASSERT_TRUE(saved && saved->status.success()) << (saved ? saved->out : saved.error());
    ASSERT_TRUE(std::filesystem::is_regular_file(shot));
    std::cout << "screenshot: " << shot << std::endl;
    // Puts the path into the test's entry in GoogleTest's XML or JSON report, next to the line
    // printed above.
    RecordProperty("screenshot", shot);
}

// A logout or `kill` sends SIGTERM: the program finishes the active recording as a stop would, before it ends.
TEST(RecordingE2e, SigtermFinishesTheActiveRecordingBeforeTheProgramEnds) {
    REQUIRE_TOOLS();
    auto env = e2e::Environment::start();
    ASSERT_TRUE(env.has_value()) << env.error();
    auto session = e2e::Session::start(*env, TARNEL_PROGRAM);
    ASSERT_TRUE(session.has_value()) << session.error();

    auto capabilities = invoke(*session, "capture_capabilities", "{}");
    ASSERT_TRUE(capabilities && (*capabilities)["ok"].get<bool>());
    std::string monitor;
    for (const auto& source : (*capabilities)["value"]["sources"]) {
        // There is no break here, so the last monitor listed is the one used; any monitor serves.
        if (source["kind"] == "MONITOR") monitor = source["id"].get<std::string>();
    }
    ASSERT_FALSE(monitor.empty()) << *capabilities;
    Value options = {{"title", "Interrupted clip"}, {"videoSourceId", monitor}, {"systemAudio", false},
                     {"width", 320}, {"height", 240}, {"frameRate", 15}, {"quality", 30}, {"cursor", false}};
    auto started = invoke(*session, "start_recording", "{options: " + support::json::write(options) + "}");
    ASSERT_TRUE(started && (*started)["ok"].get<bool>()) << (started ? started->dump() : started.error());
    const std::string media = (*started)["value"]["mediaPath"].get<std::string>();
    // This has to hold before the signal is sent: without captured media, the checks on length and
    // stream afterwards would say nothing about how the recording was finished.
    ASSERT_TRUE(e2e::eventually([&] { return has_fragment(media); })) << "no fragment in " << media;

    // The process is looked up while it is known to be running, since the number is needed both to
    // send the signal and to watch for the end.
    const auto pid = e2e::program_pid(*env);
    ASSERT_TRUE(pid.has_value()) << "the program's process was not found";
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    // The exe link is watched, not the /proc directory itself. A process that has ended but has
    // not been reaped keeps its directory, while its exe link no longer resolves, so this turns
    // true without depending on when the parent collects it.
    EXPECT_TRUE(e2e::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid) + "/exe"); }))
        << "the program did not end after SIGTERM";

    // The page cannot be asked any more, so the result is read from the project's record beside
    // the media file. It is read only after the process has gone, so whatever it says was written
    // before the program ended.
    const auto record = support::read_file(std::filesystem::path(media).parent_path() / "project.json");
    ASSERT_TRUE(record.has_value()) << record.error();
    const auto project = support::json::parse(*record);
    ASSERT_TRUE(project.has_value()) << project.error();
    // The status is RECORDING while a recording runs, as the bridge test sees; READY here means
    // that the program completed the record on its way out.
    EXPECT_EQ((*project)["status"], "READY") << *record;
    EXPECT_GT((*project)["durationMs"].get<std::int64_t>(), 0) << *record;
    // ffprobe has to be able to open the file and find its stream, so the media itself is checked
    // as well as the record about it.
    EXPECT_EQ(streams(*env, media), "video\n");
}
