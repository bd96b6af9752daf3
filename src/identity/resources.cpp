/*
 * Finds the shipped resources from the running executable's own path, read from the
 * `/proc/self/exe` link; the folder is not checked for existence.
 */
#include "identity/resources.hpp"

#include <system_error>

namespace quillop::identity {

std::optional<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::expected<std::filesystem::path, std::string> staged_resource_dir() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(std::string("cannot read /proc/self/exe"));
  auto bin = exe->parent_path();
  // "quillop" has no folder and "bin/quillop" has none above "bin", so both fail here.
  if (bin.empty() || !bin.has_parent_path())
    return std::unexpected("no resource folder above " + exe->string());
  return bin.parent_path() / "Resources";
}

}  // namespace quillop::identity
