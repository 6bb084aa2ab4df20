// The Windows install's decisions, kept pure so they are tested everywhere: which installer the bytes are,
// where they are written and how the shell starts them.
#include <array>

#include "framework/updater.hpp"

namespace framework::updater {

std::expected<WindowsInstallPlan, std::string> plan_windows_install(std::string_view bytes,
                                                                    const std::filesystem::path& temp_folder) {
    static constexpr std::array<unsigned char, 8> compound_file = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    WindowsInstallPlan plan;
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "MZ") {
        plan.kind = WindowsInstallerKind::nsis;
        plan.installer_path = temp_folder / "tarnel-setup.exe";
        plan.shell_file = plan.installer_path.string();
        // Passive: the installer shows its progress and needs no answers.
        plan.shell_parameters = "/P /R";
        return plan;
    }
    if (bytes.size() >= compound_file.size() &&
        std::equal(compound_file.begin(), compound_file.end(), bytes.begin(),
                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        plan.kind = WindowsInstallerKind::msi;
        plan.installer_path = temp_folder / "tarnel-setup.msi";
        plan.shell_file = "msiexec.exe";
        plan.shell_parameters = "/i \"" + plan.installer_path.string() + "\" /passive /promptrestart";
        return plan;
    }
    return std::unexpected(std::string("invalid updater binary format"));
}

std::string shell_execute_error_text(long code) { return "ShellExecuteW failed with code " + std::to_string(code); }

}  // namespace framework::updater
