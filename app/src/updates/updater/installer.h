#pragma once
// Starting a verified installer: saved in a fresh private folder, started directly (no
// shell) with the NSIS installer's parameters, then the program ends so the installer
// can replace it. Saving and starting are two steps, so the caller can make its last
// checks between them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace qk::updater {

// How the installer carries the running program's arguments over to the new version:
// wrapped in double quotes when empty or holding a space, a tab or a slash; a double
// quote escaped with a backslash, and backslashes doubled where they would otherwise
// escape a quote (before a double quote, or before the closing quote).
std::string quote_installer_arg(std::string_view arg);

struct InstallerOptions {
    std::string install_mode;                 // "passive": progress shown, nothing asked
    std::vector<std::string> process_args;    // the running program's, without its path
    bool pass_process_args = true;            // "/R" "/ARGS" and the process arguments
};

// The installer's parameters in order: "/P" for the passive install mode, "/UPDATE",
// then "/R" "/ARGS" and the quoted process arguments. (The configuration names no extra
// installer arguments to follow them.)
std::vector<std::string> installer_parameters(const InstallerOptions& options);

// A verified installer saved as a file in a new folder of its own (mode 0700) under the
// temporary folder, with the parameters it is to be started with. Dropped without having
// started, it removes the folder and the file again.
class SavedInstaller {
public:
    SavedInstaller(SavedInstaller&& other) noexcept;
    SavedInstaller& operator=(SavedInstaller&& other) noexcept;
    SavedInstaller(const SavedInstaller&) = delete;
    SavedInstaller& operator=(const SavedInstaller&) = delete;
    ~SavedInstaller();

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& parameters() const { return parameters_; }

private:
    friend runtime::Result<SavedInstaller> save_installer(std::span<const std::uint8_t>, std::string_view,
                                                          std::vector<std::string>);
    SavedInstaller(std::filesystem::path folder, std::filesystem::path program, std::vector<std::string> parameters);
    void remove() noexcept;

    std::filesystem::path folder_;
    std::filesystem::path program_;
    std::vector<std::string> parameters_;
};

// Writes `installer` as `file_name` into a new private folder.
runtime::Result<SavedInstaller> save_installer(std::span<const std::uint8_t> installer, std::string_view file_name,
                                               std::vector<std::string> parameters);

// Starts the saved installer directly (no shell). On success it does not return: the
// program ends at once with exit code 0, and the installer keeps its folder. Otherwise
// the reason is returned, and dropping the installer removes it.
runtime::Status start_installer_and_exit(const SavedInstaller& installer);

// What start_installer_and_exit does in place of starting the program and ending this
// one, for the lifetime of an InstallerStartOverride: a test sees the moment of the start
// without the test program ending there.
using InstallerStart = std::function<runtime::Status(const SavedInstaller&)>;
class InstallerStartOverride {
public:
    explicit InstallerStartOverride(InstallerStart start);
    ~InstallerStartOverride();
    InstallerStartOverride(const InstallerStartOverride&) = delete;
    InstallerStartOverride& operator=(const InstallerStartOverride&) = delete;

private:
    std::shared_ptr<const InstallerStart> previous_;
};

}  // namespace qk::updater
