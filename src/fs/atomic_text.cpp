#include "fs/atomic_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"
#include "fs/file_io.hpp"
#include "fs/folder_listing.hpp"

namespace quillop::fs {

namespace {

// Whether `entry` is a temporary that a replacement of `file_name` by another process left:
// "." + file name + ".quillop-" + process id + "-" + counter + ".tmp". This process's own
// temporaries may belong to a replacement running now on another thread, so they stay.
bool is_leftover_of(std::string_view entry, std::string_view file_name, long own_process) {
  constexpr std::string_view kMark = ".quillop-";
  constexpr std::string_view kEnd = ".tmp";
  if (!entry.starts_with('.')) return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(file_name)) return false;
  entry.remove_prefix(file_name.size());
  if (!entry.starts_with(kMark) || !entry.ends_with(kEnd) || entry.size() < kMark.size() + kEnd.size()) return false;
  std::string_view const rest = entry.substr(kMark.size(), entry.size() - kMark.size() - kEnd.size());
  long process = 0;
  auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), process);
  if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-') return false;
  std::string_view const counter(end + 1, static_cast<std::size_t>(rest.data() + rest.size() - end - 1));
  if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return process != own_process;
}

// Removes what interrupted replacements of `path` left in its folder. Unlinking removes a
// planted link itself, never what it points at; what cannot be removed is left.
void remove_leftovers(std::filesystem::path const& path) {
  auto const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto listing = FolderListing::open(AT_FDCWD, folder.c_str());
  if (!listing) return;
  auto const file_name = path.filename().native();
  auto const fixed = atomic_temporary_path(path).filename().native();
  long const own_process = static_cast<long>(::getpid());
  std::vector<std::string> stale;
  while (auto entry = listing->next()) {
    if (entry->name == fixed || is_leftover_of(entry->name, file_name, own_process))
      stale.emplace_back(entry->name);
  }
  for (auto const& name : stale) (void)::unlinkat(listing->fd(), name.c_str(), 0);
}

std::string_view step_prefix(WriteStep step) {
  switch (step) {
    case WriteStep::create_temporary:
      return "open tmp: ";
    case WriteStep::write_temporary:
      return "write tmp: ";
    case WriteStep::sync_temporary:
      return "sync tmp: ";
    case WriteStep::replace:
      return "rename: ";
    case WriteStep::open_folder:
    case WriteStep::sync_folder:
      return "sync parent dir: ";
  }
  return "rename: ";
}

}  // namespace

std::filesystem::path atomic_temporary_path(std::filesystem::path const& path) {
  auto temporary = path;
  temporary.replace_extension("tmp");
  return temporary;
}

std::expected<void, std::string> write_atomic_text(std::filesystem::path const& path,
                                                   std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected("Failed to create dir: " + base::os_error_text(error));
  }
  remove_leftovers(path);
  auto written = write_file_atomically(path, text, WriteOptions{.durability = Durability::file_and_folder});
  if (!written)
    return std::unexpected(std::string(step_prefix(written.error().step)) +
                           base::os_error_text(written.error().error));
  return {};
}

}  // namespace quillop::fs
