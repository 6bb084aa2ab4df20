// Finalize and reconciliation: tell the meetings service that no further chunks will come.
//
// finalize_meeting first adopts the segment that an FFmpeg which died was writing, unlisted (adopt.hpp: the
// recording has ended, so FFmpeg has too), then runs one more upload pass, posts the finalize request with the last chunk number and the
// stop reason, and on the service's 202 marks the journal finalized. When the service answers that chunks are
// missing, the ones still on disk make the finalize wait for a later attempt; when none are, it finalizes
// again allowing the gaps (once). A chunk that the service misses although the journal holds it as uploaded
// is taken out of `uploaded` (journal written), so the next attempt sends it again.
//
// Used by the capture's uploader thread at the end of a capture and by meeting mode's recovery pass. Runs on
// the calling thread; takes the journal's lock only briefly and never while a request is in flight.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <vector>

#include "meeting_recorder/enums.hpp"
#include "meeting_recorder/journal.hpp"
#include "meeting_recorder/meeting_error.hpp"
#include "meeting_recorder/server_client.hpp"

namespace meeting_recorder {

// Success only on the service's 202 (journal then written with finalized true and `stop_reason`). Failures:
// NeedsPairing (401/404, or a refused token during the pass), Pending (audio still waiting; segments on disk
// the service misses), Server (transport failure, "finalize returned N"), Io (segment list or segment read,
// journal write), Message ("nothing was recorded", "internal lock poisoned").
std::expected<void, MeetingError> finalize_meeting(const ServerClient& client, const std::filesystem::path& meeting_dir,
                                                   support::Guarded<Journal>& journal, StopReason stop_reason);

// Of the service's missing chunk numbers, those still to send, in the service's order (a number listed twice
// is kept twice): not quarantined, listed in the segment list, and whose segment file exists as a file.
std::vector<std::uint32_t> filter_missing_chunks(const std::vector<std::uint32_t>& missing,
                                                 const std::vector<std::uint32_t>& quarantined,
                                                 const std::map<std::uint32_t, SegmentRow>& rows,
                                                 const std::filesystem::path& meeting_dir);

// read_missing_chunks (records.hpp) reads the 409 answer's "missing_chunks" member.

}  // namespace meeting_recorder
