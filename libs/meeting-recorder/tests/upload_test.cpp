// The segment list, upload passes and the uploader thread, against the fake meetings service with real
// segments made by FFmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "fake_service.hpp"
#include "meeting_fixtures.hpp"
#include "meeting_recorder/finalize.hpp"
#include "meeting_recorder/upload.hpp"
#include "testing/large_files.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using support::json::Value;
using tarnel_test::FakeService;

namespace meeting_recorder {
// The table tests feed single lines and whole lists to the parser, while the tests on the fixture
// run passes, finalize calls and the uploader body on a folder of five real segments, numbered 0
// to 4. A test first scripts a fault in the fake service or spoils a file, then compares the
// call's result, the journal on disk and the requests the service logged. Those three must agree:
// a chunk in the journal's uploaded list is not sent again, and a failed one decides whether the
// pass goes on, ends or fails. The uploader runs on the test's own thread with a clock that moves
// only when it sleeps, so its backoff takes no real time.
void PrintTo(const SegmentRow& r, std::ostream* os) {
    *os << "SegmentRow(" << r.file_name << ", " << r.start_ms << ", " << r.end_ms << ", " << r.seq << ")";
}
}  // namespace meeting_recorder

namespace {

struct RowCase {
    // Also becomes the last part of the test's name, so GoogleTest needs it unique and made of
    // letters, digits and underscores.
    std::string name;
    std::string line;
    // Empty when the line must be rejected.
    std::optional<mr::SegmentRow> expected;
};

// Test output names the case, not its bytes.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class SegmentRows : public testing::TestWithParam<RowCase> {};

// Comparing the optionals covers both outcomes: an accepted line must match in every field
// SegmentRow compares, and a rejected one must give no row at all.
TEST_P(SegmentRows, ParseAsFFmpegWritesThem) { EXPECT_EQ(mr::parse_segment_row(GetParam().line), GetParam().expected); }

// Times are seconds in the line and whole milliseconds in the row: 0.0025 s is 2.5 ms and becomes
// 3. A row never ends at its start, so 90.0 to 90.0 gives 90000 to 90001. The number is read from
// the digits after "seg_" and must fit 32 bits: 4294967296 is one too many. A quoted name may hold
// commas, as the last two commas separate the times.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentRows,
    testing::Values(
        RowCase{"Plain", "seg_000003.webm,60.000000,90.000000", mr::SegmentRow{"seg_000003.webm", 60000, 90000, 3}},
        RowCase{"QuotedWithEqualTimes", "\"seg_000004.ogg\",90.0,90.0", mr::SegmentRow{"seg_000004.ogg", 90000, 90001, 4}},
        RowCase{"NegativeStartIsZero", "seg_1.ogg,-0.02,1", mr::SegmentRow{"seg_1.ogg", 0, 1000, 1}},
        RowCase{"HalvesRoundAwayFromZero", "seg_1.ogg,0.0025,1", mr::SegmentRow{"seg_1.ogg", 3, 1000, 1}},
        RowCase{"NoExtension", "seg_12,0,1", mr::SegmentRow{"seg_12", 0, 1000, 12}},
        RowCase{"CommasInTheName", "\"seg_5.x,y.ogg\",1,2", mr::SegmentRow{"seg_5.x,y.ogg", 1000, 2000, 5}},
        RowCase{"BlanksAroundFields", " seg_7.ogg , 1.5 ,\t2.5 ", mr::SegmentRow{"seg_7.ogg", 1500, 2500, 7}},
        RowCase{"NaNStartIsZero", "seg_2.ogg,NaN,1", mr::SegmentRow{"seg_2.ogg", 0, 1000, 2}},
        RowCase{"HugeEndSaturates", "seg_2.ogg,0,1e300", mr::SegmentRow{"seg_2.ogg", 0, UINT64_MAX, 2}},
        // Beyond what a double holds: too large saturates, too small is zero.
        RowCase{"EndPastDoubleSaturates", "seg_2.ogg,0,1e400", mr::SegmentRow{"seg_2.ogg", 0, UINT64_MAX, 2}},
        RowCase{"LongDigitsPastDoubleSaturate", "seg_2.ogg,0," + std::string(400, '9'), mr::SegmentRow{"seg_2.ogg", 0, UINT64_MAX, 2}},
        RowCase{"StartBelowDoubleIsZero", "seg_2.ogg,1e-400,1", mr::SegmentRow{"seg_2.ogg", 0, 1000, 2}},
        RowCase{"SmallDigitsTimesHugeExponentSaturate", "seg_2.ogg,0,0.0001e400", mr::SegmentRow{"seg_2.ogg", 0, UINT64_MAX, 2}},
        RowCase{"NegativePastDoubleIsZero", "seg_2.ogg,-1e400,1", mr::SegmentRow{"seg_2.ogg", 0, 1000, 2}},
        RowCase{"NaNWithPayload", "seg_2.ogg,0,nan(1)", std::nullopt},
        RowCase{"HexadecimalFloat", "seg_2.ogg,0x1p3,9", std::nullopt},
        RowCase{"NotSegPrefix", "segment1.ogg,0,1", std::nullopt},
        RowCase{"NoNumber", "seg_.ogg,0,1", std::nullopt},
        RowCase{"NumberTooLarge", "seg_4294967296.ogg,0,1", std::nullopt},
        RowCase{"OneComma", "seg_1.ogg,0", std::nullopt},
        RowCase{"Empty", "", std::nullopt},
        RowCase{"EndNotANumber", "seg_1.ogg,0,abc", std::nullopt},
        RowCase{"StartNotANumber", "seg_1.ogg,x,1", std::nullopt},
        // Names are joined to the meeting folder: none may lead out of it.
        RowCase{"SlashInName", "seg_1/../../etc/passwd,0,1", std::nullopt},
        RowCase{"BackslashInName", "seg_1\\..\\x.ogg,0,1", std::nullopt},
        RowCase{"DotDotInName", "seg_1..ogg,0,1", std::nullopt}),
    [](const testing::TestParamInfo<RowCase>& info) { return info.param.name; });

TEST(SegmentList, SkipsRejectedLinesAndKeepsOrder) {
    // Mixes a CRLF ending, a line without commas, an empty line, a bad end time and a last line
    // without a line break. The numbers are out of order on purpose: rows come back in the order
    // of the list, not sorted by number.
    const auto rows = mr::parse_segment_list("seg_2.ogg,2,3\r\nbad\n\nseg_0.ogg,0,1\nseg_1.ogg,1,x\nseg_5.ogg,5,6");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].seq, 2u);
    EXPECT_EQ(rows[1].seq, 0u);
    EXPECT_EQ(rows[2].seq, 5u);
    EXPECT_EQ(mr::parse_segment_list("seg_1.ogg,1,2\n").size(), 1u);
    EXPECT_TRUE(mr::parse_segment_list("").empty());
}

TEST(FinalizeBackoff, DoublesToSixteenTimesTheInterval) {
    std::vector<long> got;
    for (unsigned a = 0; a < 7; ++a) got.push_back(mr::finalize_backoff(std::chrono::seconds(3), a).count());
    // The interval times 2 to the power of the attempt, with the power held at 4: 3 s, 6 s, 12 s,
    // 24 s, then 48 s from attempt 4 on.
    EXPECT_EQ(got, (std::vector<long>{3000, 6000, 12000, 24000, 48000, 48000, 48000}));
    // Sixteen times the largest count would overflow the signed type, so the result saturates.
    EXPECT_EQ(mr::finalize_backoff(std::chrono::milliseconds::max(), 4), std::chrono::milliseconds::max());
}

// The helpers ask the fake service what it received, which keeps the checks independent of what
// the journal claims.
class Upload : public tarnel_test::ServiceMeeting {
protected:
    mr::ServerClient client() { return *mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token); }

    // Chunk numbers the service stored, each with its checksum checked against the file on disk.
    std::vector<std::uint32_t> stored_and_intact() {
        std::vector<std::uint32_t> out;
        // The local keeps the answer alive while the loop walks its chunks.
        const Value meeting = fake->meeting(meeting_id);
        for (const auto& c : meeting["chunks"]) {
            const auto seq = c["seq"].get<std::uint32_t>();
            // One digit after five zeros gives the six-digit file name, so this holds for chunks 0
            // to 9 only.
            const std::string bytes = tarnel_test::slurp(dir.path() / ("seg_00000" + std::to_string(seq) + ".ogg"));
            EXPECT_EQ(c["sha256"].get<std::string>(),
                      mr::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
            out.push_back(seq);
        }
        // Sorting makes the result independent of the order in which the service lists its chunks;
        // a number listed twice would still show twice.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Chunk numbers in the order they were requested, with refused and repeated requests included,
    // so a test can see both where a pass stopped and what it sent again.
    std::vector<std::uint32_t> requested_chunks() {
        std::vector<std::uint32_t> out;
        const Value requests = fake->requests();
        for (const auto& r : requests) {
            if (r["call"] == "chunk") out.push_back(r["seq"].get<std::uint32_t>());
        }
        return out;
    }
    int finalize_requests() {
        int n = 0;
        const Value requests = fake->requests();
        for (const auto& r : requests) n += r["call"] == "finalize";
        return n;
    }
};

TEST_F(Upload, APassSendsEveryWaitingSegmentOnceWithItsChecksum) {
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    ASSERT_TRUE(pass) << mr::meeting_error_text(pass.error());
    EXPECT_EQ(pass->rows.size(), 5u);
    EXPECT_FALSE(pass->pending);
    EXPECT_FALSE(pass->needs_pairing);
    EXPECT_EQ(on_disk().uploaded, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(stored_and_intact(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    // Already uploaded: the next pass reads and sends nothing.
    fs::remove(dir.path() / "seg_000002.ogg");
    // With segment 2 gone from the disk, a pass that opened it would fail; success shows that the
    // journal's uploaded list is consulted before the file.
    auto again = mr::upload_pass(client(), dir.path(), *journal);
    ASSERT_TRUE(again);
    EXPECT_EQ(requested_chunks(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(Upload, A503EndsThePassAtThatChunk) {
    // The answer applies to one request only, which lets the second pass below get chunk 2
    // through.
    fake->script(Value{{"call", "chunk"}, {"seq", 2}, {"status", 503}});
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->pending, "server returned 503");
    // The rows are the whole list as read, even when the pass ends early.
    EXPECT_EQ(pass->rows.size(), 5u);
    EXPECT_EQ(on_disk().uploaded, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(requested_chunks(), (std::vector<std::uint32_t>{0, 1, 2}));
    // The next pass starts with the waiting chunk.
    ASSERT_TRUE(mr::upload_pass(client(), dir.path(), *journal));
    // Chunks 0, 1 and 2 from the first pass, then 2, 3 and 4 from the second: only the refused
    // chunk is sent twice.
    EXPECT_EQ(requested_chunks(), (std::vector<std::uint32_t>{0, 1, 2, 2, 3, 4}));
    EXPECT_EQ(stored_and_intact(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(Upload, A413QuarantinesTheChunkWithOneLineOnStandardError) {
    // Unlike a 503, this answer condemns the chunk itself, so the pass sets it aside and goes on
    // with chunks 2 to 4.
    fake->script(Value{{"call", "chunk"}, {"seq", 1}, {"status", 413}, {"json", Value{{"error", "too_large"}}}});
    testing::internal::CaptureStderr();
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pass);
    EXPECT_EQ(err, "tarnel: segment 1 quarantined: server returned 413 too_large\n");
    EXPECT_EQ(on_disk().quarantined, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(on_disk().uploaded, (std::vector<std::uint32_t>{0, 2, 3, 4}));
    // Quarantined for good: never sent again.
    ASSERT_TRUE(mr::upload_pass(client(), dir.path(), *journal));
    EXPECT_EQ(requested_chunks(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// A chunk whose answer never comes, or comes with headers past libcurl's limit, waits for the next pass; the
// pass says so in its result and writes nothing to standard error.
TEST_F(Upload, ATransportFailureEndsThePassWithoutALineOnStandardError) {
    mr::ClientLimits limits;
    // A tenth of the 3000 ms delay scripted below, so the client gives up long before the answer
    // comes.
    limits.answer_timeout = std::chrono::milliseconds(300);
    auto c = *mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token, limits);
    // Both cases fail on chunk 1, so both must give this same text.
    const std::string text = "Tarnel server: error sending request for url (" + fake->base_url() + "/v1/meetings/" +
                             meeting_id + "/chunks/1)";
    const std::pair<const char*, Value> cases[] = {
        {"no answer in time", Value{{"call", "chunk"}, {"seq", 1}, {"delay_ms", 3000}}},
        {"2 MB of headers", Value{{"call", "chunk"}, {"seq", 1}, {"header_bytes", 2'000'000}}},
    };
    // The cases share one journal: the first leaves only chunk 0 uploaded, so the second begins
    // with chunk 1 and meets its own script there.
    for (const auto& [what, script] : cases) {
        SCOPED_TRACE(what);
        fake->script(script);
        testing::internal::CaptureStderr();
        auto pass = mr::upload_pass(c, dir.path(), *journal);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(pass);
        EXPECT_EQ(pass->pending, text);
        EXPECT_EQ(on_disk().uploaded, (std::vector<std::uint32_t>{0}));
    }
}

TEST_F(Upload, AQuarantineWhoseJournalWriteFailsPrintsNothing) {
    // A 400 quarantines the chunk, which has to be written to the journal.
    fake->script(Value{{"call", "chunk"}, {"seq", 0}, {"status", 400}});
    // A folder named like the journal cannot be replaced by a file: every journal write fails.
    fs::create_directory(dir.path() / "meeting.json");
    testing::internal::CaptureStderr();
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The pass fails outright instead of reporting a pending chunk, and the quarantine line stays
    // unprinted because the journal does not hold the quarantine.
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().kind, mr::MeetingError::Kind::Io);
}

TEST_F(Upload, AMissingSegmentFileBlocksTheRowsAfterIt) {
    fs::remove(dir.path() / "seg_000002.ogg");
    // The second round shows that the failure lasts: the pass stops at the same row again and does
    // not skip it to reach chunks 3 and 4.
    for (int i = 0; i < 2; ++i) {
        auto pass = mr::upload_pass(client(), dir.path(), *journal);
        ASSERT_FALSE(pass);
        EXPECT_EQ(pass.error(), mr::MeetingError::io("No such file or directory (os error 2)"));
    }
    // Two passes, yet one request for each chunk: what was sent before the failure is in the
    // journal.
    EXPECT_EQ(requested_chunks(), (std::vector<std::uint32_t>{0, 1}));
    // Finalizing needs every listed segment uploaded first, so it meets the same missing file and
    // never sends its request.
    auto fin = mr::finalize_meeting(client(), dir.path(), *journal, mr::StopReason::user_stopped);
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().kind, mr::MeetingError::Kind::Io);
    EXPECT_EQ(finalize_requests(), 0);
}

TEST_F(Upload, ASegmentThatIsALinkIsNeverFollowed) {
    fs::remove(dir.path() / "seg_000000.ogg");
    tarnel_test::write_text(dir.path() / "secret", "not a segment");
    fs::create_symlink(dir.path() / "secret", dir.path() / "seg_000000.ogg");
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    ASSERT_FALSE(pass);
    // The link's target exists and can be read, so this error (ELOOP, 40 on Linux) comes from the
    // refusal to follow the link.
    EXPECT_EQ(pass.error(), mr::MeetingError::io("Too many levels of symbolic links (os error 40)"));
    EXPECT_TRUE(requested_chunks().empty());
}

// A segment list or listed segment that FFmpeg could not have written for the meeting is not read (no more of
// it than the list's bound or a segment's) and fails the pass as an unreadable one does: the meeting is not
// finalized without it, nothing is adopted in its place, and every file stays, so that a later pass finishes
// the meeting with every segment once the file is FFmpeg's again.
TEST_F(Upload, AListOrSegmentThatCannotBeFFmpegsHoldsTheMeetingBackAndStays) {
    // The closure outlives this call, so it copies the size and the pointer; the pointer stays
    // valid because the names are string literals. Growing a file this way adds zeros, which most
    // file systems store without using disk space.
    const auto grow = [](const char* name, std::uint64_t size) {
        return [=](const fs::path& d) { fs::resize_file(d / name, size); };
    };
    // The text is expected from both the pass and the finalize call. The sent numbers are the
    // chunks that got through before the failure: 0 and 1 when segment 2 is at fault, none when
    // the list is, as it is read before any chunk goes out.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::string text;
        std::vector<std::uint32_t> sent;
    };
    const std::vector<Case> cases = {
        {"a listed segment grown to 8 GiB", grow("seg_000002.ogg", 8ull << 30),
         "seg_000002.ogg is too large (over 809536 bytes)", {0, 1}},
        {"the segment list grown to 8 GiB", grow("segments.csv", 8ull << 30),
         "segments.csv is too large (over 7372800 bytes)", {}},
        {"the segment list, not UTF-8",
         [](const fs::path& d) { std::ofstream(d / "segments.csv", std::ios::app) << "seg_000009.ogg\xFF,9,10\n"; },
         "segments.csv is not UTF-8 text", {}},
        {"the segment list, a link",
         [](const fs::path& d) {
             // The link leads to the genuine list, so its contents cannot be the cause of the
             // failure.
             fs::rename(d / "segments.csv", d / "elsewhere.csv");
             fs::create_symlink(d / "elsewhere.csv", d / "segments.csv");
         },
         "Too many levels of symbolic links (os error 40)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new meeting and a journal with nothing uploaded; otherwise the chunks
        // and requests of the case before would count in this one.
        fake->reset();
        meeting_id = fake->create_meeting();
        journal = std::make_shared<support::Guarded<mr::Journal>>(
            mr::Journal{meeting_id, fake->base_url(), mr::CaptureMode::audio, {}, {}, std::nullopt, false});
        fs::remove(dir.path() / "segments.csv");
        ASSERT_TRUE(tarnel_test::copy_real_segments(dir.path()));
        c.plant(dir.path());
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            // Both calls follow links, so in the link case the list is recorded under its two
            // names with the target's size.
            if (e.is_regular_file()) sizes[e.path().filename().string()] = e.file_size();
        }

        // A peak never falls, so the difference below is only what these two calls add to it. The
        // bound is 64 MiB, far below the 8 GiB of a grown file.
        const auto before = tarnel_test::peak_resident();
        auto pass = mr::upload_pass(client(), dir.path(), *journal);
        auto fin = mr::finalize_meeting(client(), dir.path(), *journal, mr::StopReason::user_stopped);
        EXPECT_LT(tarnel_test::peak_resident() - before, 64u << 20) << "resident memory grew by what the file holds";
        ASSERT_FALSE(pass);
        EXPECT_EQ(pass.error(), mr::MeetingError::io(c.text));
        ASSERT_FALSE(fin);
        EXPECT_EQ(fin.error(), mr::MeetingError::io(c.text));
        // Counts the requests of both calls: finalize does not send again what the pass had
        // uploaded.
        EXPECT_EQ(requested_chunks(), c.sent);
        EXPECT_EQ(finalize_requests(), 0);
        // The lock is a temporary that is released at the end of the statement, so the next line
        // can take it again.
        EXPECT_FALSE((**journal->lock()).finalized);
        EXPECT_EQ((**journal->lock()).adopted, std::nullopt);
        for (const auto& [name, size] : sizes) {
            std::error_code ec;
            // With an error code, a missing file gives the largest value instead of an exception,
            // so a deleted file fails the comparison by name.
            EXPECT_EQ(fs::file_size(dir.path() / name, ec), size) << name << " is kept as it was";
        }

        // The spoiled list, a link in the last case, has to go before the real files are copied in
        // again.
        fs::remove(dir.path() / "segments.csv");
        ASSERT_TRUE(tarnel_test::copy_real_segments(dir.path()));
        // No pass runs in between: finalize itself sends the segments that still wait.
        auto later = mr::finalize_meeting(client(), dir.path(), *journal, mr::StopReason::user_stopped);
        ASSERT_TRUE(later) << mr::meeting_error_text(later.error());
        EXPECT_EQ(stored_and_intact(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    }
}

TEST_F(Upload, ARefusedTokenEndsThePass) {
    fake->revoke_token(tarnel_test::fake_service_token);
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    // A refused token is a result, not an error: the flag is set, no chunk is pending, and the
    // remaining chunks are not tried with the same token.
    ASSERT_TRUE(pass);
    EXPECT_TRUE(pass->needs_pairing);
    EXPECT_FALSE(pass->pending);
    EXPECT_EQ(requested_chunks(), (std::vector<std::uint32_t>{0}));
}

TEST_F(Upload, NoSegmentListIsNoFailure) {
    fs::remove(dir.path() / "segments.csv");
    // A missing list means no rows yet, whereas a missing segment that the list names fails the
    // pass.
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    ASSERT_TRUE(pass);
    EXPECT_TRUE(pass->rows.empty());
    EXPECT_TRUE(requested_chunks().empty());
}

TEST_F(Upload, APoisonedJournalLockFailsThePass) {
    try {
        auto g = journal->lock();
        // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
        throw std::runtime_error("defect");
    } catch (const std::runtime_error&) {
    }
    auto pass = mr::upload_pass(client(), dir.path(), *journal);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error(), mr::MeetingError::message("internal lock poisoned"));
}

// The uploader thread's body with recorded sleeps instead of real ones.
struct UploaderRun {
    std::vector<mr::MeetingEvent> events;
    std::vector<std::chrono::milliseconds> sleeps;
};

// Runs the uploader body to its end on the calling thread. Without on_sleep the stop flag is set
// from the start, so the periodic phase does not wait and the recorded sleeps are those between
// finalize attempts. With on_sleep, the first sleep calls it and then sets the flag, which puts
// the stop in the middle of a wait.
UploaderRun run_uploader_now(mr::ServerClient client, const fs::path& dir, mr::SharedJournal journal,
                             std::optional<mr::StopReason> reason, std::function<void()> on_sleep = {}) {
    UploaderRun run;
    auto stop = std::make_shared<std::atomic<bool>>(!on_sleep);
    auto slot = std::make_shared<support::Guarded<std::optional<mr::StopReason>>>(reason);
    auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
    // The event callback holds a reference to the local result, which is sound because
    // run_uploader returns before this function does.
    mr::UploaderParts parts{std::move(client), dir, std::chrono::milliseconds(3000), std::move(journal), stop, slot,
                            [&](const mr::MeetingEvent& e) { run.events.push_back(e); }, {}};
    parts.timing.now = [fake_now] { return *fake_now; };
    // The clock moves by exactly what was asked; if it stood still, a wait measured against it
    // would see no time pass.
    parts.timing.sleep = [&, fake_now](std::chrono::milliseconds d) {
        run.sleeps.push_back(d);
        *fake_now += d;
        if (on_sleep) {
            on_sleep();
            stop->store(true);
        }
    };
    mr::run_uploader(std::move(parts));
    return run;
}

TEST_F(Upload, SixFailedFinalizeAttemptsEndInOneFailedEventAfterTheWholeBackoff) {
    // Zero times keeps the answer in force for every finalize request, not just one.
    fake->script(Value{{"call", "finalize"}, {"status", 500}, {"times", 0}});
    const auto run = run_uploader_now(client(), dir.path(), journal, mr::StopReason::hard_limit);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(std::get<mr::FailedEvent>(run.events[0]), (mr::FailedEvent{"Tarnel server: finalize returned 500", false}));
    EXPECT_EQ(finalize_requests(), 6);
    using std::chrono::milliseconds;
    // Six attempts and six sleeps: the last wait also runs out before the failure is reported, 141
    // s in all.
    EXPECT_EQ(run.sleeps, (std::vector<milliseconds>{milliseconds(3000), milliseconds(6000), milliseconds(12000),
                                                     milliseconds(24000), milliseconds(48000), milliseconds(48000)}));
    EXPECT_FALSE(on_disk().finalized);
}

TEST_F(Upload, ARefusedTokenOnTheSecondAttemptStopsAtOnce) {
    // The two answers are used in turn, one for each finalize request.
    fake->script(Value::array({Value{{"call", "finalize"}, {"status", 503}}, Value{{"call", "finalize"}, {"status", 401}}}));
    const auto run = run_uploader_now(client(), dir.path(), journal, std::nullopt);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(std::get<mr::FailedEvent>(run.events[0]),
              (mr::FailedEvent{"Tarnel needs to be paired again before this meeting can upload", true}));
    EXPECT_EQ(finalize_requests(), 2);
    // The only sleep lies between the two attempts; the refusal is reported without a further
    // wait.
    EXPECT_EQ(run.sleeps.size(), 1u);
}

TEST_F(Upload, TheUploaderFinalizesWithTheStoredReasonOrInterrupted) {
    for (auto reason : {std::optional(mr::StopReason::window_closed), std::optional<mr::StopReason>()}) {
        // The segments stay in the folder while meeting and journal are new, so the second round
        // uploads all five again.
        fake->reset(true);
        meeting_id = fake->create_meeting();
        journal = std::make_shared<support::Guarded<mr::Journal>>(
            mr::Journal{meeting_id, fake->base_url(), mr::CaptureMode::audio, {}, {}, std::nullopt, false});
        const auto run = run_uploader_now(client(), dir.path(), journal, reason);
        ASSERT_EQ(run.events.size(), 1u);
        EXPECT_EQ(std::get<mr::FinalizedEvent>(run.events[0]).meeting_id, meeting_id);
        // An empty slot means nobody recorded why the recording ended, and the meeting is then
        // closed as interrupted.
        const auto expected = reason.value_or(mr::StopReason::interrupted);
        EXPECT_EQ(on_disk().stop_reason, expected);
        EXPECT_TRUE(on_disk().finalized);
        const auto bodies = fake->meeting(meeting_id)["finalize_requests"];
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["stop_reason"], support::json::Codec<mr::StopReason>::write(expected));
        // The highest segment number, not the count of five.
        EXPECT_EQ(bodies[0]["last_seq"], 4);
    }
}

// The periodic phase: one pass at once, then the wait; uploader_stop set during the wait ends it without a
// further pass.
TEST_F(Upload, StopDuringTheWaitGoesStraightToFinalize) {
    std::size_t chunks_before_stop = 0;
    const auto run = run_uploader_now(client(), dir.path(), journal, mr::StopReason::user_stopped,
                                      [&] { chunks_before_stop = requested_chunks().size(); });
    // Counted inside the first sleep, so all five chunks went out before any waiting.
    EXPECT_EQ(chunks_before_stop, 5u);
    EXPECT_EQ(run.sleeps.size(), 1u);
    // The 3000 ms interval is waited out in slices of 100 ms, which is how soon a stop is noticed.
    EXPECT_EQ(run.sleeps[0], std::chrono::milliseconds(100));
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<mr::FinalizedEvent>(run.events[0]));
    // Finalizing finds every segment in the journal and sends none again.
    EXPECT_EQ(requested_chunks().size(), 5u);
}

}  // namespace
