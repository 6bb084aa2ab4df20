#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_loop.hpp"

using framework::Runtime;
using framework::RuntimeOptions;
using framework::testing::eventually;

namespace {

// A meeting point for `count` threads that gives up at a deadline, so a runtime that never brings them together
// fails the test instead of leaving its threads waiting for ever (the runtime's destructor joins them). It is
// a mutex and a condition variable rather than std::barrier: MinGW's libstdc++ 12 builds std::barrier on a
// proxy wait that can miss its wake-up (GCC bug 106183), and under wine a thread then sleeps for good.
class MeetingPoint {
public:
    explicit MeetingPoint(int count) : count_(count) {}
    // Whether all `count` threads arrived before the deadline.
    bool arrive_and_wait(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock l(mutex_);
        if (++arrived_ == count_) all_here_.notify_all();
        return all_here_.wait_until(l, deadline, [&] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_here_;
    int arrived_ = 0;
    const int count_;
};

}  // namespace

TEST(Runtime, AWorkerWaitsOnBlockingTasksThatMustRunTogether) {
    // Two workers each start two blocking tasks that only finish when all four run at once: the blocking pool
    // has to grow past the worker count, and waiting workers must not hold it back. The limit is generous (a
    // loaded machine under wine starts threads slowly); the runtime either brings the four together or never.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MeetingPoint all_four(4);  // outlives the runtime below, whose destructor joins the tasks that use it
    std::promise<int> a, b;
    auto rt = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
    auto worker = [&](std::promise<int>& out) {
        return [&, rt_ptr = rt.get()] {
            auto h1 = rt_ptr->spawn_blocking([&] { return all_four.arrive_and_wait(deadline) ? 1 : 0; });
            auto h2 = rt_ptr->spawn_blocking([&] { return all_four.arrive_and_wait(deadline) ? 2 : 0; });
            out.set_value(h1.join().value_or(-100) + h2.join().value_or(-100));
        };
    };
    rt->spawn(worker(a));
    rt->spawn(worker(b));
    auto fa = a.get_future(), fb = b.get_future();
    // Every task ends by the deadline, so these waits end too; a margin past it covers the answers' way back.
    ASSERT_EQ(fa.wait_until(deadline + std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(fb.wait_until(deadline + std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fa.get(), 3) << "the four blocking tasks never ran at once";
    EXPECT_EQ(fb.get(), 3) << "the four blocking tasks never ran at once";
    EXPECT_GE(rt->blocking_threads(), 4u);
}

TEST(Runtime, AThrowingBlockingTaskAnswersTheFailureText) {
    Runtime rt;
    struct Odd {};
    struct Case {
        std::function<int()> body;
        std::string expected;
    } cases[] = {
        {[]() -> int { throw std::runtime_error("device vanished"); }, "task failed: device vanished"},
        {[]() -> int { throw Odd{}; }, "task failed: unknown exception"},
    };
    for (auto& c : cases) {
        auto r = rt.spawn_blocking(c.body).join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    auto ok = rt.spawn_blocking([] {}).join();
    EXPECT_TRUE(ok.has_value());
}

TEST(Runtime, AThrowingSpawnedTaskLeavesItsWorkerAlive) {
    Runtime rt(RuntimeOptions{.workers = 1});
    rt.spawn([] { throw std::runtime_error("lost"); });
    std::promise<void> done;
    rt.spawn([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, ShutdownRunsEveryQueuedTask) {
    std::atomic<int> ran = 0;
    {
        Runtime rt(RuntimeOptions{.workers = 1});
        std::promise<void> release;
        auto gate = release.get_future().share();
        rt.spawn([gate] { gate.wait(); });
        for (int i = 0; i < 10; ++i) rt.spawn([&] { ++ran; });
        release.set_value();
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(Runtime, IdleBlockingThreadsEndAfterTheKeepAlive) {
    Runtime rt(RuntimeOptions{.workers = 1, .max_blocking_threads = 8, .blocking_keep_alive = std::chrono::milliseconds(30)});
    ASSERT_TRUE(rt.spawn_blocking([] { return 7; }).join().has_value());
    EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));
    // The pool still serves work after its threads ended.
    EXPECT_EQ(rt.spawn_blocking([] { return 8; }).join().value(), 8);
}

TEST(Runtime, DroppingTheLastHandleInsideItsOwnTaskLetsNewThreadsStartSafely) {
    // The threads a runtime starts must not reach back into the runtime object: when the last handle is dropped
    // by one of its own tasks, that object is gone while a just-started thread may still be on its way in.
    for (int i = 0; i < 200; ++i) {
        auto rt = std::make_shared<Runtime>(RuntimeOptions{.workers = 1});
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        rt->spawn([rt = std::move(rt), ran]() mutable {
            auto handle = rt->spawn_blocking([ran] { ran->set_value(); });
            rt.reset();  // the last handle: the runtime lets its threads go
            (void)handle;
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << i;
    }
}
