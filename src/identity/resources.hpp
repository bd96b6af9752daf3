#pragma once

// Where the running program's shipped resources are: the sidecar scripts, the bundled skills
// and the workspace templates all live in one folder of the staged tree.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillop::identity {

// The running executable's path, if the system tells it.
std::optional<std::filesystem::path> current_executable();

// The resource folder of a staged tree: two levels above the running executable, then
// "Resources" (app/bin/quillop gives app/Resources).
std::expected<std::filesystem::path, std::string> staged_resource_dir();

}  // namespace quillop::identity
