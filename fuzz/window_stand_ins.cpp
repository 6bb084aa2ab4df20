// Stand-ins for the window and bridge calls that share a file with the deep-link reader. The fuzz target only
// reads links; reaching any of these is a finding.
#include <cstdio>
#include <cstdlib>

#include "framework/app.hpp"
#include "framework/dispatcher.hpp"
#include "framework/host.hpp"

namespace {

[[noreturn]] void unreachable(const char* what) {
    std::fprintf(stderr, "fuzz: reached the window code (%s)\n", what);
    std::abort();
}

}  // namespace

namespace framework {

std::expected<void, std::string> App::emit(std::string_view, support::json::Value) const { unreachable("emit"); }
bool Host::has_window(std::string_view) const { unreachable("has_window"); }
void Host::focus_window(std::string_view) { unreachable("focus_window"); }
void Host::show_window(std::string_view) { unreachable("show_window"); }
void Host::unminimize_window(std::string_view) { unreachable("unminimize_window"); }
std::string current_exception_text() { unreachable("current_exception_text"); }
std::string invalid_args_text(std::string_view, std::string_view, std::string_view) { unreachable("invalid_args_text"); }

}  // namespace framework
