// project.json as the start-up repair and the project list read it: any bytes answer a project or an error;
// a project that was read is written and read back unchanged.
#include "check.hpp"
#include "projects/project.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto project = projects::read_project_file(fuzz::text(data, size));
    if (!project) return 0;
    const auto written = projects::write_project_file(*project);
    fuzz::require(written.has_value(), "a project that was read can be written");
    const auto again = projects::read_project_file(*written);
    fuzz::require(again.has_value(), "a written project reads again");
    fuzz::require(*again == *project, "a written project reads again unchanged");
    fuzz::require(projects::write_project_compact(*project).has_value(), "a project that was read has a compact form");
    return 0;
}
