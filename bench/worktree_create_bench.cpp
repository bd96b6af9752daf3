// Worktree creation as the create command does it (the creation under the registry lock, then
// the limit) in a repository of 10,000 files whose registry already holds 50 task records,
// against what its work cannot avoid: `git worktree add -b <branch> <folder> HEAD` run
// straight in the same repository. Each sample makes a new branch and worktree with each;
// the registry is put back to its 50 records before every creation.
// Goal: the median of the creations within 1.25 of the median of the plain adds.
// Run: build/bench/programs/worktree_create_bench [samples]
//
// The program works in a temporary folder of its own (its own HOME) and removes it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "timing.hpp"
#include "worktree/registry.hpp"
#include "worktree/service.hpp"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
namespace worktree = quillop::worktree;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kTaskRecords = 50;

// Runs git with `args` in `dir`, its output dropped; false when it does not exit 0.
bool git(fs::path const& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int const spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path make_repository(fs::path const& root) {
  auto const repo = root / "repo";
  for (int folder = 0; folder < kFolders; ++folder) {
    auto const dir = repo / fmt::format("pkg{:03}", folder);
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file)
      std::ofstream(dir / fmt::format("file{:03}.ts", file))
          << fmt::format("export const value{} = {};\n", file, folder * kFilesPerFolder + file);
  }
  if (!git(repo, {"init", "-q", "-b", "main"}) || !git(repo, {"add", "-A"}) ||
      !git(repo, {"commit", "-q", "-m", "files"})) {
    std::fprintf(stderr, "cannot make the repository\n");
    std::exit(1);
  }
  return repo;
}

// Task records of other tasks of the repository, as earlier runs would have left them.
std::vector<worktree::WorktreeRecord> task_records(fs::path const& repo, fs::path const& home) {
  std::vector<worktree::WorktreeRecord> records;
  for (int i = 0; i < kTaskRecords; ++i) {
    auto const hex = fmt::format("{:08x}", i);
    records.push_back({.id = "wt_" + hex,
                       .repo_root = repo.string(),
                       .source_workspace = repo.string(),
                       .path = (home / ".quillop" / "worktrees" / "repo" / ("quillop_task-" + hex)).string(),
                       .branch = "quillop/task-" + hex,
                       .base_branch = "main",
                       .base_commit = std::string(40, '0'),
                       .purpose = "task",
                       .created_at = "2026-01-01T00:00:00+00:00",
                       .last_active_at = "2026-01-01T00:00:00+00:00"});
  }
  return records;
}

int run(int samples) {
  char pattern[] = "/tmp/quillop-worktree-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fs::path const root = pattern;
  auto const home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);

  auto const repo = make_repository(root);
  auto const records = task_records(fs::canonical(repo), home);
  fs::create_directories(root / "plain");

  quillop::runtime::SystemClock clock;
  quillop::runtime::Runtime runtime;
  worktree::WorktreeService service(runtime, clock, worktree::Timings{});

  std::vector<double> ours;
  std::vector<double> plain;
  for (int i = 0; i < samples; ++i) {
    if (!worktree::save_registry(records)) return 1;
    auto start = Clock::now();
    auto made = runtime.block_on(service.create_worktree(repo.string(), fmt::format("bench/ours-{}", i),
                                                         worktree::default_purpose()));
    if (made) runtime.block_on(service.enforce_limit());
    ours.push_back(millis_since(start));
    if (!made) {
      std::fprintf(stderr, "creation failed: %s\n", made.error().c_str());
      return 1;
    }

    start = Clock::now();
    bool const added = git(repo, {"worktree", "add", "-b", fmt::format("bench/plain-{}", i),
                                  (root / "plain" / std::to_string(i)).string(), "HEAD"});
    plain.push_back(millis_since(start));
    if (!added) {
      std::fprintf(stderr, "git worktree add failed\n");
      return 1;
    }
  }

  double const ours_ms = median(ours);
  double const plain_ms = median(plain);
  std::printf("repository: %d files, registry: %d task records, samples: %d\n", kFolders * kFilesPerFolder,
              kTaskRecords, samples);
  std::printf("creation (create + limit): median %.1f ms\n", ours_ms);
  std::printf("git worktree add -b:       median %.1f ms\n", plain_ms);
  std::printf("ratio %.2f (goal <= 1.25): %s\n", ours_ms / plain_ms, ours_ms / plain_ms <= 1.25 ? "met" : "missed");

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  return bench::run(samples);
}
