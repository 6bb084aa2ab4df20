// No data lost: a child process runs a capture against the fake meetings service and is killed with SIGKILL
// at a random moment; this process then uploads and finalizes the same folder. In every other trial FFmpeg is
// killed with it; in the others FFmpeg is left to end with the program, and must then have closed and listed
// every segment it began (and at least one once the meeting existed, since it was created only after sound
// arrived). Every segment that FFmpeg listed, and the one a killed FFmpeg was writing, must reach the service
// with its checksum, stored exactly once; a chunk that the journal held as uploaded at the kill is never sent
// again. TARNEL_CRASH_TRIALS sets the number
// of trials (default 5), TARNEL_CRASH_SEED the random seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fake_service.hpp"
#include "meeting_fixtures.hpp"
#include "meeting_recorder/finalize.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/upload.hpp"
#include "testing/services.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using support::json::Value;

namespace {

// Every descendant of `pid` (FFmpeg under the capture), from the kernel's child lists of each thread.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            out.push_back(child);
            const auto deeper = descendants(child);
            out.insert(out.end(), deeper.begin(), deeper.end());
        }
    }
    return out;
}

// The segment files of the folder that its segment list does not name.
std::vector<std::string> unlisted_segments(const fs::path& dir) {
    const std::string listed = tarnel_test::slurp(dir / mr::segment_list_file_name);
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("seg_") && listed.find(name + ",") == std::string::npos) out.push_back(name);
    }
    return out;
}

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::stoul(v)) : fallback;
}

TEST(CrashProof, EverySegmentReachesTheServiceOnceAfterAKillAtARandomMoment) {
#ifndef TARNEL_MEETING_CRASH_CHILD
    TARNEL_SERVICE_MISSING() << "crash child not built";
#else
    auto started = tarnel_test::FakeService::start();
    if (!started) TARNEL_SERVICE_MISSING() << started.error();
    auto& fake = **started;
    if (!support::run_and_capture({"ffmpeg", "-hide_banner", "-version"})) TARNEL_SERVICE_MISSING() << "no FFmpeg";
    support::ignore_sigpipe();

    const unsigned trials = env_number("TARNEL_CRASH_TRIALS", 5);
    const unsigned seed = env_number("TARNEL_CRASH_SEED", std::random_device{}());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_ms(0, 4000);
    unsigned finalized = 0, resent = 0;

    for (unsigned trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial));
        fake.reset(true);
        tarnel_test::TempDir root("crash");
        const fs::path dir = root.path() / "meeting";
        support::SpawnOptions o;
        o.err = support::Stdio::inherit;
        auto child = support::spawn({TARNEL_MEETING_CRASH_CHILD, fake.base_url(), tarnel_test::fake_service_token,
                                     dir.string()},
                                    o);
        ASSERT_TRUE(child) << child.error();
        const bool ffmpeg_killed_too = trial % 2 == 0;
        SCOPED_TRACE(ffmpeg_killed_too ? "FFmpeg killed too" : "FFmpeg left to end with the program");
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        const auto grandchildren = descendants(child->pid());
        ::kill(child->pid(), SIGKILL);
        if (ffmpeg_killed_too) {
            for (pid_t g : grandchildren) ::kill(g, SIGKILL);
        }
        child->wait();
        // Orphans are reaped by init; wait until they are gone so nothing writes into the folder any more.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (pid_t g : grandchildren) {
            while (::kill(g, 0) == 0) {
                if (std::chrono::steady_clock::now() > give_up) {
                    ::kill(g, SIGKILL);
                    ADD_FAILURE() << "process " << g << " outlived the program";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (!ffmpeg_killed_too) {
            EXPECT_EQ(unlisted_segments(dir), std::vector<std::string>())
                << "segments FFmpeg began but did not close; list: " << tarnel_test::slurp(dir / mr::segment_list_file_name);
        }

        auto journal = mr::read_journal(dir);
        const Value meetings_before = fake.meetings();
        if (!journal) {
            // Killed before the meeting's journal existed: nothing can have been uploaded.
            for (const auto& m : meetings_before) EXPECT_TRUE(m["chunks"].empty());
            continue;
        }
        const std::set<std::uint32_t> journalled(journal->uploaded.begin(), journal->uploaded.end());
        auto shared = std::make_shared<support::Guarded<mr::Journal>>(*journal);
        auto client = mr::new_server_client(journal->server, tarnel_test::fake_service_token);
        ASSERT_TRUE(client);
        const auto done = mr::finalize_meeting(*client, dir, *shared, journal->stop_reason.value_or(mr::StopReason::interrupted));
        auto rows = mr::parse_segment_list(tarnel_test::slurp(dir / mr::segment_list_file_name));
        const Value meeting = fake.meeting(journal->meeting_id);
        if (!ffmpeg_killed_too) {
            EXPECT_FALSE(rows.empty()) << "the meeting exists, so sound had arrived";
        }
        // A killed FFmpeg leaves the segment it was writing unlisted: finalize adopted it.
        if (const auto after = mr::read_journal(dir); after && after->adopted) {
            EXPECT_TRUE(ffmpeg_killed_too) << "an FFmpeg that ends with the program lists every segment";
            rows.push_back(*after->adopted);
        }
        if (rows.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(mr::meeting_error_text(done.error()), "nothing was recorded");
            EXPECT_TRUE(meeting["chunks"].empty());
            continue;
        }
        ASSERT_TRUE(done) << mr::meeting_error_text(done.error());
        ++finalized;
        EXPECT_TRUE(mr::read_journal(dir)->finalized);
        EXPECT_EQ(meeting["state"], "finalized");
        std::map<std::uint32_t, Value> stored;
        for (const auto& c : meeting["chunks"]) stored[c["seq"].get<std::uint32_t>()] = c;
        EXPECT_EQ(stored.size(), rows.size());
        for (const auto& row : rows) {
            SCOPED_TRACE("chunk " + std::to_string(row.seq));
            ASSERT_TRUE(stored.count(row.seq));
            const std::string bytes = tarnel_test::slurp(dir / row.file_name);
            EXPECT_EQ(stored[row.seq]["sha256"],
                      mr::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
            const int uploads = stored[row.seq]["uploads"].get<int>();
            // Sent again only when the kill fell between the service's answer and the journal write.
            if (journalled.count(row.seq)) EXPECT_EQ(uploads, 1);
            else EXPECT_LE(uploads, 2);
            resent += uploads > 1;
        }
    }
    RecordProperty("finalized_trials", static_cast<int>(finalized));
    RecordProperty("resent_chunks", static_cast<int>(resent));
    std::printf("crash proof: %u trials (seed %u), %u finalized with segments, %u chunk(s) sent twice\n", trials,
                seed, finalized, resent);
#endif
}

// The program and its FFmpeg are both killed late inside a segment; the program started again finalizes the
// meeting from its folder as its recovery pass does. The segment FFmpeg was writing is adopted, and the
// service holds every second FFmpeg had captured up to about a second before the kill.
TEST(CrashProof, ARestartAfterTheProgramAndFfmpegWereKilledAdoptsTheSegmentInProgress) {
#ifndef TARNEL_MEETING_CRASH_CHILD
    TARNEL_SERVICE_MISSING() << "crash child not built";
#else
    auto started = tarnel_test::FakeService::start();
    if (!started) TARNEL_SERVICE_MISSING() << started.error();
    auto& fake = **started;
    if (!support::run_and_capture({"ffmpeg", "-hide_banner", "-version"})) TARNEL_SERVICE_MISSING() << "no FFmpeg";
    support::ignore_sigpipe();
    const unsigned seed = env_number("TARNEL_CRASH_SEED", std::random_device{}());
    std::mt19937 random(seed);
    const unsigned segment_seconds = 4;
    const double moment = segment_seconds * (1 + std::uniform_real_distribution<double>(0.65, 0.95)(random));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill at " + std::to_string(moment) + " s");

    tarnel_test::TempDir root("crash-adopt");
    const tarnel_test::ReportingFfmpeg ffmpeg(root.path(), false);
    const fs::path dir = root.path() / "meeting";
    support::SpawnOptions o;
    o.err = support::Stdio::inherit;
    auto child = support::spawn({TARNEL_MEETING_CRASH_CHILD, fake.base_url(), tarnel_test::fake_service_token,
                                 dir.string(), ffmpeg.script.string(), std::to_string(segment_seconds)},
                                o);
    ASSERT_TRUE(child) << child.error();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!mr::read_journal(dir) || ffmpeg.captured() < moment) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FFmpeg first: killed after the program, it would be sent the one SIGTERM that lets it close its segment.
    const pid_t ffmpeg_pid = ffmpeg.pid();
    ::kill(ffmpeg_pid, SIGKILL);
    ::kill(child->pid(), SIGKILL);
    child->wait();
    while (::kill(ffmpeg_pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double captured = ffmpeg.captured();

    auto journal = mr::read_journal(dir);
    ASSERT_TRUE(journal) << mr::meeting_error_text(journal.error());
    support::Guarded<mr::Journal> shared(*journal);
    auto client = mr::new_server_client(journal->server, tarnel_test::fake_service_token);
    ASSERT_TRUE(client);
    const auto done = mr::finalize_meeting(*client, dir, shared, journal->stop_reason.value_or(mr::StopReason::interrupted));
    ASSERT_TRUE(done) << mr::meeting_error_text(done.error());

    const auto after = mr::read_journal(dir);
    ASSERT_TRUE(after && after->adopted) << "the segment in progress was adopted";
    auto rows = mr::parse_segment_list(tarnel_test::slurp(dir / mr::segment_list_file_name));
    const double listed_until = rows.empty() ? 0.0 : rows.back().end_ms / 1000.0;
    rows.push_back(*after->adopted);
    const Value meeting = fake.meeting(journal->meeting_id);
    EXPECT_EQ(meeting["state"], "finalized");
    EXPECT_EQ(meeting["chunks"].size(), rows.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file_name);
        Value stored;
        for (const auto& c : meeting["chunks"])
            if (c["seq"] == row.seq) stored = c;
        ASSERT_TRUE(stored.is_object());
        EXPECT_EQ(stored["uploads"], 1);
        const std::string bytes = tarnel_test::slurp(dir / row.file_name);
        EXPECT_EQ(stored["sha256"], mr::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
    const double lost = std::max(0.0, captured - tarnel_test::service_holds_until(meeting));
    std::printf("crash proof: program and FFmpeg killed at %.2f s captured; lost %.2f s (listed segments alone: %.2f s)\n",
                captured, lost, std::max(0.0, captured - listed_until));
    EXPECT_LE(lost, 1.6);
#endif
}

}  // namespace
