/*
 * Exercises an App on a test loop with a one-worker runtime: data folders, shared states, event
 * delivery and running work on the loop. The fixture builds a new App for each test and drains the
 * loop afterwards. Events travel from app.emit through the loop to a Sink attached as a page,
 * which records what arrives and on which thread. Tests therefore drain the loop before looking at
 * the results, and read them from the loop thread.
 */
#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/guarded.hpp"
#include "test_loop.hpp"

using namespace framework;
using framework::testing::TestLoop;
using support::json::Value;

namespace {

// Stands in for a page: each callback is stored as the handler number followed by the record's
// JSON, so one string comparison covers both. loop must be set before the first event, because
// run_callback dereferences it.
struct Sink : PageSink {
    void run_callback(std::uint64_t handler, const Value& record) override {
        seen.push_back(std::to_string(handler) + " " + support::json::write(record));
        on_loop.push_back(loop->is_loop_thread());
    }
    TestLoop* loop = nullptr;
    std::vector<std::string> seen;  // touched on the loop thread only
    std::vector<bool> on_loop;
};

// Members are built in the order written, so loop and runtime must stay above app, which takes
// both. Draining in TearDown runs queued work while all three still exist.
struct AppTest : ::testing::Test {
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>();
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 1});
    App app = App::create(AppOptions{"dev.ombrel.tarnel", loop, runtime});
    void TearDown() override { loop->drain(); }
};

}  // namespace

#ifndef _WIN32
// The XDG data folder is Linux's; the Windows known folders are tested in tests/win32/.
TEST(DataFolders, ComeFromTheEnvironment) {
    // An absolute XDG path wins. Unset, empty and relative values fall through to the home folder,
    // and the same conditions applied to the home folder leave "unknown path".
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;  // a path, or the error text
    } cases[] = {
        {"/data", "/home/u", "/data/dev.ombrel.tarnel"},
        {nullptr, "/home/u", "/home/u/.local/share/dev.ombrel.tarnel"},
        {"", "/home/u", "/home/u/.local/share/dev.ombrel.tarnel"},
        {"relative/data", "/home/u", "/home/u/.local/share/dev.ombrel.tarnel"},
        {nullptr, nullptr, "unknown path"},
        {"", "", "unknown path"},
        {"relative", "also-relative", "unknown path"},
    };
    for (const auto& c : cases) {
        auto r = data_dir_from_env(c.xdg, c.home, "dev.ombrel.tarnel");
        EXPECT_EQ(r ? r->string() : r.error(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST_F(AppTest, LocalAndRoamingFoldersAreTheSameOnLinux) {
    auto local = app.local_data_dir(), roaming = app.roaming_data_dir();
    // The test machine may have neither variable set, so both calls are allowed to fail, but only
    // together.
    ASSERT_EQ(local.has_value(), roaming.has_value());
    if (local) {
        EXPECT_EQ(*local, *roaming);
    }
}
#endif

TEST_F(AppTest, StatesAreSharedByEveryCopy) {
    EXPECT_EQ(app.try_state<support::Guarded<int>>(), nullptr);
    EXPECT_THROW(app.state<support::Guarded<int>>(), std::logic_error);
    auto& s = app.manage<support::Guarded<int>>(41);
    App copy = app;
    // Comparing addresses, not values, shows that the copy reaches the same object and not an
    // equal one.
    EXPECT_EQ(&copy.state<support::Guarded<int>>(), &s);
    // A second registration keeps the first value.
    EXPECT_EQ(&app.manage<support::Guarded<int>>(0), &s);
    EXPECT_EQ(**copy.state<support::Guarded<int>>().lock(), 41);
}

TEST_F(AppTest, EmitFromAnyThreadIsDeliveredOnTheLoopInOrder) {
    auto sink = std::make_shared<Sink>();
    sink->loop = loop.get();
    // Attaching and detaching go through the loop thread, while listen is called straight from the
    // test thread.
    PageId page = loop->call([&] { return app.events().attach_page(sink); });
    // Handler 11 starts each expected line below, whereas the id inside the record is 1 all three
    // times, so the id is neither the handler nor a count of events. The listener on "other" must
    // add no line.
    ASSERT_TRUE(app.events().listen(page, "meeting-event", 11).has_value());
    ASSERT_TRUE(app.events().listen(page, "other", 12).has_value());

    std::thread t([&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(app.emit("meeting-event", Value(i)).has_value());
    });
    // Joining first puts all three emits before the drain, so none can arrive after the
    // comparison.
    t.join();
    // The refused name comes back as an error from emit itself and leaves nothing in the sink.
    EXPECT_EQ(app.emit("bad name!", Value()).error(),
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    loop->drain();
    loop->call([&] {
        EXPECT_EQ(sink->seen, (std::vector<std::string>{
                                  R"(11 {"event":"meeting-event","id":1,"payload":0})",
                                  R"(11 {"event":"meeting-event","id":1,"payload":1})",
                                  R"(11 {"event":"meeting-event","id":1,"payload":2})"}));
        for (bool b : sink->on_loop) EXPECT_TRUE(b);
    });

    // A detached page (reloaded, closed) keeps no listeners.
    loop->call([&] { app.events().detach_page(page); });
    EXPECT_EQ(app.events().listener_count("meeting-event"), 0u);
    EXPECT_FALSE(app.events().listen(page, "meeting-event", 13).has_value());
}

TEST_F(AppTest, RunOnLoopRunsAtOnceOnTheLoopThread) {
    std::vector<int> order;
    // Work that was queued instead of run in place would give 2, 1. Capturing order by reference
    // relies on call returning after its function has finished.
    loop->call([&] {
        app.run_on_loop([&] { order.push_back(1); });
        order.push_back(2);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
