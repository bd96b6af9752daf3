#pragma once

// A workspace's commit graph: one `git log` over every branch in topological order, one line
// per commit with its fields separated by U+001F, parsed into `GitGraphCommit` records in
// git's order. The layout of the graph is the interface's business; this only lists commits.
//
// Everything here blocks while git runs; call `read_git_graph` on a blocking worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quillop::git_graph {

struct GitGraphCommit {
  std::string hash;
  std::vector<std::string> parents;  // empty for a root commit, two or more for a merge
  std::string author;
  std::int64_t timestamp = 0;  // author time, seconds since the Unix epoch
  std::string subject;
  std::vector<std::string> refs;  // each exactly as git writes it ("HEAD -> main", "tag: v1")

  friend bool operator==(GitGraphCommit const&, GitGraphCommit const&) = default;
};

// The reply form: an object with hash, parents, author, timestamp, subject and refs, in that
// order, every member always present.
boost::json::value to_json(GitGraphCommit const& commit);
boost::json::value to_json(std::vector<GitGraphCommit> const& commits);

inline constexpr std::uint64_t default_commit_count = 1000;
inline constexpr std::uint64_t max_commit_count = 5000;

// How many commits to ask for: `default_commit_count` without a limit, 0 raised to 1, anything
// above `max_commit_count` lowered to it.
std::uint64_t commit_count(std::optional<std::uint64_t> limit);

// One log line, or nothing when it does not parse (no field separator, a time that is not a
// signed 64-bit decimal, fewer than five fields).
std::optional<GitGraphCommit> parse_commit_line(std::string_view line);

// Every line of `output` that parses, in order; lines end at "\n", a "\r" before it dropped.
std::vector<GitGraphCommit> parse_log_output(std::string_view output);

// How git is reached: whether it can start, and one run of it with an argument vector in a
// folder, answering its trimmed output or its failure text. The application fills it from the
// worktree area's runner (which keeps each run inside its deadline); tests hand in the same.
// Both functions block; they may be called from any thread.
struct GitGraphGit {
  std::function<bool()> available;
  std::function<std::expected<std::string, std::string>(std::filesystem::path const& dir,
                                                        std::vector<std::string> const& args)>
      run;
};

// The graph of the repository that holds `workspace`, at most `commit_count(limit)` commits.
// Fails with "git 不可用（未安装或不在 PATH）" when git cannot run, "工作区不存在：<workspace>"
// when the folder does not exist (a link to a folder counts), and otherwise with git's own
// failure text, unchanged. A repository without commits gives an empty list.
// Requires: both functions of `git` are set.
std::expected<std::vector<GitGraphCommit>, std::string> read_git_graph(GitGraphGit const& git,
                                                                       std::string const& workspace,
                                                                       std::optional<std::uint64_t> limit);

}  // namespace quillop::git_graph
