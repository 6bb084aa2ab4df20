// Writes the seed corpora of the fuzz targets into <folder>/<target>/: small typical inputs and large valid
// ones (about 1 MiB), so that an input whose reading grows faster than its size runs into the per-input time
// limit instead of passing unnoticed.
//
// fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/recorder.hpp"
#include "meeting_recorder/journal.hpp"
#include "projects/project.hpp"

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

fs::path root;

void put(const char* target, const char* name, const std::string& bytes) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// {"k0":0,"k1":1,...}: one object of `members` short names.
std::string many_members(std::size_t members, const std::string& prefix = "{", const std::string& suffix = "}") {
    std::string out = prefix;
    for (std::size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
    return out + suffix;
}

projects::Project project(std::size_t parts) {
    projects::Project p;
    p.id = "0b6f6a1e-54a4-4b8e-9a3c-6f9b8f2d1c3e";
    p.title = "Weekly review \xc3\xa9\xf0\x9f\x8e\xa5";
    p.status = projects::ProjectStatus::RECORDING;
    p.mediaPath = "/home/u/.local/share/dev.ombrel.tarnel/projects/0b6f6a1e-54a4-4b8e-9a3c-6f9b8f2d1c3e/recording.mp4";
    p.durationMs = 61234;
    p.createdAt = *support::parse_rfc3339("2026-03-01T10:00:00.123Z");
    p.updatedAt = *support::parse_rfc3339("2026-03-01T10:01:01Z");
    p.recordingId = "rec-1";
    p.completionKey = "ck";
    for (std::size_t i = 0; i < parts; ++i) {
        p.uploadedParts.push_back({static_cast<std::uint32_t>(i + 1), "\"etag" + std::to_string(i) + "\"",
                                   "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="});
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    root = argv[1];

    put("json_reader", "members_1mib", many_members(95'000));
    put("json_reader", "repeated_names", R"({"a":1,"b":[1,2,{"a":null}],"a":{"c":"d"},"b":true})");
    put("json_reader", "nesting_128", std::string(64, '[') + std::string(63, '{') + "\"\":{}" +
                                          std::string(63, '}') + std::string(64, ']'));
    put("json_reader", "numbers", "[0,-0,1.5e300,-9223372036854775808,18446744073709551615,18446744073709551616,1E-7]");
    put("json_reader", "strings", R"(["\"\\\/\b\f\n\r\t","\u00e9\uD83D\uDE00","é ☃ 𝄞",""])");
    std::string long_array = "[";
    for (int i = 0; i < 120'000; ++i) long_array += (i ? "," : "") + std::to_string(i * 7 - 3000);
    put("json_reader", "array_1mib", long_array + "]");

    const auto small = project(2);
    put("project_file", "project", *projects::write_project_file(small));
    put("project_file", "project_compact", *projects::write_project_compact(small));
    put("project_file", "project_array_form",
        R"(["0b6f6a1e-54a4-4b8e-9a3c-6f9b8f2d1c3e","t","READY","/p/recording.mp4",1,"2026-03-01T10:00:00Z",)"
        R"("2026-03-01T10:00:00.5Z",null,null,"",[[1,"e","c"]],{"FAILED":null}])");
    put("project_file", "project_many_parts", *projects::write_project_file(project(9'000)));
    put("project_file", "project_many_unknown_members",
        many_members(90'000, R"({"id":"x","title":"t","status":"READY","mediaPath":"/m","durationMs":0,)"
                              R"("createdAt":"2026-03-01T10:00:00Z","updatedAt":"2026-03-01T10:00:00Z",)"
                              R"("completionKey":"","uploadedParts":[],)"));

    meeting_recorder::Journal j;
    j.meeting_id = "9c1d4c1e-3f0a-4c53-8f55-0d5f8a1b2c3d";
    j.server = "https://meetings.example/api";
    j.mode = meeting_recorder::CaptureMode::video;
    j.uploaded = {0, 1, 2, 4};
    j.quarantined = {3};
    j.stop_reason = meeting_recorder::StopReason::hard_limit;
    put("journal", "journal", *meeting_recorder::journal_text(j));
    put("journal", "journal_array_form",
        R"(["m","http://127.0.0.1:1","audio",[0],[],{"user_stopped":null},true])");
    for (std::uint32_t i = 5; i < 120'000; ++i) j.uploaded.push_back(i);
    put("journal", "journal_many_chunks", *meeting_recorder::journal_text(j));

    lib::CaptureOptions o;
    o.title = "Demo";
    o.videoSourceId = "monitor:0:0:0:1920:1080";
    o.microphoneId = "alsa_input.usb-mic";
    o.width = 1280;
    o.height = 720;
    o.frameRate = 30;
    o.quality = 23;
    o.cursor = true;
    put("capture_options", "options", *json::to_text(o));
    o.videoSourceId = "window:77:-100:50:801:601";
    o.region = lib::Region{-5, 7, 333, 201};
    o.microphoneId.reset();
    o.systemAudio = true;
    put("capture_options", "options_region", *json::to_text(o));
    put("capture_options", "options_many_members",
        many_members(90'000, R"({"title":"t","videoSourceId":"monitor:1:0:0:640:480","systemAudio":false,)"
                              R"("width":640,"height":480,"frameRate":60,"quality":51,"cursor":false,)"));
    std::string segments;
    for (std::uint32_t i = 0; i < 4; ++i) {
        segments += "seg_" + std::to_string(100000 + i).substr(1) + ".ogg," + std::to_string(i * 30) + ".000000," +
                    std::to_string(i * 30 + 30) + ".021333\n";
    }
    put("segment_list", "segments", segments);
    put("segment_list", "segments_refused", "\"seg_000001.ogg\",0,30\r\n../seg_2.ogg,30,60\nseg_3.webm,x,90\nseg_4,90\n");
    std::string long_list;
    for (std::uint32_t i = 0; long_list.size() < (1 << 20); ++i) {
        long_list += "seg_" + std::to_string(i) + ".webm," + std::to_string(i * 30) + "," + std::to_string(i * 30 + 30) + "\n";
    }
    put("segment_list", "segments_1mib", long_list);

    put("url", "https", "https://user:pa%20ss@Example.COM:443/a/./b/../c?q=1&r=%zz#frag");
    put("url", "hosts", "http://0x7f.1:8080/ http://[::ffff:1.2.3.4]/ file:///C:/x mailto:a@b");
    put("url", "idna", "https://xn--nxasmq6b.example/\xce\xb1\xce\xb2?\xe2\x98\x83");
    put("url", "long_path", "https://a.example/" + std::string(1 << 20, 'a'));
    put("url", "many_dots", "https://a.example" + [] {
        std::string p;
        for (int i = 0; i < 100'000; ++i) p += i % 3 ? "/x" : "/..";
        return p;
    }());

    put("pairing_link", "link", "tarnel://pair?code=abcd-2345&mode=video&title=Weekly%20sync");
    put("pairing_link", "link_plus", "tarnel://pair/?title=+Caf%C3%A9+&code=ABCD2345");
    put("pairing_link", "link_long", "tarnel://pair?code=ABCD-2345&" + many_members(40'000, "t=", ""));
    return 0;
}
