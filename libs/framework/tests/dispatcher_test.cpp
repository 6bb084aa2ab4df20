/*
 * Runs a real Dispatcher on a loop thread with two workers and checks what a page would see:
 * answers and events, in the order they arrive. SetUp registers small command bodies that count
 * their runs and attaches a page that writes the events it receives to a shared log. The invoke
 * helper calls the dispatcher on the loop thread and writes the answer to the same log, so one
 * list shows both kinds in order. Tests drain the loop before they read the log, and for worker
 * commands they first wait for the answer count to rise.
 */
#include "framework/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/guarded.hpp"
#include "test_loop.hpp"

using namespace framework;
using framework::testing::eventually;
using framework::testing::TestLoop;
using support::json::Value;

namespace {

struct Options {
    std::string title;
    // The zero default does not make the field optional: arguments with a title and no frameRate
    // are refused with "missing field `frameRate`".
    std::uint32_t frameRate = 0;
};

struct Recorder {
    // Atomic because bodies add to it on the loop thread or a worker, and the test thread resets
    // and reads it.
    std::atomic<int> runs = 0;
};

// An argument whose reader fails with an exception of its own instead of a reading error.
struct Fragile {};

}  // namespace

template <>
struct support::json::Codec<Fragile> {
    // This is not a reading error, so the caller gets "task failed: codec broke" instead of
    // "invalid args", and the command body does not run.
    static Fragile from(const support::json::Value&) { throw std::runtime_error("codec broke"); }
};

template <>
struct support::json::Record<Options> {
    using T = Options;
    static constexpr std::string_view name = "Options";
    // These names are the JSON keys, and their order is the order in a written answer:
    // {"title":"Demo","frameRate":30}.
    static constexpr auto fields = std::make_tuple(field("title", &T::title), field("frameRate", &T::frameRate));
};

namespace {

// A page that logs what it receives, events and answers alike, in arrival order.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard l(mutex);
        lines.push_back(std::move(s));
    }
    // Returns a copy made under the lock, so a test can walk the lines while the loop thread adds
    // more.
    std::vector<std::string> get() {
        std::lock_guard l(mutex);
        return lines;
    }
};

struct FakePage : PageSink {
    explicit FakePage(std::shared_ptr<Log> log) : log(std::move(log)) {}
    void run_callback(std::uint64_t handler, const Value& record) override {
        log->add("callback " + std::to_string(handler) + " " + support::json::write(record));
    }
    std::shared_ptr<Log> log;
};

// unbuilt is permitted here but gets no body in SetUp, so a call to it must be answered as not
// found.
const std::vector<std::string> own = {"delete_project", "pause_recording", "start_recording", "meeting_signal",
                                      "explode", "explode_async", "unbuilt", "fragile", "fragile_async"};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the App made by the member initialiser. The state, the dispatcher and the page
        // below are set up on this one, so it has to come first.
        app = App::create(AppOptions{"dev.example.test", loop, runtime});
        app.manage<support::Guarded<int>>(0);
        CommandTable t;
        // The descriptors after the body supply its parameters by position: AppArg the App, State
        // the guarded counter, Json the value under projectId. The body counts its run first, so a
        // call refused while its arguments are read leaves the count at 0.
        t.add("delete_project", RunsOn::event_loop,
              [this](App, support::Guarded<int>& state, std::string id) -> std::expected<void, std::string> {
                  ++recorder.runs;
                  auto g = state.lock();
                  if (!g) return std::unexpected(g.error());
                  **g += 1;
                  // The refusal comes after the increment, so a call for "busy" still changes the
                  // state.
                  if (id == "busy") return std::unexpected(std::string("Stop the recording before deleting it"));
                  return {};
              },
              AppArg{}, State<support::Guarded<int>>{"state"}, Json<std::string>{"projectId"});
        t.add("pause_recording", RunsOn::event_loop, [this]() -> std::expected<void, std::string> {
            ++recorder.runs;
            return std::unexpected(std::string("No active recording"));
        });
        t.add("start_recording", RunsOn::event_loop,
              [this](App a, Options o) -> std::expected<Options, std::string> {
                  ++recorder.runs;
                  // Sent before returning, so the page gets the event ahead of the command's
                  // answer. If sending fails, its error becomes the answer.
                  auto sent = a.emit("recording-started", Value{{"title", o.title}});
                  if (!sent) return std::unexpected(sent.error());
                  return o;
              },
              AppArg{}, Json<Options>{"options"});
        t.add("meeting_signal", RunsOn::worker,
              [this](App a, std::string action) -> std::expected<std::optional<std::string>, std::string> {
                  ++recorder.runs;
                  // Turns a run on the wrong thread into an answer that differs from the expected
                  // text.
                  if (a.loop().is_loop_thread()) return std::unexpected(std::string("ran on the loop thread"));
                  // An event sent from the task arrives before the task's own answer.
                  (void)a.emit("meeting-event", Value(action));
                  if (action == "keep") return std::nullopt;
                  return std::unexpected(std::string("unknown action"));
              },
              AppArg{}, Json<std::string>{"action"});
        t.add("explode", RunsOn::event_loop, [this]() -> std::expected<void, std::string> {
            ++recorder.runs;
            // Thrown after the run is counted, so a body that failed (1 run) can be told from one
            // never entered (0 runs).
            throw std::runtime_error("bad state");
        });
        t.add("explode_async", RunsOn::worker, [this]() -> std::expected<void, std::string> {
            ++recorder.runs;
            throw std::runtime_error("bad task");
        });
        // One body under two names, so the throwing reader is tried on the loop thread and in a
        // worker task.
        for (auto [name, runs_on] : {std::pair{"fragile", RunsOn::event_loop}, std::pair{"fragile_async", RunsOn::worker}}) {
            t.add(name, runs_on, [this](Fragile) -> std::expected<void, std::string> {
                ++recorder.runs;
                return {};
            }, Json<Fragile>{"x"});
        }
        dispatcher = std::make_unique<Dispatcher>(app, std::move(t), Permissions::build(own));
        page = loop->call([&] { return app.events().attach_page(std::make_shared<FakePage>(log)); });
    }
    void TearDown() override {
        // Queued answers and events run here, while the dispatcher and the fixture members their
        // callbacks use still exist.
        loop->drain();
        dispatcher.reset();
    }

    // Invokes on the loop thread; the answer is logged as "ok <json>" or "err <text>".
    std::shared_ptr<std::atomic<int>> invoke(std::string command, Value args, std::string window = "main",
                                             Content content = Content::local) {
        // Shared with the answer callback, because a worker command may answer after this function
        // has returned.
        auto count = std::make_shared<std::atomic<int>>(0);
        // The lambda moves from this function's own parameters by reference, which works because
        // call returns only once the lambda has run.
        loop->call([&] {
            dispatcher->invoke(Invocation{
                std::move(command), std::move(args), Caller{window, content}, page,
                [this, count](Answer a) {
                    // Counted before logging, so a waiting test may see the count rise before the
                    // line is in the log; draining the loop closes that gap.
                    ++*count;
                    if (!loop->is_loop_thread()) log->add("answer off the loop thread");
                    log->add(a ? "ok " + support::json::write(*a) : "err " + a.error());
                }});
        });
        return count;
    }
    std::string last() {
        auto l = log->get();
        return l.empty() ? "" : l.back();
    }

    // Declared before app, whose initialiser uses loop and runtime; members are initialised in
    // this order.
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>();
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
    App app = App::create(AppOptions{"unused", loop, runtime});
    std::shared_ptr<Log> log = std::make_shared<Log>();
    Recorder recorder;
    std::unique_ptr<Dispatcher> dispatcher;
    PageId page = 0;
};

struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* answer;  // "ok <json>" or "err <text>"
    int runs;            // bodies run
};

}  // namespace

TEST_F(DispatcherTest, AnswersEachCallOnceWithItsResultOrText) {
    // The cases follow the stages of a call: finding the name, reading the arguments, running the
    // body. Names are matched with their case, so Delete_Project is not found. Null arguments give
    // the same text as an empty object, and a key the command does not read, such as extra, is
    // ignored. The last column is 0 when the call stops before the body.
    const Case cases[] = {
        {"unknown name", "no_such_command", "{}", "err command no_such_command not found", 0},
        {"wrongly cased name", "Delete_Project", R"({"projectId":"a"})", "err command Delete_Project not found", 0},
        {"missing key", "delete_project", "{}",
         "err invalid args `projectId` for command `delete_project`: command delete_project missing required key "
         "projectId",
         0},
        {"arguments not an object", "delete_project", "null",
         "err invalid args `projectId` for command `delete_project`: command delete_project missing required key "
         "projectId",
         0},
        {"mistyped key", "delete_project", R"({"projectId":5})",
         "err invalid args `projectId` for command `delete_project`: invalid type: integer `5`, expected a string", 0},
        {"record missing a field", "start_recording", R"({"options":{"title":"x"}})",
         "err invalid args `options` for command `start_recording`: missing field `frameRate`", 0},
        {"body's own text", "pause_recording", "{}", "err No active recording", 1},
        {"body's own text after locking", "delete_project", R"({"projectId":"busy"})",
         "err Stop the recording before deleting it", 1},
        {"null result", "delete_project", R"({"projectId":"p1","extra":true})", "ok null", 1},
        {"record result", "start_recording", R"({"options":{"title":"Demo","frameRate":30}})",
         R"(ok {"title":"Demo","frameRate":30})", 1},
        {"throwing body", "explode", "{}", "err task failed: bad state", 1},
        {"throwing argument reader", "fragile", R"({"x":1})", "err task failed: codec broke", 0},
        {"registered framework command not built", "plugin:app|version", "{}", "err command plugin:app|version not found",
         0},
        {"own name with no body", "unbuilt", "{}", "err command unbuilt not found", 0},
    };
    for (const auto& c : cases) {
        recorder.runs = 0;
        auto count = invoke(c.command, support::json::parse(c.args).value());
        // Drained before counting, so a second answer queued behind the first would be counted
        // too.
        loop->drain();
        EXPECT_EQ(count->load(), 1) << c.name;
        EXPECT_EQ(last(), c.answer) << c.name;
        EXPECT_EQ(recorder.runs.load(), c.runs) << c.name;
    }
    // Refused calls never locked the state: it is neither poisoned nor changed by them.
    auto g = app.state<support::Guarded<int>>().lock();
    ASSERT_TRUE(g.has_value());
    // Two calls reached the increment: "busy", which then refused, and "p1", which succeeded. The
    // cases with a missing, null or mistyped argument added nothing, so 0 + 1 + 1 = 2.
    EXPECT_EQ(**g, 2);
}

TEST_F(DispatcherTest, WorkerCommandsAnswerOnceFromTheirTaskOnTheLoopThread) {
    const Case cases[] = {
        {"null result", "meeting_signal", R"({"action":"keep"})", "ok null", 1},
        {"body's own text", "meeting_signal", R"({"action":"jump"})", "err unknown action", 1},
        {"missing key, resolved in the task", "meeting_signal", "{}",
         "err invalid args `action` for command `meeting_signal`: command meeting_signal missing required key action",
         0},
        {"throwing task", "explode_async", "{}", "err task failed: bad task", 1},
        {"throwing argument reader", "fragile_async", R"({"x":1})", "err task failed: codec broke", 0},
    };
    for (const auto& c : cases) {
        recorder.runs = 0;
        auto count = invoke(c.command, support::json::parse(c.args).value());
        // The answer is started by another thread, so draining at once could find nothing queued.
        // The drain after this wait lets the callback finish its log line and brings out a second
        // answer if there is one.
        ASSERT_TRUE(eventually([&] { return count->load() > 0; })) << c.name;
        loop->drain();
        EXPECT_EQ(count->load(), 1) << c.name;
        EXPECT_EQ(last(), c.answer) << c.name;
        EXPECT_EQ(recorder.runs.load(), c.runs) << c.name;
    }
    // The warning line is written just before the answer, so last() would not show it and the
    // whole log is searched.
    for (const auto& line : log->get()) EXPECT_NE(line, "answer off the loop thread");
}

TEST_F(DispatcherTest, EventsReachThePageBeforeTheCommandsAnswer) {
    // 7 and 8 are the page's handler numbers. The answers 1 and 2 are listener ids, which come
    // back as "id" in the callbacks.
    invoke("plugin:event|listen", Value{{"event", "recording-started"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
    invoke("plugin:event|listen", Value{{"event", "meeting-event"}, {"target", {{"kind", "Any"}}}, {"handler", 8}});
    loop->drain();
    ASSERT_EQ(log->get(), (std::vector<std::string>{"ok 1", "ok 2"}));

    invoke("start_recording", Value{{"options", {{"title", "Demo"}, {"frameRate", 30}}}});
    auto count = invoke("meeting_signal", Value{{"action", "keep"}});
    ASSERT_TRUE(eventually([&] { return count->load() > 0; }));
    loop->drain();
    EXPECT_EQ(log->get(), (std::vector<std::string>{
                              "ok 1", "ok 2",
                              R"(callback 7 {"event":"recording-started","id":1,"payload":{"title":"Demo"}})",
                              R"(ok {"title":"Demo","frameRate":30})",
                              R"(callback 8 {"event":"meeting-event","id":2,"payload":"keep"})",
                              "ok null"}));
}

// A latched event reaches a listener once, whether it subscribed before the emit or after it; a plain event
// emitted before a subscription is not kept.
TEST_F(DispatcherTest, ALatchedEventReachesEachListenerOnceWhenEverItSubscribes) {
    const auto subscribe = [&](const char* event, int handler) {
        invoke("plugin:event|listen", Value{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
    };
    subscribe("update-available", 1);
    ASSERT_TRUE(app.emit_latched("update-available", Value("0.3.0")));
    ASSERT_TRUE(app.emit("recording-started", Value("early")));
    loop->drain();
    subscribe("update-available", 2);
    subscribe("recording-started", 3);
    loop->drain();
    // Handler 2 subscribed late and gets the kept value after its own answer "ok 2", while handler
    // 1 does not get it again. Handler 3 gets just its answer, since "early" was sent as a plain
    // event.
    EXPECT_EQ(log->get(), (std::vector<std::string>{
                              "ok 1",
                              R"(callback 1 {"event":"update-available","id":1,"payload":"0.3.0"})",
                              "ok 2",
                              R"(callback 2 {"event":"update-available","id":2,"payload":"0.3.0"})",
                              "ok 3"}));
    EXPECT_FALSE(app.emit_latched("bad name", Value(1)));
}

TEST_F(DispatcherTest, ListenAndUnlistenFollowTheBridge) {
    const Case cases[] = {
        {"listen without a handler", "plugin:event|listen", R"({"event":"x","target":{"kind":"Any"}})",
         "err invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required "
         "key handler",
         0},
        {"listen with a bad name", "plugin:event|listen", R"({"event":"a b","target":{"kind":"Any"},"handler":1})",
         "err Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.", 0},
        {"listen to one window only", "plugin:event|listen",
         R"({"event":"x","target":{"kind":"Window","label":"main"},"handler":1})",
         "err invalid args `target` for command `plugin:event|listen`: only the target kind `Any` is supported", 0},
        {"unlisten with a text id", "plugin:event|unlisten", R"({"event":"x","eventId":"1"})",
         "err invalid args `eventId` for command `plugin:event|unlisten`: invalid type: string \"1\", expected u64", 0},
        {"unlisten an unknown id", "plugin:event|unlisten", R"({"event":"x","eventId":99})", "ok null", 0},
    };
    for (const auto& c : cases) {
        auto count = invoke(c.command, support::json::parse(c.args).value());
        loop->drain();
        EXPECT_EQ(count->load(), 1) << c.name;
        EXPECT_EQ(last(), c.answer) << c.name;
    }
    // The arguments are valid, so the window alone causes the refusal. The listener count of 0
    // shows that the refused call left nothing registered.
    invoke("plugin:event|listen", Value{{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", 3}}, "settings");
    loop->drain();
    EXPECT_EQ(last(), "err plugin:event|listen not allowed on window \"settings\"");
    EXPECT_EQ(app.events().listener_count("x"), 0u);

    invoke("plugin:event|listen", Value{{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
    loop->drain();
    EXPECT_EQ(app.events().listener_count("x"), 1u);
    // Cuts off the three characters "ok ", so an answer "ok 5" would give "5". It goes back as a
    // number below, because an id sent as text is refused.
    const std::string id = last().substr(3);
    invoke("plugin:event|unlisten", Value{{"event", "x"}, {"eventId", std::stoull(id)}});
    loop->drain();
    EXPECT_EQ(last(), "ok null");
    EXPECT_EQ(app.events().listener_count("x"), 0u);
    ASSERT_TRUE(app.emit("x", Value(1)).has_value());
    loop->drain();
    EXPECT_EQ(last(), "ok null");  // nothing delivered after unlisten
}

TEST_F(DispatcherTest, RemoteContentRunsNothing) {
    // One command of the program's own and one of the framework's, so the refusal covers both. The
    // arguments are empty, yet listen is refused for its content and not for missing keys: this
    // check comes before the arguments are read.
    for (const char* command : {"pause_recording", "plugin:event|listen"}) {
        auto count = invoke(command, Value::object(), "main", Content::remote);
        loop->drain();
        EXPECT_EQ(count->load(), 1);
        EXPECT_EQ(last(), std::string("err ") + command + " not allowed: the page is not the application's own content");
    }
    EXPECT_EQ(recorder.runs.load(), 0);
}
