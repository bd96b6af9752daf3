#pragma once

// Real git repositories in scratch folders for the commit-graph tests, made with the git on
// PATH under a fixed identity and fixed times, so every hash and time is the same each run.

#include <filesystem>
#include <string>
#include <vector>

#include "git_graph/git_graph.hpp"

namespace quillop::git_graph::testing {

// Sets the author and committer (name, mail, time) and keeps the system and user git
// configuration out, for every git this process starts from now on.
void use_test_identity();

// Runs git in `dir` and answers its trimmed output; a failing git fails the test.
std::string git(std::filesystem::path const& dir, std::vector<std::string> const& args);

// `git init -b main` in a new folder `dir`.
void init_repository(std::filesystem::path const& dir);

// Writes `file` and commits it with `subject`; answers the new commit's hash.
std::string commit_file(std::filesystem::path const& dir, std::string const& file, std::string const& subject);

// Feeds `stream` to `git fast-import` in `dir`.
void fast_import(std::filesystem::path const& dir, std::string const& stream);

// A fast-import stream of `count` commits on main, one file each, with a side branch merged
// back every `merge_every` commits and a tag every `tag_every` (0: none).
std::string linear_history_stream(int count, int merge_every, int tag_every);

// The real runner, as the application wires it.
GitGraphGit real_git();

}  // namespace quillop::git_graph::testing
