// The event sink of a meeting capture: what the page receives, and the meeting's own credential as it stands at
// the moment each event reaches the page.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "meeting/credentials.hpp"
#include "meeting/start.hpp"
#include "platform/credentials.hpp"

namespace {

namespace mr = meeting_recorder;
using support::json::Value;

// Runs posted work on the posting thread: each event reaches the page within the emit.
struct ThisThread : framework::EventLoop {
    void post(framework::Task task) override { task(); }
    bool is_loop_thread() const override { return true; }
};

// A page that notes, as each event arrives, whether the meeting "m-1" still has its own credential.
class CredentialWatchingPage : public framework::PageSink {
public:
    explicit CredentialWatchingPage(std::shared_ptr<platform::MemoryCredentialStore> store) : store_(std::move(store)) {}
    // Reads the store before noting the event. Because ThisThread runs tasks inline, this happens
    // inside emit_meeting_event, so `held` is the credential's state at delivery and not after the
    // emit has finished. It also means `seen` needs no lock.
    void run_callback(std::uint64_t, const Value& record) override {
        const bool held = store_->entries().count({meeting::credential_service, meeting::meeting_token_user("m-1")}) > 0;
        seen.push_back({record.at("payload"), held});
    }
    struct Seen {
        Value payload;
        bool credential_held;
    };
    std::vector<Seen> seen;

private:
    std::shared_ptr<platform::MemoryCredentialStore> store_;
};

// Shares one in-memory store between the meeting code and the page, so the page sees a deletion as
// soon as it is made. Two meetings have tokens: "m-1", which the events name, and "m-2", which
// must stay untouched.
class MeetingEventSink : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because save_meeting_token writes to whichever store is installed.
        meeting::set_credential_store(store_);
        ASSERT_TRUE(meeting::save_meeting_token("m-1", "tok-1"));
        ASSERT_TRUE(meeting::save_meeting_token("m-2", "tok-2"));
        app_.emplace(framework::App::create({"dev.ombrel.tarnel", std::make_shared<ThisThread>(), runtime_}));
        // attach_page answers the id that listen needs. Without the listen call the page would
        // receive nothing and `seen` would stay empty.
        ASSERT_TRUE(app_->events().listen(app_->events().attach_page(page_), meeting::meeting_event_name, 1));
    }
    // The installed store is shared by the whole process, so it is taken out before the next test.
    void TearDown() override { meeting::set_credential_store(nullptr); }

    bool holds(const std::string& id) const {
        return store_->entries().count({meeting::credential_service, meeting::meeting_token_user(id)}) > 0;
    }

    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<framework::Runtime> runtime_ =
        std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 1});
    std::optional<framework::App> app_;
    // Must stay below `store_`, which its initialiser copies.
    std::shared_ptr<CredentialWatchingPage> page_ = std::make_shared<CredentialWatchingPage>(store_);
};

}  // namespace

TEST_F(MeetingEventSink, AFinalizedMeetingLosesItsOwnCredentialBeforeThePageHearsOfIt) {
    meeting::emit_meeting_event(*app_, mr::WarningEvent{"inactivity", 30000});
    // Names the same meeting as the finalized event below, which shows that naming a meeting is
    // not enough to delete its credential.
    meeting::emit_meeting_event(*app_, mr::StoppedEvent{"m-1", mr::StopReason::user_stopped});
    meeting::emit_meeting_event(*app_, mr::FinalizedEvent{"m-1"});
    // No waiting is needed: each emit has already delivered its event when it returns.
    ASSERT_EQ(page_->seen.size(), 3u);
    EXPECT_EQ(page_->seen[0].payload, (Value{{"kind", "warning"}, {"reason", "inactivity"}, {"stops_in_ms", 30000}}));
    EXPECT_EQ(page_->seen[1].payload, (Value{{"kind", "stopped"}, {"meeting_id", "m-1"}, {"reason", "user_stopped"}}));
    EXPECT_EQ(page_->seen[2].payload, (Value{{"kind", "finalized"}, {"meeting_id", "m-1"}}));
    EXPECT_TRUE(page_->seen[0].credential_held);
    EXPECT_TRUE(page_->seen[1].credential_held) << "only a finalized meeting loses its credential";
    EXPECT_FALSE(page_->seen[2].credential_held) << "deleted before the page heard of it";
    EXPECT_FALSE(holds("m-1"));
    EXPECT_TRUE(holds("m-2")) << "another meeting's credential stays";
}

TEST_F(MeetingEventSink, ACredentialThatCannotBeDeletedStillLetsTheEventThrough) {
    // Makes the store refuse removals, so the finalized event meets a failed deletion. The page
    // must still receive that event and the one after it.
    store_->fail_removes("the keyring is locked");
    meeting::emit_meeting_event(*app_, mr::FinalizedEvent{"m-1"});
    meeting::emit_meeting_event(*app_, mr::FailedEvent{"the meetings service answered 500", false});
    ASSERT_EQ(page_->seen.size(), 2u);
    EXPECT_EQ(page_->seen[0].payload, (Value{{"kind", "finalized"}, {"meeting_id", "m-1"}}));
    // `reauthorize` is written even when false, so the page can tell a plain failure from one that
    // needs a new sign-in without handling a missing key.
    EXPECT_EQ(page_->seen[1].payload,
              (Value{{"kind", "failed"}, {"message", "the meetings service answered 500"}, {"reauthorize", false}}));
}
