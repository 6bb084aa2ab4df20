// Meetings through the real program: recorded from the meeting panel and finalized at the fake meetings service,
// and the crash proof: the program killed with SIGKILL at random moments while it records a meeting, restarted,
// and every segment found at the service exactly as recorded.
//
// The build's meetings service is the fake one, on the port of the build's loopback service address; the program
// records from the private PulseAudio of scripts/with-test-services, keeps its tokens in a keyring on the
// environment's own bus, and (test builds only) records 1-second segments so a few seconds hold many of them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_session.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/server_client.hpp"
#include "support/files.hpp"
#include "testing/services.hpp"
#include "testing/turn.hpp"

namespace {

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string all;
        if (!std::getline(stat, all)) continue;
        const auto close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return children;
}

using namespace std::chrono_literals;
using support::json::Value;

constexpr int service_port = TARNEL_E2E_SERVICE_PORT;

#define REQUIRE_SERVICES()                                                                                        \
    E2E_REQUIRE_TOOLS("Xvfb", "dbus-daemon", "WebKitWebDriver", "ffmpeg", "gnome-keyring-daemon");                \
    if (!std::getenv("PULSE_SERVER"))                                                                             \
    TARNEL_SERVICE_MISSING() << "no private PulseAudio (run inside scripts/with-test-services)"

std::string call(const std::string& cmd, const std::string& args) {
    return "const done = arguments[arguments.length - 1];"
           "window.__TARNEL_INTERNALS__.invoke('" + cmd + "', " + args + ")"
           ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));";
}

// The environment, a keyring on its bus, the fake service on the built-in address, and the program paired.
class World {
public:
    static std::expected<std::unique_ptr<World>, std::string> start(const std::string& extra_env = {}) {
        auto w = std::unique_ptr<World>(new World);
        auto env = e2e::Environment::start();
        if (!env) return std::unexpected(env.error());
        w->env.emplace(std::move(*env));
        w->env->add_env(std::string("PULSE_SERVER=") + std::getenv("PULSE_SERVER"));
        w->env->add_env("TARNEL_TEST_SEGMENT_SECONDS=1");
        if (!extra_env.empty()) w->env->add_env(extra_env);
        for (const auto& e : w->env->env())
            if (e.starts_with("HOME=")) w->home = e.substr(5);

        support::SpawnOptions keyring_options;
        keyring_options.in = support::Stdio::pipe;
        keyring_options.env = w->env->env();
        auto keyring = support::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                      keyring_options);
        if (!keyring) return std::unexpected(keyring.error());
        w->keyring.emplace(std::move(*keyring));
        (void)w->keyring->write_stdin("e2e-keyring");
        w->keyring->close_stdin();
        if (!e2e::eventually([&] { return std::filesystem::exists(w->home / ".local/share/keyrings/login.keyring"); }))
            return std::unexpected(std::string("the keyring did not start"));

        // One fixed port for every test of the program's meetings: wait while another test holds it (and for a
        // fake service that some other program left on it).
        w->port_turn = std::make_unique<tarnel_test::Turn>(tarnel_test::port_turn(service_port));
        auto fake = e2e::start_fake_service_on(service_port, TARNEL_FAKE_MEETINGS_SERVICE, {"--pairing-code", "ABCD-2345"});
        if (!fake) return std::unexpected(fake.error());
        w->fake.emplace(std::move(*fake));
        return w;
    }

    ~World() {
        if (fake) {
            fake->close_stdin();
            fake->wait_for(5s);
        }
        if (keyring) {
            keyring->kill();
            keyring->wait();
        }
    }

    Value control(const std::string& path) const {
        httplib::Client c("127.0.0.1", service_port);
        c.set_read_timeout(10s);
        auto r = c.Get(path);
        if (!r || r->status != 200) return nullptr;
        auto v = support::json::parse(r->body);
        return v ? *v : Value(nullptr);
    }
    Value meeting(const std::string& id) const {
        for (auto& m : control("/__control/meetings"))
            if (m.value("id", std::string()) == id) return m;
        return nullptr;
    }
    std::filesystem::path meetings_folder() const { return home / ".local/share/dev.ombrel.tarnel/meetings"; }
    // The folder whose journal names the meeting.
    std::optional<std::filesystem::path> folder_of(const std::string& id) const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(meetings_folder(), ec)) {
            auto j = meeting_recorder::read_journal(e.path());
            if (j && j->meeting_id == id) return e.path();
        }
        return std::nullopt;
    }
    bool has_secret(const std::string& user) const {
        auto lookup = env->run({"secret-tool", "lookup", "service", "tarnel-desktop", "username", user});
        return lookup && lookup->status.success();
    }

    std::unique_ptr<tarnel_test::Turn> port_turn;  // held until the fake service is gone
    std::optional<e2e::Environment> env;
    std::optional<support::Child> keyring, fake;
    std::filesystem::path home;

private:
    World() = default;
};

// Every segment FFmpeg listed (and one it left unlisted and the journal adopted) is stored at the service, the
// listed ones with the bytes on disk. A chunk in flight at the kill
// (stored, but not yet recorded in the journal) is sent once more by the recovery: at most one such per kill.
void expect_every_segment_stored_once(const World& w, const std::string& id, const std::filesystem::path& folder,
                                      int kills) {
    Value m = w.meeting(id);
    ASSERT_TRUE(m.is_object());
    std::map<std::uint32_t, Value> stored;
    for (const auto& chunk : m.at("chunks")) stored[chunk.at("seq").get<std::uint32_t>()] = chunk;
    std::ifstream list(folder / "segments.csv");
    std::size_t rows = 0;
    for (std::string line; std::getline(list, line);) {
        if (line.empty()) continue;
        const std::string file = line.substr(0, line.find(','));
        const auto seq = static_cast<std::uint32_t>(std::stoul(file.substr(4, 6)));
        ++rows;
        ASSERT_TRUE(stored.count(seq)) << "segment " << file << " never reached the service";
        auto bytes = support::read_file(folder / file);
        ASSERT_TRUE(bytes);
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        EXPECT_EQ(stored[seq].value("sha256", std::string()), meeting_recorder::sha256_hex(data)) << file;
    }
    // An FFmpeg killed at the end of a stop's wait leaves its last segment unlisted; the journal adopted it.
    if (const auto journal = meeting_recorder::read_journal(folder); journal && journal->adopted) {
        ++rows;
        const auto seq = journal->adopted->seq;
        ASSERT_TRUE(stored.count(seq)) << "the adopted segment never reached the service";
        auto bytes = support::read_file(folder / journal->adopted->file_name);
        ASSERT_TRUE(bytes);
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        EXPECT_EQ(stored[seq].value("sha256", std::string()), meeting_recorder::sha256_hex(data));
    }
    EXPECT_EQ(stored.size(), rows) << "a chunk the segment list does not hold";
    int resent = 0;
    for (const auto& [seq, chunk] : stored) {
        EXPECT_LE(chunk.value("uploads", 0), 2) << seq;
        if (chunk.value("uploads", 0) > 1) ++resent;
    }
    EXPECT_LE(resent, kills);
}

// What a meeting folder holds, for a failure's message: its files with their sizes, the segment list and the
// journal.
std::string describe_folder(const std::filesystem::path& folder) {
    std::string out = folder.string() + ":";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        out += " " + e.path().filename().string() + " (" +
               std::to_string(e.is_regular_file() ? e.file_size() : 0) + " bytes)";
    }
    for (const char* name : {"segments.csv", "meeting.json"}) {
        auto text = support::read_file(folder / name);
        out += std::string("\n") + name + ": " + (text ? *text : text.error());
    }
    return out;
}

// The segment files of a meeting folder that its segment list does not name. FFmpeg names each segment it has
// closed; one that it left unnamed lost its end (and often all its sound, still in FFmpeg's buffers).
std::vector<std::string> unlisted_segments(const std::filesystem::path& folder) {
    const auto listed = support::read_file(folder / "segments.csv").value_or("");
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("seg_") && listed.find(name + ",") == std::string::npos) out.push_back(name);
    }
    return out;
}

TEST(MeetingE2e, ProgramKilledDuringAMeetingFinishesItAtTheNextStart) {
    REQUIRE_SERVICES();
    int trials = 2;
    if (const char* n = std::getenv("TARNEL_MEETING_CRASH_TRIALS")) trials = std::max(1, std::atoi(n));
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    std::cout << "seed " << seed << ", " << trials << " trials\n";

    auto world = World::start();
    ASSERT_TRUE(world) << world.error();
    World& w = **world;
    std::optional<e2e::Session> session;
    {
        auto first = e2e::Session::start(*w.env, TARNEL_PROGRAM);
        ASSERT_TRUE(first) << first.error();
        session.emplace(std::move(*first));
    }
    auto paired = session->execute_async(call("meeting_pair", "{code: 'ABCD-2345'}"));
    ASSERT_TRUE(paired && (*paired)["ok"].get<bool>()) << (paired ? paired->dump() : paired.error());

    // Each start after a kill finishes the last meeting and then records the next one. In every other trial the
    // old FFmpeg is still writing when the program starts again (held with SIGSTOP over the restart): the
    // restarted program must leave that folder until FFmpeg has closed its last segment and gone.
    for (int trial = 0; trial < trials; ++trial) {
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random));
        const bool still_writing = trial % 2 == 1;
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed " + std::to_string(delay.count()) +
                     " ms into the meeting" + (still_writing ? ", restarted while its FFmpeg still writes" : ""));
        auto started = session->execute_async(call(
            "meeting_start", "{options: {title: 'Crash " + std::to_string(trial) + "', mode: 'audio', systemAudio: false}}"));
        ASSERT_TRUE(started && (*started)["ok"].get<bool>()) << (started ? started->dump() : started.error());
        const std::string id = (*started)["value"].get<std::string>();
        std::this_thread::sleep_for(delay);
        const auto programs = e2e::processes(*w.env, "tarnel");
        ASSERT_EQ(programs.size(), 1u);
        pid_t ffmpeg = 0;
        std::vector<pid_t> watchers;
        if (still_writing) {
            const auto ffmpegs = e2e::processes(*w.env, "ffmpeg");
            ASSERT_EQ(ffmpegs.size(), 1u);
            ffmpeg = ffmpegs.front();
            // FFmpeg's end watcher (its child) would continue it with its end signal as the program dies: it is
            // held too, so that FFmpeg still writes when the program starts again.
            watchers = children_of(ffmpeg);
            for (pid_t watcher : watchers) ::kill(watcher, SIGSTOP);
            ::kill(ffmpeg, SIGSTOP);
        }
        ::kill(programs.front(), SIGKILL);
        if (!still_writing) {
            // FFmpeg ends with the program and closes its last segment; the next start must see that.
            ASSERT_TRUE(e2e::eventually([&] { return e2e::processes(*w.env, "ffmpeg").empty(); }));
        }
        ASSERT_TRUE(e2e::eventually([&] { return e2e::processes(*w.env, "tarnel").empty(); }));
        session.reset();
        EXPECT_NE(w.meeting(id).value("state", std::string()), "finalized") << "nobody finalized it yet";
        const auto folder = w.folder_of(id);
        ASSERT_TRUE(folder) << "the journal of " << id;
        if (!still_writing) {
            // The meeting started once sound arrived, so FFmpeg held sound for its first segment: it must have
            // closed and listed every segment it began, the one in progress at the kill included.
            ASSERT_FALSE(support::read_file(*folder / "segments.csv").value_or("").empty())
                << "no segment listed: " << describe_folder(*folder);
            ASSERT_TRUE(unlisted_segments(*folder).empty())
                << "a segment FFmpeg did not close: " << describe_folder(*folder);
        }

        // The next start finds it unfinished and finalizes it.
        auto next = e2e::Session::start(*w.env, TARNEL_PROGRAM);
        ASSERT_TRUE(next) << next.error();
        session.emplace(std::move(*next));
        if (still_writing) {
            // The restart's pass has met the folder by now; it must not judge it while FFmpeg can still list a
            // segment. Once continued, FFmpeg takes its end signal, closes its last segment and goes.
            std::this_thread::sleep_for(4s);
            EXPECT_NE(w.meeting(id).value("state", std::string()), "finalized")
                << "finalized while the old FFmpeg still writes";
            for (pid_t watcher : watchers) ::kill(watcher, SIGCONT);
            ::kill(ffmpeg, SIGCONT);
            ASSERT_TRUE(e2e::eventually([&] { return e2e::processes(*w.env, "ffmpeg").empty(); }));
            ASSERT_FALSE(support::read_file(*folder / "segments.csv").value_or("").empty())
                << "no segment listed: " << describe_folder(*folder);
            ASSERT_TRUE(unlisted_segments(*folder).empty())
                << "a segment FFmpeg did not close: " << describe_folder(*folder);
        }
        ASSERT_TRUE(e2e::eventually([&] { return w.meeting(id).value("state", std::string()) == "finalized"; }))
            << w.meeting(id).dump() << "\n" << describe_folder(*folder);
        EXPECT_TRUE(e2e::eventually([&] {
            auto j = meeting_recorder::read_journal(*folder);
            return j && j->finalized;
        }));
        EXPECT_EQ(w.meeting(id).at("finalize_requests").back().value("stop_reason", std::string()), "interrupted");
        expect_every_segment_stored_once(w, id, *folder, 1);
        EXPECT_TRUE(e2e::eventually([&] { return !w.has_secret("meeting-token:" + id); }))
            << "the meeting's own credential goes once it is finalized";
    }
}

// The meeting panel: pair with a code, start, keep through the inactivity warning, stop; the page shows the stop
// and then the upload.
TEST(MeetingE2e, MeetingPanelPairsStartsKeepsAndStopsAndShowsTheUpload) {
    REQUIRE_SERVICES();
    auto world = World::start("TARNEL_TEST_INACTIVITY_LIMIT_MS=6000");
    ASSERT_TRUE(world) << world.error();
    World& w = **world;
    auto session = e2e::Session::start(*w.env, TARNEL_PROGRAM);
    ASSERT_TRUE(session) << session.error();
    auto text_shown = [&](const std::string& text) {
        auto v = session->execute("return document.body.innerText.includes(" + Value(text).dump() + ");");
        return v && v->is_boolean() && v->get<bool>();
    };
    auto click = [&](const std::string& xpath) -> std::expected<void, std::string> {
        auto element = session->find(xpath);
        if (!element) return std::unexpected(element.error());
        return session->click(*element);
    };
    auto type = [&](const std::string& label, const std::string& value) {
        // React reads the value through its own setter: set it the way the input does and tell React.
        return session->execute(
            "const el = document.querySelector('[aria-label=\"" + label + "\"]');"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, " +
            Value(value).dump() + ");"
            "el.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    };

    ASSERT_TRUE(e2e::eventually([&] { return session->find("//input[@aria-label='Pairing code']").has_value(); }));
    ASSERT_TRUE(type("Pairing code", "ABCD-2345"));
    ASSERT_TRUE(click("//button[normalize-space()='Connect']"));
    ASSERT_TRUE(e2e::eventually([&] { return session->find("//input[@aria-label='Meeting title']").has_value(); }))
        << "paired";
    ASSERT_TRUE(type("Meeting title", "Panel meeting"));
    ASSERT_TRUE(click("//button[normalize-space()='Start taking notes']"));
    auto page_text = [&] {
        auto v = session->execute("return document.body.innerText;");
        return v && v->is_string() ? v->get<std::string>() : std::string("(no page text)");
    };
    ASSERT_TRUE(e2e::eventually([&] { return text_shown("Stop and upload"); })) << "recording; the page:\n" << page_text();

    Value meetings = w.control("/__control/meetings");
    ASSERT_EQ(meetings.size(), 1u);
    const std::string id = meetings.at(0).value("id", std::string());
    auto recording = session->execute_async(call("meeting_recording", "{}"));
    ASSERT_TRUE(recording);
    EXPECT_EQ((*recording)["value"], id);

    // Every text the status line shows is kept in the page: the stop sentence lasts only until the upload's
    // result replaces it, which on a quick upload can fall between two looks from here.
    ASSERT_TRUE(session->execute(
        "window.statusTexts = [];"
        "new MutationObserver(() => {"
        "  const line = document.querySelector('[role=status]');"
        "  const text = line ? line.textContent : '';"
        "  if (text && window.statusTexts[window.statusTexts.length - 1] !== text) window.statusTexts.push(text);"
        "}).observe(document.body, {subtree: true, childList: true, characterData: true});"
        "return true;"));
    auto statuses = [&] {
        auto v = session->execute("return window.statusTexts.join('\\n');");
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    const std::string stopped_text = "You stopped the recording. Uploading to Tarnel…";
    auto stop_shown = [&] { return statuses().find(stopped_text) != std::string::npos; };

    // The virtual microphone is silent: the inactivity warning comes, and "Keep recording" answers it.
    ASSERT_TRUE(e2e::eventually([&] { return text_shown("Keep recording"); })) << page_text();
    ASSERT_TRUE(click("//button[normalize-space()='Keep recording']"));
    EXPECT_TRUE(e2e::eventually([&] { return !text_shown("Keep recording"); })) << page_text();
    // The silent microphone brings the warning back a few seconds after "Keep recording", and its banner sits
    // above "Stop and upload": one arriving between finding the button and the click moves the button away from
    // the pointer. Click again until the stop shows, rather than hoping the warning stays away.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            if (stop_shown()) return true;
            (void)click("//button[normalize-space()='Stop and upload' and not(@disabled)]");
            return e2e::eventually(stop_shown, 10s);
        },
        90s))
        << "the page:\n"
        << page_text() << "\nits status lines:\n"
        << statuses() << "\nthe service's record: " << w.meeting(id).dump();
    ASSERT_TRUE(e2e::eventually([&] { return text_shown("Uploaded to Tarnel."); })) << page_text();
    EXPECT_LT(statuses().find(stopped_text), statuses().find("Uploaded to Tarnel.")) << statuses();
    EXPECT_EQ(w.meeting(id).value("state", std::string()), "finalized");
    EXPECT_EQ(w.meeting(id).at("finalize_requests").back().value("stop_reason", std::string()), "user_stopped");
    auto folder = w.folder_of(id);
    ASSERT_TRUE(folder);
    expect_every_segment_stored_once(w, id, *folder, 0);
    EXPECT_FALSE(w.has_secret("meeting-token:" + id));
}

}  // namespace

// A projects folder planted as a link: the program still starts, the recordings' listing answers the system's
// text, and meeting mode (recovery included) works as always.
TEST(MeetingE2e, AProjectsFolderThatIsALinkLeavesTheProgramAndItsMeetingsWorking) {
    REQUIRE_SERVICES();
    auto world = World::start();
    ASSERT_TRUE(world) << world.error();
    World& w = **world;
    const auto data = w.home / ".local/share/dev.ombrel.tarnel";
    const auto elsewhere = w.home / "elsewhere";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, data / "projects");

    auto session = e2e::Session::start(*w.env, TARNEL_PROGRAM);
    ASSERT_TRUE(session) << session.error();
    auto listed = session->execute_async(call("list_projects", "{}"));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_FALSE((*listed)["ok"].get<bool>());
    EXPECT_EQ((*listed)["error"], "Too many levels of symbolic links (os error 40)");

    auto paired = session->execute_async(call("meeting_pair", "{code: 'ABCD-2345'}"));
    ASSERT_TRUE(paired && (*paired)["ok"].get<bool>()) << (paired ? paired->dump() : paired.error());
    auto started = session->execute_async(
        call("meeting_start", "{options: {title: 'Linked projects', mode: 'audio', systemAudio: false}}"));
    ASSERT_TRUE(started && (*started)["ok"].get<bool>()) << (started ? started->dump() : started.error());
    const std::string id = (*started)["value"].get<std::string>();
    std::this_thread::sleep_for(2s);
    auto stopped = session->execute_async(call("meeting_signal", "{action: 'stop'}"));
    ASSERT_TRUE(stopped && (*stopped)["ok"].get<bool>()) << (stopped ? stopped->dump() : stopped.error());
    EXPECT_TRUE(e2e::eventually([&] { return w.meeting(id).value("state", std::string()) == "finalized"; }))
        << w.meeting(id).dump();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}
