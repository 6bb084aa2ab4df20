// Threads: WebFonts is made, used and destroyed on the main thread; its worker only reads the system's
// configuration into a fontconfig configuration of its own and writes the file.
#include "host/web_fonts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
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
    // One set by the user is kept; our own file, left in the environment of a restart by an earlier version, is
    // not taken for one.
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

namespace {

// `name` inside the folder `at` (AT_FDCWD: `name` is a path of its own), made when missing; its descriptor,
// or -1 when it is a link or no folder.
int own_folder(int at, const std::filesystem::path& name) {
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

WebFonts::WebFonts(const std::filesystem::path& cache, const std::string& folder) {
    const int cache_fd = own_folder(AT_FDCWD, cache);
    if (cache_fd < 0) return;
    folder_fd_ = own_folder(cache_fd, folder);
    ::close(cache_fd);
    if (folder_fd_ < 0) return;
    // Written through the folder that was opened, so that nothing reaches beyond it whatever its name becomes.
    const auto through = std::filesystem::path("/proc/self/fd") / std::to_string(folder_fd_) / "web-fonts.conf";
    const auto path = cache / folder / "web-fonts.conf";
    const std::string base = base_configuration(path);
    if (!support::replace_file_atomically(through, web_font_config(base, {}), support::Flush::none)) return;
    path_ = path;
    try {
        worker_ = std::thread([through, base] {
            try {
                std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcConfigCreate(), FcConfigDestroy);
                const auto* file = reinterpret_cast<const FcChar8*>(base.c_str());
                if (!config || !FcConfigParseAndLoad(config.get(), file, FcTrue) || !FcConfigBuildFonts(config.get()))
                    return;
                auto absent = absent_fallback_families(config.get());
                if (absent.empty()) return;
                (void)support::replace_file_atomically(through, web_font_config(base, absent), support::Flush::none);
            } catch (...) {
                // Out of memory: the file keeps the system's configuration alone.
            }
        });
    } catch (const std::system_error&) {
        // No thread: the file keeps the system's configuration alone.
    }
}

WebFonts::~WebFonts() {
    wait();
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

void WebFonts::wait() {
    if (worker_.joinable()) worker_.join();
}

void WebFonts::start_web_process(const std::function<void()>& start) {
    wait();
    if (path_.empty()) {
        start();
        return;
    }
    const char* set = std::getenv("FONTCONFIG_FILE");
    const std::optional<std::string> users = set ? std::optional<std::string>(set) : std::nullopt;
    // WebKit starts the web process from this thread, within the view's first load, with the environment as
    // it is then; its network process started earlier, with the view.
    ::setenv("FONTCONFIG_FILE", path_.c_str(), 1);
    struct Restore {
        const std::optional<std::string>& users;
        ~Restore() {
            if (users) ::setenv("FONTCONFIG_FILE", users->c_str(), 1);
            else ::unsetenv("FONTCONFIG_FILE");
        }
    } restore{users};
    start();
}

}  // namespace framework::host
