/*
 * Turns a Project into JSON text and back, both ways through the Record and Enum specializations
 * declared beside the struct.
 */
#include "projects/project.hpp"

namespace projects {

std::expected<std::string, std::string> write_project_file(const Project& project) {
    return support::json::to_text(project, support::json::Layout::pretty);
}

std::expected<std::string, std::string> write_project_compact(const Project& project) {
    return support::json::to_text(project, support::json::Layout::compact);
}

std::expected<Project, std::string> read_project_file(std::string_view bytes) {
    // No size check here: the store applies project_file_bytes_bound while reading the file,
    // before parsing.
    return support::json::from_text<Project>(bytes);
}

}  // namespace projects
