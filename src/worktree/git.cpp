/*
 * Runs git as a child process and turns its output into strings, lists and flags. run_git is the
 * base: it yields trimmed, decoded output or one error text, and the queries for root, branches
 * and dirtiness build on it, reducing a failure to nothing, an empty list or false.
 * check_branch_name looks into the error instead, to separate a git that did not run from a name
 * git rejects. hash8 and sanitize_branch_segment start no process.
 */
#include "worktree/git.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "process/run_and_capture.hpp"
#include "text/siphash.hpp"
#include "text/utf8.hpp"
#include "text/utf8_prefix.hpp"
#include "text/white_space.hpp"

namespace quillop::worktree {
namespace {

// How much of git's error output an error text carries, in characters.
constexpr std::size_t kErrorChars = 500;
// Counted in decoded characters, not bytes, so sixty three-byte characters take 180 bytes.
constexpr std::size_t kSegmentChars = 60;

bool is_alphanumeric(char32_t c) {
  auto const code_point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  auto const type = u_charType(code_point);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(text::trim(text::decode_utf8_lossy(bytes)));
}

// The whole seconds of a deadline as the time-out text names them (at least 1, so a scaled
// deadline of a few milliseconds does not read "0 秒").
std::int64_t whole_seconds(std::chrono::nanoseconds deadline) {
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  return seconds > 0 ? seconds : 1;
}

}  // namespace

// is_git_unavailable_error recognises this text by its beginning and end, so both must change
// together.
std::string git_timeout_text(std::int64_t seconds) { return fmt::format("git 运行超时（{} 秒）", seconds); }

bool is_git_unavailable_error(std::string_view error) {
  return error.starts_with(kGitStartFailure) || (error.starts_with("git 运行超时（") && error.ends_with(" 秒）"));
}

std::expected<std::string, std::string> run_git(GitRunner const& git, std::filesystem::path const& dir,
                                                std::vector<std::string> const& args, std::size_t output_cap) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(git.program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = process::run_and_capture(argv, git.timings.git_deadline, output_cap, git.timings.git_poll,
                                      git.timings.process, *git.clock, {}, dir, kGitErrorCap);
  if (!run) return std::unexpected(std::string(kGitStartFailure) + run.error().message());
  // Tested before the exit status, so a run stopped at the deadline reports the time-out and not
  // how the process ended.
  if (run->timed_out) return std::unexpected(git_timeout_text(whole_seconds(git.timings.git_deadline)));
  bool const success = run->status && run->status->success();
  if (!success) {
    auto const error = decoded_trimmed(run->error_output);
    return std::unexpected(std::string(text::utf8_prefix(error, kErrorChars)));
  }
  // Without git's closing newline, callers can compare the answer directly, as they do with HEAD
  // or a branch name.
  return decoded_trimmed(run->output);
}

bool git_available(GitRunner const& git) {
  auto run = process::run_and_capture({git.program, "--version"}, git.timings.git_deadline, kGitOutputCap,
                                      git.timings.git_poll, git.timings.process, *git.clock);
  return run && !run->timed_out && run->status && run->status->success();
}

std::optional<std::string> repo_main_root(GitRunner const& git, std::filesystem::path const& dir) {
  // git lists the main worktree first, whichever linked one dir lies in, so a first line "worktree
  // /srv/app" yields /srv/app.
  auto listing = run_git(git, dir, {"worktree", "list", "--porcelain"});
  if (!listing) return std::nullopt;
  std::string_view line(*listing);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view prefix = "worktree ";
  if (!line.starts_with(prefix)) return std::nullopt;
  return std::string(line.substr(prefix.size()));
}

std::vector<std::string> list_branches(GitRunner const& git, std::filesystem::path const& dir) {
  auto listing = run_git(git, dir, {"for-each-ref", "--format=%(refname:short)", "refs/heads"});
  std::vector<std::string> names;
  if (!listing) return names;
  std::string_view rest(*listing);
  while (!rest.empty()) {
    auto const end = rest.find('\n');
    names.emplace_back(rest.substr(0, end));
    // Trimming took the last newline, so the final name ends the loop here: "main", newline, "dev"
    // gives main, then dev and the break.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

bool is_dirty(GitRunner const& git, std::filesystem::path const& dir) {
  auto status = run_git(git, dir, {"status", "--porcelain"});
  return status && !status->empty();
}

std::string hash8(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\xFF');
  // The keys are constant, so a text hashes alike in every run, which the folder names from
  // repository_segment depend on. Eight is the minimum width; larger values print more digits.
  return fmt::format("{:08x}", text::siphash13(0, 0, bytes));
}

std::string sanitize_branch_segment(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  while (!text.empty() && chars < kSegmentChars) {
    auto const decoded = text::decode_first_char(text);
    auto const c = decoded.code_point;
    // Each character that fails the test turns into its own underscore, without merging: "a/ b"
    // gives a__b. Dots pass, so ".." comes through unchanged and create_worktree_locked has to
    // refuse it.
    if (decoded.valid && (c == '-' || c == '.' || c == '_' || is_alphanumeric(c)))
      out.append(text.substr(0, decoded.length));
    else
      out.push_back('_');
    text.remove_prefix(decoded.length);
    ++chars;
  }
  return out;
}

std::expected<void, std::string> check_branch_name(GitRunner const& git, std::filesystem::path const& root,
                                                   std::string const& branch) {
  auto refused = [&] { return std::unexpected(fmt::format("git worktree add 失败: '{}' is not a valid branch name", branch)); };
  // git hands the name of `worktree add -b` to an inner `git branch` without "--", so a name
  // that begins with "-" would run as an option there.
  if (branch.empty() || branch.starts_with('-')) return refused();
  // The check also expands "@{-1}" and the like; a name it rewrites names another branch.
  auto checked = run_git(git, root, {"check-ref-format", "--branch", branch});
  if (!checked) {
    // A git that failed to start or timed out says nothing about the name, so its own error is
    // passed on.
    if (is_git_unavailable_error(checked.error())) return std::unexpected(checked.error());
    return refused();
  }
  if (*checked != branch) return refused();
  return {};
}

}  // namespace quillop::worktree
