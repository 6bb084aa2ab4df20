// Recovery of unfinished meetings: meeting folders written as a crashed capture leaves them, finalized against
// the fake meetings service with the candidate tokens.
#include <csignal>
#include <fstream>

#include "meeting/recovery.hpp"
#include "meeting_fixture.hpp"
#include "meeting/control.hpp"
#include "meeting_recorder/capture.hpp"
#include "meeting_recorder/journal.hpp"
#include "planted_files_helpers.hpp"
#include "planted_meeting.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "testing/failing_readdir.hpp"
#include "testing/large_files.hpp"

namespace {

using namespace meeting_test;
namespace mr = meeting_recorder;

class MeetingRecoveryTest : public MeetingFixture {
protected:
    // A folder as a capture leaves it: `segments` listed segments on disk, the journal not finalized.
    std::filesystem::path unfinished(const std::string& name, const std::string& meeting_id,
                                     std::optional<mr::StopReason> reason = std::nullopt, int segments = 2,
                                     std::string server = {}) {
        const auto folder = meetings_folder() / name;
        std::filesystem::create_directories(folder);
        std::ofstream list(folder / "segments.csv");
        for (int i = 0; i < segments; ++i) {
            char file[32];
            std::snprintf(file, sizeof file, "seg_%06d.ogg", i);
            std::ofstream(folder / file) << "OggS segment " << i << " of " << meeting_id;
            list << file << "," << i << ".000000," << i + 1 << ".000000\n";
        }
        mr::Journal j{meeting_id, server.empty() ? fake_->base_url() : server, mr::CaptureMode::audio, {}, {}, reason,
                      false};
        EXPECT_TRUE(mr::write_journal(folder, j));
        return folder;
    }
    void save_own_token(const std::string& meeting_id, const std::string& token) {
        ASSERT_TRUE(meeting::save_meeting_token(meeting_id, token));
    }
    std::vector<meeting::FinalizedMeeting> pass() { return meeting::recover_meetings(meetings_folder(), env_.recovery); }

    // The meeting calls the service received, as "call token".
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : fake_->requests()) {
            std::string token;
            for (const auto& h : r.at("headers"))
                if (h.at(0).get<std::string>() == "authorization") token = h.at(1).get<std::string>().substr(7);
            out.push_back(r.value("call", std::string()) + " " + token);
        }
        return out;
    }
    bool journal_finalized(const std::filesystem::path& folder) {
        auto j = mr::read_journal(folder);
        return j && j->finalized;
    }
};

// Which tokens are tried, in which order, and when a pass gives up.
TEST_F(MeetingRecoveryTest, CandidateTokens) {
    const std::string device = tarnel_test::fake_service_token;
    struct Case {
        std::string name;
        std::optional<std::string> own;  // the meeting's saved token
        std::string owner;               // who owns the meeting at the service
        Value script;                    // null: none
        std::vector<std::string> calls;  // every meeting call, with its token
        std::optional<std::string> finalized_with;
    };
    const std::vector<Case> cases = {
        {"own token finalizes", "own-token", "own-token", nullptr,
         {"chunk own-token", "chunk own-token", "finalize own-token"}, "own-token"},
        {"own token equal to the device token: one attempt, no adopt", device, device, nullptr,
         {"chunk " + device, "chunk " + device, "finalize " + device}, device},
        {"no own token: the device token, no adopt", std::nullopt, device, nullptr,
         {"chunk " + device, "chunk " + device, "finalize " + device}, device},
        {"own token refused: adopt under the device token, then finalize", "old-token", "old-token", nullptr,
         {"chunk old-token", "adopt " + device, "chunk " + device, "chunk " + device, "finalize " + device}, device},
        {"adopt refused: no finalize under the device token", "old-token", "old-token",
         Value{{"call", "adopt"}, {"status", 401}}, {"chunk old-token", "adopt " + device}, std::nullopt},
        {"a retryable upload failure gives up the pass, no other token", "own-token", "own-token",
         Value{{"call", "chunk"}, {"status", 503}, {"times", 0}},
         {"chunk own-token"}, std::nullopt},
    };
    fake_->add_token("own-token");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->reset();
        std::filesystem::remove_all(meetings_folder());
        const std::string id = fake_->create_meeting(c.owner);
        ASSERT_FALSE(id.empty());
        if (c.own) save_own_token(id, *c.own);
        if (!c.script.is_null()) fake_->script(c.script);
        const auto folder = unfinished("m" + std::to_string(n++), id);

        auto done = pass();
        EXPECT_EQ(calls(), c.calls);
        if (c.finalized_with) {
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].meeting_id, id);
            EXPECT_EQ(done[0].token, *c.finalized_with);
            EXPECT_TRUE(journal_finalized(folder));
            // A later pass leaves it alone.
            fake_->reset();
            EXPECT_TRUE(pass().empty());
            EXPECT_TRUE(calls().empty());
        } else {
            EXPECT_TRUE(done.empty());
            EXPECT_FALSE(journal_finalized(folder));
        }
    }
}

TEST_F(MeetingRecoveryTest, PassFinalizesWithTheJournalsReasonOrInterruptedDeletesCredentialsAndTellsThePageAfter) {
    const std::string first = fake_->create_meeting();
    const std::string second = fake_->create_meeting();
    save_own_token(first, tarnel_test::fake_service_token);
    save_own_token(second, tarnel_test::fake_service_token);
    unfinished("a", first);
    unfinished("b", second, mr::StopReason::window_closed);

    meeting::run_meeting_recovery(*app_, meetings_folder(), env_.recovery);
    EXPECT_EQ(fake_->meeting(first).at("finalize_requests").at(0).value("stop_reason", std::string()), "interrupted");
    EXPECT_EQ(fake_->meeting(second).at("finalize_requests").at(0).value("stop_reason", std::string()), "window_closed");
    EXPECT_FALSE(has_meeting_token(first));
    EXPECT_FALSE(has_meeting_token(second));
    // In the order the folders were visited.
    std::vector<std::string> visited;
    for (const auto& e : std::filesystem::directory_iterator(meetings_folder()))
        visited.push_back(e.path().filename() == "a" ? first : second);
    auto events = page_->events();
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(events[i], (Value{{"kind", "finalized"}, {"meeting_id", visited[i]}}));
}

// A pass tells the page only once it is over: when the first event arrives, every meeting of the pass is
// already finalized on disk.
TEST_F(MeetingRecoveryTest, ThePageHearsOfAPassOnlyAfterItHasVisitedEveryFolder) {
    struct Watcher : framework::PageSink {
        std::function<int()> finalized_now;
        std::vector<int> finalized_at_each_event;
        void run_callback(std::uint64_t, const Value&) override { finalized_at_each_event.push_back(finalized_now()); }
    };
    std::vector<std::filesystem::path> folders;
    for (const char* name : {"a", "b", "c"}) {
        const std::string id = fake_->create_meeting();
        save_own_token(id, tarnel_test::fake_service_token);
        folders.push_back(unfinished(name, id));
    }
    auto watcher = std::make_shared<Watcher>();
    watcher->finalized_now = [&] {
        int n = 0;
        for (const auto& f : folders) n += journal_finalized(f) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(app_->events().listen(app_->events().attach_page(watcher), meeting::meeting_event_name, 1));

    meeting::run_meeting_recovery(*app_, meetings_folder(), env_.recovery);
    EXPECT_EQ(watcher->finalized_at_each_event, (std::vector<int>{3, 3, 3}));
}

// A meeting is finished where its journal says it lives. Its own token goes there once the address passes the
// built-in address's rules; the device token, and taking the meeting over, never leave the built-in address.
TEST_F(MeetingRecoveryTest, AJournalsOwnAddressGetsTheMeetingsOwnTokenOnly) {
    auto other = tarnel_test::FakeService::start();
    ASSERT_TRUE(other) << other.error();
    const std::string device = tarnel_test::fake_service_token;
    (*other)->add_token("own-token");
    (*other)->add_token("old-token");
    auto calls_at = [](tarnel_test::FakeService& service) {
        std::vector<std::string> out;
        for (const auto& r : service.requests()) {
            std::string token;
            for (const auto& h : r.at("headers"))
                if (h.at(0).get<std::string>() == "authorization") token = h.at(1).get<std::string>().substr(7);
            out.push_back(r.value("call", std::string()) + " " + token);
        }
        return out;
    };
    struct Case {
        std::string name;
        std::optional<std::string> own;  // the meeting's saved token
        std::string owner;               // who owns the meeting at the other service
        std::vector<std::string> calls;  // every call the other service receives
        bool finalized;
    };
    const std::vector<Case> cases = {
        {"own token finalizes there", "own-token", "own-token",
         {"chunk own-token", "chunk own-token", "finalize own-token"}, true},
        {"own token refused there: no device token, no adopt", "old-token", "own-token", {"chunk old-token"}, false},
        {"no own token: nothing goes there", std::nullopt, device, {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->reset();
        (*other)->reset();
        std::filesystem::remove_all(meetings_folder());
        const std::string id = (*other)->create_meeting(c.owner);
        ASSERT_FALSE(id.empty());
        if (c.own) save_own_token(id, *c.own);
        // Written with a trailing "/" as an edited journal may be; the address is used without it.
        const auto folder = unfinished("elsewhere" + std::to_string(n++), id, std::nullopt, 2, (*other)->base_url() + "/");
        auto done = pass();
        EXPECT_EQ(calls_at(**other), c.calls);
        EXPECT_TRUE(calls().empty()) << "the built-in service is not asked about another service's meeting";
        EXPECT_EQ(journal_finalized(folder), c.finalized);
        EXPECT_EQ(done.size(), c.finalized ? 1u : 0u);
        if (c.finalized) {
            EXPECT_EQ(done.at(0).token, "own-token");
        }
    }

    // An address that the built-in one's rules refuse gets nothing.
    const std::string url = (*other)->base_url();
    const std::string host_port = url.substr(std::string("http://").size());
    for (const std::string& refused : {"https://" + host_port, "http://user:pw@" + host_port, url + "/?q=1",
                                       "ftp://" + host_port, std::string("http://192.0.2.1:9")}) {
        SCOPED_TRACE(refused);
        (*other)->reset();
        std::filesystem::remove_all(meetings_folder());
        const std::string id = (*other)->create_meeting("own-token");
        save_own_token(id, "own-token");
        const auto folder = unfinished("refused", id, std::nullopt, 2, refused);
        EXPECT_TRUE(pass().empty());
        EXPECT_TRUE((*other)->requests().empty());
        EXPECT_FALSE(journal_finalized(folder));
        EXPECT_TRUE(has_meeting_token(id));
    }
}

// The system's listing of the meetings folder failing at one entry (a damaged disk, a network file system):
// that entry is skipped and the pass goes on with the rest; a listing that can get no further past it ends
// there with what it read. A meetings folder that is a link is not listed at all.
TEST_F(MeetingRecoveryTest, AnEntryTheListingFailsToReadIsSkippedAndALinkedMeetingsFolderIsNotFollowed) {
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "no read gets past the entry" : "the next read gets past the entry");
        std::filesystem::remove_all(meetings_folder());
        fake_->reset();
        std::vector<std::string> ids;
        for (const char* name : {"a", "b", "c", "d"}) {
            ids.push_back(fake_->create_meeting());
            unfinished(name, ids.back());
        }
        // The order in which the system lists them, and so the entry in the middle of it.
        std::vector<std::string> order;
        for (const auto& e : std::filesystem::directory_iterator(meetings_folder()))
            order.push_back(e.path().filename().string());
        ASSERT_EQ(order.size(), 4u);
        std::vector<std::string> done;
        {
            tarnel_test::FailingReaddir failing({order[1], stuck});
            for (const auto& meeting : pass()) done.push_back(meeting.meeting_id);
        }
        auto id_of = [&](const std::string& name) { return ids.at(static_cast<std::size_t>(name[0] - 'a')); };
        std::vector<std::string> expected{id_of(order[0])};
        if (!stuck) expected.insert(expected.end(), {id_of(order[2]), id_of(order[3])});
        EXPECT_EQ(done, expected);
        EXPECT_FALSE(journal_finalized(meetings_folder() / order[1]));
    }

    fake_->reset();
    std::filesystem::remove_all(meetings_folder());
    std::filesystem::create_directories(meetings_folder());
    const auto real = root_ / "planted";
    std::filesystem::remove_all(real);
    std::filesystem::rename(meetings_folder(), real);
    std::filesystem::create_directory_symlink(real, meetings_folder());
    const std::string third = fake_->create_meeting();
    unfinished("c", third);  // written through the link: inside `real`
    fake_->reset();
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(journal_finalized(real / "c"));
}

// A killed run's FFmpeg goes on closing segments (here stopped, then let go): the pass leaves its folder while
// the lock is held, and finishes it once the writer has let go, with every segment it listed.
TEST_F(MeetingRecoveryTest, AFolderAWriterStillHoldsIsFinishedOnceItLetsGoWithEverySegment) {
    const std::string id = fake_->create_meeting();
    save_own_token(id, tarnel_test::fake_service_token);
    const auto folder = unfinished("held", id);
    std::optional<support::Child> writer;
    {
        auto lock = mr::lock_meeting_folder(folder);
        ASSERT_TRUE(lock) << lock.error().text;
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        o.cwd = folder;
        o.hold_fd = lock->fd();
        // Like FFmpeg after the program's end: one more segment closed and listed, then gone.
        auto child = support::spawn({"sh", "-c",
                                     "read _; printf 'OggS last' > seg_000002.ogg; "
                                     "printf 'seg_000002.ogg,2.000000,3.000000\\n' >> segments.csv"},
                                    o);
        ASSERT_TRUE(child) << child.error();
        writer.emplace(std::move(*child));
    }

    std::vector<std::filesystem::path> held;
    EXPECT_TRUE(meeting::recover_meetings(meetings_folder(), env_.recovery, &held).empty());
    EXPECT_EQ(held, std::vector<std::filesystem::path>{folder});
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(journal_finalized(folder));

    env_.recovery.held_retry_interval = std::chrono::milliseconds(50);
    std::thread recovery([&] { meeting::run_meeting_recovery(*app_, meetings_folder(), env_.recovery); });
    (void)writer->write_stdin("go\n");
    writer->close_stdin();
    writer->wait();
    recovery.join();
    EXPECT_TRUE(journal_finalized(folder));
    const Value meeting = fake_->meeting(id);
    EXPECT_EQ(meeting.at("chunks").size(), 3u) << meeting.dump();
    EXPECT_EQ(page_->events(), (std::vector<Value>{Value{{"kind", "finalized"}, {"meeting_id", id}}}));
    EXPECT_FALSE(has_meeting_token(id));
}

// A meeting whose journal or listed segment is larger than the program ever writes (here grown to 8 GiB) is
// left unfinished with every file as it was, having cost no more memory than the reader's bound: nothing is
// finalized without the segment. Once the file is the program's again, the next pass finishes the meeting.
TEST_F(MeetingRecoveryTest, AJournalOrSegmentLargerThanTheProgramWritesLeavesTheMeetingUnfinishedAndKept) {
    const std::string device = tarnel_test::fake_service_token;
    struct Case {
        const char* file;
        std::vector<std::string> calls;  // of the pass that meets the large file
    };
    const Case cases[] = {
        {"meeting.json", {}},
        {"seg_000001.ogg", {"chunk " + device}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fake_->reset();
        std::filesystem::remove_all(meetings_folder());
        const std::string id = fake_->create_meeting();
        save_own_token(id, device);
        const auto folder = unfinished("m", id);
        const auto size = std::filesystem::file_size(folder / c.file);
        std::filesystem::resize_file(folder / c.file, 8ull << 30);

        const auto before = tarnel_test::peak_resident();
        EXPECT_TRUE(pass().empty());
        EXPECT_LT(tarnel_test::peak_resident() - before, 256u << 20) << "resident memory grew by what the file holds";
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(std::filesystem::file_size(folder / c.file), 8ull << 30);
        for (const char* kept : {"meeting.json", "segments.csv", "seg_000000.ogg", "seg_000001.ogg"})
            EXPECT_TRUE(std::filesystem::exists(folder / kept)) << kept;

        // Cut back to what it held, the file is the program's again.
        std::filesystem::resize_file(folder / c.file, size);
        ASSERT_EQ(pass().size(), 1u);
        EXPECT_TRUE(journal_finalized(folder));
        EXPECT_EQ(fake_->meeting(id).at("chunks").size(), 2u);
    }
}

// A journal, a segment list or a listed segment with a FIFO, a device or a folder in its place is refused at
// once: the pass answers, the meeting stays unfinished with every file kept, and nothing is finalized without
// the segment. Once the file is the program's again, the next pass finishes the meeting.
TEST_F(MeetingRecoveryTest, ARecordThatIsNoFileLeavesTheMeetingUnfinishedAndThePassAnswers) {
    const auto kinds = tarnel_test::plantable(meetings_folder().parent_path() / "probe");
    for (const char* file : {"meeting.json", "segments.csv", "seg_000001.ogg"}) {
        for (tarnel_test::Planted kind : kinds) {
            SCOPED_TRACE(std::string(file) + ", " + tarnel_test::planted_name(kind));
            fake_->reset();
            std::filesystem::remove_all(meetings_folder());
            const std::string id = fake_->create_meeting();
            save_own_token(id, tarnel_test::fake_service_token);
            const auto folder = unfinished("m", id);
            const auto path = folder / file;
            const std::string bytes = support::read_file(path).value();
            ASSERT_TRUE(tarnel_test::plant(kind, path));

            std::vector<meeting::FinalizedMeeting> finalized;
            tarnel_test::answered((std::string("a recovery pass with a planted ") + file).c_str(),
                                  [&] { finalized = pass(); }, {path});
            EXPECT_TRUE(finalized.empty());
            EXPECT_FALSE(journal_finalized(folder));
            for (const char* kept : {"meeting.json", "segments.csv", "seg_000000.ogg", "seg_000001.ogg"})
                EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / kept))) << kept;

            std::filesystem::remove_all(path);
            ASSERT_TRUE(support::replace_file_atomically(path, bytes));
            ASSERT_EQ(pass().size(), 1u);
            EXPECT_EQ(fake_->meeting(id).at("chunks").size(), 2u);
        }
    }
}

// The program's exit does not wait for a writer that never lets go.
TEST_F(MeetingRecoveryTest, AWaitForAHeldFolderEndsWithTheProgram) {
    const std::string id = fake_->create_meeting();
    const auto folder = unfinished("held", id);
    std::optional<support::Child> writer;
    {
        auto lock = mr::lock_meeting_folder(folder);
        ASSERT_TRUE(lock);
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        o.hold_fd = lock->fd();
        auto child = support::spawn({"cat"}, o);
        ASSERT_TRUE(child) << child.error();
        writer.emplace(std::move(*child));
    }

    env_.recovery.held_retry_interval = std::chrono::milliseconds(50);
    env_.recovery.data_folder = env_.pairing.data_folder;
    meeting::spawn_meeting_recovery(*app_, env_.recovery);
    meeting::MeetingState exit_state;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(meeting::finish_meetings_at_exit(exit_state, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_FALSE(journal_finalized(folder));
    writer->close_stdin();
    writer->wait();
}

// A planted folder (a journal of almost two million chunk numbers, a list of 700,000 rows) whose meeting lives
// at a service that does not answer (held up by SIGSTOP) is visited first; the meeting after it is finalized and
// announced while the planted one is still at work. Once its service answers, the planted meeting goes on alone,
// and the pass ends.
TEST_F(MeetingRecoveryTest, AMeetingThatTakesLongDoesNotHoldUpTheOthers) {
    auto stalled = tarnel_test::FakeService::start();
    ASSERT_TRUE(stalled) << stalled.error();
    // Which of two folders the system lists first: that one is planted.
    for (const char* name : {"a", "b"}) std::filesystem::create_directories(meetings_folder() / name);
    std::vector<std::string> order;
    for (const auto& e : std::filesystem::directory_iterator(meetings_folder()))
        order.push_back(e.path().filename().string());
    ASSERT_EQ(order.size(), 2u);

    const std::string planted_id = (*stalled)->create_meeting();
    save_own_token(planted_id, tarnel_test::fake_service_token);
    tarnel_test::plant_meeting(meetings_folder() / order[0], planted_id, (*stalled)->base_url());
    const std::string ordinary_id = fake_->create_meeting();
    save_own_token(ordinary_id, tarnel_test::fake_service_token);
    const auto ordinary = unfinished(order[1], ordinary_id);

    // Far beyond the wait below: only a meeting served beside the planted one can be announced in time.
    env_.recovery.client_limits.answer_timeout = std::chrono::minutes(10);
    ASSERT_EQ(::kill((*stalled)->pid(), SIGSTOP), 0);
    std::thread recovery([&] { meeting::run_meeting_recovery(*app_, meetings_folder(), env_.recovery); });
    const auto events = page_->wait_for(1, std::chrono::minutes(2));
    const bool planted_done = journal_finalized(meetings_folder() / order[0]);
    ::kill((*stalled)->pid(), SIGCONT);
    recovery.join();

    EXPECT_EQ(events, (std::vector<Value>{Value{{"kind", "finalized"}, {"meeting_id", ordinary_id}}}));
    EXPECT_FALSE(planted_done);
    EXPECT_TRUE(journal_finalized(ordinary));
    EXPECT_EQ(fake_->meeting(ordinary_id).at("chunks").size(), 2u);
    // The planted meeting reached its service once it answered; its journal, too large for the program's own
    // form, stays as it was, and so does the meeting's credential.
    EXPECT_FALSE((*stalled)->meeting(planted_id).at("finalize_requests").empty());
    EXPECT_FALSE(journal_finalized(meetings_folder() / order[0]));
    EXPECT_TRUE(has_meeting_token(planted_id));
    EXPECT_EQ(page_->events().size(), 1u);
}

TEST_F(MeetingRecoveryTest, WhatIsNotAnUnfinishedMeetingOfItsOwnIsSkipped) {
    EXPECT_TRUE(pass().empty()) << "no meetings folder";
    const std::string id = fake_->create_meeting();
    save_own_token(id, tarnel_test::fake_service_token);
    // A finalized journal: no request, and a credential left over stays.
    const auto done = unfinished("finalized", id);
    auto j = mr::read_journal(done);
    j->finalized = true;
    ASSERT_TRUE(mr::write_journal(done, *j));
    // A link to a meeting folder, and a plain file.
    const auto real = std::filesystem::path(root_) / "outside";
    std::filesystem::create_directories(real);
    std::filesystem::copy(done, real / "m");
    j->finalized = false;
    ASSERT_TRUE(mr::write_journal(real / "m", *j));
    std::filesystem::create_directory_symlink(real / "m", meetings_folder() / "link");
    std::ofstream(meetings_folder() / "file") << "{}";
    // No journal, and a journal that is not one.
    std::filesystem::create_directories(meetings_folder() / "empty");
    std::filesystem::create_directories(meetings_folder() / "broken");
    std::ofstream(meetings_folder() / "broken" / "meeting.json") << "{\"meeting_id\": 5}";
    // An id that holds a NUL: its credential's C name would be cut short onto another meeting's entry.
    save_own_token("victim", "victim-token");
    unfinished("nul", std::string("victim\0x", 8));
    // A meeting a capture of this run owns.
    const auto owned = unfinished("owned", id);
    auto claim = meeting::owned_meeting_folders().claim(owned);
    ASSERT_NE(claim, nullptr);

    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(has_meeting_token(id));
    EXPECT_FALSE(journal_finalized(real / "m"));
    EXPECT_FALSE(journal_finalized(owned));
    // Once the capture lets go, the next pass finishes it.
    claim.reset();
    EXPECT_EQ(pass().size(), 1u);
    EXPECT_TRUE(journal_finalized(owned));
    EXPECT_TRUE(has_meeting_token("victim"));
    EXPECT_FALSE(journal_finalized(meetings_folder() / "nul"));
}

}  // namespace
