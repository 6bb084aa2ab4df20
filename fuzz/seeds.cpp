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

// ---- segment files: built here by their formats' rules, as FFmpeg lays them out ----

// Ogg's CRC, bit by bit (polynomial 0x04c11db7, over the page with its CRC field zero).
std::uint32_t ogg_checksum(const std::string& page) {
    std::uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

std::string little(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
}

std::string ogg_page(unsigned flags, std::uint64_t granule, std::uint32_t sequence, const std::string& body) {
    std::string lacing(body.size() / 255, static_cast<char>(255));
    lacing += static_cast<char>(body.size() % 255);
    std::string page = "OggS" + std::string(1, '\0') + static_cast<char>(flags) + little(granule, 8) +
                       little(0x7a11e1, 4) + little(sequence, 4) + little(0, 4) + static_cast<char>(lacing.size()) +
                       lacing + body;
    const std::uint32_t crc = ogg_checksum(page);
    page.replace(22, 4, little(crc, 4));
    return page;
}

// Opus in Ogg: the two header pages, then pages of `per_page` 20 ms packets until `seconds` have passed.
std::string ogg_opus(double seconds, int per_page) {
    const std::string head = "OpusHead" + std::string(1, '\1') + std::string(1, '\1') + little(312, 2) +
                             little(48000, 4) + little(0, 2) + std::string(1, '\0');
    std::string out = ogg_page(0x02, 0, 0, head);
    out += ogg_page(0, 0, 1, "OpusTags" + little(13, 4) + "Lavf59.27.100" + little(0, 4));
    std::uint64_t granule = 312;
    const auto packets = static_cast<std::uint64_t>(seconds * 50);
    std::uint32_t sequence = 2;
    for (std::uint64_t done = 0; done < packets; ++sequence) {
        std::string body;
        for (int i = 0; i < per_page && done < packets; ++i, ++done, granule += 960) body += std::string(120, 'p');
        out += ogg_page(done == packets ? 0x04 : 0, granule, sequence, body);
    }
    return out;
}

// An EBML element with an eight-byte size (or the unknown size).
std::string ebml(std::uint32_t id, const std::string& data, bool unknown_size = false) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if ((id >> shift) || !out.empty() || shift == 0) out += static_cast<char>(id >> shift);
    }
    out += '\x01';
    for (int shift = 48; shift >= 0; shift -= 8) out += static_cast<char>(unknown_size ? 0xff : data.size() >> shift);
    return out + data;
}

std::string ebml_uint(std::uint32_t id, std::uint64_t v) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(v >> shift);
    return ebml(id, bytes);
}

// WebM as FFmpeg writes a segment in progress: header, a segment of unknown size, its info and tracks, then
// one cluster a second with a block every 20 ms.
std::string webm(double seconds) {
    std::string out = ebml(0x1A45DFA3, ebml(0x4282, "webm"));
    std::string segment = ebml(0x1549A966, ebml_uint(0x2AD7B1, 1'000'000)) +
                          ebml(0x1654AE6B, ebml(0xAE, ebml_uint(0xD7, 1) + ebml(0x86, "A_OPUS")));
    for (int second = 0; second < seconds; ++second) {
        std::string cluster = ebml_uint(0xE7, static_cast<std::uint64_t>(second) * 1000);
        for (int ms = 0; ms < 1000 && second + ms / 1000.0 < seconds; ms += 20) {
            cluster += ebml(0xA3, std::string("\x81", 1) + static_cast<char>(ms >> 8) + static_cast<char>(ms & 0xff) +
                                      '\x80' + std::string(120, 'b'));
        }
        segment += ebml(0x1F43B675, cluster);
    }
    return out + ebml(0x18538067, segment, true);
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

    const std::string opus = ogg_opus(5, 50);
    put("ogg_pages", "opus_5s", opus);
    put("ogg_pages", "opus_torn", opus.substr(0, opus.size() * 2 / 3));
    put("ogg_pages", "opus_1mib", ogg_opus(170, 200));
    const std::string picture = webm(5);
    put("webm_clusters", "webm_5s", picture);
    put("webm_clusters", "webm_torn", picture.substr(0, picture.size() * 2 / 3));
    put("webm_clusters", "webm_1mib", webm(150));

    put("pairing_link", "link", "tarnel://pair?code=abcd-2345&mode=video&title=Weekly%20sync");
    put("pairing_link", "link_plus", "tarnel://pair/?title=+Caf%C3%A9+&code=ABCD2345");
    put("pairing_link", "link_long", "tarnel://pair?code=ABCD-2345&" + many_members(40'000, "t=", ""));
    return 0;
}
