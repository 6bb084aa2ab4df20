// The meeting journal: meeting.json in a meeting folder, the crash-safe record of which meeting on the
// meetings service the folder belongs to, which chunks the service stored or refused, why the recording
// stopped and whether the meeting was finalized. After a crash it is all that is left; the recovery pass
// reads it at the next start.
//
// Threads: a capture keeps one Journal behind one mutex (SharedJournal), taken by the capture start, the
// supervisor and the uploader through lock_journal, each for a short change and the write that follows it;
// no thread holds it while talking to the service. write_journal expects the caller to hold that lock, so at
// most one write runs at a time per capture. read_journal takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meeting_recorder/enums.hpp"
#include "meeting_recorder/meeting_error.hpp"
#include "meeting_recorder/server_client.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"

namespace meeting_recorder {

struct Journal {
    std::string meeting_id;  // the meetings service's id of the meeting
    std::string server;      // the service's base address, trailing "/" removed
    CaptureMode mode = CaptureMode::audio;
    std::vector<std::uint32_t> uploaded;     // chunk numbers stored by the service, in that order
    std::vector<std::uint32_t> quarantined;  // chunk numbers refused for good, in that order
    std::optional<StopReason> stop_reason;   // none until the stop
    bool finalized = false;
    // The segment FFmpeg was writing when it ended without listing it, taken in as the next chunk (adopt.hpp).
    // Written as the member "adopted" only when there is one, after the seven above, and never in the array
    // form: a journal without it stays byte for byte what it was, and a reader that does not know it skips it.
    std::optional<SegmentRow> adopted = std::nullopt;

    friend bool operator==(const Journal&, const Journal&) = default;
};

using SharedJournal = std::shared_ptr<support::Guarded<Journal>>;
using JournalGuard = support::Guarded<Journal>::Guard;

// The file name inside a meeting folder.
inline constexpr const char* journal_file_name = "meeting.json";

// meeting.json never holds more than this: a few kilobytes for a meeting of 30 s segments; what any meeting
// could make of it is derived beside the segment list's bound (upload.hpp). A larger file is not read.
inline constexpr std::uint64_t journal_bytes_bound = 16 << 20;

// The file's bytes: pretty-printed with a two-space indent, every member written, no line break after the
// last brace. Fails only for text that is not valid UTF-8 or longer than journal_bytes_bound
// (MeetingError::Message): such a journal could not be read back.
std::expected<std::string, MeetingError> journal_text(const Journal& journal);

// Parses meeting.json's text: the object form (any member order, unknown members skipped, a repeated member
// refused, `quarantined`, `stop_reason` and `adopted` may be absent) or the array of the seven values in
// order (which carries no adoption). A failure is MeetingError::Message "meeting.json: <reason>".
std::expected<Journal, MeetingError> parse_journal(std::string_view text);

// Replaces <folder>/meeting.json atomically: a uniquely named sibling "meeting.json.….tmp" is written,
// flushed to the device and renamed over it, then the folder is flushed (support::replace_file_atomically). A failure leaves the previous meeting.json as it was and answers
// MeetingError::Io with the system's text. The caller holds the journal's lock.
std::expected<void, MeetingError> write_journal(const std::filesystem::path& meeting_dir, const Journal& journal);

// Reads <folder>/meeting.json (without following a link in its place). Unreadable, larger than
// journal_bytes_bound (only that much of it is read: "meeting.json is too large (over N bytes)") or not UTF-8:
// MeetingError::Io; not a valid journal: MeetingError::Message "meeting.json: <reason>". Never repairs or
// deletes the file.
std::expected<Journal, MeetingError> read_journal(const std::filesystem::path& meeting_dir);

// Locks the shared journal; a lock poisoned by a failed holder answers MeetingError::Message
// "internal lock poisoned". Releasing the guard releases the lock.
std::expected<JournalGuard, MeetingError> lock_journal(support::Guarded<Journal>& journal);

}  // namespace meeting_recorder

template <>
struct support::json::Record<meeting_recorder::SegmentRow> {
    using T = meeting_recorder::SegmentRow;
    static constexpr std::string_view name = "SegmentRow";
    static constexpr auto fields = std::make_tuple(field("file_name", &T::file_name), field("start_ms", &T::start_ms),
                                                   field("end_ms", &T::end_ms), field("seq", &T::seq));
};

template <>
struct support::json::Record<meeting_recorder::Journal> {
    using T = meeting_recorder::Journal;
    static constexpr std::string_view name = "Journal";
    static constexpr auto fields = std::make_tuple(
        field("meeting_id", &T::meeting_id), field("server", &T::server), field("mode", &T::mode),
        field("uploaded", &T::uploaded), field("quarantined", &T::quarantined).defaulted(),
        field("stop_reason", &T::stop_reason), field("finalized", &T::finalized),
        field("adopted", &T::adopted).omitted_when_absent());
};
