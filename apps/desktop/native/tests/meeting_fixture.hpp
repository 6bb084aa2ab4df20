// The fixture of meeting mode's tests: the real capture engine against the fake meetings service, a private
// data folder, a credential store in memory (or the session's keyring) and a page that records every
// "meeting-event". Devices are the private PulseAudio and Xvfb of scripts/with-test-services.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "lib/commands.hpp"
#include "meeting/credentials.hpp"
#include "meeting/records.hpp"
#include "meeting/start.hpp"
#include "platform/credentials.hpp"
#include "support/files.hpp"
#include "support/time.hpp"
#include "testing/services.hpp"

namespace meeting_test {

using support::json::Value;

// Runs posted work on the posting thread: events are delivered on the engine's threads, at once.
struct ThisThread : framework::EventLoop {
    void post(framework::Task task) override { task(); }
    bool is_loop_thread() const override { return true; }
};

// A page listening to "meeting-event": every payload, in delivery order.
class Page : public framework::PageSink {
public:
    // Runs on whichever thread emits, while the test waits on another, so the list is guarded by
    // the mutex and each arrival wakes the waiters.
    void run_callback(std::uint64_t, const Value& record) override {
        std::lock_guard l(mutex_);
        payloads_.push_back(record.at("payload"));
        cv_.notify_all();
    }
    // Answers a copy, so a test can walk it while more events arrive.
    std::vector<Value> events() const {
        std::lock_guard l(mutex_);
        return payloads_;
    }
    // The events once `count` have arrived (or what came within `limit`).
    std::vector<Value> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock l(mutex_);
        // The predicate is checked before sleeping, so events that came earlier count and the call
        // may return at once. The result can hold more than `count` events, or fewer after a
        // timeout, so callers must check its size.
        cv_.wait_for(l, limit, [&] { return payloads_.size() >= count; });
        return payloads_;
    }
    // Waits for an event of `kind`; answers it, or null.
    Value wait_for_kind(const std::string& kind, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock l(mutex_);
        Value found;
        // Each wake scans from the oldest event, so an event delivered before the call is found
        // too, and a repeated kind answers its first occurrence. `found` stays null if the limit
        // passes.
        cv_.wait_for(l, limit, [&] {
            for (const auto& p : payloads_)
                if (p.value("kind", std::string()) == kind) {
                    found = p;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Value> payloads_;
};

// An event without a kind gives an empty string, so positions still match those in `events`.
inline std::vector<std::string> kinds(const std::vector<Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("kind", std::string()));
    return out;
}

// Connects meeting_start to test doubles: SetUp starts the fake service, builds the app and its
// states, installs a memory store and points `env_` at the service and a private folder. A test
// then calls start() and follows the capture through `page_`. TearDown stops what is still running
// before the folder and the service go away.
class MeetingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto fake = tarnel_test::FakeService::start();
        if (!fake) TARNEL_SERVICE_MISSING() << fake.error();
        fake_ = std::move(*fake);
        // The process id separates test processes and the counter separates tests within one, for
        // example "-4242-0" and then "-4242-1".
        root_ = std::filesystem::temp_directory_path() /
                ("tarnel-meeting-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // Process ids are reused, so a folder left by an earlier run could have this name.
        std::filesystem::remove_all(root_);
        data_ = root_ / "data";
        std::filesystem::create_directories(data_);

        runtime_ = std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 2});
        app_.emplace(framework::App::create({"dev.ombrel.tarnel", std::make_shared<ThisThread>(), runtime_}));
        // Registers the states that state() and TearDown look up, so it must come before any use
        // of them.
        lib::manage_states(*app_);
        page_ = std::make_shared<Page>();
        const auto page_id = app_->events().attach_page(page_);
        ASSERT_TRUE(app_->events().listen(page_id, meeting::meeting_event_name, 1));

        store_ = std::make_shared<platform::MemoryCredentialStore>();
        // Must precede write_device_token, which saves into the installed store.
        meeting::set_credential_store(store_);
        ASSERT_TRUE(meeting::write_device_token(tarnel_test::fake_service_token));

        const std::string url = fake_->base_url();
        // Holds its own copy of the address, so the callback does not depend on the fixture or the
        // service object.
        env_.pairing.server_url = [url]() -> std::expected<std::string, std::string> { return url; };
        const std::filesystem::path data = data_;
        env_.pairing.data_folder = [data]() -> std::expected<std::filesystem::path, std::string> { return data; };
        // Recovery uses the same callback, so recovered meetings reach the same fake service as
        // new ones.
        env_.recovery.server_url = env_.pairing.server_url;
        env_.platform = meeting_recorder::Platform::linux;
        // Short rules, so each one is reached within seconds.
        env_.timings.upload_interval = std::chrono::milliseconds(200);
        env_.timings.segment_seconds = 1;
        env_.hooks.supervisor.loop_wait = std::chrono::milliseconds(50);
        env_.hooks.supervisor.probe_interval_ms = 100;
        // Runs last because it writes the pairing file into the data folder made above.
        pair_with(url);
    }

    void TearDown() override {
        meeting::set_credential_store(nullptr);
        // A capture still stored is stopped so its threads do not outlive the fixture's service.
        if (app_) {
            // SetUp can end before the states are registered, so a missing state is accepted here.
            if (auto* state = app_->try_state<meeting::MeetingState>()) {
                auto slot = state->slot.lock_ignoring_poison();
                if (slot->capture) meeting_recorder::stop_meeting_capture(*slot->capture);
            }
            // Background work may still use the data folder, so it gets up to 30 s to finish
            // before the folder is removed.
            meeting::meeting_background_work().wait_idle(std::chrono::seconds(30));
        }
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Writes the pairing file with an expiry counted from now: the default is 86,400 s, one day,
    // and a negative value gives a pairing that has already expired. A further call replaces the
    // earlier pairing.
    void pair_with(const std::string& server_url, std::int64_t valid_for_seconds = 24 * 3600) {
        meeting::PairInfo info;
        info.serverUrl = server_url;
        info.pairingKind = meeting::PairingKind::staff_client;
        info.expiresAt = support::UtcDateTime::now();
        info.expiresAt.seconds += valid_for_seconds;
        // A failed ASSERT leaves only this helper; the caller carries on with the test marked as
        // failed.
        ASSERT_TRUE(support::replace_file_atomically(data_ / meeting::pairing_file_name, meeting::write_pair_info(info)));
    }

    // Audio mode without system sound, so a test that uses these options needs no screen or sound
    // output.
    meeting::MeetingOptions audio_options(const std::string& title = "Weekly sync") {
        meeting::MeetingOptions o;
        o.title = title;
        o.mode = meeting::CaptureMode::audio;
        o.systemAudio = false;
        return o;
    }

    meeting::MeetingState& state() { return app_->state<meeting::MeetingState>(); }
    std::expected<std::string, std::string> start(const meeting::MeetingOptions& options) {
        return meeting::meeting_start(*app_, state(), options, env_);
    }
    std::filesystem::path meetings_folder() const { return data_ / "meetings"; }
    bool has_meeting_token(const std::string& id) const {
        return store_->entries().count({meeting::credential_service, meeting::meeting_token_user(id)}) > 0;
    }

    // Shared by all tests in the process, because gtest builds a new fixture object for each one.
    static inline int counter_ = 0;
    std::unique_ptr<tarnel_test::FakeService> fake_;
    std::filesystem::path root_;
    std::filesystem::path data_ = std::filesystem::temp_directory_path() / "unused";
    std::shared_ptr<framework::Runtime> runtime_;
    std::optional<framework::App> app_;
    std::shared_ptr<Page> page_;
    std::shared_ptr<platform::MemoryCredentialStore> store_;
    meeting::MeetingEnv env_;
};

}  // namespace meeting_test
