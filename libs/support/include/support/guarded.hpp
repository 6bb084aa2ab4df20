// Guarded<T>: a value behind a mutex that remembers when a task failed while holding it.
//
// When an exception unwinds through a held guard, the value is marked poisoned: it may be half-changed, so
// later `lock()` calls answer "poisoned lock: another task failed inside" instead of the value. Callers that
// can cope with a half-changed value use `lock_ignoring_poison()`. Safe from any thread.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace support {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner)
            : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    std::expected<Guard, std::string> lock() {
        Guard g(this);
        if (poisoned_) return std::unexpected(std::string(poisoned_lock_text));
        return g;
    }
    Guard lock_ignoring_poison() { return Guard(this); }
    bool is_poisoned() const {
        std::lock_guard l(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;  // guards value_ and poisoned_
    T value_{};
    bool poisoned_ = false;
};

}  // namespace support
