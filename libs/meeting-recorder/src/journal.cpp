/*
 * Turns a meeting's journal into JSON text and back, and keeps it as one file in the meeting's
 * directory. Writing builds and checks the whole text before the file is touched; reading applies
 * the same size bound and UTF-8 rule before parsing. Neither takes the lock: a caller sharing the
 * journal gets a guard from lock_journal and holds it across its change and the write.
 */
#include "meeting_recorder/journal.hpp"

#include "support/files.hpp"

namespace meeting_recorder {

std::expected<std::string, MeetingError> journal_text(const Journal& journal) {
    // The writer would replace bytes that are not UTF-8, and the journal on disk would then name another meeting,
    // service or segment than the one in memory: refuse such a journal instead of writing what nobody meant.
    if (!support::json::is_valid_utf8(journal.meeting_id) || !support::json::is_valid_utf8(journal.server) ||
        (journal.adopted && !support::json::is_valid_utf8(journal.adopted->file_name))) {
        return std::unexpected(MeetingError::message("journal text is not valid UTF-8"));
    }
    auto text = support::json::to_text(journal, support::json::Layout::pretty);
    if (!text) return std::unexpected(MeetingError::message(text.error()));
    // read_journal reads with this same bound, so a longer text could be written but not loaded
    // again.
    if (text->size() > journal_bytes_bound) return std::unexpected(MeetingError::message("journal text is too large"));
    return std::move(*text);
}

std::expected<Journal, MeetingError> parse_journal(std::string_view text) {
    auto journal = support::json::from_text<Journal>(text);
    if (!journal) return std::unexpected(MeetingError::message("meeting.json: " + journal.error()));
    return std::move(*journal);
}

std::expected<void, MeetingError> write_journal(const std::filesystem::path& meeting_dir, const Journal& journal) {
    // A journal refused here leaves the previous file as it was.
    auto text = journal_text(journal);
    if (!text) return std::unexpected(text.error());
    auto done = support::replace_file_atomically(meeting_dir / journal_file_name, *text, support::Flush::to_device);
    if (!done) return std::unexpected(MeetingError::io(done.error()));
    return {};
}

std::expected<Journal, MeetingError> read_journal(const std::filesystem::path& meeting_dir) {
    auto bytes =
        support::read_file_at_most(meeting_dir / journal_file_name, journal_bytes_bound, support::Links::refuse);
    if (!bytes) return std::unexpected(MeetingError::io(bytes.error()));
    // Reported as an io error, like a failed read; text that is valid UTF-8 but does not parse
    // gives a message error instead.
    if (!support::json::is_valid_utf8(*bytes))
        return std::unexpected(MeetingError::io("stream did not contain valid UTF-8"));
    return parse_journal(*bytes);
}

// The lock lasts as long as the returned guard, so finalize_meeting ends its guard's scope before
// calling helpers that lock again.
std::expected<JournalGuard, MeetingError> lock_journal(support::Guarded<Journal>& journal) {
    auto guard = journal.lock();
    if (!guard) return std::unexpected(MeetingError::message("internal lock poisoned"));
    return std::move(*guard);
}

}  // namespace meeting_recorder
