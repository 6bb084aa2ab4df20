// The fontconfig configuration the page's web process reads: the system's own, whole, with the fallback family
// names that no installed font carries taken out of each font request.
//
// Why: WebKitGTK draws with Skia, whose fontconfig font manager sorts every family a request carries into strong
// and weak with one fontconfig match per family, each against the whole list (quadratic in its length). The
// system configuration adds about a hundred fallback names to every request (Debian: every known sans, CJK and
// Indic family), almost none installed, and the page asks once per family of its font stack for each size and
// weight it uses: each family that is not installed cost the first layout about 60 ms.
//
// What the page shows stays the same: fontconfig ranks fonts by the position of the first family of theirs in the
// request, so names that no installed font has never decide a match. Skia's manager keeps a request's names up
// to its last strong one: the names taken out are those the configuration adds as weak fallbacks to the generic
// families (a few of them are strong elsewhere, as "Albany AMT" beside Arial, always next to the other names of
// the same rule), and never a request's first family (the one the page asked for), so the installed names it
// keeps are the same.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fontconfig/fontconfig.h>

namespace framework::host {

// The family names `config` adds to requests only as weak fallbacks (found by asking it for the generic
// families and for a family no font has) that no font known to `config` carries, each as many times as one
// request holds it at most. Generic names are kept: they are what the configuration's own rules test for.
std::vector<std::string> absent_fallback_families(FcConfig* config);

// The configuration text: `base` (a file name as fontconfig's <include> takes it) included whole, then one rule
// per entry of `absent` that deletes that name from a request's family list, never from its first place.
std::string web_font_config(const std::string& base, const std::vector<std::string>& absent);

// The configuration file for the web process: `<cache>/<folder>/web-fonts.conf`, written on a thread of its own,
// the system's configuration (or the one the user's FONTCONFIG_FILE names) with the absent fallbacks taken out.
// Until the thread is done the file holds that configuration alone, so whoever reads it early reads a whole
// configuration. Neither `cache` nor its `folder` may be a link: the file is then not written (nor anything
// else there) and the web process reads the system's configuration (slower, not wrong).
//
// Only the web process is pointed at the file: the program's own environment stays as the user set it, for
// every other process it starts (FFmpeg, xdg-open's program, WebKit's network process) and for a restart.
// Main thread only.
class WebFonts {
public:
    WebFonts(const std::filesystem::path& cache, const std::string& folder);
    ~WebFonts();
    WebFonts(const WebFonts&) = delete;
    WebFonts& operator=(const WebFonts&) = delete;

    // Runs `start` (the call that starts the web process, the view's first load) with FONTCONFIG_FILE pointing
    // at the finished file, and puts the user's own value (or none) back before returning. Without the file it
    // only runs `start`.
    void start_web_process(const std::function<void()>& start);
    // The file, once it has been written; empty when it could not be.
    const std::filesystem::path& path() const { return path_; }

private:
    void wait();

    std::filesystem::path path_;
    int folder_fd_ = -1;  // the file's folder, opened as itself: every write goes through it
    std::thread worker_;
};

}  // namespace framework::host
