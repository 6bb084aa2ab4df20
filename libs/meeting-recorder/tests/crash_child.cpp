// The process that the crash test kills: it runs one meeting capture (lavfi tone, one-second segments unless
// told otherwise) against the given meetings service and then waits to be killed. Like the application, it
// has many threads (idle ones here), which end one after another when it is killed.
//
//     meeting_crash_child <base-url> <token> <meeting-folder> [<ffmpeg> <segment-seconds>]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "meeting_recorder/capture.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
    namespace mr = meeting_recorder;
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: meeting_crash_child <base-url> <token> <meeting-folder> [<ffmpeg> <segment-seconds>]\n");
        return 2;
    }
    support::ignore_sigpipe();
    int idle[2];
    if (::pipe(idle) != 0) return 5;
    for (int i = 0; i < 32; ++i) {
        std::thread([fd = idle[0]] {
            char c;
            while (::read(fd, &c, 1) != 0) {
            }
        }).detach();
    }
    auto client = mr::new_server_client(argv[1], argv[2]);
    if (!client) return 3;
    mr::MeetingCaptureSettings s;
    s.client = *client;
    s.meeting_dir = argv[3];
    s.ffmpeg = argc == 6 ? argv[4] : "ffmpeg";
    s.inputs = {mr::CaptureInput::TestAudio{600, false}};
    s.title = "Crash test";
    s.upload_interval = std::chrono::milliseconds(50);
    s.segment_seconds = argc == 6 ? static_cast<std::uint32_t>(std::atoi(argv[5])) : 1;
    auto capture = mr::start_meeting_capture(std::move(s));
    if (!capture) {
        std::fprintf(stderr, "meeting_crash_child: %s\n", mr::meeting_error_text(capture.error()).c_str());
        return 4;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
