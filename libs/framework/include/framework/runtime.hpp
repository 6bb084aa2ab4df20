// Runtime: the task runtime of the program.
//
// Two pools: a fixed set of workers for asynchronous commands and background checks, and a separate blocking pool
// that grows on demand (up to a limit) for work that waits on devices, processes or the network. A worker may wait
// on a blocking task; a blocking task must never wait on a worker (that could starve the workers).
//
// A task that throws never takes the program down: `spawn` swallows the exception, and `spawn_blocking`'s handle
// answers it as the failure text `task_failure_text(what)`; a blocking task dropped unrun answers
// `task_cancelled_text`.
//
// Thread safety: every member may be called from any thread, including from tasks of the runtime itself.
// The destructor runs every task still queued (so each pending command is still answered), then joins all threads.
// Keep the owning reference outside the runtime's tasks: if the last reference is dropped inside one of its own
// tasks, the threads are detached and left to end on their own instead (they still run every queued task, and
// the last of them frees the runtime's shared state).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/event_loop.hpp"

namespace framework {

inline constexpr const char* task_cancelled_text = "task was cancelled before it finished";

// "task failed: <what>" for a task that threw `what`.
std::string task_failure_text(std::string_view what);

// The failure text of the exception currently being handled (call inside a catch block).
std::string current_exception_text();

// Waits for a blocking task. Move-only; `join` may be called once.
template <class R>
class BlockingHandle {
public:
    explicit BlockingHandle(std::future<std::expected<R, std::string>> f) : future_(std::move(f)) {}

    // Waits for the task and answers its value, or the failure text when it threw or was dropped unrun.
    std::expected<R, std::string> join() {
        try {
            return future_.get();
        } catch (const std::future_error&) {
            return std::unexpected(std::string(task_cancelled_text));
        }
    }

private:
    std::future<std::expected<R, std::string>> future_;
};

struct RuntimeOptions {
    std::size_t workers = 4;                                  // fixed
    std::size_t max_blocking_threads = 64;                    // the blocking pool grows up to this
    std::chrono::milliseconds blocking_keep_alive{10'000};    // an idle blocking thread ends after this
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker. An exception escaping the task is dropped.
    void spawn(Task task);

    // Runs `f` on the blocking pool; the handle answers f's result (void answers std::expected<void, ...>).
    template <class F>
    auto spawn_blocking(F f) -> BlockingHandle<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        std::promise<std::expected<R, std::string>> promise;
        auto future = promise.get_future();
        submit_blocking([f = std::move(f), promise = std::move(promise)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    promise.set_value({});
                } else {
                    promise.set_value(f());
                }
            } catch (...) {
                promise.set_value(std::unexpected(current_exception_text()));
            }
        });
        return BlockingHandle<R>(std::move(future));
    }

    // How many blocking threads exist now (for tests and diagnostics).
    std::size_t blocking_threads() const;

private:
    void submit_blocking(Task task);
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with every thread of the runtime
};

}  // namespace framework
