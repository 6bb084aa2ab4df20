// Threads: `workers` fixed worker threads take tasks from one queue; blocking threads are started when a blocking
// task finds no idle blocking thread (up to the limit) and end after the keep-alive without work. A blocking thread
// that ends moves its own std::thread into `finished_`, which the next submit or the destructor joins.
// Every thread holds the Impl through a shared pointer, never the Runtime: when the last handle is dropped inside
// one of the runtime's own tasks, the Runtime is gone at once and the threads, detached, finish with the Impl.
// Lock order: only one mutex (Impl::mutex) exists.
#include "framework/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace framework {

std::string task_failure_text(std::string_view what) { return "task failed: " + std::string(what); }

std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return task_failure_text(e.what());
    } catch (...) {
        return task_failure_text("unknown exception");
    }
}

struct Runtime::Impl {
    RuntimeOptions options;
    mutable std::mutex mutex;  // guards everything below
    std::condition_variable work_ready;
    std::condition_variable blocking_ready;
    std::deque<Task> work;
    std::deque<Task> blocking;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::list<std::thread> blocking_threads;
    std::vector<std::thread> finished;  // blocking threads that ended on their own, not yet joined
    std::size_t idle_blocking = 0;
    bool detached = false;  // the Runtime let its threads go: new blocking threads are detached as they start

    bool is_own_thread() {
        std::lock_guard l(mutex);
        auto me = std::this_thread::get_id();
        for (auto& t : workers)
            if (t.get_id() == me) return true;
        for (auto& t : blocking_threads)
            if (t.get_id() == me) return true;
        return false;
    }

    static void run_guarded(Task& task) {
        try {
            task();
        } catch (...) {
            // An exception escaping a spawned task has nobody to answer; the task's own reply is its business.
        }
    }

    void worker_loop() {
        for (;;) {
            Task task;
            {
                std::unique_lock l(mutex);
                work_ready.wait(l, [&] { return stopping || !work.empty(); });
                if (work.empty()) return;  // stopping and drained
                task = std::move(work.front());
                work.pop_front();
            }
            run_guarded(task);
        }
    }

    void blocking_loop(std::list<std::thread>::iterator self) {
        std::unique_lock l(mutex);
        for (;;) {
            ++idle_blocking;
            bool woke = blocking_ready.wait_for(l, options.blocking_keep_alive,
                                                [&] { return stopping || !blocking.empty(); });
            --idle_blocking;
            if (blocking.empty()) {
                if (stopping) return;  // the destructor joins us
                if (!woke) {
                    finished.push_back(std::move(*self));
                    blocking_threads.erase(self);
                    return;
                }
                continue;
            }
            Task task = std::move(blocking.front());
            blocking.pop_front();
            l.unlock();
            run_guarded(task);
            task = nullptr;  // destroy captured state outside the lock as well
            l.lock();
        }
    }
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = options;
    if (impl_->options.workers == 0) impl_->options.workers = 1;
    if (impl_->options.max_blocking_threads == 0) impl_->options.max_blocking_threads = 1;
    for (std::size_t i = 0; i < impl_->options.workers; ++i)
        impl_->workers.emplace_back([impl = impl_] { impl->worker_loop(); });
}

Runtime::~Runtime() {
    if (impl_->is_own_thread()) {
        // The last handle was dropped by one of our own tasks: a thread cannot join itself, so the threads are
        // let go; they keep the shared state alive until the last of them ends.
        std::lock_guard l(impl_->mutex);
        impl_->stopping = true;
        impl_->detached = true;
        for (auto& t : impl_->workers) t.detach();
        for (auto& t : impl_->blocking_threads) t.detach();
        for (auto& t : impl_->finished) t.detach();
        impl_->work_ready.notify_all();
        impl_->blocking_ready.notify_all();
        return;
    }
    {
        std::lock_guard l(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->work_ready.notify_all();
    for (auto& t : impl_->workers) t.join();
    // Workers are gone, so nothing new reaches the blocking queue except from blocking tasks themselves.
    impl_->blocking_ready.notify_all();
    for (;;) {
        std::thread t;
        {
            std::lock_guard l(impl_->mutex);
            if (!impl_->finished.empty()) {
                t = std::move(impl_->finished.back());
                impl_->finished.pop_back();
            } else if (!impl_->blocking_threads.empty()) {
                t = std::move(impl_->blocking_threads.front());
                impl_->blocking_threads.pop_front();
            } else if (!impl_->blocking.empty()) {
                // Queued blocking work without a thread: run it here so its handle is answered.
                Task task = std::move(impl_->blocking.front());
                impl_->blocking.pop_front();
                impl_->mutex.unlock();
                Impl::run_guarded(task);
                impl_->mutex.lock();
                continue;
            } else {
                break;
            }
        }
        impl_->blocking_ready.notify_all();
        if (t.joinable()) t.join();
    }
}

void Runtime::spawn(Task task) {
    {
        std::lock_guard l(impl_->mutex);
        impl_->work.push_back(std::move(task));
    }
    impl_->work_ready.notify_one();
}

void Runtime::submit_blocking(Task task) {
    std::vector<std::thread> finished;
    {
        std::lock_guard l(impl_->mutex);
        finished.swap(impl_->finished);
        impl_->blocking.push_back(std::move(task));
        if (impl_->idle_blocking < impl_->blocking.size() &&
            impl_->blocking_threads.size() < impl_->options.max_blocking_threads) {
            impl_->blocking_threads.emplace_front();
            auto self = impl_->blocking_threads.begin();
            *self = std::thread([impl = impl_, self] { impl->blocking_loop(self); });
            if (impl_->detached) self->detach();
        }
    }
    impl_->blocking_ready.notify_one();
    for (auto& t : finished) t.join();
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard l(impl_->mutex);
    return impl_->blocking_threads.size();
}

}  // namespace framework
