// Two costs the task scheduler adds to the application.
//
// 1. A task list as the interface asks for it: 10,000 tasks, 100 of them executing, listed
//    with `TaskStore::list` and joined with the scheduler's `executing_snapshot` (one read of
//    the executions map, one lookup per task), against `TaskStore::list` alone. Goal: the
//    joined list within 1.1x of the bare list at the median.
// 2. 10,000 armed tasks with nothing due for a minute (each loop wakes every 30 s, re-reads
//    its task and sleeps again) against 10,000 bare 30 s sleeps on the same runtime for the
//    same minute. Goal: process CPU time within 1.5x, and no thread per task (the thread
//    count stays that of the runtime).
// Run: build/bench/programs/task_scheduler_bench [list samples] [idle seconds]
//
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "store_scheduler.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_store/task_store.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace task_center = quillop::task_center;
namespace task_store = quillop::task_store;
namespace task_scheduler = quillop::task_scheduler;
namespace runtime = quillop::runtime;
using Steady = std::chrono::steady_clock;

constexpr int kTasks = 10'000;
constexpr int kExecuting = 100;

std::string task_id(int i) {
  return "0b6f3c1e-5d2a-4c8e-9f10-" + std::to_string(100000000000 + i);
}

// A running recurring task that last ran `last_ran_ms`: its hourly interval is not due for
// most of an hour.
task_center::Task make_task(int i, std::int64_t last_ran_ms) {
  task_center::Task task;
  task.id = task_id(i);
  task.name = "Summarise the issues of workspace " + std::to_string(i % 10);
  task.executor = task_center::TaskExecutor::agent;
  task.workspace_id = "workspace-" + std::to_string(i % 10);
  task.workspace_path = "/home/user/projects/workspace-" + std::to_string(i % 10);
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  task.run_mode = task_center::TaskRunMode::single_session;
  task.session_ids = {"session-a-" + std::to_string(i)};
  task.status = task_center::TaskStatus::running;
  task.tags = {"digest", "daily"};
  task.created_at = last_ran_ms - 86'400'000 + i;
  task.updated_at = last_ran_ms;
  task.last_executed_at = last_ran_ms;
  task.execution_count = 3;
  task.dispatch_origin = task_center::TaskDispatchOrigin::direct;
  task.status_history.push_back(
      task_center::StatusTransition{.from = task_center::TaskStatus::todo,
                                    .to = task_center::TaskStatus::running,
                                    .at = task.created_at,
                                    .actor = task_center::TransitionActor::user,
                                    .message = std::nullopt,
                                    .source = task_center::TransitionSource::ui});
  return task;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return -1;
}

// The store over `data`, its file holding `kTasks` running tasks that last ran now.
struct Fixture : StoreAndScheduler {
  Fixture(fs::path const& data, runtime::Runtime& rt, runtime::Clock& clock)
      : StoreAndScheduler(write_tasks(data, clock), rt, clock) {}

  static fs::path const& write_tasks(fs::path const& data, runtime::Clock& clock) {
    fs::create_directories(data);
    std::ofstream out(data / "tasks.jsonl", std::ios::binary);
    auto const now = clock.system_now().count();
    for (int i = 0; i < kTasks; ++i) out << make_task(i, now).to_json_text() << '\n';
    return data;
  }
};

task_center::TaskListFilter all_tasks() {
  task_center::TaskListFilter filter;
  filter.include_deleted = false;
  filter.include_managed = true;
  return filter;
}

// What a task list does with the scheduler's answer: one row per task with its state.
boost::asio::awaitable<std::size_t> joined_list(Fixture& f) {
  auto listing = f.store->list(all_tasks());
  auto tasks = co_await std::move(listing);
  auto snapshotting = f.scheduler->executing_snapshot();
  auto snapshot = co_await std::move(snapshotting);
  std::size_t executing = 0;
  for (auto const& task : tasks) {
    auto found = snapshot.find(task.id);
    if (found != snapshot.end()) ++executing;
  }
  co_return executing;
}

boost::asio::awaitable<std::size_t> bare_list(Fixture& f) {
  auto listing = f.store->list(all_tasks());
  auto tasks = co_await std::move(listing);
  co_return tasks.size();
}

void list_bench(fs::path const& root, runtime::Runtime& rt, int samples) {
  Fixture f(root / "list", rt, runtime::system_clock());
  for (int i = 0; i < kExecuting; ++i) {
    auto claimed =
        rt.block_on(task_scheduler::claim_execution_if_open(*f.scheduler->core(), task_id(i * 97)));
    if (!claimed) {
      std::fprintf(stderr, "claim failed: %s\n", claimed.error().c_str());
      std::exit(1);
    }
  }
  std::vector<double> bare;
  std::vector<double> joined;
  for (int s = 0; s < samples + 2; ++s) {
    auto start = Steady::now();
    auto const rows = rt.block_on(bare_list(f));
    double const bare_ms = millis_since(start);
    start = Steady::now();
    auto const executing = rt.block_on(joined_list(f));
    double const joined_ms = millis_since(start);
    if (rows != kTasks || executing != kExecuting) {
      std::fprintf(stderr, "listed %zu tasks, %zu executing\n", rows, executing);
      std::exit(1);
    }
    if (s < 2) continue;  // warm-up
    bare.push_back(bare_ms);
    joined.push_back(joined_ms);
  }
  double const ratio = median(joined) / median(bare);
  std::printf("list of %d tasks, %d executing, %d samples\n", kTasks, kExecuting, samples);
  std::printf("  TaskStore::list alone      p50 %8.2f ms\n", median(bare));
  std::printf("  joined with the snapshot   p50 %8.2f ms\n", median(joined));
  std::printf("  ratio %.3f (goal <= 1.1): %s\n\n", ratio, ratio <= 1.1 ? "met" : "missed");
}

struct IdleResult {
  double cpu = 0;
  int threads_before = 0;
  int threads_during = 0;
};

boost::asio::awaitable<void> bare_sleeper(runtime::Clock& clock, std::chrono::milliseconds until,
                                          std::shared_ptr<std::atomic<int>> wakes) {
  while (clock.now() < until) {
    co_await clock.sleep_for(std::chrono::seconds(30));
    wakes->fetch_add(1);
  }
}

// A loop's wait without the loop: the 30 s sleep raced against a wake-up signal that never
// fires, as each armed task waits. Tells the wait's own cost from the pass around it.
boost::asio::awaitable<void> raced_sleeper(runtime::Clock& clock, std::chrono::milliseconds until,
                                           std::shared_ptr<std::atomic<int>> wakes) {
  runtime::Notify wake;
  while (clock.now() < until) {
    (void)co_await clock.sleep_until_or_notified(clock.now() + std::chrono::seconds(30), wake);
    wakes->fetch_add(1);
  }
}

IdleResult idle_sleeps(runtime::Runtime& rt, int seconds, bool raced) {
  auto& clock = runtime::system_clock();
  auto wakes = std::make_shared<std::atomic<int>>(0);
  int const before = thread_count();
  auto const until = clock.now() + std::chrono::seconds(seconds);
  std::vector<runtime::JoinHandle<void>> sleepers;
  sleepers.reserve(kTasks);
  double const cpu0 = cpu_seconds();
  for (int i = 0; i < kTasks; ++i)
    sleepers.push_back(
        rt.spawn(raced ? raced_sleeper(clock, until, wakes) : bare_sleeper(clock, until, wakes)));
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  int const during = thread_count();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - seconds / 2));
  double const cpu = cpu_seconds() - cpu0;
  for (auto& sleeper : sleepers) sleeper.abort();
  return {cpu, before, during};
}

IdleResult idle_scheduler(fs::path const& root, runtime::Runtime& rt, int seconds) {
  Fixture f(root / "idle", rt, runtime::system_clock());
  int const before = thread_count();
  for (int i = 0; i < kTasks; ++i) {
    auto started = rt.block_on(f.scheduler->start(task_id(i)));
    if (!started) {
      std::fprintf(stderr, "arming failed: %s\n", started.error().c_str());
      std::exit(1);
    }
  }
  // Arming is not what is measured: the minute starts once every loop's first pass (the
  // task read, the due time) is over and it sleeps.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double const cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  int const during = thread_count();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - seconds / 2));
  double const cpu = cpu_seconds() - cpu0;
  for (int i = 0; i < 10; ++i) {
    auto armed = rt.block_on(f.scheduler->is_armed(task_id(i * 997)));
    if (!armed) {
      std::fprintf(stderr, "task %d is not armed any more\n", i * 997);
      std::exit(1);
    }
  }
  rt.block_on(f.scheduler->shutdown_all());
  return {cpu, before, during};
}

}  // namespace bench

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  int const seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 60;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillop-bench-scheduler-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path const root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  {
    quillop::runtime::Runtime runtime(quillop::runtime::RuntimeOptions{
        .worker_threads = 4, .blocking_threads = 8, .name = "bench"});
    bench::list_bench(root, runtime, samples);

    auto const sleeps = bench::idle_sleeps(runtime, seconds, false);
    auto const raced = bench::idle_sleeps(runtime, seconds, true);
    auto const armed = bench::idle_scheduler(root, runtime, seconds);
    double const ratio = armed.cpu / std::max(sleeps.cpu, 1e-6);
    std::printf("%d idle tasks for %d s on one runtime (4 workers)\n", bench::kTasks, seconds);
    std::printf("  bare 30 s sleeps   cpu %7.3f s, threads %d before, %d during\n", sleeps.cpu,
                sleeps.threads_before, sleeps.threads_during);
    std::printf("  sleeps raced with a wake-up signal cpu %7.3f s (the loop's wait alone)\n",
                raced.cpu);
    std::printf("  armed tasks        cpu %7.3f s, threads %d before, %d during\n", armed.cpu,
                armed.threads_before, armed.threads_during);
    std::printf("  cpu ratio %.3f (goal <= 1.5): %s; thread per task: %s\n", ratio,
                ratio <= 1.5 ? "met" : "missed",
                armed.threads_during - armed.threads_before >= bench::kTasks ? "yes" : "no");
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
