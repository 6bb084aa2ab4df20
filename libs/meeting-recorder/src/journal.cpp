#include "meeting_recorder/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"

namespace meeting_recorder {
namespace {

std::expected<std::string, MeetingError> read_no_follow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(MeetingError::io(support::os_error_text(errno)));
    std::string out;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(MeetingError::io(support::os_error_text(err)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::expected<std::string, MeetingError> journal_text(const Journal& journal) {
    auto text = support::json::to_text(journal, support::json::Layout::pretty);
    if (!text) return std::unexpected(MeetingError::message(text.error()));
    // A journal that could not be read back would strand its meeting at recovery: refuse it here instead.
    if (!support::json::is_valid_utf8(*text))
        return std::unexpected(MeetingError::message("journal text is not valid UTF-8"));
    return std::move(*text);
}

std::expected<Journal, MeetingError> parse_journal(std::string_view text) {
    auto journal = support::json::from_text<Journal>(text);
    if (!journal) return std::unexpected(MeetingError::message("meeting.json: " + journal.error()));
    return std::move(*journal);
}

std::expected<void, MeetingError> write_journal(const std::filesystem::path& meeting_dir, const Journal& journal) {
    auto text = journal_text(journal);
    if (!text) return std::unexpected(text.error());
    auto done = support::replace_file_atomically(meeting_dir / journal_file_name, *text, support::Flush::to_device);
    if (!done) return std::unexpected(MeetingError::io(done.error()));
    return {};
}

std::expected<Journal, MeetingError> read_journal(const std::filesystem::path& meeting_dir) {
    auto bytes = read_no_follow(meeting_dir / journal_file_name);
    if (!bytes) return std::unexpected(bytes.error());
    if (!support::json::is_valid_utf8(*bytes))
        return std::unexpected(MeetingError::io("stream did not contain valid UTF-8"));
    return parse_journal(*bytes);
}

std::expected<JournalGuard, MeetingError> lock_journal(support::Guarded<Journal>& journal) {
    auto guard = journal.lock();
    if (!guard) return std::unexpected(MeetingError::message("internal lock poisoned"));
    return std::move(*guard);
}

}  // namespace meeting_recorder
