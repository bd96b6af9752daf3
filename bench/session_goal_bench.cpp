// The goal manager's commit step (copy the goals, change one as a finalized turn would,
// rewrite "session_goals.json" under its lock directory with its flushes, swap) with 1,000
// goals stored, against the disk work alone: one write, fsync, rename and folder fsync of the
// same bytes. Every change of a goal pays a commit, so it should cost little more than the
// rewrite it cannot avoid; the goal is a ratio within 1.3 at the median.
//
// Then the session protection's question, `has_session_identity_protection`, over the same
// 1,000 goals (an asynchronous read lock and a hash look-up), against a hash-map look-up under
// a std::mutex: nanoseconds per question, asked in a loop on one runtime task.
//
// Run: build/bench/programs/session_goal_bench [samples]
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/clock.hpp"
#include "disk_baseline.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/store.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace goals = quillop::session_goal;
using Clock = std::chrono::steady_clock;

constexpr int kGoals = 1000;
// With 1,000 sessions this is 200 passes, so every session is asked equally often. Both question
// loops use this count and divide by it.
constexpr int kQuestions = 200'000;

// Builds goal `i` from its index alone, so a second call with the same `i` gives the same id;
// `main` relies on that to name the stored goal it changes.
goals::SessionGoal make_goal(int i) {
  goals::SessionGoal goal;
  char id[40];
  // The product wraps modulo 2^32, and because the multiplier is odd, different indices still give
  // different ids. `%032x` pads to 32 digits: with the prefix of 5 and the terminator that makes
  // 38 bytes, within the buffer's 40.
  std::snprintf(id, sizeof id, "goal_%032x", i * 2654435761u);
  goal.id = id;
  goal.workspace_path = "/home/user/projects/workspace-" + std::to_string(i % 10);
  // The large base keeps the last group at twelve digits for every index, so the id has the 36
  // characters of a UUID.
  goal.session_id = "0b6f3c1e-5d2a-4c8e-9f10-" + std::to_string(100000000000 + i);
  goal.objective =
      "Keep the issues of workspace " + std::to_string(i % 10) +
      " triaged: label every new issue, answer the questions you can and close duplicates";
  // Indices 0, 3, ... 999 are complete: 334 goals, leaving 666 active. `ask_locked_map` repeats
  // this split as `i % 3 != 0`, so the two have to change together.
  goal.status = i % 3 == 0 ? goals::GoalStatus::complete : goals::GoalStatus::active;
  goal.end_conditions.max_executions = 50;
  goal.permission_mode = "acceptEdits";
  // At most 39, below the 50 executions allowed above. The duration and token totals use the same
  // remainder, so a goal without turns has zero totals.
  goal.turn_count = static_cast<std::uint32_t>(i % 40);
  goal.created_at = {1'740'790'800 + i, 0};
  goal.updated_at = {1'740'790'800 + i, 250'000'000};
  goal.total_duration_ms = 90'000u * static_cast<std::uint64_t>(i % 40);
  goal.total_tokens = 12'000u * static_cast<std::uint64_t>(i % 40);
  goal.last_executed_at = goal.updated_at;
  goal.revision = 3 + static_cast<std::uint64_t>(i % 40);
  return goal;
}


// Both references stay valid across the suspensions because `main` waits in `block_on` until the
// coroutine has finished.
boost::asio::awaitable<double> ask_goal_manager(goals::SessionGoalManager& manager,
                                                std::vector<std::string> const& sessions) {
  std::size_t yes = 0;
  auto const start = Clock::now();
  for (int i = 0; i < kQuestions; ++i) {
    auto answer = co_await manager.has_session_identity_protection(
        sessions[static_cast<std::size_t>(i) % sessions.size()]);
    // Counts an answer only if it succeeded and is true. The total is used after the loop, so the
    // answers are not dead values, and a total of zero exposes a run that found nothing protected.
    if (answer && *answer) ++yes;
  }
  auto const elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (yes == 0) std::fprintf(stderr, "no session was protected\n");
  co_return elapsed / kQuestions;
}

double ask_locked_map(std::vector<std::string> const& sessions) {
  std::mutex mutex;
  std::unordered_map<std::string, bool> map;
  // Relies on `sessions[i]` belonging to goal `i`. The map is filled before the clock starts, so
  // only look-ups are timed.
  for (int i = 0; i < kGoals; ++i) map.emplace(sessions[static_cast<std::size_t>(i)], i % 3 != 0);
  std::size_t yes = 0;
  auto const start = Clock::now();
  for (int i = 0; i < kQuestions; ++i) {
    // Taken and released for every question, as separate callers would do. No other thread uses
    // this mutex, so the figure is the uncontended cost.
    std::lock_guard lock(mutex);
    auto found = map.find(sessions[static_cast<std::size_t>(i) % sessions.size()]);
    if (found != map.end() && found->second) ++yes;
  }
  auto const elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (yes == 0) std::fprintf(stderr, "no session was protected\n");
  return elapsed / kQuestions;
}

}  // namespace bench

int main(int argc, char** argv) {
  // `atoi` gives 0 for text that is not a number; `max` lifts that and negative counts to 1, so
  // the percentiles have at least one sample.
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // Not const, because `mkdtemp` writes the final name over the X's in place; `root` is taken only
  // after that.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillop-bench-goals-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path const root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  auto const data = root / ".quillop";
  std::filesystem::create_directories(data);

  std::vector<std::string> sessions;
  {
    quillop::session_goal::GoalMap map;
    for (int i = 0; i < bench::kGoals; ++i) {
      auto goal = bench::make_goal(i);
      // Copied before the goal is moved into the map. Pushing in index order gives the position
      // that `ask_locked_map` depends on.
      sessions.push_back(goal.session_id);
      map.emplace(goal.session_id, std::move(goal));
    }
    // Runs before the manager is created, so the manager starts on a path that already holds all
    // the goals.
    auto persisted = quillop::session_goal::store::persist_blocking(
        data / "session_goals.json", map, quillop::session_goal::store::lock_options({}));
    if (!persisted) {
      std::fprintf(stderr, "could not write the store: %s\n", persisted.error().c_str());
      return 1;
    }
  }

  std::vector<double> commits;
  std::vector<double> baselines;
  std::size_t bytes_written = 0;
  double manager_ns = 0;
  double locked_ns = 0;
  {
    // Declared before the manager, which gets a pointer to it through the context, so it is
    // destroyed after the manager. The block ends both before the folder is removed.
    quillop::runtime::Runtime runtime(quillop::runtime::RuntimeOptions{
        .worker_threads = 2, .blocking_threads = 2, .name = "bench"});
    bench::goals::GoalManagerContext context;
    context.runtime = &runtime;
    context.clock = &quillop::runtime::system_clock();
    context.store_path = data / "session_goals.json";
    auto manager = bench::goals::SessionGoalManager::create(std::move(context));
    if (manager->store_error()) {
      std::fprintf(stderr, "store unavailable: %s\n", manager->store_error()->c_str());
      return 1;
    }
    auto const goal_id = bench::make_goal(bench::kGoals / 2 + 1).id;
    for (int s = 0; s < samples + 1; ++s) {
      // Built anew on each pass because `commit` receives it by move, and before the clock starts
      // so that building it is not timed.
      bench::goals::SessionGoalManager::Mutation<bool> finalize =
          [](bench::goals::SessionGoal& goal) -> bench::goals::GoalResult<bool> {
        goal.turn_count += 1;
        goal.total_duration_ms += 1500;
        goal.total_tokens += 2000;
        goal.consecutive_failures = 0;
        goal.revision = bench::goals::raise(goal.revision);
        return true;
      };
      auto start = bench::Clock::now();
      auto committed = runtime.block_on(manager->commit<bool>(goal_id, std::move(finalize)));
      double const commit_ms = bench::millis_since(start);
      if (!committed) {
        std::fprintf(stderr, "commit failed: %s\n", committed.error().text().c_str());
        return 1;
      }
      // Read between the two timed spans: the baseline gets exactly the bytes this commit left,
      // and the reading counts for neither side.
      std::ifstream in(data / "session_goals.json", std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), {}};
      bytes_written = bytes.size();
      start = bench::Clock::now();
      // The same folder keeps both writes on one file system, and the other name leaves the
      // store's file alone.
      if (!bench::write_sync_rename(data, "baseline.json", bytes)) {
        std::fprintf(stderr, "baseline write failed\n");
        return 1;
      }
      double const baseline_ms = bench::millis_since(start);
      if (s == 0) continue;  // the first warms the page cache and the allocator
      commits.push_back(commit_ms);
      baselines.push_back(baseline_ms);
    }
    manager_ns = runtime.block_on(bench::ask_goal_manager(*manager, sessions));
    locked_ns = bench::ask_locked_map(sessions);
  }
  std::filesystem::remove_all(root);

  auto const commit = bench::percentiles(commits);
  auto const baseline = bench::percentiles(baselines);
  // A ratio of two medians, not the median of paired ratios: 6.0 ms against 5.0 ms gives 1.20 and
  // prints "within", 7.0 ms gives 1.40 and prints "OVER".
  double const ratio50 = commit.p50 / baseline.p50;
  double const ratio95 = commit.p95 / baseline.p95;
  std::printf("goals %d, file %zu bytes, %d samples\n", bench::kGoals, bytes_written, samples);
  std::printf("commit    p50 %8.3f ms  p95 %8.3f ms\n", commit.p50, commit.p95);
  std::printf("baseline  p50 %8.3f ms  p95 %8.3f ms\n", baseline.p50, baseline.p95);
  std::printf("ratio     p50 %8.2f     p95 %8.2f     (goal <= 1.3 at p50): %s\n", ratio50, ratio95,
              ratio50 <= 1.3 ? "within" : "OVER");
  std::printf(
      "has_session_identity_protection %8.1f ns/question; locked hash map %8.1f ns/question\n",
      manager_ns, locked_ns);
  return 0;
}
