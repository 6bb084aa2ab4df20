// Fixtures shared by the engine's tests: a private temporary folder, real segments made by FFmpeg from a
// lavfi tone with the segment list FFmpeg writes beside them, and FFmpeg that reports how far it got.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fake_service.hpp"
#include "meeting_recorder/journal.hpp"
#include "support/process.hpp"
#include "testing/services.hpp"

namespace tarnel_test {

class TempDir {
public:
    explicit TempDir(const std::string& name_part = "meeting") {
        std::string tmpl = (std::filesystem::temp_directory_path() / ("tarnel-" + name_part + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Five one-second Opus segments seg_000000.ogg … seg_000004.ogg and their segments.csv, made once per test
// program and copied into `dir`. False when FFmpeg cannot make them.
inline bool copy_real_segments(const std::filesystem::path& dir) {
    static std::once_flag once;
    static std::filesystem::path made;
    static TempDir* source = nullptr;
    std::call_once(once, [] {
        source = new TempDir("segments");  // lives for the whole test program
        const auto d = source->path();
        auto out = support::run_and_capture(
            {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=4.5", "-c:a", "libopus", "-f", "segment", "-segment_time",
             "1", "-segment_list", (d / "segments.csv").string(), "-segment_list_type", "csv", "-reset_timestamps",
             "1", (d / "seg_%06d.ogg").string()});
        if (out && out->status.success() && std::filesystem::exists(d / "seg_000004.ogg")) made = d;
    });
    if (made.empty()) return false;
    for (const auto& e : std::filesystem::directory_iterator(made)) {
        std::filesystem::copy_file(e.path(), dir / e.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return true;
}

// A meeting on the fake meetings service, a folder holding five real segments, and the meeting's shared
// journal with nothing uploaded yet.
class ServiceMeeting : public testing::Test {
protected:
    void SetUp() override {
        auto started = FakeService::start();
        if (!started) TARNEL_SERVICE_MISSING() << started.error();
        fake = std::move(*started);
        if (!copy_real_segments(dir.path())) TARNEL_SERVICE_MISSING() << "FFmpeg cannot make segments";
        meeting_id = fake->create_meeting();
        journal = std::make_shared<support::Guarded<meeting_recorder::Journal>>(meeting_recorder::Journal{
            meeting_id, fake->base_url(), meeting_recorder::CaptureMode::audio, {}, {}, std::nullopt, false});
    }
    meeting_recorder::Journal on_disk() { return *meeting_recorder::read_journal(dir.path()); }

    TempDir dir{"service-meeting"};
    std::unique_ptr<FakeService> fake;
    std::string meeting_id;
    meeting_recorder::SharedJournal journal;
};

// Real FFmpeg behind a shell that writes its process id and adds a progress report; `ignores_q` turns its
// keyboard off, so "q" on its standard input does nothing.
struct ReportingFfmpeg {
    std::filesystem::path script, pid_file, progress;

    ReportingFfmpeg(const std::filesystem::path& dir, bool ignores_q)
        : script(dir / "ffmpeg.sh"), pid_file(dir / "ffmpeg.pid"), progress(dir / "progress.txt") {
        tarnel_test::write_text(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec ffmpeg " +
                                            (ignores_q ? "-nostdin " : "") + "-progress '" + progress.string() +
                                            "' \"$@\"\n");
        ::chmod(script.c_str(), 0755);
    }
    pid_t pid() const { return static_cast<pid_t>(std::stol(tarnel_test::slurp(pid_file))); }
    // The media time FFmpeg has written so far, in seconds: its last progress report.
    double captured() const {
        const std::string text = tarnel_test::slurp(progress);
        const std::string key = "out_time_us=";
        double last = 0;
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const char* digits = text.c_str() + at + key.size();
            if (*digits >= '0' && *digits <= '9') last = std::strtod(digits, nullptr) / 1e6;  // not "N/A"
        }
        return last;
    }
};

// The end of what the service holds of a meeting (FakeService::meeting), in seconds: the latest end of a
// stored chunk.
inline double service_holds_until(const support::json::Value& meeting) {
    double end = 0;
    for (const auto& c : meeting["chunks"]) {
        const double start = std::stod(c["start_ms"].get<std::string>());
        end = std::max(end, (start + std::stod(c["duration_ms"].get<std::string>())) / 1000.0);
    }
    return end;
}

}  // namespace tarnel_test
