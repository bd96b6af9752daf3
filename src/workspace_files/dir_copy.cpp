#include "workspace_files/dir_copy.hpp"

namespace quillop::workspace_files {
namespace {

namespace fs = std::filesystem;

std::expected<void, std::error_code> copy_tree(fs::path const& source,
                                               fs::path const& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return std::unexpected(error);
  fs::directory_iterator entries(source, error);
  if (error) return std::unexpected(error);
  for (fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return std::unexpected(error);
    auto const& entry = *entries;
    auto const name = entry.path().filename();
    if (name == "node_modules" || name == ".git") continue;
    auto const status = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    if (fs::is_symlink(status)) continue;
    fs::path const target = destination / name;
    if (fs::is_directory(status)) {
      if (auto copied = copy_tree(entry.path(), target); !copied) return copied;
      continue;
    }
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected(error);
  }
  if (error) return std::unexpected(error);
  return {};
}

std::unexpected<DirCopyFailure> system_failure(std::error_code error) {
  return std::unexpected(DirCopyFailure{error, std::nullopt});
}

}  // namespace

std::expected<void, DirCopyFailure> copy_dir_entries(fs::path const& source,
                                                     fs::path const& destination) {
  std::error_code error;
  fs::directory_iterator entries(source, error);
  if (error) return system_failure(error);
  for (fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return system_failure(error);
    auto const& entry = *entries;
    auto const status = entry.symlink_status(error);
    if (error) return system_failure(error);
    fs::path const target = destination / entry.path().filename();
    if (fs::is_directory(status)) {
      fs::create_directories(target, error);
      if (error) return system_failure(error);
      if (auto copied = copy_dir_entries(entry.path(), target); !copied) return copied;
      continue;
    }
    if (!fs::is_regular_file(status)) {
      return std::unexpected(
          DirCopyFailure{std::make_error_code(std::errc::not_supported), entry.path()});
    }
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, error);
    if (error) return system_failure(error);
  }
  if (error) return system_failure(error);
  return {};
}

std::expected<void, std::error_code> copy_dir_recursive(fs::path const& source,
                                                        fs::path const& destination) {
  return copy_tree(source, destination);
}

std::expected<void, std::error_code> merge_dir_recursive(fs::path const& source,
                                                         fs::path const& destination) {
  return copy_tree(source, destination);
}

}  // namespace quillop::workspace_files
