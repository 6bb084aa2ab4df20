/*
 * Lists the projects in the calling thread and hands the recorders found still writing to
 * `ending`, so their shutdown need not delay the result.
 */
#include "lib/start_up_listing.hpp"

#include <utility>

namespace lib {

std::expected<std::vector<projects::Project>, std::string> list_at_start_up(const std::filesystem::path& root,
                                                                            StartRepair& ending,
                                                                            projects::EndLimits limits) {
    std::vector<std::filesystem::path> left_behind;
    auto listed = projects::load_projects(root, std::nullopt, &left_behind);
    if (!left_behind.empty()) {
        // The closure owns the names because it can outlive this call.
        ending.start(root, [names = std::move(left_behind), limits](const std::filesystem::path& at) {
            projects::end_left_recorders(at, names, limits);
            // Satisfies the Listing type; the projects themselves come from `listed`.
            return std::vector<projects::Project>{};
        });
    }
    return listed;
}

}  // namespace lib
