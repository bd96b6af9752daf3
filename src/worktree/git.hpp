#pragma once

// The one way the native side runs git, and the small helpers over it.
//
// `run_git` starts the git program with an argument vector in a folder (no shell ever sees
// its arguments), standard input empty, output and error captured apart, and gives the
// trimmed output or an error text. Every run has the deadline of `Timings::git_deadline`: at
// the deadline git's whole process group is ended and the run answers
// "git 运行超时（<seconds> 秒）".
//
// Every function blocks its thread until git exits; call them on the blocking pool. None
// takes the registry lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "worktree/timings.hpp"

namespace quillop::worktree {

// How to run git: the program (a bare name is searched in PATH; tests pass a fake), the
// bounds and the clock they are measured on. Requires: `clock` outlives every run.
struct GitRunner {
  std::string program = "git";
  Timings timings{};
  runtime::Clock* clock = nullptr;
};

// Caps of what one run keeps of git's streams; the rest is read and dropped.
inline constexpr std::size_t kGitOutputCap = 64u << 20;
inline constexpr std::size_t kGitErrorCap = 64u << 10;

// The start-failure prefix; a caller can tell "git cannot run" from "git refused" by it.
inline constexpr std::string_view kGitStartFailure = "git 启动失败（未安装或不在 PATH）: ";
// The time-out text for a deadline of `seconds`.
std::string git_timeout_text(std::int64_t seconds);
// True when `error` (an error of `run_git`) says that git could not start or ran out of time.
bool is_git_unavailable_error(std::string_view error);

// Runs git with `args` in `dir`. Success: standard output decoded as UTF-8 (invalid sequences
// replaced) and trimmed. Failure: the start-failure text plus the system's message; the
// time-out text; or, for a non-zero exit or a signal, standard error decoded, trimmed and cut
// to 500 characters. At most `output_cap` bytes of the output are kept.
std::expected<std::string, std::string> run_git(GitRunner const& git, std::filesystem::path const& dir,
                                                std::vector<std::string> const& args,
                                                std::size_t output_cap = kGitOutputCap);

// True when git starts and `--version` exits with success (in this process's folder).
bool git_available(GitRunner const& git);

// The main working tree of the repository that contains `dir` (also from inside a linked
// worktree), exactly as git prints it; nothing when there is none or git fails.
std::optional<std::string> repo_main_root(GitRunner const& git, std::filesystem::path const& dir);

// The short names of the local branches in git's order; empty on any failure.
std::vector<std::string> list_branches(GitRunner const& git, std::filesystem::path const& dir);

// True when git succeeds on `status --porcelain` in `dir` and prints something.
bool is_dirty(GitRunner const& git, std::filesystem::path const& dir);

// SipHash-1-3 (zero keys) of the bytes of `text` followed by 0xFF, in lower-case hex of at
// least eight digits. Pure.
std::string hash8(std::string_view text);

// `text` made usable as one folder name: every character that is not alphanumeric (Unicode
// sense), "-", "." or "_" becomes "_"; cut to 60 characters. Pure.
std::string sanitize_branch_segment(std::string_view text);

// Whether `branch` may be handed to git as a branch name: it does not begin with "-", and
// `git check-ref-format --branch` in `root` accepts it and prints it back unchanged.
// Failure: "git worktree add 失败: '<branch>' is not a valid branch name".
std::expected<void, std::string> check_branch_name(GitRunner const& git, std::filesystem::path const& root,
                                                   std::string const& branch);

}  // namespace quillop::worktree
