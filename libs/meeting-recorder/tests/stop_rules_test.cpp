// The stop rules as tables: control events at capture times, then the verdict at a time. The limits are
// meeting mode's: inactivity warning after 360 s, stop 180 s later, signals stop after 90 s, the hard limit
// at 4 h with its warning 5 min before.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "meeting_recorder/supervisor.hpp"

namespace mr = meeting_recorder;
using mr::ControlEvent;
using mr::RuleVerdict;
using mr::StopReason;
using W = RuleVerdict::WarningKind;

namespace {

// One step: an event applied at `at`, or (no event) the rules evaluated at `at` and the verdict dropped.
struct Step {
    // Capture time in milliseconds. Steps run in the order they are listed and nothing sorts them,
    // so a table row has to give them in ascending time.
    std::uint64_t at;
    // With `std::nullopt` the step only evaluates the rules. That still matters, because an
    // evaluation that reaches a stop records its decision in the tracker and so shapes the steps
    // after it.
    std::optional<ControlEvent> event;
};

// One table row: the steps go into a fresh tracker, then the rules are evaluated once more at `at`
// and that last verdict must match `expected`.
struct Case {
    std::string name;
    std::vector<Step> steps;
    // May equal the time of the last step, as in AnnouncedEndWarns, where the event and the
    // verdict both fall at 10'000.
    std::uint64_t at;
    RuleVerdict expected;
};

// Test output names the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The deadline is the capture time of the coming stop, not the time left: the warning due at
// 360'000 carries 540'000.
RuleVerdict inactivity(std::uint64_t deadline) { return RuleVerdict::warn(W::Inactivity, deadline); }
// `pending` is the reason the capture will stop with if nothing cancels the signal before its
// deadline.
RuleVerdict signal(std::uint64_t deadline, StopReason pending) { return RuleVerdict::warn(W::Signal, deadline, pending); }
RuleVerdict hard(std::uint64_t deadline) { return RuleVerdict::warn(W::HardLimit, deadline); }
RuleVerdict stop(StopReason r) { return RuleVerdict::stop(r); }
constexpr auto nothing = RuleVerdict::nothing;

// Turns a verdict into text so that a failed comparison can be read. Two verdicts count as equal
// here when their texts are equal, so only the fields printed for their kind are compared. Stop
// reasons appear as their enum numbers.
std::string describe(const RuleVerdict& v) {
    switch (v.kind) {
        case RuleVerdict::Kind::Nothing: return "Nothing";
        case RuleVerdict::Kind::Stop: return "Stop(" + std::to_string(static_cast<int>(v.reason)) + ")";
        case RuleVerdict::Kind::Warning:
            // The pending reason is printed for signal warnings alone; for the other two kinds a
            // difference in `reason` does not fail a case.
            return std::string("Warning(") + mr::warning_name(v.warning) + ", " + std::to_string(v.deadline_ms) +
                   (v.warning == W::Signal ? ", " + std::to_string(static_cast<int>(v.reason)) : "") + ")";
    }
    // Reached only if `kind` holds a value outside the three handled above.
    return "?";
}

// Holds no state of its own; the tracker lives in the test body, so no row can influence another.
class StopRules : public testing::TestWithParam<Case> {};

TEST_P(StopRules, GiveTheVerdict) {
    const Case& c = GetParam();
    mr::ActivityTracker tracker;
    for (const Step& s : c.steps) {
        // Evaluating is not read-only. In AStopAfterARuleDecidedChangesNothing the evaluation at
        // 540'000 settles on prolonged_inactivity, so the Stop event at 540'001 comes too late to
        // change the reason.
        if (s.event) mr::apply_control_event(tracker, s.at, *s.event);
        else (void)mr::evaluate_stop_rules(tracker, s.at);
    }
    const RuleVerdict got = mr::evaluate_stop_rules(tracker, c.at);
    EXPECT_EQ(describe(got), describe(c.expected));
    // A stop must also be stored in the tracker, since the stored reason is what makes later
    // events and evaluations keep the first decision.
    if (c.expected.kind == RuleVerdict::Kind::Stop) {
        EXPECT_EQ(tracker.decided_reason, c.expected.reason);
    }
}

// The hard limit in milliseconds: 4 × 3'600 × 1'000. Its warning starts 300'000 earlier, at
// 14'100'000.
constexpr std::uint64_t H = 14'400'000;

// Many rows sit in pairs on either side of a limit. A signal at 450'000 would stop at 540'000,
// level with the inactivity stop, and inactivity keeps the tie; at 449'000 its deadline of 539'000
// is earlier and wins. Likewise a Keep at 13'860'000 puts the inactivity stop exactly on H and
// inactivity stays, while one second later it would fall past H and the hard limit takes over. Row
// names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, StopRules,
    testing::Values(
        Case{"QuietStart", {}, 0, nothing()},
        Case{"JustBeforeTheInactivityWarning", {}, 359'999, nothing()},
        Case{"InactivityWarningAt360s", {}, 360'000, inactivity(540'000)},
        Case{"InactivityWarningJustBeforeItsStop", {}, 539'999, inactivity(540'000)},
        Case{"InactivityStopAt540s", {}, 540'000, stop(StopReason::prolonged_inactivity)},
        Case{"KeepAt300sPushesTheWarning", {{300'000, ControlEvent::Keep}}, 659'999, nothing()},
        Case{"KeepAt300sWarningAt660s", {{300'000, ControlEvent::Keep}}, 660'000, inactivity(840'000)},
        Case{"KeepAt300sStopAt840s", {{300'000, ControlEvent::Keep}}, 840'000, stop(StopReason::prolonged_inactivity)},
        Case{"AnnouncedEndWarns", {{10'000, ControlEvent::MeetingMayHaveEnded}}, 10'000,
             signal(100'000, StopReason::meeting_ended)},
        Case{"AnnouncedEndStillWarnsJustBefore", {{10'000, ControlEvent::MeetingMayHaveEnded}}, 99'999,
             signal(100'000, StopReason::meeting_ended)},
        Case{"AnnouncedEndStopsAfterGrace", {{10'000, ControlEvent::MeetingMayHaveEnded}}, 100'000,
             stop(StopReason::meeting_ended)},
        Case{"MeetingContinuesCancels",
             {{10'000, ControlEvent::MeetingMayHaveEnded}, {50'000, ControlEvent::MeetingContinues}}, 100'000,
             nothing()},
        Case{"DeviceBackDoesNotCancelAnEnd",
             {{10'000, ControlEvent::MeetingMayHaveEnded}, {50'000, ControlEvent::DeviceBack}}, 100'000,
             stop(StopReason::meeting_ended)},
        Case{"DeviceLossStopsAfterGrace", {{10'000, ControlEvent::DeviceMayBeLost}}, 100'000,
             stop(StopReason::device_lost)},
        Case{"DeviceBackCancelsALoss",
             {{10'000, ControlEvent::DeviceMayBeLost}, {50'000, ControlEvent::DeviceBack}}, 100'000, nothing()},
        Case{"MeetingContinuesDoesNotCancelALoss",
             {{10'000, ControlEvent::DeviceMayBeLost}, {50'000, ControlEvent::MeetingContinues}}, 100'000,
             stop(StopReason::device_lost)},
        Case{"AnEndAnnouncedDuringALossIsIgnored",
             {{10'000, ControlEvent::DeviceMayBeLost}, {20'000, ControlEvent::MeetingMayHaveEnded}}, 99'999,
             signal(100'000, StopReason::device_lost)},
        Case{"ASecondAnnouncementNeverMovesTheDeadline",
             {{10'000, ControlEvent::MeetingMayHaveEnded}, {50'000, ControlEvent::MeetingMayHaveEnded}}, 100'000,
             stop(StopReason::meeting_ended)},
        Case{"EqualDeadlinesKeepTheInactivityWarning", {{450'000, ControlEvent::MeetingMayHaveEnded}}, 460'000,
             inactivity(540'000)},
        Case{"AnEarlierSignalDeadlineWins", {{449'000, ControlEvent::MeetingMayHaveEnded}}, 460'000,
             signal(539'000, StopReason::meeting_ended)},
        Case{"PausedHasNoInactivity", {{0, ControlEvent::Pause}}, 14'099'999, nothing()},
        Case{"HardLimitWarningWhilePaused", {{0, ControlEvent::Pause}}, 14'100'000, hard(H)},
        Case{"HardLimitStopsEvenWhilePaused", {{0, ControlEvent::Pause}}, H, stop(StopReason::hard_limit)},
        Case{"AnInactivityStopBeforeTheHardLimitKeepsItsWarning", {{13'800'000, ControlEvent::Keep}}, 14'160'000,
             inactivity(14'340'000)},
        Case{"HardLimitEqualToTheInactivityStopKeepsInactivity", {{13'860'000, ControlEvent::Keep}}, 14'220'000,
             inactivity(H)},
        Case{"AnEarlierHardLimitReplacesInactivity", {{13'861'000, ControlEvent::Keep}}, 14'221'000, hard(H)},
        Case{"HardLimitWarningBeatsALaterSignal", {{0, ControlEvent::Pause}, {14'390'000, ControlEvent::MeetingMayHaveEnded}},
             14'390'000, hard(H)},
        Case{"HardLimitBeatsADueSignalAtTheSameTime",
             {{0, ControlEvent::Pause}, {14'310'000, ControlEvent::MeetingMayHaveEnded}}, H,
             stop(StopReason::hard_limit)},
        Case{"ResumeRestartsTheClockFromTheResume",
             {{100'000, ControlEvent::Pause}, {1'000'000, ControlEvent::Resume}}, 1'359'999, nothing()},
        Case{"ResumeWarningCountsFromTheResume",
             {{100'000, ControlEvent::Pause}, {1'000'000, ControlEvent::Resume}}, 1'360'000, inactivity(1'540'000)},
        Case{"ResumeWithoutPauseChangesNothing", {{300'000, ControlEvent::Resume}}, 360'000, inactivity(540'000)},
        Case{"ASecondPauseThenOneResume",
             {{10'000, ControlEvent::Pause}, {20'000, ControlEvent::Pause}, {30'000, ControlEvent::Resume}}, 390'000,
             inactivity(570'000)},
        Case{"StopDecidesUserStopped", {{5, ControlEvent::Stop}}, 5, stop(StopReason::user_stopped)},
        Case{"MeetingEndedDecides", {{5, ControlEvent::MeetingEnded}}, 5, stop(StopReason::meeting_ended)},
        Case{"TabClosedDecides", {{5, ControlEvent::TabClosed}}, 5, stop(StopReason::tab_closed)},
        Case{"WindowClosedDecides", {{5, ControlEvent::WindowClosed}}, 5, stop(StopReason::window_closed)},
        Case{"AStopAfterARuleDecidedChangesNothing",
             {{540'000, std::nullopt}, {540'001, ControlEvent::Stop}}, 540'002,
             stop(StopReason::prolonged_inactivity)},
        Case{"AFirstDecisionStands", {{5, ControlEvent::TabClosed}, {6, ControlEvent::Stop}}, 7,
             stop(StopReason::tab_closed)},
        Case{"KeepAfterADecisionIsIgnored", {{5, ControlEvent::Stop}, {6, ControlEvent::Keep}}, 7,
             stop(StopReason::user_stopped)}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Checks the tracker's fields directly, because the table sees only verdicts and could not show
// that level state survived a pause.
TEST(StopRules, ResumeEndsTheSpeechRunAndRestartsTheLevelBuckets) {
    mr::ActivityTracker t;
    mr::track_level(t, 1'000, -20.0f);
    mr::track_level(t, 1'100, -20.0f);
    // Confirms that the two levels really started the buckets; otherwise the check after the
    // resume would pass without proving anything.
    ASSERT_TRUE(t.buckets_started);
    mr::apply_control_event(t, 2'000, ControlEvent::Pause);
    mr::apply_control_event(t, 3'000, ControlEvent::Resume);
    EXPECT_FALSE(t.paused);
    EXPECT_FALSE(t.speech_active);
    EXPECT_FALSE(t.buckets_started);
    // The resume itself counts as the last activity, not the level at 1'100 or the pause at 2'000,
    // so the time spent paused never adds to the inactivity.
    EXPECT_EQ(t.last_activity_ms, 3'000u);
}

// `describe` uses `warning_name` for both the actual and the expected verdict, so a changed text
// would go unnoticed in the table. Here the exact strings are pinned.
TEST(StopRules, WarningNamesAreThePagesTexts) {
    EXPECT_STREQ(mr::warning_name(W::Inactivity), "inactivity");
    EXPECT_STREQ(mr::warning_name(W::Signal), "signal");
    EXPECT_STREQ(mr::warning_name(W::HardLimit), "hard_limit");
}

}  // namespace
