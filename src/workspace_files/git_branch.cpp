#include "workspace_files/git_branch.hpp"

#include "process/run_and_capture.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <chrono>
#include <cstddef>

namespace quillop::workspace_files::git_branch {
namespace {

// A branch name is one short line; the rest of a runaway output is drained, not kept.
constexpr std::size_t kMaxOutput = 64 * 1024;

}  // namespace

std::optional<std::string> run_git_branch(std::filesystem::path const& folder,
                                          Timings const& timings, runtime::Clock& clock) {
  auto const run = process::run_and_capture(
      {"git", "rev-parse", "--abbrev-ref", "HEAD"}, timings.git_branch_timeout, kMaxOutput,
      process::kDefaultCapturePoll, process::default_timings(), clock, {}, folder);
  if (!run || run->timed_out || !run->status || !run->status->success()) return std::nullopt;
  std::string const decoded = text::decode_utf8_lossy(run->output);
  std::string_view const branch = text::trim(decoded);
  if (branch.empty()) return std::nullopt;
  return std::string(branch);
}

}  // namespace quillop::workspace_files::git_branch
