/*
 * Checks a lock that owns its value and reports when a task died holding it. lock() answers a
 * guard or an error text, and the guard is dereferenced to reach the value. The first two tests
 * tell apart an exception that begins while a guard is held from one already in flight when the
 * guard is taken; the last runs concurrent writers.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "support/guarded.hpp"

namespace {

TEST(Guarded, ExceptionThroughAHeldGuardPoisons) {
    support::Guarded<int> g(1);
    try {
        auto lock = g.lock().value();
        *lock = 2;
        // Thrown while lock is alive, so unwinding destroys the guard and marks g. The write of 2
        // is not rolled back.
        throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.is_poisoned());
    EXPECT_EQ(g.lock().error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(*g.lock_ignoring_poison(), 2);
}

TEST(Guarded, GuardTakenWhileUnwindingDoesNotPoison) {
    support::Guarded<int> g(0);
    struct Cleanup {
        support::Guarded<int>& g;
        // Runs after the throw of 1 has begun, so the guard is taken and dropped within one
        // unwinding: g goes from 0 to 1 unpoisoned.
        ~Cleanup() { *g.lock().value() += 1; }
    };
    try {
        Cleanup c{g};
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(g.is_poisoned());
    EXPECT_EQ(*g.lock().value(), 1);
}

TEST(Guarded, SerialisesWriters) {
    support::Guarded<long> g(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) *g.lock().value() += 1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(*g.lock().value(), 80000);
}

}  // namespace
