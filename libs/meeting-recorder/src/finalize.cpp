#include "meeting_recorder/finalize.hpp"

#include <algorithm>

#include "meeting_recorder/adopt.hpp"
#include "meeting_recorder/upload.hpp"
#include "platform/paths.hpp"
#include "support/time.hpp"

namespace meeting_recorder {
namespace {

// A list of chunk numbers (a journal's, or the service's missing ones) sorted once for lookups by halving: either
// side may hold millions, and each is searched once per number of the other.
std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t n) {
    return std::binary_search(sorted.begin(), sorted.end(), n);
}

std::string number_list(const std::vector<std::uint32_t>& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(numbers[i]);
    }
    return out + "]";
}

// Marks the journal finalized with the reason and writes it; the write's outcome is finalize's.
std::expected<void, MeetingError> mark_finalized(support::Guarded<Journal>& journal,
                                                 const std::filesystem::path& meeting_dir, StopReason reason) {
    auto guard = lock_journal(journal);
    if (!guard) return std::unexpected(guard.error());
    (**guard).finalized = true;
    (**guard).stop_reason = reason;
    return write_journal(meeting_dir, **guard);
}

// The service says it lacks chunks the journal holds as uploaded: the acknowledgment was lost on its side.
// Taking them out of `uploaded` lets the next pass send them again; otherwise the meeting could never be
// finalized.
std::expected<void, MeetingError> forget_lost_chunks(support::Guarded<Journal>& journal,
                                                     const std::filesystem::path& meeting_dir,
                                                     const std::vector<std::uint32_t>& lost) {
    auto guard = lock_journal(journal);
    if (!guard) return std::unexpected(guard.error());
    auto& uploaded = (**guard).uploaded;
    const auto before = uploaded.size();
    const auto lost_sorted = sorted_unique(lost);
    std::erase_if(uploaded, [&](std::uint32_t n) { return contains(lost_sorted, n); });
    if (uploaded.size() == before) return {};
    return write_journal(meeting_dir, **guard);
}

}  // namespace

std::vector<std::uint32_t> filter_missing_chunks(const std::vector<std::uint32_t>& missing,
                                                 const std::vector<std::uint32_t>& quarantined,
                                                 const std::map<std::uint32_t, SegmentRow>& rows,
                                                 const std::filesystem::path& meeting_dir) {
    std::vector<std::uint32_t> out;
    const auto refused = sorted_unique(quarantined);
    for (std::uint32_t n : missing) {
        if (contains(refused, n)) continue;
        const auto row = rows.find(n);
        if (row == rows.end()) continue;
        // A link in a segment's place is never sent, so it cannot hold the finalize back either.
        const auto kind = platform::entry_kind(meeting_dir / row->second.file_name);
        if (!kind || *kind != platform::EntryKind::regular) continue;
        out.push_back(n);
    }
    return out;
}

std::expected<void, MeetingError> finalize_meeting(const ServerClient& client, const std::filesystem::path& meeting_dir,
                                                   support::Guarded<Journal>& journal, StopReason stop_reason) {
    // The recording has ended, so FFmpeg has too: the segment it was writing, if it never listed it, is
    // taken in before the last pass.
    if (auto adopted = adopt_unlisted_segment(meeting_dir, journal); !adopted) return std::unexpected(adopted.error());
    auto pass = upload_pass(client, meeting_dir, journal);
    if (!pass) return std::unexpected(pass.error());
    if (pass->needs_pairing) return std::unexpected(MeetingError::needs_pairing());
    if (pass->pending) return std::unexpected(MeetingError::pending(*pass->pending));
    if (pass->rows.empty()) return std::unexpected(MeetingError::message("nothing was recorded"));

    std::uint32_t last_seq = 0;
    for (const auto& row : pass->rows) last_seq = std::max(last_seq, row.seq);

    std::string meeting_id;
    {
        auto guard = lock_journal(journal);
        if (!guard) return std::unexpected(guard.error());
        meeting_id = (**guard).meeting_id;
    }

    FinalizeMeetingRequest request{last_seq, stop_reason, support::UtcDateTime::now(), false};
    auto response = post_finalize(client, meeting_id, request);
    if (!response) return std::unexpected(response.error());

    if (response->status == 409 && read_error_text(response->body) == "missing_chunks") {
        const std::vector<std::uint32_t> missing = read_error_missing_chunks(response->body);
        Journal copy;
        {
            auto guard = lock_journal(journal);
            if (!guard) return std::unexpected(guard.error());
            copy = **guard;
        }
        std::map<std::uint32_t, SegmentRow> table;
        for (const auto& row : pass->rows) table.insert_or_assign(row.seq, row);
        const auto remaining = filter_missing_chunks(missing, copy.quarantined, table, meeting_dir);
        if (!remaining.empty()) {
            if (auto forgot = forget_lost_chunks(journal, meeting_dir, remaining); !forgot) {
                return std::unexpected(forgot.error());
            }
            return std::unexpected(
                MeetingError::pending("segments " + number_list(remaining) + " are on disk but not on the server"));
        }
        request.allow_missing = true;
        response = post_finalize(client, meeting_id, request);
        if (!response) return std::unexpected(response.error());
    }

    switch (response->status) {
        case 202: return mark_finalized(journal, meeting_dir, stop_reason);
        case 401:
        case 404: return std::unexpected(MeetingError::needs_pairing());
        default:
            return std::unexpected(MeetingError::server("finalize returned " + std::to_string(response->status)));
    }
}

}  // namespace meeting_recorder
