// start_recording's options as the page sends them: read from the argument tree, then planned and turned
// into FFmpeg's command line for both systems. No input may crash, overflow or build an argument with a NUL.
#include <algorithm>

#include "check.hpp"
#include "lib/recorder.hpp"

namespace json = support::json;

namespace {

void require_clean(const std::vector<std::string>& args) {
    for (const auto& a : args) fuzz::require(a.find('\0') == std::string::npos, "no argument holds a NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    // Both roads by which options arrive: text read straight into the record, and the argument tree.
    (void)json::from_text<lib::CaptureOptions>(input);
    const auto tree = json::parse(input);
    if (!tree) return 0;
    const auto options = json::from_value<lib::CaptureOptions>(*tree);
    if (!options) return 0;
    const auto plan = lib::plan_recording(*options);
    if (!plan) return 0;
    fuzz::require(plan->width >= 2 && plan->height >= 2 && plan->width % 2 == 0 && plan->height % 2 == 0,
                  "a planned rectangle has even sizes of at least 2");
    const auto sound = lib::choose_sound(*options);
    if (options->title.find('\0') != std::string::npos ||
        (options->microphoneId && options->microphoneId->find('\0') != std::string::npos)) {
        return 0;  // refused before a command line is built
    }
    require_clean(lib::linux_recorder_args(*options, *plan, sound, ":0", "/tmp/pipe", "/tmp/out.mp4"));
    require_clean(lib::windows_recorder_args(*options, *plan, sound, "\\\\.\\pipe\\p", "C:\\out.mp4"));
    return 0;
}
