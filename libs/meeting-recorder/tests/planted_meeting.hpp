// A meeting folder as an outsider could plant it, each file inside the bound the program reads it within: a
// compact meeting.json of about 14 MB whose `uploaded` (or, with `numbers_in` "quarantined", `quarantined`)
// holds 10 … 1,900,009 and then 9, beside a segments.csv of about 7 MB listing "seg_9" 700,000 times. Every row
// names a chunk at the far end of that list, so a pass that looked each row up by walking the list would take
// hours of CPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnel_test {

inline void plant_meeting(const std::filesystem::path& folder, const std::string& meeting_id,
                          const std::string& server, const std::string& numbers_in = "uploaded") {
    std::filesystem::create_directories(folder);
    {
        std::string numbers = "[";
        numbers.reserve(15u << 20);
        for (std::uint32_t n = 10; n <= 1'900'009; ++n) numbers += std::to_string(n) + ",";
        numbers += "9]";
        const bool uploaded = numbers_in == "uploaded";
        const std::string text = "{\"meeting_id\":\"" + meeting_id + "\",\"server\":\"" + server +
                                 "\",\"mode\":\"audio\",\"uploaded\":" + (uploaded ? numbers : "[]") +
                                 ",\"quarantined\":" + (uploaded ? "[]" : numbers) +
                                 ",\"stop_reason\":null,\"finalized\":false}";
        std::ofstream(folder / "meeting.json", std::ios::binary) << text;
    }
    std::string list;
    list.reserve(7'000'000);
    for (int i = 0; i < 700'000; ++i) list += "seg_9,0,1\n";
    std::ofstream(folder / "segments.csv", std::ios::binary) << list;
}

}  // namespace tarnel_test
