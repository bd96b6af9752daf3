/*
 * Reads and replaces `CLAUDE.md` directly under a validated workspace root. Reading resolves the
 * existing entry, checks its size by status, reads with a bound, then checks the byte count and
 * the encoding before the text is answered. Writing checks the content's size first, resolves the
 * name twice for different reasons, and leaves the replacement to `write_workspace_file`.
 */
#include "workspace_files/claude_md.hpp"

#include "base/os_error.hpp"
#include "fs/unique_fd.hpp"
#include "text/utf8.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quillop::workspace_files::claude_md {
namespace {

constexpr std::string_view kFileName = "CLAUDE.md";
// Compared with the error text of `resolve_existing_inside_workspace`, so the two must match
// letter for letter. If they differed, a missing file would make reading and writing fail.
constexpr std::string_view kNotFound = "File not found";
constexpr std::string_view kTooLargeToRead = "CLAUDE.md too large to read";

// At most `limit` + 1 bytes of the open file, so growth past the limit shows.
std::expected<std::string, std::string> read_bounded(int fd, std::uint64_t size_hint) {
  std::string bytes;
  // The hint is capped, so a large reported size cannot make the reservation large. A file of 10
  // bytes reserves 11.
  bytes.reserve(static_cast<std::size_t>(std::min(size_hint, kClaudeMdLimitBytes) + 1));
  char buffer[65536];
  while (bytes.size() <= kClaudeMdLimitBytes) {
    // With exactly 1,048,576 bytes held, `wanted` is 1: one more read either finds the end or
    // brings the byte that shows the file is over the limit.
    std::size_t const wanted = std::min<std::size_t>(sizeof buffer, kClaudeMdLimitBytes + 1 - bytes.size());
    ssize_t const got = ::read(fd, buffer, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("Read failed: " + base::os_error_text(errno));
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

boost::json::value to_json(ClaudeMdReadResult const& result) {
  return boost::json::object{{"exists", result.exists}, {"path", result.path}, {"content", result.content}};
}

std::expected<ClaudeMdReadResult, std::string> read_claude_md(std::string_view workspace) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(root.error());
  std::string const path = (*root / kFileName).string();
  auto target = path_safety::resolve_existing_inside_workspace(*root, kFileName);
  if (!target) {
    if (target.error() == kNotFound) return ClaudeMdReadResult{.exists = false, .path = path, .content = {}};
    return std::unexpected(target.error());
  }
  struct stat status {};
  if (::stat(target->c_str(), &status) != 0) return std::unexpected(std::string(kNotFound));
  if (static_cast<std::uint64_t>(status.st_size) > kClaudeMdLimitBytes)
    return std::unexpected(std::string(kTooLargeToRead));
  // Without blocking: a named pipe in the file's place must not hold the thread.
  fs::UniqueFd file(::open(target->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected("Open failed: " + base::os_error_text(errno));
  auto bytes = read_bounded(file.get(), static_cast<std::uint64_t>(status.st_size));
  if (!bytes) return std::unexpected(bytes.error());
  // The status was taken before the read, so a file that has grown since passes the first size
  // check and is caught by this one.
  if (bytes->size() > kClaudeMdLimitBytes) return std::unexpected(std::string(kTooLargeToRead));
  // Bytes that are not UTF-8 are refused rather than replaced, so an editor cannot save back an
  // altered text.
  if (auto fault = text::utf8_fault_text(*bytes)) return std::unexpected("CLAUDE.md is not valid UTF-8: " + *fault);
  return ClaudeMdReadResult{.exists = true, .path = path, .content = std::move(*bytes)};
}

std::expected<void, std::string> write_claude_md(std::string_view workspace, std::string_view content) {
  // Counts bytes, not characters: "é" takes two in UTF-8.
  if (content.size() > kClaudeMdLimitBytes) return std::unexpected(std::string("Content too large"));
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(root.error());
  // A guard only: a link leading outside the workspace refuses the write; no file is fine.
  if (auto guard = path_safety::resolve_existing_inside_workspace(*root, kFileName);
      !guard && guard.error() != kNotFound)
    return std::unexpected(guard.error());
  // A missing file passes the guard without giving a path, so the path to write comes from this
  // resolution in either case.
  auto target = path_safety::resolve_inside_workspace(*root, kFileName);
  if (!target) return std::unexpected(target.error());
  return path_safety::write_workspace_file(*target, content, std::nullopt);
}

}  // namespace quillop::workspace_files::claude_md
