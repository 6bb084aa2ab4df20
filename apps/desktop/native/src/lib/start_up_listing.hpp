// Start-up's repair listing of the projects folder, which runs on StartRepair's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/recording_commands.hpp"
#include "projects/project.hpp"
#include "projects/store.hpp"

namespace lib {

// Lists `root` as load_projects does, repairs included, without waiting for any holder of a folder's lock: the
// page's first calls wait for this listing. The recorders an earlier run left writing are ended on `ending`'s
// thread (unused until then), which repairs their records once they have let go; the exit bounds it with
// StartRepair::finish. Other holders are left alone, and their folders as they are.
std::expected<std::vector<projects::Project>, std::string> list_at_start_up(const std::filesystem::path& root,
                                                                            StartRepair& ending,
                                                                            projects::EndLimits limits = {});

}  // namespace lib
