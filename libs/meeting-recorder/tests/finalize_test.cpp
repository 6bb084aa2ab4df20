// Finalize and reconciliation against the fake meetings service, with real segments made by FFmpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "fake_service.hpp"
#include "meeting_fixtures.hpp"
#include "meeting_recorder/finalize.hpp"
#include "meeting_recorder/upload.hpp"
#include "planted_meeting.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using support::json::Value;
using tarnel_test::FakeService;
using mr::MeetingError;
using mr::StopReason;

namespace {

class Finalize : public tarnel_test::ServiceMeeting {
protected:
    std::expected<void, MeetingError> finalize(StopReason reason = StopReason::user_stopped) {
        return mr::finalize_meeting(*mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token),
                                    dir.path(), *journal, reason);
    }
    Value finalize_bodies() {
        Value out = Value::array();
        const Value requests = fake->requests();
        for (const auto& r : requests) {
            if (r["call"] == "finalize") out.push_back(*support::json::parse(r["body"].get<std::string>()));
        }
        return out;
    }
    void set_journal(std::vector<std::uint32_t> uploaded, std::vector<std::uint32_t> quarantined) {
        auto g = journal->lock();
        (**g).uploaded = std::move(uploaded);
        (**g).quarantined = std::move(quarantined);
    }
    std::string text_of(const std::expected<void, MeetingError>& r) { return r ? "ok" : mr::meeting_error_text(r.error()); }
};

TEST_F(Finalize, A202MarksTheJournalFinalizedWithTheReason) {
    ASSERT_EQ(text_of(finalize(StopReason::window_closed)), "ok");
    const auto j = on_disk();
    EXPECT_TRUE(j.finalized);
    EXPECT_EQ(j.stop_reason, StopReason::window_closed);
    EXPECT_EQ(j.uploaded, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    const Value bodies = finalize_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["last_seq"], 4);
    EXPECT_EQ(bodies[0]["stop_reason"], "window_closed");
    EXPECT_EQ(bodies[0]["allow_missing"], false);
    EXPECT_EQ(fake->meeting(meeting_id)["state"], "finalized");
}

TEST_F(Finalize, NothingRecordedSendsNoRequest) {
    // No segment file either: a first segment that FFmpeg began but never listed would be adopted.
    for (int i = 0; i < 5; ++i) fs::remove(dir.path() / ("seg_00000" + std::to_string(i) + ".ogg"));
    tarnel_test::write_text(dir.path() / "segments.csv", "not a row\n");
    EXPECT_EQ(text_of(finalize()), "nothing was recorded");
    fs::remove(dir.path() / "segments.csv");
    EXPECT_EQ(text_of(finalize()), "nothing was recorded");
    EXPECT_TRUE(fake->requests().empty());
}

TEST_F(Finalize, LastSeqCountsQuarantinedChunks) {
    set_journal({0, 1, 2, 3}, {4});
    fake->script(Value{{"call", "finalize"}, {"status", 202}, {"json", Value::object()}});
    ASSERT_EQ(text_of(finalize()), "ok");
    EXPECT_EQ(finalize_bodies()[0]["last_seq"], 4);
}

TEST_F(Finalize, StatusesOtherThan202Fail) {
    struct Row { int status; std::string text; };
    for (const Row& row : {Row{200, "Tarnel server: finalize returned 200"}, Row{201, "Tarnel server: finalize returned 201"},
                           Row{500, "Tarnel server: finalize returned 500"},
                           Row{401, "Tarnel needs to be paired again before this meeting can upload"},
                           Row{404, "Tarnel needs to be paired again before this meeting can upload"}}) {
        fake->script(Value{{"call", "finalize"}, {"status", row.status}});
        EXPECT_EQ(text_of(finalize()), row.text) << row.status;
        EXPECT_FALSE(on_disk().finalized);
        EXPECT_EQ(on_disk().stop_reason, std::nullopt);
    }
}

TEST_F(Finalize, APendingUploadSendsNoFinalize) {
    fake->script(Value{{"call", "chunk"}, {"seq", 3}, {"status", 503}});
    EXPECT_EQ(text_of(finalize()), "some audio is still waiting to upload: server returned 503");
    EXPECT_EQ(finalize_bodies().size(), 0u);
}

// Chunk 3 was refused for good earlier: the service misses it, finalize allows the gap, once, with the same
// last_seq and ended_at.
TEST_F(Finalize, MissingQuarantinedChunksAreAllowed) {
    set_journal({}, {3});
    ASSERT_EQ(text_of(finalize(StopReason::meeting_ended)), "ok");
    const Value bodies = finalize_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["allow_missing"], false);
    EXPECT_EQ(bodies[1]["allow_missing"], true);
    EXPECT_EQ(bodies[1]["last_seq"], bodies[0]["last_seq"]);
    EXPECT_EQ(bodies[1]["ended_at"], bodies[0]["ended_at"]);
    EXPECT_EQ(bodies[1]["stop_reason"], "meeting_ended");
    EXPECT_TRUE(on_disk().finalized);
}

struct Reconcile {
    std::string name;
    Value answer;             // the first finalize answer (409)
    int second_status;        // 0: no second request expected
    std::string result;
};

// Test output names the case, not its bytes.
void PrintTo(const Reconcile& c, std::ostream* os) { *os << c.name; }

class FinalizeReconcile : public Finalize, public testing::WithParamInterface<Reconcile> {};

TEST_P(FinalizeReconcile, JudgesTheMissingList) {
    const Reconcile& c = GetParam();
    set_journal({0, 1, 2, 3, 4}, {3});  // everything accounted for: the pass sends nothing
    fs::remove(dir.path() / "seg_000004.ogg");
    Value scripts = Value::array({Value{{"call", "finalize"}, {"status", 409}, {"json", c.answer}}});
    if (c.second_status) scripts.push_back(Value{{"call", "finalize"}, {"status", c.second_status}});
    fake->script(scripts);
    EXPECT_EQ(text_of(finalize()), c.result);
    const Value bodies = finalize_bodies();
    ASSERT_EQ(bodies.size(), c.second_status ? 2u : 1u);
    if (c.second_status) {
        EXPECT_EQ(bodies[1]["allow_missing"], true);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FinalizeReconcile,
    testing::Values(
        Reconcile{"OnDiskChunkWaits", Value{{"error", "missing_chunks"}, {"missing_chunks", {3, 2}}}, 0,
                  "some audio is still waiting to upload: segments [2] are on disk but not on the server"},
        Reconcile{"ListedTwiceReportedTwice", Value{{"error", "missing_chunks"}, {"missing_chunks", {1, 3, 1}}}, 0,
                  "some audio is still waiting to upload: segments [1, 1] are on disk but not on the server"},
        Reconcile{"DeletedFileAllowsTheGap", Value{{"error", "missing_chunks"}, {"missing_chunks", {4}}}, 202, "ok"},
        Reconcile{"UnlistedChunkAllowsTheGap", Value{{"error", "missing_chunks"}, {"missing_chunks", {9}}}, 202, "ok"},
        Reconcile{"AbsentList", Value{{"error", "missing_chunks"}}, 202, "ok"},
        Reconcile{"NullList", Value{{"error", "missing_chunks"}, {"missing_chunks", nullptr}}, 202, "ok"},
        Reconcile{"TextList", Value{{"error", "missing_chunks"}, {"missing_chunks", "3"}}, 202, "ok"},
        Reconcile{"NegativeNumber", Value{{"error", "missing_chunks"}, {"missing_chunks", {2, -1}}}, 202, "ok"},
        Reconcile{"SecondAnswer409", Value{{"error", "missing_chunks"}, {"missing_chunks", {3}}}, 409,
                  "Tarnel server: finalize returned 409"},
        Reconcile{"SecondAnswer404", Value{{"error", "missing_chunks"}, {"missing_chunks", {3}}}, 404,
                  "Tarnel needs to be paired again before this meeting can upload"},
        Reconcile{"OtherError", Value{{"error", "Missing_chunks"}, {"missing_chunks", {3}}}, 0,
                  "Tarnel server: finalize returned 409"},
        Reconcile{"NoBody", Value(nullptr), 0, "Tarnel server: finalize returned 409"}),
    [](const testing::TestParamInfo<Reconcile>& info) { return info.param.name; });

// The service lost chunk 2 although it acknowledged it: finalize takes it out of `uploaded`, so the next
// attempt sends it again and the meeting can be finalized.
TEST_F(Finalize, AChunkLostAfterItsAcknowledgmentIsSentAgain) {
    set_journal({2}, {});  // acknowledged once, but the service no longer has it
    EXPECT_EQ(text_of(finalize()),
              "some audio is still waiting to upload: segments [2] are on disk but not on the server");
    EXPECT_EQ(on_disk().uploaded, (std::vector<std::uint32_t>{0, 1, 3, 4}));
    ASSERT_EQ(text_of(finalize()), "ok");
    const Value chunks = fake->meeting(meeting_id)["chunks"];
    ASSERT_EQ(chunks.size(), 5u);
    const std::string bytes = tarnel_test::slurp(dir.path() / "seg_000002.ogg");
    bool found = false;
    for (const auto& c : chunks) {
        if (c["seq"] != 2) continue;
        found = true;
        EXPECT_EQ(c["sha256"], mr::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(on_disk().finalized);
}

TEST_F(Finalize, AJournalWriteThatFailsAfter202FailsFinalize) {
    ASSERT_TRUE(mr::upload_pass(*mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token), dir.path(),
                                *journal));
    fs::remove(dir.path() / "meeting.json");
    fs::create_directory(dir.path() / "meeting.json");
    const auto r = finalize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MeetingError::Kind::Io);
}

// This process's CPU time so far, user and system.
std::chrono::microseconds process_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A planted journal of almost two million chunk numbers beside a list of 700,000 rows that all name the last of
// them costs a finalize a bounded amount of CPU (a lookup per row walking the numbers took minutes). The service
// hears the finalize; the journal, which the program's form cannot hold within its bound, is refused with a clear
// error and left as it was on disk. Each case is a test of its own: a sanitized build takes long over one.
class FinalizePlanted : public Finalize {
protected:
    void check(const std::string& numbers_in) {
        tarnel_test::plant_meeting(dir.path(), meeting_id, fake->base_url(), numbers_in);
        const std::string planted = tarnel_test::slurp(dir.path() / "meeting.json");
        const auto cpu_before = process_cpu();
        auto read = mr::read_journal(dir.path());
        ASSERT_TRUE(read) << mr::meeting_error_text(read.error());
        *journal->lock().value() = std::move(*read);
        const auto result = text_of(finalize());
        const auto cpu = process_cpu() - cpu_before;
        std::printf("planted folder (%s): %.3f s of CPU\n", numbers_in.c_str(), cpu.count() / 1e6);
        // A sanitized build at a load of about 50 spent 17 to 27 s here, mostly reading the two files (an optimized
        // one about 1 s); walking the journal once per row did not end within minutes.
        EXPECT_LT(cpu, std::chrono::seconds(60));
        EXPECT_EQ(result, "journal text is too large");
        EXPECT_EQ(tarnel_test::slurp(dir.path() / "meeting.json"), planted);
        const Value bodies = finalize_bodies();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0]["last_seq"], 9);
        EXPECT_EQ(bodies[1]["allow_missing"], true);
        for (const auto& r : fake->requests()) EXPECT_NE(r["call"], "chunk");
    }
};

TEST_F(FinalizePlanted, UploadedNumbersCostTheUploadPassABoundedTime) { check("uploaded"); }

// Quarantined, with the service missing 100,000 chunks: reconciliation looks each of those up among them too.
TEST_F(FinalizePlanted, QuarantinedNumbersCostReconciliationABoundedTime) {
    Value missing = Value::array();
    for (int n = 0; n < 100'000; ++n) missing.push_back(n);
    fake->script(Value::array({Value{{"call", "finalize"}, {"status", 409},
                                     {"json", Value{{"error", "missing_chunks"}, {"missing_chunks", missing}}}}}));
    check("quarantined");
}

TEST(FilterMissingChunks, KeepsOnlyChunksStillToSend) {
    tarnel_test::TempDir dir("filter");
    tarnel_test::write_text(dir.path() / "seg_1.ogg", "x");
    tarnel_test::write_text(dir.path() / "seg_3.ogg", "x");
    fs::create_directory(dir.path() / "seg_4.ogg");
    fs::create_symlink(dir.path() / "seg_1.ogg", dir.path() / "seg_6.ogg");
    std::map<std::uint32_t, mr::SegmentRow> rows;
    for (std::uint32_t n : {1u, 2u, 3u, 4u, 6u}) rows[n] = mr::SegmentRow{"seg_" + std::to_string(n) + ".ogg", 0, 1, n};
    // 1: on disk; 2: file gone; 3: quarantined; 4: a folder; 5: not listed; 6: a link, never sent.
    EXPECT_EQ(mr::filter_missing_chunks({5, 1, 2, 3, 4, 6, 1}, {3}, rows, dir.path()),
              (std::vector<std::uint32_t>{1, 1}));
}

}  // namespace
