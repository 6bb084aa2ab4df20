// The segment list and chunk upload: FFmpeg lists each finished segment in segments.csv; an upload pass
// sends every listed segment that the journal does not yet account for, in list order, and records each
// answer in the journal. The uploader thread repeats passes while the meeting records and then finalizes it
// with retries, reporting exactly one `finalized` or `failed` event.
//
// Threads: upload_pass runs on the calling thread (the capture's uploader thread, or the recovery thread). It
// takes the journal's lock only for short changes and the write that follows, never while it reads a segment
// file or talks to the service. run_uploader reads `uploader_stop` without a lock and locks the stop-reason
// slot once, after the periodic phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_recorder/events.hpp"
#include "meeting_recorder/ffmpeg_args.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/meeting_error.hpp"
#include "meeting_recorder/server_client.hpp"
#include "meeting_recorder/supervisor.hpp"

namespace meeting_recorder {

// segments.csv never holds more than this. FFmpeg lists one row a segment ("seg_000123.webm,3690.000000,
// 3720.000000": some 40 bytes), a segment lasts a second at the least in every build (meeting mode records
// 30 s ones), and no capture records past the hard limit (StopRuleLimits, 4 h). Twice that many rows of 256
// bytes each leaves room for quoting and for times as long as a clock's seconds since 1970.
inline constexpr std::uint64_t segment_list_bytes_bound = 2 * (StopRuleLimits{}.hard_limit_ms / 1000) * 256;

// Every journal the program writes can be read back: one entry in `uploaded` or `quarantined` a listed row
// (written in fewer bytes than the row), the meeting's id (from a service answer within ClientLimits'
// body cap, at most six bytes a byte once escaped), the address and the adopted row.
static_assert(journal_bytes_bound >= segment_list_bytes_bound + 6 * ClientLimits{}.max_body_bytes + (1 << 20));

// One line of the list: "name,start,end" (split at the last two commas; the name may be quoted), times in
// seconds. Refused: fewer than two commas, a time that is not a number, a name that is not "seg_<u32>[.…]",
// and a name holding a path separator or "..", which could reach outside the meeting folder.
std::optional<SegmentRow> parse_segment_row(std::string_view line);

// Every accepted line, in file order ("\n" or "\r\n" line ends).
std::vector<SegmentRow> parse_segment_list(std::string_view text);

// The rows of the folder's segments.csv; none when there is no such file. One that is there but cannot be
// read (a link in its place included), holds more than segment_list_bytes_bound or is not UTF-8 fails with
// MeetingError::Io: which segments the meeting has is then not known, and nothing may finalize it without them.
std::expected<std::vector<SegmentRow>, MeetingError> read_segment_list(const std::filesystem::path& meeting_dir);

struct UploadPassResult {
    std::vector<SegmentRow> rows;        // every accepted row, sent or not, then the journal's adopted
                                         // segment when FFmpeg did not list its number (adopt.hpp)
    std::optional<std::string> pending;  // the retryable failure that ended the pass early
    bool needs_pairing = false;          // the service refused the token
};

// One pass over the meeting folder. Failures: MeetingError::Io (the segment list or a segment file that cannot
// be read, a journal write), MeetingError::Message "internal lock poisoned". A listed segment larger than
// segment_bytes_bound allows for the longest segment the program records (default_segment_length) is not
// read: it fails the pass like a file that cannot be read, and the rows after it wait with it. A chunk that
// the service misses although the journal says it was uploaded must be taken out of `uploaded` first
// (finalize does that), or it is never sent again.
std::expected<UploadPassResult, MeetingError> upload_pass(const ServerClient& client,
                                                          const std::filesystem::path& meeting_dir,
                                                          support::Guarded<Journal>& journal);

// The uploader's waits. Production uses the defaults; tests shorten or fake them.
struct UploaderTiming {
    std::chrono::milliseconds poll{100};  // how often a wait looks at uploader_stop
    // The monotonic clock and the sleep; empty: steady_clock::now and std::this_thread::sleep_for.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct UploaderParts {
    ServerClient client;
    std::filesystem::path meeting_dir;
    std::chrono::milliseconds upload_interval{3000};
    SharedJournal journal;
    SharedFlag uploader_stop;
    StopReasonSlot stop_reason_slot;
    EventSink events;
    UploaderTiming timing;
};

// The finalize back-off after failed attempt `attempt` (0-based): interval × 2^min(attempt, 4), saturating.
std::chrono::milliseconds finalize_backoff(std::chrono::milliseconds interval, unsigned attempt);

// The uploader thread's body: passes every `upload_interval` until `uploader_stop`, then at most six finalize
// attempts with back-off, then exactly one `finalized` or `failed` event. Never throws.
void run_uploader(UploaderParts parts) noexcept;

}  // namespace meeting_recorder
