// The task store's commit (copy the map, change one task, rewrite "tasks.jsonl" with its
// flushes, swap) with 1,000 and 10,000 tasks of 50 history entries each, against the disk
// work alone: one write, fsync, rename and folder fsync of the same bytes. Every change of a
// task pays a commit, so it should cost little more than the rewrite it cannot avoid; the
// goal is a ratio within 1.3 at the median and at the 95th percentile.
// Run: build/bench/programs/task_store_commit_bench [samples]
//
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk_baseline.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_store.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace task_center = quillop::task_center;
namespace task_store = quillop::task_store;
using Clock = std::chrono::steady_clock;

constexpr int kHistoryPerTask = 50;

// Builds the same task for the same `i` on each call, so the file written for the store and the
// map kept for comparison hold equal tasks without sharing any state.
task_center::Task make_task(int i) {
  task_center::Task task;
  // Adding `i` to a twelve-digit number keeps the last group at twelve digits for both task
  // counts, so ids stay unique and equally long.
  task.id = "0b6f3c1e-5d2a-4c8e-9f10-" + std::to_string(100000000000 + i);
  task.name = "Summarise the issues of workspace " + std::to_string(i % 10);
  task.executor = task_center::TaskExecutor::agent;
  task.workspace_id = "workspace-" + std::to_string(i % 10);
  task.workspace_path = "/home/user/projects/workspace-" + std::to_string(i % 10);
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.cron_expression = "0 9 * * *";
  task.run_mode = task_center::TaskRunMode::single_session;
  task.session_ids = {"session-a-" + std::to_string(i), "session-b-" + std::to_string(i)};
  task.status = task_center::TaskStatus::stopped;
  task.tags = {"digest", "daily"};
  task.created_at = 1740790800000 + i;
  task.updated_at = task.created_at;
  task.dispatch_origin = task_center::TaskDispatchOrigin::direct;
  // The entries form an unbroken chain: entry 0 goes from nothing to running, entry 1 from running
  // to stopped, entry 2 from stopped to running. With 50 entries the last one (h = 49) ends in
  // stopped, which matches `status` above; an odd `kHistoryPerTask` would break that agreement.
  for (int h = 0; h < kHistoryPerTask; ++h) {
    bool const up = h % 2 == 0;
    task.status_history.push_back(task_center::StatusTransition{
        .from = h == 0 ? std::nullopt
                       : std::optional(up ? task_center::TaskStatus::stopped
                                          : task_center::TaskStatus::running),
        .to = up ? task_center::TaskStatus::running : task_center::TaskStatus::stopped,
        .at = task.created_at + h * 60'000,
        .actor = task_center::TransitionActor::system,
        .message = up ? "Scheduled run started" : "Run finished; waiting for the next due time",
        .source = task_center::TransitionSource::scheduler});
  }
  return task;
}


// `measure` fills this by position, so the order of the fields must match its return statement.
// The four `Percentiles` have the same type, and the compiler would not notice two of them
// swapped.
struct Result {
  int tasks = 0;
  std::size_t bytes = 0;
  Percentiles commit;
  Percentiles baseline;
  // Where the commit's time beyond the disk goes: the copy of the map (pointers to shared
  // tasks), and what serialising every task afresh would cost, which reused lines avoid.
  Percentiles copy;
  Percentiles serialize;
};

// Times four things in each pass: the commit, the plain rewrite of the same bytes, the map copy
// and a full serialisation. `count` and `samples` must be at least 1, because a task is looked up
// by id and the percentiles need values.
Result measure(fs::path const& root, quillop::runtime::Runtime& runtime, int count, int samples) {
  fs::path const data = root / ("data-" + std::to_string(count));
  fs::create_directories(data);
  {
    // The inner scope closes the stream, so the whole file is written out before the store opens
    // it.
    std::ofstream out(data / "tasks.jsonl", std::ios::binary);
    for (int i = 0; i < count; ++i) out << make_task(i).to_json_text() << '\n';
  }
  // The store receives pointers to both registries. They are declared before it and are therefore
  // destroyed after it.
  quillop::session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry control;
  quillop::session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry sessions;
  auto store = task_store::TaskStore::open(
      data, task_store::StoreContext{.runtime = &runtime,
                                     .task_control = &control,
                                     .session_lifecycle = &sessions,
                                     .neighbours = task_store::idle_neighbours()});
  // A store that opened read-only could not give meaningful commit times, so the run ends here
  // with the reason.
  if (store->read_only_reason()) {
    std::fprintf(stderr, "store is read-only: %s\n", store->read_only_reason()->c_str());
    std::exit(1);
  }

  std::vector<double> commits;
  std::vector<double> baselines;
  std::vector<double> copies;
  std::vector<double> serializations;
  // A second map outside the store. It is never changed, so each pass copies and serialises the
  // same content.
  task_store::TaskMap map;
  for (int i = 0; i < count; ++i) {
    task_store::put_task(map, make_task(i));
  }
  // A task from the middle of the set, such as number 500 of 1,000; the same one is changed in
  // every pass.
  std::string const id = make_task(count / 2).id;
  for (int s = 0; s < samples + 1; ++s) {
    // Built anew in each pass because `commit` is given it by move.
    task_store::TaskStore::Change<int> change =
        [&](task_store::TaskMap& copy) -> std::expected<int, std::string> {
      // The map holds pointers to shared tasks, so the change works on a copy of the task and puts
      // that back. Writing through the pointer would also reach other maps that share the task.
      task_center::Task task = *copy.at(id);
      // Makes the task differ from its stored form in every pass. The number keeps its digit
      // count, so the file keeps its size, which the size comparison further down relies on.
      task.updated_at += 1;
      task_store::put_task(copy, std::move(task));
      return 0;
    };
    auto start = Clock::now();
    // The time includes handing the work to the runtime and waiting for it, as a blocking caller
    // would see it.
    auto committed = runtime.block_on(store->commit<int>(std::move(change)));
    double const commit_ms = millis_since(start);
    if (!committed) {
      std::fprintf(stderr, "commit failed: %s\n", committed.error().c_str());
      std::exit(1);
    }
    // Read back between the two timed parts, so the baseline writes exactly the bytes the commit
    // just produced and neither time includes the reading.
    std::ifstream in(data / "tasks.jsonl", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    start = Clock::now();
    if (!write_sync_rename(data, "baseline.jsonl", bytes)) {
      std::fprintf(stderr, "baseline write failed\n");
      std::exit(1);
    }
    double const baseline_ms = millis_since(start);
    start = Clock::now();
    task_store::TaskMap copy = map;
    double const copy_ms = millis_since(start);
    start = Clock::now();
    std::size_t serialized = 0;
    // The added 1 is the newline after each task. Summing the sizes also gives the serialised text
    // a use, and the total is checked against the file.
    for (auto const& [key, task] : copy) serialized += task->to_json_text().size() + 1;
    double const serialize_ms = millis_since(start);
    // Only a warning: a difference means the serialisation time describes other content than the
    // file, but the commit and baseline times still stand.
    if (serialized != bytes.size()) std::fprintf(stderr, "serialized size differs from the file\n");
    if (s == 0) continue;  // the first of each warms the page cache and the allocator
    commits.push_back(commit_ms);
    baselines.push_back(baseline_ms);
    copies.push_back(copy_ms);
    serializations.push_back(serialize_ms);
  }
  // Positional, in the order of the fields of `Result`. The file size is taken after the last
  // commit.
  return {count,
          fs::file_size(data / "tasks.jsonl"),
          percentiles(commits),
          percentiles(baselines),
          percentiles(copies),
          percentiles(serializations)};
}

}  // namespace bench

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in `atoi` and is then raised to 1, so there is always a
  // sample to take percentiles of.
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillop-bench-store-XXXXXX").string();
  // `mkdtemp` replaces the X characters inside the string itself, so `pattern` holds the real
  // folder name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path const root = pattern;
  ::setenv("HOME", root.c_str(), 1);

  std::vector<bench::Result> results;
  {
    // The runtime lives in its own scope, so its threads are gone before the folder is removed at
    // the end.
    quillop::runtime::Runtime runtime(quillop::runtime::RuntimeOptions{
        .worker_threads = 2, .blocking_threads = 2, .name = "bench"});
    for (int count : {1000, 10000})
      results.push_back(bench::measure(root, runtime, count, samples));
  }
  std::printf("%-7s %11s %12s %12s %14s %14s %9s %9s\n", "tasks", "bytes", "commit p50",
              "commit p95", "baseline p50", "baseline p95", "ratio p50", "ratio p95");
  bool within = true;
  for (auto const& r : results) {
    double const ratio50 = r.commit.p50 / r.baseline.p50;
    double const ratio95 = r.commit.p95 / r.baseline.p95;
    // One miss is enough: both percentiles must hold at both sizes. A commit of 12 ms over a
    // baseline of 10 ms gives 1.2 and passes; 14 ms gives 1.4 and fails the whole goal.
    within = within && ratio50 <= 1.3 && ratio95 <= 1.3;
    std::printf("%-7d %11zu %9.2f ms %9.2f ms %11.2f ms %11.2f ms %9.2f %9.2f\n", r.tasks, r.bytes,
                r.commit.p50, r.commit.p95, r.baseline.p50, r.baseline.p95, ratio50, ratio95);
  }
  std::printf("goal (ratio within 1.3): %s\n", within ? "met" : "missed");
  std::printf("\n%-7s %14s %14s %16s %16s\n", "tasks", "map copy p50", "map copy p95",
              "serialize p50", "serialize p95");
  for (auto const& r : results)
    std::printf("%-7d %11.2f ms %11.2f ms %13.2f ms %13.2f ms\n", r.tasks, r.copy.p50, r.copy.p95,
                r.serialize.p50, r.serialize.p95);
  // With an error code the removal does not throw, so a leftover file cannot turn a finished run
  // into a crash.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // A missed goal is only printed; the exit status stays 0.
  return 0;
}
