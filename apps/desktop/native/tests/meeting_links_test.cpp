// Pairing requests from links: code normalization, link parsing, and what one accepted link does to the state,
// the window and the page.
#include "meeting/links.hpp"

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework/dispatcher.hpp"

namespace {

using meeting::NoteTakerLink;
using support::json::Value;
namespace mr = meeting_recorder;

// Tasks run inside post on the caller's stack, and the loop thread test answers true for every
// thread. Anything the code under test posts here is finished when its call returns, so the tests
// read the page and window at once, without waiting.
struct ThisThread : framework::EventLoop {
    void post(framework::Task task) override { task(); }
    bool is_loop_thread() const override { return true; }
};

// A page that records every "note-taker-request" payload.
struct Page : framework::PageSink {
    std::vector<Value> payloads;
    // The callback id is ignored because the fixture registers just one listener. Of each record
    // only the payload is kept, so the tests compare what the page receives and not the envelope
    // around it.
    void run_callback(std::uint64_t, const Value& record) override { payloads.push_back(record.at("payload")); }
};

// The window steps, in the order they were asked for.
struct Window {
    // Read through a captured pointer each time the link code asks, so a test may change it after
    // building the callbacks.
    bool exists = true;
    std::vector<std::string> steps;
    // The callbacks capture this, so the Window must outlive the LinkWindow it returns. The three
    // steps record themselves even when exists is false; an empty step list therefore shows that
    // the caller asked first and held back.
    meeting::LinkWindow link_window() {
        return {[this] { return exists; }, [this] { steps.push_back("unminimize"); },
                [this] { steps.push_back("show"); }, [this] { steps.push_back("focus"); }};
    }
};

// Gives each test its own app with an empty pending link and one listening page, so no request
// carries over from one test to the next.
class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::make_shared<framework::Runtime>(framework::RuntimeOptions{.workers = 1});
        app_.emplace(framework::App::create({"dev.ombrel.tarnel", std::make_shared<ThisThread>(), runtime_}));
        // The state has to be managed before a test body runs, since pending() looks it up in the
        // app by its type.
        app_->manage<meeting::PendingLink>();
        page_ = std::make_shared<Page>();
        const auto id = app_->events().attach_page(page_);
        // The listener belongs to the page id just attached. Should this fail, the assertion in
        // SetUp keeps the test body from running, so an empty payload list is not mistaken for a
        // missing event.
        ASSERT_TRUE(app_->events().listen(id, meeting::note_taker_request_event, 1).has_value());
    }
    // Returns a reference into the app's own state, so taking the link through it also empties it
    // for the registered command.
    meeting::PendingLink& pending() { return app_->state<meeting::PendingLink>(); }

    std::shared_ptr<framework::Runtime> runtime_;
    std::optional<framework::App> app_;
    std::shared_ptr<Page> page_;
    Window window_;
};

// The std::string fill constructor repeats a single char only; a character of two UTF-8 bytes
// needs this loop.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(PairingCode, Normalization) {
    const struct {
        const char* input;
        std::optional<std::string> code;
    } cases[] = {
        {"ABCD2345", "ABCD2345"},
        {"abcd2345", "ABCD2345"},
        {" ab-cd 23-45 ", "ABCD2345"},
        {"--ABCD----2345--", "ABCD2345"},
        {"ilo12345", "11012345"},
        {"ILO12345", "11012345"},
        {"ABCU2345", std::nullopt},
        {"ABC,2345", std::nullopt},
        {"ABCD\t2345", std::nullopt},
        {"ABCD\xC3\x89" "2345", std::nullopt},  // an É between the halves is no separator
        {"ABCD234", std::nullopt},
        {"ABCD23456", std::nullopt},
        {"", std::nullopt},
        {"- -", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting::normalize_pairing_code(c.input), c.code) << c.input;
}

// A bad code or mode drops the whole link, while an unusable title only leaves the title out.
// Without a mode the link means audio. When a name is repeated the last value counts, even if it
// is worse than an earlier one: a good code followed by "bad!" is dropped.
TEST(PairingLink, Parsing) {
    const std::string t200 = std::string(200, 't');
    // The title limit counts characters, not bytes. These 400 bytes must pass, and one more
    // character must lose the title; a byte count would already refuse this one.
    const std::string e200 = repeat("\xC3\xA9", 200);  // 200 characters, 400 bytes
    const struct {
        const char* name;
        // An owned string, because the long title cases are put together at run time.
        std::string link;
        std::optional<NoteTakerLink> expected;  // none: dropped
    } cases[] = {
        {"plain", "tarnel://pair?code=abcd-2345", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"scheme in capitals", "TARNEL://pair?code=ABCD2345", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"host in capitals", "tarnel://PAIR?code=ABCD2345", std::nullopt},
        {"host and a path", "tarnel://pair/x/y?code=ABCD2345", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"no slashes", "tarnel:pair?code=ABCD2345", std::nullopt},
        {"another host", "tarnel://unpair?code=ABCD2345", std::nullopt},
        {"another scheme", "https://pair?code=ABCD2345", std::nullopt},
        {"not a URL", "tarnel pair code", std::nullopt},
        {"plus and escaped hyphen", "tarnel://pair?code=AB+CD%2D23%2d45", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"escaped name", "tarnel://pair?%63ode=ABCD2345", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"later code replaces a good one", "tarnel://pair?code=ABCD2345&code=bad!", std::nullopt},
        {"later good code wins", "tarnel://pair?code=bad!&code=WXYZ6789", NoteTakerLink{"WXYZ-6789", mr::CaptureMode::audio, std::nullopt}},
        {"no code", "tarnel://pair?mode=video", std::nullopt},
        {"video", "tarnel://pair?code=ABCD2345&mode=video", NoteTakerLink{"ABCD-2345", mr::CaptureMode::video, std::nullopt}},
        {"later mode wins", "tarnel://pair?mode=video&code=ABCD2345&mode=audio", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"empty mode", "tarnel://pair?code=ABCD2345&mode=", std::nullopt},
        {"mode in capitals", "tarnel://pair?code=ABCD2345&mode=Audio", std::nullopt},
        {"invalid mode after the code", "tarnel://pair?code=ABCD2345&mode=screen&title=x", std::nullopt},
        {"title trimmed", "tarnel://pair?code=ABCD2345&title=%20%20Weekly+sync%20", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, "Weekly sync"}},
        {"title of 200", "tarnel://pair?code=ABCD2345&title=" + t200, NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, t200}},
        {"title of 201", "tarnel://pair?code=ABCD2345&title=" + t200 + "t", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"title of 200 non-ASCII characters", "tarnel://pair?code=ABCD2345&title=" + e200, NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, e200}},
        {"title of 201 non-ASCII characters", "tarnel://pair?code=ABCD2345&title=" + e200 + "%C3%A9", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"title with a tab", "tarnel://pair?code=ABCD2345&title=a%09b", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"title with a line break", "tarnel://pair?code=ABCD2345&title=a%0Ab", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"title with a C1 control", "tarnel://pair?code=ABCD2345&title=a%C2%85b", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"title with DEL", "tarnel://pair?code=ABCD2345&title=a%7Fb", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"title of plus signs", "tarnel://pair?code=ABCD2345&title=+++", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"title not UTF-8", "tarnel://pair?code=ABCD2345&title=%FFok", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, "\xEF\xBF\xBDok"}},
        {"later unusable title replaces", "tarnel://pair?code=ABCD2345&title=Good&title=", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"other names ignored", "tarnel://pair?x=%zz&code=ABCD2345&Code=nope", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
        {"fragment not part of the query", "tarnel://pair?code=ABCD2345#mode=screen", NoteTakerLink{"ABCD-2345", mr::CaptureMode::audio, std::nullopt}},
    };
    // Decoding comes before normalization: "AB+CD%2D23%2d45" becomes "AB CD-23-45", loses its
    // separators and comes out as "ABCD-2345". Titles are decoded and trimmed before they are
    // judged, so "+++" becomes three spaces and then no title, and an invalid byte turns into
    // U+FFFD instead of costing the title.
    for (const auto& c : cases) {
        EXPECT_EQ(meeting::parse_pairing_link(c.link), c.expected) << c.name;
    }
}

TEST_F(LinkFixture, AnAcceptedLinkIsStoredShownAndAnnouncedThenTakenOnce) {
    // The code is given in lower case without a hyphen, so the event and the stored link both show
    // that they carry the normalized form.
    meeting::handle_deep_link(*app_, window_.link_window(), "tarnel://pair?code=abcd2345&mode=video&title=Sync");
    EXPECT_EQ(window_.steps, (std::vector<std::string>{"unminimize", "show", "focus"}));
    ASSERT_EQ(page_->payloads.size(), 1u);
    // Comparing the written text also catches an extra member or a changed name.
    EXPECT_EQ(support::json::write(page_->payloads[0]), R"({"code":"ABCD-2345","mode":"video","title":"Sync"})");
    // The event does not empty the state: the page takes the request once.
    auto taken = meeting::meeting_pending_link(pending());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->code, "ABCD-2345");
    // The first take emptied the state, so a page that asks again does not handle the same request
    // twice.
    EXPECT_EQ(meeting::meeting_pending_link(pending()), std::nullopt);
}

TEST_F(LinkFixture, ADroppedLinkLeavesNoTrace) {
    meeting::handle_deep_link(*app_, window_.link_window(), "tarnel://pair?code=ABCD2345");
    // The code is good but the mode is not. The counts below stay at one event and three steps,
    // which all belong to the first link, and that link is still pending instead of being replaced
    // or cleared.
    meeting::handle_deep_link(*app_, window_.link_window(), "tarnel://pair?code=WXYZ6789&mode=screen");
    EXPECT_EQ(page_->payloads.size(), 1u);
    EXPECT_EQ(window_.steps.size(), 3u);
    EXPECT_EQ(meeting::meeting_pending_link(pending())->code, "ABCD-2345");
}

TEST_F(LinkFixture, WithoutTheWindowTheLinkIsStillStoredAndAnnounced) {
    // With no window the steps are skipped, but the request must survive: a page can still hear
    // the event or take the link later.
    window_.exists = false;
    meeting::handle_deep_link(*app_, window_.link_window(), "tarnel://pair?code=ABCD2345");
    EXPECT_TRUE(window_.steps.empty());
    EXPECT_EQ(page_->payloads.size(), 1u);
    EXPECT_TRUE(meeting::meeting_pending_link(pending()).has_value());
}

TEST_F(LinkFixture, AFailingWindowStepKeepsTheOthersAndTheEvent) {
    auto w = window_.link_window();
    // Only this copy's show is replaced; the other callbacks still record into window_. The throw
    // must not leave handle_deep_link, and focus must still be tried after it.
    w.show = [] { throw std::runtime_error("no"); };
    meeting::handle_deep_link(*app_, w, "tarnel://pair?code=ABCD2345");
    EXPECT_EQ(window_.steps, (std::vector<std::string>{"unminimize", "focus"}));
    EXPECT_EQ(page_->payloads.size(), 1u);
}

TEST_F(LinkFixture, APoisonedStateStoresNothingYetTheWindowAndEventStillHappen) {
    try {
        // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
        // Throwing after its release would leave the state usable and the test without its
        // subject.
        auto guard = pending().link.lock();
        throw std::runtime_error("a task failed holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(pending().link.is_poisoned());
    meeting::handle_deep_link(*app_, window_.link_window(), "tarnel://pair?code=ABCD2345");
    EXPECT_EQ(window_.steps.size(), 3u);
    EXPECT_EQ(page_->payloads.size(), 1u);
    // Taking from a poisoned state answers nothing and does not throw. The event still went out,
    // so a listening page gets the request although it was not stored.
    EXPECT_EQ(meeting::meeting_pending_link(pending()), std::nullopt);
}

// The whole payload is checked before any link is acted on, so one element that is no URL or no
// string cancels even the good link ahead of it. A valid URL of another scheme is merely passed
// over. Of two good links both are announced and the later one stays pending.
TEST_F(LinkFixture, TheNewLinkEventHandlesAWholeBatchOrNothing) {
    const struct {
        const char* name;
        const char* payload;
        std::size_t events;
        std::optional<std::string> pending_code;
    } cases[] = {
        {"two good links, in order", R"(["tarnel://pair?code=ABCD2345","tarnel://pair?code=WXYZ6789"])", 2, "WXYZ-6789"},
        {"a bad URL among good ones", R"(["tarnel://pair?code=ABCD2345","not a url"])", 0, std::nullopt},
        {"not an array", R"("tarnel://pair?code=ABCD2345")", 0, std::nullopt},
        {"an element that is no string", R"(["tarnel://pair?code=ABCD2345",5])", 0, std::nullopt},
        {"not JSON", "[", 0, std::nullopt},
        {"a good link and another scheme", R"(["https://example.com/","tarnel://pair?code=ABCD2345"])", 1, "ABCD-2345"},
    };
    for (const auto& c : cases) {
        // The cases share one fixture. Payloads are cleared here and the pending link is emptied
        // by the take below, so each case starts from nothing.
        page_->payloads.clear();
        meeting::on_deep_link(*app_, window_.link_window(), std::string_view(c.payload));
        EXPECT_EQ(page_->payloads.size(), c.events) << c.name;
        auto taken = meeting::meeting_pending_link(pending());
        EXPECT_EQ(taken ? std::optional<std::string>(taken->code) : std::nullopt, c.pending_code) << c.name;
    }
}

TEST_F(LinkFixture, TheCommandAnswersTheLinkOrNull) {
    framework::CommandTable table;
    meeting::register_link_commands(table);
    const auto* command = table.find("meeting_pending_link");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->runs_on, framework::RunsOn::event_loop);
    // Having no pending link is a normal answer, null, and not an error.
    EXPECT_EQ(command->run(*app_, "meeting_pending_link", Value::object()), Value(nullptr));
    meeting::handle_deep_link(*app_, window_.link_window(), "tarnel://pair?code=ABCD2345");
    auto answer = command->run(*app_, "meeting_pending_link", Value::object());
    ASSERT_TRUE(answer.has_value());
    // A missing title is written as null and not left out, so the page finds the same three
    // members in every answer.
    EXPECT_EQ(support::json::write(*answer), R"({"code":"ABCD-2345","mode":"audio","title":null})");
    EXPECT_EQ(command->run(*app_, "meeting_pending_link", Value::object()), Value(nullptr));
}
