// The uploader thread and its passes. Thread notes: upload_pass takes the journal lock only to copy what the
// journal accounts for at its start and around each journal change with its write; the segment file is read and
// the chunk sent with no lock held. The uploader reads uploader_stop without a lock and locks the stop-reason slot once.
#include "meeting_recorder/upload.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <unordered_set>

#include "meeting_recorder/adopt.hpp"
#include "meeting_recorder/devices.hpp"
#include "meeting_recorder/ffmpeg_args.hpp"
#include "meeting_recorder/finalize.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace meeting_recorder {
namespace {

// The power of ten of the leading digit of a decimal spelling that from_chars found out of range, to tell a
// value too large from one too small: "1e400" gives 400, "0.001e-400" gives -403.
long long decimal_magnitude(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    const auto exponent_at = text.find_first_of("eE");
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view e = text.substr(exponent_at + 1);
        const bool negative = !e.empty() && e.front() == '-';
        if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
        for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
        if (negative) exponent = -exponent;
        text = text.substr(0, exponent_at);
    }
    const auto point = std::min(text.find('.'), text.size());
    const auto first = text.find_first_not_of("0.");
    if (first == std::string_view::npos) return exponent;  // all zeros: never out of range
    return exponent + (first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point));
}

// A decimal floating-point number taking the whole text ("1.5", "-0.02", "1e3", "+2", "inf", "NaN"). A value
// beyond the range of double saturates to infinity, one too small to tell from zero reads as zero. FFmpeg
// writes plain decimals; C's spelling of a NaN with a payload ("nan(1)") is not one and is refused.
std::optional<double> parse_seconds(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        const bool negative = text.front() == '-';
        if (decimal_magnitude(text) < 0) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// Seconds to whole milliseconds: negative and NaN as 0, halves away from zero, saturating.
std::uint64_t to_millis(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    const double ms = std::round(seconds * 1000.0);
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

std::optional<std::uint32_t> parse_chunk_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The chunk numbers a journal accounts for (uploaded or quarantined), looked up once per listed row. The lists
// come from a file that may have been planted with millions of numbers, repeated and in any order, beside a list
// of as many rows: the numbers are sorted once and each row is found by halving, so a pass stays n log n in what
// the two files hold. Numbers the pass itself adds go to a set of their own, as few as the chunks it sends.
class AccountedChunks {
public:
    // Copies the numbers; called under the journal's lock, so the sorting waits for `seal`, after it.
    explicit AccountedChunks(const Journal& journal) {
        sorted_.reserve(journal.uploaded.size() + journal.quarantined.size());
        sorted_.insert(sorted_.end(), journal.uploaded.begin(), journal.uploaded.end());
        sorted_.insert(sorted_.end(), journal.quarantined.begin(), journal.quarantined.end());
    }
    void seal() {
        std::sort(sorted_.begin(), sorted_.end());
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    }
    bool contains(std::uint32_t n) const {
        return std::binary_search(sorted_.begin(), sorted_.end(), n) || added_.contains(n);
    }
    void add(std::uint32_t n) { added_.insert(n); }

private:
    std::vector<std::uint32_t> sorted_;
    std::unordered_set<std::uint32_t> added_;
};

// The chunk's bytes; a symbolic link in the segment's place is refused. No more is read than the longest
// segment the program records can hold (the rule adoption judges a segment by, adopt.hpp): a larger file is
// not FFmpeg's segment, and fails like one that cannot be read. Its meeting then stays unfinished with the file
// kept, to be tried again by later passes, rather than finalized without it.
std::expected<std::vector<std::uint8_t>, MeetingError> read_segment(const std::filesystem::path& path) {
    const bool webm = path.extension() == ".webm";
    const auto bound = segment_bytes_bound(static_cast<std::uint64_t>(default_segment_length.count()), webm);
    auto text = support::read_file_at_most(path, bound, support::Links::refuse);
    if (!text) return std::unexpected(MeetingError::io(text.error()));
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

void emit(const EventSink& events, const MeetingEvent& event) {
    if (!events) return;
    try {
        events(event);
    } catch (...) {
        // The sink's own failure changes nothing about the meeting.
    }
}

}  // namespace

std::optional<SegmentRow> parse_segment_row(std::string_view line) {
    const auto last = line.rfind(',');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const auto middle = line.rfind(',', last - 1);
    if (middle == std::string_view::npos) return std::nullopt;
    const auto end = parse_seconds(trim_unicode_whitespace(line.substr(last + 1)));
    if (!end) return std::nullopt;
    const auto start = parse_seconds(trim_unicode_whitespace(line.substr(middle + 1, last - middle - 1)));
    if (!start) return std::nullopt;

    std::string_view name = trim_unicode_whitespace(line.substr(0, middle));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    if (name.size() <= segment_name_prefix.size() || !name.starts_with(segment_name_prefix)) return std::nullopt;
    // The name is joined to the meeting folder: it must stay a name inside it.
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view number = name.substr(segment_name_prefix.size());
    number = number.substr(0, number.find('.'));
    const auto seq = parse_chunk_number(number);
    if (!seq) return std::nullopt;

    SegmentRow row;
    row.file_name = std::string(name);
    row.start_ms = to_millis(*start);
    row.end_ms = to_millis(*end);
    if (row.end_ms <= row.start_ms) {
        row.end_ms = row.start_ms == std::numeric_limits<std::uint64_t>::max() ? row.start_ms : row.start_ms + 1;
    }
    row.seq = *seq;
    return row;
}

std::vector<SegmentRow> parse_segment_list(std::string_view text) {
    std::vector<SegmentRow> rows;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto row = parse_segment_row(line)) rows.push_back(std::move(*row));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return rows;
}

std::expected<std::vector<SegmentRow>, MeetingError> read_segment_list(const std::filesystem::path& meeting_dir) {
    const std::filesystem::path path = meeting_dir / segment_list_file_name;
    // Before FFmpeg lists its first segment there is no list, and nothing is recorded yet. A list that is
    // there but not taken in must not read as an empty one: a finalize would then adopt the first segment as
    // the last and end the meeting without the rest.
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
        return std::vector<SegmentRow>{};
    }
    auto text = support::read_file_at_most(path, segment_list_bytes_bound, support::Links::refuse);
    if (!text) return std::unexpected(MeetingError::io(text.error()));
    if (!support::json::is_valid_utf8(*text))
        return std::unexpected(MeetingError::io(std::string(segment_list_file_name) + " is not UTF-8 text"));
    return parse_segment_list(*text);
}

std::expected<UploadPassResult, MeetingError> upload_pass(const ServerClient& client,
                                                          const std::filesystem::path& meeting_dir,
                                                          support::Guarded<Journal>& journal) {
    UploadPassResult result;
    auto listed = read_segment_list(meeting_dir);
    if (!listed) return std::unexpected(listed.error());
    result.rows = std::move(*listed);

    std::string meeting_id;
    std::optional<AccountedChunks> accounted;
    {
        auto guard = lock_journal(journal);
        if (!guard) return std::unexpected(guard.error());
        meeting_id = (**guard).meeting_id;
        // Only this pass adds to the lists while it runs (the capture's uploader or finalize, or the recovery
        // pass that owns the record), so a copy taken now stays true with what the pass adds itself.
        accounted.emplace(**guard);
        // The segment adopted after FFmpeg ended without listing it follows the listed ones (adopt.hpp).
        const auto& adopted = (**guard).adopted;
        if (adopted && std::none_of(result.rows.begin(), result.rows.end(),
                                    [&](const SegmentRow& r) { return r.seq == adopted->seq; })) {
            result.rows.push_back(*adopted);
        }
    }
    accounted->seal();

    for (const SegmentRow& row : result.rows) {
        if (accounted->contains(row.seq)) continue;
        auto bytes = read_segment(meeting_dir / row.file_name);
        if (!bytes) return std::unexpected(bytes.error());
        const ChunkOutcome outcome = upload_chunk(client, meeting_id, row, *bytes);
        switch (outcome.kind) {
            case ChunkOutcome::Kind::Uploaded: {
                auto guard = lock_journal(journal);
                if (!guard) return std::unexpected(guard.error());
                (**guard).uploaded.push_back(row.seq);
                accounted->add(row.seq);
                if (auto w = write_journal(meeting_dir, **guard); !w) return std::unexpected(w.error());
                break;
            }
            case ChunkOutcome::Kind::Retry: result.pending = outcome.text; return result;
            case ChunkOutcome::Kind::NeedsPairing: result.needs_pairing = true; return result;
            case ChunkOutcome::Kind::Quarantine: {
                auto guard = lock_journal(journal);
                if (!guard) return std::unexpected(guard.error());
                (**guard).quarantined.push_back(row.seq);
                accounted->add(row.seq);
                if (auto w = write_journal(meeting_dir, **guard); !w) return std::unexpected(w.error());
                const std::string line =
                    "tarnel: segment " + std::to_string(row.seq) + " quarantined: " + outcome.text + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
                break;
            }
        }
    }
    return result;
}

std::chrono::milliseconds finalize_backoff(std::chrono::milliseconds interval, unsigned attempt) {
    const unsigned shift = std::min(attempt, 4u);
    const auto base = interval.count() < 0 ? 0 : static_cast<std::uint64_t>(interval.count());
    const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    if (base > (max >> shift)) return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(max));
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(base << shift));
}

void run_uploader(UploaderParts p) noexcept {
    try {
        if (!p.timing.now) p.timing.now = [] { return std::chrono::steady_clock::now(); };
        if (!p.timing.sleep) p.timing.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        auto stopped = [&] { return p.uploader_stop->load(); };

        while (!stopped()) {
            (void)upload_pass(p.client, p.meeting_dir, *p.journal);
            const auto deadline = p.timing.now() + p.upload_interval;
            while (p.timing.now() < deadline && !stopped()) p.timing.sleep(p.timing.poll);
        }

        StopReason reason = StopReason::interrupted;
        if (p.stop_reason_slot) {
            if (auto slot = p.stop_reason_slot->lock(); slot && **slot) reason = ***slot;
        }

        MeetingError last = MeetingError::message("nothing was recorded");
        for (unsigned attempt = 0; attempt < 6; ++attempt) {
            auto done = finalize_meeting(p.client, p.meeting_dir, *p.journal, reason);
            if (done) {
                std::string meeting_id;
                if (auto guard = lock_journal(*p.journal)) meeting_id = (**guard).meeting_id;
                emit(p.events, FinalizedEvent{meeting_id});
                return;
            }
            last = done.error();
            if (last.kind == MeetingError::Kind::NeedsPairing) break;
            p.timing.sleep(finalize_backoff(p.upload_interval, attempt));
        }
        emit(p.events, FailedEvent{meeting_error_text(last), last.kind == MeetingError::Kind::NeedsPairing});
    } catch (...) {
        // Only an allocation failure lands here; the journal keeps the meeting for the recovery pass.
    }
}

}  // namespace meeting_recorder
