// A headless event loop for tests: one thread running posted closures in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "framework/event_loop.hpp"

namespace framework::testing {

// Tasks run one at a time on thread_, so they need no locking among themselves. Stopping has two
// stages: stopping_ asks for the end while queued tasks still run, and stopped_ marks that the
// thread takes no more.
class TestLoop : public EventLoop {
public:
    TestLoop() : thread_([this] { run(); }) {}
    ~TestLoop() override {
        if (std::this_thread::get_id() == thread_.get_id()) {
            stop_requested();
            thread_.detach();
            return;
        }
        stop();
    }

    void post(Task task) override {
        {
            std::lock_guard l(mutex_);
            // stopped_ is set under this same mutex when the queue is found empty, so a task is
            // either queued in time to run or dropped here.
            if (stopped_) return;
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    bool is_loop_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
    std::thread::id thread_id() const { return thread_.get_id(); }

    // Runs `f` on the loop thread and answers its result.
    template <class F>
    auto call(F f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::promise<R> p;
        auto fut = p.get_future();
        // Capturing by reference works because this call blocks until the task has run. It must
        // come from another thread while the loop still runs: on the loop thread it would wait for
        // itself, and after the stop the task is dropped and no answer comes.
        post([&] {
            if constexpr (std::is_void_v<R>) {
                f();
                p.set_value();
            } else {
                p.set_value(f());
            }
        });
        return fut.get();
    }
    // Everything posted before has run.
    void drain() {
        call([] {});
    }
    // Runs what is queued, then ends the thread.
    void stop() {
        stop_requested();
        // The check lets a test call stop itself and the destructor call it again.
        if (thread_.joinable()) thread_.join();
    }

private:
    void stop_requested() {
        {
            std::lock_guard l(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
    }
    void run() {
        for (;;) {
            Task t;
            {
                std::unique_lock l(mutex_);
                cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
                // The wait ends with an empty queue only when stopping_ is set, so tasks queued
                // before the stop run first.
                if (queue_.empty()) {
                    stopped_ = true;
                    return;
                }
                t = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released, so a task may post further tasks.
            t();
        }
    }

    std::mutex mutex_;  // guards queue_, stopping_, stopped_
    std::condition_variable cv_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    bool stopped_ = false;
    // Declared last so that the mutex, queue and flags exist before the new thread enters run.
    std::thread thread_;
};

// Polls `pred` until it holds or `limit` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The predicate is tested before the clock, so it runs at least once even with a limit of
    // zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace framework::testing
