// Threads: WebFonts is made, waited for and destroyed on the main thread; its worker only reads the system's
// configuration into a fontconfig configuration of its own and writes the file.
#include "host/web_fonts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "support/files.hpp"

namespace framework::host {

namespace {

// Fontconfig compares family names ignoring case and blanks.
std::string folded(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ' ') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool is_generic(const std::string& folded_name) {
    static const std::set<std::string> generic = {"sans-serif", "serif", "monospace", "system-ui", "cursive",
                                                  "fantasy", "emoji", "math", "fangsong", "sans", "mono",
                                                  "ui-sans-serif", "ui-serif", "ui-monospace", "ui-rounded"};
    return generic.contains(folded_name);
}

// A family no font is named: the configuration answers it with its fallbacks for unknown families.
constexpr const char* no_such_family = "tarnel no such family";

std::string xml_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string base_configuration(const std::filesystem::path& own) {
    // One set by the user is kept (not our own file, from an earlier start that this one inherited).
    const char* set = std::getenv("FONTCONFIG_FILE");
    if (set && *set && std::filesystem::path(set) != own) return set;
    return "fonts.conf";
}

}  // namespace

std::vector<std::string> absent_fallback_families(FcConfig* config) {
    std::set<std::string> installed;
    {
        FcPattern* any = FcPatternCreate();
        FcObjectSet* families = FcObjectSetBuild(FC_FAMILY, nullptr);
        FcFontSet* fonts = FcFontList(config, any, families);
        for (int i = 0; fonts && i < fonts->nfont; ++i) {
            FcChar8* name = nullptr;
            for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k)
                installed.insert(folded(reinterpret_cast<const char*>(name)));
        }
        if (fonts) FcFontSetDestroy(fonts);
        FcObjectSetDestroy(families);
        FcPatternDestroy(any);
    }

    std::vector<std::string> order;            // weak names, in the order first seen
    std::map<std::string, int> most;           // folded name -> most times one request holds it
    std::set<std::string> strong;              // folded names some request holds strongly
    for (const char* request : {"sans-serif", "serif", "monospace", "system-ui", "emoji", "math", "fangsong",
                                "cursive", "fantasy", no_such_family}) {
        FcPattern* p = FcPatternCreate();
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(request));
        FcConfigSubstitute(config, p, FcMatchPattern);
        FcDefaultSubstitute(p);
        std::map<std::string, int> here;
        FcValue v;
        FcValueBinding binding;
        for (int k = 0; FcPatternGetWithBinding(p, FC_FAMILY, k, &v, &binding) == FcResultMatch; ++k) {
            if (v.type != FcTypeString) continue;
            const std::string name = reinterpret_cast<const char*>(v.u.s);
            const std::string key = folded(name);
            if (binding != FcValueBindingWeak) {
                strong.insert(key);
                continue;
            }
            if (++here[key] == 1 && !most.contains(key)) order.push_back(name);
        }
        for (const auto& [key, n] : here) most[key] = std::max(most[key], n);
        FcPatternDestroy(p);
    }

    std::vector<std::string> absent;
    for (const std::string& name : order) {
        const std::string key = folded(name);
        if (installed.contains(key) || strong.contains(key) || is_generic(key) || key == folded(no_such_family))
            continue;
        for (int i = 0; i < most[key]; ++i) absent.push_back(name);
    }
    return absent;
}

std::string web_font_config(const std::string& base, const std::vector<std::string>& absent) {
    std::string out =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
        "  <include ignore_missing=\"no\">" + xml_text(base) + "</include>\n";
    for (const std::string& name : absent) {
        out += "  <match target=\"pattern\"><test qual=\"not_first\" name=\"family\"><string>" + xml_text(name) +
               "</string></test><edit name=\"family\" mode=\"delete\"/></match>\n";
    }
    out += "</fontconfig>\n";
    return out;
}

WebFonts::WebFonts(std::filesystem::path path) {
    const std::string base = base_configuration(path);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!support::replace_file_atomically(path, web_font_config(base, {}), support::Flush::none)) return;
    ::setenv("FONTCONFIG_FILE", path.c_str(), 1);
    try {
        worker_ = std::thread([path = std::move(path), base] {
            try {
                std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcConfigCreate(), FcConfigDestroy);
                const auto* file = reinterpret_cast<const FcChar8*>(base.c_str());
                if (!config || !FcConfigParseAndLoad(config.get(), file, FcTrue) || !FcConfigBuildFonts(config.get()))
                    return;
                auto absent = absent_fallback_families(config.get());
                if (absent.empty()) return;
                (void)support::replace_file_atomically(path, web_font_config(base, absent), support::Flush::none);
            } catch (...) {
                // Out of memory: the file keeps the system's configuration alone.
            }
        });
    } catch (const std::system_error&) {
        // No thread: the file keeps the system's configuration alone.
    }
}

WebFonts::~WebFonts() { wait(); }

void WebFonts::wait() {
    if (worker_.joinable()) worker_.join();
}

}  // namespace framework::host
