// Adoption of the segment FFmpeg was writing when it ended unlisted: reading real Ogg and WebM files up to
// their last whole page or cluster, adopting the file after the last listed row (once), the journal's record
// of it, and a finalize that sends it as the next chunk. Files are made by real FFmpeg from lavfi sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "meeting_fixtures.hpp"
#include "meeting_recorder/adopt.hpp"
#include "meeting_recorder/finalize.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/upload.hpp"
#include "testing/large_files.hpp"

namespace mr = meeting_recorder;
namespace fs = std::filesystem;
using support::json::Value;

namespace {

// 4.5 s recordings made once per program as the meeting command line makes its segments: Opus in Ogg, and
// VP8 with Opus in WebM with one-second clusters.
struct Recordings {
    std::string ogg, webm;
};

const Recordings* recordings() {
    static std::once_flag once;
    static Recordings* made = nullptr;
    std::call_once(once, [] {
        tarnel_test::TempDir d("adopt-source");
        // FFmpeg with `args`, its standard output going to the file `into` (when given).
        auto run = [&](std::vector<std::string> args, std::string into = {}) {
            std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
            if (!into.empty()) argv.insert(argv.begin(), {"sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", into});
            argv.insert(argv.end(), args.begin(), args.end());
            auto out = support::run_and_capture(argv);
            return out && out->status.success();
        };
        const std::string tone = "sine=frequency=220:sample_rate=48000:duration=4.5";
        const bool ogg = run({"-f", "lavfi", "-i", tone, "-c:a", "libopus", "-b:a", "48k", "-f", "ogg",
                              (d.path() / "a.ogg").string()});
        // Written through a pipe: like a segment FFmpeg has not closed yet, its size stays unknown.
        const bool webm = run({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=4.5", "-f", "lavfi", "-i",
                               tone, "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1500k",
                               "-c:a", "libopus", "-b:a", "48k", "-cluster_time_limit", "1000", "-f", "webm",
                               "pipe:1"},
                               (d.path() / "v.webm").string());
        if (ogg && webm) {
            made = new Recordings{tarnel_test::slurp(d.path() / "a.ogg"), tarnel_test::slurp(d.path() / "v.webm")};
        }
    });
    return made;
}

// FFmpeg decodes the bytes to their end without a complaint.
std::string decode_errors(const std::string& bytes, const std::string& extension) {
    tarnel_test::TempDir d("adopt-decode");
    const fs::path file = d.path() / ("x." + extension);
    tarnel_test::write_text(file, bytes);
    auto out = support::run_and_capture(
        {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    if (!out) return out.error();
    return out->status.success() ? out->out : "exit " + std::to_string(out->status.code) + ": " + out->out;
}

struct FormatCase {
    const char* extension;
    std::optional<mr::WholeSegment> (*whole)(std::string_view);
    std::string Recordings::*bytes;
};

class WholeSegment : public testing::TestWithParam<FormatCase> {};

TEST_P(WholeSegment, IsReadToItsLastWholePageOrClusterWithItsPlayableLength) {
    const auto* r = recordings();
    if (!r) TARNEL_SERVICE_MISSING() << "FFmpeg cannot make the recordings";
    const FormatCase& c = GetParam();
    const std::string& file = r->*c.bytes;

    const auto all = c.whole(file);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->bytes, file.size()) << "a closed file is whole";
    EXPECT_NEAR(static_cast<double>(all->length_ms), 4500.0, 100.0);

    // Torn at a third, two thirds and one byte short: cut back to a whole prefix that reads the same again,
    // plays without a decoding error, and grows with the cut.
    std::uint64_t previous = 0;
    for (const std::size_t cut : {file.size() / 3, file.size() * 2 / 3, file.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(file.size()));
        const auto part = c.whole(std::string_view(file).substr(0, cut));
        ASSERT_TRUE(part);
        EXPECT_LE(part->bytes, cut);
        EXPECT_GE(part->length_ms, previous);
        EXPECT_LT(part->length_ms, all->length_ms + 1);
        previous = part->length_ms;
        const std::string kept = file.substr(0, part->bytes);
        EXPECT_EQ(c.whole(kept), part);
        EXPECT_EQ(decode_errors(kept, c.extension), "");
    }
    EXPECT_GT(previous, 3000u) << "one byte short loses at most the last page or cluster";

    // Headers alone, other bytes, nothing: nothing to play.
    EXPECT_EQ(c.whole(std::string_view(file).substr(0, 120)), std::nullopt);
    EXPECT_EQ(c.whole(std::string(4096, 'x')), std::nullopt);
    EXPECT_EQ(c.whole(""), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Formats, WholeSegment,
                         testing::Values(FormatCase{"ogg", mr::whole_ogg_pages, &Recordings::ogg},
                                         FormatCase{"webm", mr::whole_webm_clusters, &Recordings::webm}),
                         [](const auto& info) { return std::string(info.param.extension); });

TEST(WholeOggPages, APageWhoseChecksumFailsEndsTheWholePart) {
    const auto* r = recordings();
    if (!r) TARNEL_SERVICE_MISSING() << "FFmpeg cannot make the recordings";
    const auto all = *mr::whole_ogg_pages(r->ogg);
    std::string bent = r->ogg;
    bent[bent.size() - 10] ^= 0x55;  // inside the last page
    const auto part = mr::whole_ogg_pages(bent);
    ASSERT_TRUE(part);
    EXPECT_LT(part->bytes, all.bytes);
    EXPECT_LT(part->length_ms, all.length_ms);
}

// A meeting folder of five real one-second segments of which FFmpeg listed `listed`, on the fake service.
class Adoption : public tarnel_test::ServiceMeeting {
protected:
    // A fresh folder of the five segments and a fresh meeting, for the next case of a table.
    void start_again() {
        TearDown();
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        SetUp();
    }
    void list_only(std::size_t listed) {
        const auto rows = mr::parse_segment_list(tarnel_test::slurp(dir.path() / "segments.csv"));
        ASSERT_EQ(rows.size(), 5u);
        std::string text;
        for (std::size_t i = 0; i < listed; ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "%s,%.6f,%.6f\n", rows[i].file_name.c_str(), rows[i].start_ms / 1000.0,
                          rows[i].end_ms / 1000.0);
            text += line;
        }
        tarnel_test::write_text(dir.path() / "segments.csv", text);
        listed_rows = mr::parse_segment_list(text);
    }
    fs::path seg(int n) const { return dir.path() / ("seg_00000" + std::to_string(n) + ".ogg"); }
    std::vector<mr::SegmentRow> listed_rows;
};

TEST_F(Adoption, TheTornSegmentAfterTheLastListedRowIsCutRecordedAndAdoptedOnce) {
    list_only(3);
    const std::string whole = tarnel_test::slurp(seg(3));
    tarnel_test::write_text(seg(3), whole + whole.substr(0, 50));  // a torn page after the whole ones
    const auto expected_length = mr::whole_ogg_pages(whole)->length_ms;

    auto adopted = mr::adopt_unlisted_segment(dir.path(), *journal);
    ASSERT_TRUE(adopted) << mr::meeting_error_text(adopted.error());
    ASSERT_TRUE(*adopted);
    const mr::SegmentRow row{"seg_000003.ogg", listed_rows[2].end_ms, listed_rows[2].end_ms + expected_length, 3};
    EXPECT_EQ(**adopted, row);
    EXPECT_EQ(tarnel_test::slurp(seg(3)), whole) << "cut back to its last whole page";
    EXPECT_EQ(on_disk().adopted, row) << "recorded before anything is sent";

    // Again (the capture's stop, then its finalize, then a recovery pass): the same row, nothing changes.
    tarnel_test::write_text(seg(3), whole + "more");
    const auto again = mr::adopt_unlisted_segment(dir.path(), *journal);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, row);
    EXPECT_EQ(tarnel_test::slurp(seg(3)), whole + "more");

    // The upload pass sends it after the listed rows.
    const auto pass = mr::upload_pass(*mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token),
                                      dir.path(), *journal);
    ASSERT_TRUE(pass);
    ASSERT_EQ(pass->rows.size(), 4u);
    EXPECT_EQ(pass->rows.back().seq, 3u);
}

TEST_F(Adoption, NothingIsAdoptedWhereFfmpegListedEverythingOrTheFileIsNotItsSegment) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"every segment listed (FFmpeg ended normally)", [this] { list_only(5); }},
        {"the next file is missing", [this] { list_only(2); fs::remove(seg(2)); }},
        {"the next file is a link", [this] {
             list_only(2);
             fs::rename(seg(2), dir.path() / "elsewhere.ogg");
             fs::create_symlink(dir.path() / "elsewhere.ogg", seg(2));
         }},
        {"the next file holds headers only", [this] {
             list_only(2);
             tarnel_test::write_text(seg(2), tarnel_test::slurp(seg(2)).substr(0, 120));
         }},
        {"the next file is not Ogg", [this] { list_only(2); tarnel_test::write_text(seg(2), "RIFF...."); }},
        {"the journal is finalized", [this] {
             list_only(2);
             journal->lock_ignoring_poison()->finalized = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_again();
        c.arrange();
        const auto before = fs::exists(seg(2)) && !fs::is_symlink(seg(2)) ? tarnel_test::slurp(seg(2)) : "";
        const auto adopted = mr::adopt_unlisted_segment(dir.path(), *journal);
        ASSERT_TRUE(adopted);
        EXPECT_EQ(*adopted, std::nullopt);
        EXPECT_FALSE(fs::exists(dir.path() / mr::journal_file_name)) << "the journal was not written";
        if (!before.empty()) {
            EXPECT_EQ(tarnel_test::slurp(seg(2)), before) << "the file was not cut";
        }
    }
}

// The Ogg page CRC (polynomial 0x04c11db7, over the page with its CRC field zeroed), to bend a page's fields.
std::uint32_t page_crc(std::string_view page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        crc ^= static_cast<std::uint32_t>(i >= 22 && i < 26 ? 0 : static_cast<unsigned char>(page[i])) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// The Ogg file with its last page's granule position set to `granule` and the page's CRC made right again.
std::string with_last_granule(std::string ogg, std::uint64_t granule) {
    std::size_t last = 0;
    for (std::size_t at = ogg.find("OggS"); at != std::string::npos; at = ogg.find("OggS", at + 1)) last = at;
    for (int i = 0; i < 8; ++i) ogg[last + 6 + i] = static_cast<char>(granule >> (8 * i));
    const std::uint32_t crc = page_crc(std::string_view(ogg).substr(last));
    for (int i = 0; i < 4; ++i) ogg[last + 22 + i] = static_cast<char>(crc >> (8 * i));
    return ogg;
}

// What FFmpeg could not have written for this meeting of one-second segments is neither adopted nor changed,
// and a file larger than a segment can hold is not read into memory; the adopted length never passes the
// segment length.
TEST_F(Adoption, AFileThatIsNotThisMeetingsSegmentIsNeitherReadWholeNorAdopted) {
    const auto* r = recordings();
    if (!r) TARNEL_SERVICE_MISSING() << "FFmpeg cannot make the recordings";
    const std::string five_seconds = r->ogg;  // 4.5 s, made as FFmpeg makes a meeting's Opus
    struct Case {
        const char* what;
        std::size_t listed;  // of the five real one-second segments
        std::function<void(const fs::path&)> plant;
        std::chrono::milliseconds segment_length;
        std::optional<std::uint64_t> adopted_ms;  // none: nothing adopted, the file left as it was
    };
    const auto sparse_after = [](std::string whole, std::uint64_t size) {
        return [whole, size](const fs::path& file) {
            tarnel_test::write_text(file, whole);
            fs::resize_file(file, size);
        };
    };
    const std::vector<Case> cases = {
        {"a real segment extended to 1 GiB", 2, [&](const fs::path& f) { sparse_after(tarnel_test::slurp(f), 1ull << 30)(f); },
         mr::default_segment_length, std::nullopt},
        {"a 4.5 s file extended to 8 GiB", 0, sparse_after(five_seconds, 8ull << 30), mr::default_segment_length, std::nullopt},
        {"a last granule of 2^62", 2,
         [&](const fs::path& f) { tarnel_test::write_text(f, with_last_granule(tarnel_test::slurp(f), 1ull << 62)); },
         mr::default_segment_length, std::nullopt},
        {"a 4.5 s file where the listed segments last one second", 2,
         [&](const fs::path& f) { tarnel_test::write_text(f, five_seconds); }, mr::default_segment_length, std::nullopt},
        {"a 4.5 s first segment of a capture that records one-second segments", 0,
         [&](const fs::path& f) { tarnel_test::write_text(f, five_seconds); }, std::chrono::seconds(1), std::nullopt},
        {"a 4.5 s first segment of 30 s segments", 0, [&](const fs::path& f) { tarnel_test::write_text(f, five_seconds); },
         mr::default_segment_length, mr::whole_ogg_pages(five_seconds)->length_ms},
        {"a 4.5 s first segment of 4 s segments: no longer than one", 0,
         [&](const fs::path& f) { tarnel_test::write_text(f, five_seconds); }, std::chrono::seconds(4), 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_again();
        if (c.listed == 0) fs::remove(dir.path() / "segments.csv");
        else list_only(c.listed);
        const fs::path file = seg(static_cast<int>(c.listed));
        c.plant(file);
        const auto size = fs::file_size(file);
        const auto before = tarnel_test::peak_resident();

        const auto adopted = mr::adopt_unlisted_segment(dir.path(), *journal, c.segment_length);
        EXPECT_LT(tarnel_test::peak_resident() - before, 64u << 20) << "resident memory grew by what the file holds";
        ASSERT_TRUE(adopted) << mr::meeting_error_text(adopted.error());
        if (!c.adopted_ms) {
            EXPECT_EQ(*adopted, std::nullopt);
            EXPECT_EQ(fs::file_size(file), size) << "the file is kept as it was";
            EXPECT_FALSE(fs::exists(dir.path() / mr::journal_file_name)) << "the journal was not written";
        } else {
            ASSERT_TRUE(*adopted);
            const std::uint64_t start = c.listed == 0 ? 0 : listed_rows.back().end_ms;
            EXPECT_EQ((*adopted)->start_ms, start);
            EXPECT_EQ((*adopted)->end_ms, start + *c.adopted_ms);
        }
    }
}

TEST_F(Adoption, AFirstSegmentNeverListedIsAdoptedFromTheStart) {
    fs::remove(dir.path() / "segments.csv");
    const auto adopted = mr::adopt_unlisted_segment(dir.path(), *journal);
    ASSERT_TRUE(adopted);
    ASSERT_TRUE(*adopted);
    EXPECT_EQ((*adopted)->seq, 0u);
    EXPECT_EQ((*adopted)->start_ms, 0u);
    EXPECT_EQ((*adopted)->end_ms, mr::whole_ogg_pages(tarnel_test::slurp(seg(0)))->length_ms);
}

TEST_F(Adoption, FinalizeSendsTheAdoptedChunkAndCountsItInLastSeq) {
    list_only(3);
    const std::string whole = tarnel_test::slurp(seg(3));
    tarnel_test::write_text(seg(3), whole + whole.substr(0, 70));
    // The first try of the adopted chunk fails: the adoption is on disk all the same, and the next finalize
    // sends it from there without adopting again.
    fake->script(Value{{"call", "chunk"}, {"seq", 3}, {"status", 503}});
    auto client = mr::new_server_client(fake->base_url(), tarnel_test::fake_service_token);
    ASSERT_TRUE(client);
    auto first = mr::finalize_meeting(*client, dir.path(), *journal, mr::StopReason::device_lost);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, mr::MeetingError::Kind::Pending);
    ASSERT_TRUE(on_disk().adopted);

    // A later program (recovery) works from the journal on disk alone.
    auto reread = std::make_shared<support::Guarded<mr::Journal>>(on_disk());
    ASSERT_TRUE(mr::finalize_meeting(*client, dir.path(), *reread, mr::StopReason::device_lost));
    const Value meeting = fake->meeting(meeting_id);
    EXPECT_EQ(meeting["state"], "finalized");
    ASSERT_EQ(meeting["chunks"].size(), 4u);
    Value chunk;
    for (const auto& c : meeting["chunks"])
        if (c["seq"] == 3) chunk = c;
    EXPECT_EQ(chunk["seq"], 3);
    EXPECT_EQ(chunk["uploads"], 1);
    EXPECT_EQ(chunk["sha256"], mr::sha256_hex({reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()}));
    EXPECT_EQ(chunk["start_ms"], std::to_string(listed_rows[2].end_ms));
    EXPECT_EQ(meeting["finalize_requests"].back()["last_seq"], 3);
    EXPECT_EQ(on_disk().uploaded, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(JournalAdoption, IsWrittenOnlyWhenThereIsOneAndOldJournalsReadAsBefore) {
    mr::Journal j{"m-1", "https://s", mr::CaptureMode::video, {0}, {}, mr::StopReason::device_lost, false};
    const std::string plain = *mr::journal_text(j);
    EXPECT_EQ(plain.find("adopted"), std::string::npos) << "a journal without adoption is written as before";
    EXPECT_EQ(*mr::parse_journal(plain), j);

    j.adopted = mr::SegmentRow{"seg_000001.webm", 30000, 41250, 1};
    const std::string text = *mr::journal_text(j);
    EXPECT_EQ(text.substr(text.find("  \"finalized\"")),
              "  \"finalized\": false,\n  \"adopted\": {\n    \"file_name\": \"seg_000001.webm\",\n"
              "    \"start_ms\": 30000,\n    \"end_ms\": 41250,\n    \"seq\": 1\n  }\n}");
    EXPECT_EQ(*mr::parse_journal(text), j);

    // A member given twice is refused as for the other members; a malformed adoption too.
    const std::string twice = text.substr(0, text.size() - 2) + ",\n  \"adopted\": null\n}";
    EXPECT_FALSE(mr::parse_journal(twice));
    const auto bad = mr::parse_journal(plain.substr(0, plain.size() - 2) + ",\n  \"adopted\": {\"seq\": 1}\n}");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(mr::meeting_error_text(bad.error()).starts_with("meeting.json: ")) << mr::meeting_error_text(bad.error());
}

}  // namespace
