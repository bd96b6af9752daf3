// Two costs of the cron surface.
//
// 1. `cmd_get_cron_tasks` over the bridge (request line in, answer line out, through the main
//    loop, the command table and the projection) with 5,000 tasks, against the manager's
//    in-process `get_all_tasks` (the same listing and projection, no bridge). Goal: the
//    bridge within 1.3x at the median.
// 2. The start-up recovery of 10,000 tasks, 1,000 of them running (no legacy rows, no
//    agents), against `TaskStore::list` plus `TaskSchedulerController::start` of each running
//    task called directly. Goal: within 1.2x at the median and under 2 s.
// Run: build/<tree>/programs/cron_commands_bench [samples]
//
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc_table.hpp"
#include "cron_task/init_recovery.hpp"
#include "cron_task/manager.hpp"
#include "framework/app.hpp"
#include "framework/unix_socket.hpp"
#include "json/json.hpp"
#include "line_reader.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "store_scheduler.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_store/link.hpp"
#include "task_store/task_store.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace task_center = quillop::task_center;
namespace task_store = quillop::task_store;
namespace task_scheduler = quillop::task_scheduler;
namespace cron_task = quillop::cron_task;
namespace runtime = quillop::runtime;
namespace unix_socket = quillop::framework::unix_socket;
using Steady = std::chrono::steady_clock;

// Writes a synthetic task store to disk, opens a store, a scheduler and a cron manager over it,
// and times a direct path against the full one. The listing part keeps an app running on a second
// thread and talks to it through a socket, while the direct calls go to the same manager object.
// The recovery part opens a fresh store and scheduler for each measurement, because arming tasks
// changes the scheduler's state. Both parts check their results before using the times, and both
// share the runtime made in `main`.
std::string task_id(int i) {
  // The offset keeps the last group at twelve digits: task 4999 ends in 100000004999. Equal
  // lengths also mean that no id is a prefix of another, so searching an answer for one id cannot
  // match a different one.
  return "5c0e2a9b-3f41-4d6e-8a27-" + std::to_string(100000000000 + i);
}

// A recurring hourly task that last ran `last_ran_ms`, running or stopped.
task_center::Task make_task(int i, std::int64_t last_ran_ms, bool running) {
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
  task.status = running ? task_center::TaskStatus::running : task_center::TaskStatus::stopped;
  task.tags = {"digest"};
  // Created a day before the last run, with `i` added here and subtracted below, so stamps differ
  // between tasks: task 0 is the oldest by creation and the latest by update.
  task.created_at = last_ran_ms - 86'400'000 + i;
  task.updated_at = last_ran_ms - i;
  task.last_executed_at = last_ran_ms;
  task.execution_count = 3;
  task.dispatch_origin = task_center::TaskDispatchOrigin::direct;
  return task;
}

// The first `running` tasks are marked running and the rest stopped, which lets callers name the
// last running one as `running - 1`. The stream is flushed when this returns, so a store has to be
// opened after the call, not during it.
void write_store(fs::path const& data, int tasks, int running) {
  fs::create_directories(data);
  std::ofstream out(data / "tasks.jsonl", std::ios::binary);
  auto const now = runtime::system_clock().system_now().count();
  for (int i = 0; i < tasks; ++i) {
    out << make_task(i, now, i < running).to_json_text() << '\n';
    fs::create_directories(data / "tasks" / task_id(i));
    std::ofstream(data / "tasks" / task_id(i) / "task.md")
        << "Summarise the new issues\nthen report\n";
  }
}

// A store and scheduler over one data folder, with the cron surface's link.
struct Center : StoreAndScheduler {
  // The base builds the store and scheduler first, since the link needs both. The link is
  // installed in the handle before the manager cell is constructed from it.
  Center(fs::path const& data, runtime::Runtime& rt)
      : StoreAndScheduler(data, rt, runtime::system_clock()) {
    handle = std::make_shared<cron_task::TaskCenterHandle>();
    handle->install(
        task_scheduler::make_task_center_link(task_store::make_task_center_link(store), scheduler));
    cell = std::make_shared<cron_task::CronTaskManagerCell>(rt, *handle, control,
                                                            data / "cron_tasks.json");
  }

  // Declared before `cell`, so it is destroyed after it; the cell was constructed from a reference
  // to this object.
  std::shared_ptr<cron_task::TaskCenterHandle> handle;
  std::shared_ptr<cron_task::CronTaskManagerCell> cell;
};

void list_bench(fs::path const& root, runtime::Runtime& rt, int samples) {
  constexpr int kTasks = 5'000;
  fs::path const data = root / ".quillop";
  write_store(data, kTasks, 0);
  // Declared ahead of the app, so the store and scheduler are still there while the app is being
  // destroyed.
  Center center(data, rt);

  quillop::framework::Builder builder;
  builder.invoke_handler(quillop::app::invoke_command);
  auto app = builder.build({.package = {"Quillop", "1", "bench"},
                            .bridge_folder = root,
                            .log_folder = {},
                            .runtime = &rt});
  if (!app) {
    std::fprintf(stderr, "app: %s\n", app.error().c_str());
    std::exit(1);
  }
  (*app)->handle().manage(center.handle);
  (*app)->handle().manage(center.cell);
  int code = 0;
  // `run` holds its thread until an exit is requested, so it gets one of its own and leaves this
  // thread free to act as the client.
  std::thread runner([&] { code = (*app)->run([](auto const&, auto&) {}); });
  // The initial error is a placeholder that the loop replaces. The socket appears some time after
  // the thread starts, so connecting is retried every 5 ms until it succeeds.
  std::expected<int, std::string> fd = std::unexpected(std::string());
  while (!(fd = unix_socket::connect_to(root / "ipc.sock")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  LineReader<65536> reader(*fd);

  auto& manager = center.cell->get();
  std::vector<double> bridge, direct, written;
  std::string line;
  for (int s = 0; s < samples + 2; ++s) {
    auto start = Steady::now();
    auto const rows = rt.block_on(manager.get_all_tasks());
    double const direct_ms = millis_since(start);
    // What the answer's text alone costs, in process: the floor the bridge adds its hops to.
    start = Steady::now();
    auto const text = quillop::json::write_json(rows);
    double const text_ms = millis_since(start);
    start = Steady::now();
    // Building the request falls inside the timed span. The closing newline ends the request, and
    // the clock stops once the whole answer line has been read.
    std::string const request = R"({"id":)" + std::to_string(s + 1) +
                                R"(,"cmd":"cmd_get_cron_tasks","args":{}})"
                                "\n";
    unix_socket::write_all(*fd, request);
    if (!reader.next(line)) {
      std::fprintf(stderr, "the bridge closed\n");
      std::exit(1);
    }
    double const bridge_ms = millis_since(start);
    // Looks for the last task's id in the answer, so an error reply or a shortened list is not
    // counted as a fast sample. The warm-up rounds pass through this check too.
    if (rows.size() != kTasks || line.find(task_id(kTasks - 1)) == std::string::npos) {
      std::fprintf(stderr, "listed %zu tasks; answer of %zu bytes\n", rows.size(), line.size());
      std::exit(1);
    }
    if (s < 2) continue;  // warm-up
    direct.push_back(direct_ms);
    written.push_back(text_ms);
    bridge.push_back(bridge_ms);
  }
  ::close(*fd);
  (*app)->handle().request_exit(0);
  // The exit request above lets `run` return. The join has to come before the end of the function,
  // because the thread uses `app` and `code` by reference and destroying a joinable thread
  // terminates the program.
  runner.join();
  // A ratio of the two medians, not a median of per-sample ratios, so one slow round on either
  // side has little effect.
  double const ratio = median(bridge) / median(direct);
  std::printf("cron task list of %d tasks, %d samples\n", kTasks, samples);
  std::printf("  get_all_tasks in process       p50 %8.2f ms\n", median(direct));
  std::printf("  its rows written as text       p50 %8.2f ms\n", median(written));
  std::printf("  cmd_get_cron_tasks over bridge p50 %8.2f ms\n", median(bridge));
  std::printf("  ratio %.3f (goal <= 1.3): %s\n\n", ratio, ratio <= 1.3 ? "met" : "missed");
}

// The baseline for recovery: one listing, then one start at a time, each awaited before the next.
// Tasks that are not running are skipped, and a failed start is left out of the count, so the
// caller can compare the result with the number it wrote.
boost::asio::awaitable<std::size_t> list_and_start(Center& center) {
  task_center::TaskListFilter filter;
  filter.include_deleted = false;
  filter.include_managed = true;
  auto listing = center.store->list(std::move(filter));
  auto tasks = co_await std::move(listing);
  std::size_t armed = 0;
  for (auto const& task : tasks) {
    if (task.status != task_center::TaskStatus::running) continue;
    auto starting = center.scheduler->start(task.id);
    if (auto started = co_await std::move(starting); started) ++armed;
  }
  co_return armed;
}

void recovery_bench(fs::path const& root, runtime::Runtime& rt, int samples) {
  constexpr int kTasks = 10'000;
  constexpr int kRunning = 1'000;
  std::vector<double> baseline, recovery;
  quillop::framework::Builder builder;
  // Built for its handle alone: the app is never run here, and an empty bridge folder is passed.
  auto app = builder.build({.package = {"Quillop", "1", "bench"},
                            .bridge_folder = {},
                            .log_folder = {},
                            .runtime = &rt});
  if (!app) {
    std::fprintf(stderr, "app: %s\n", app.error().c_str());
    std::exit(1);
  }
  auto const handle = (*app)->handle();
  for (int s = 0; s < samples; ++s) {
    fs::path const data = root / ("recovery-" + std::to_string(s));
    // Both measurements of a sample read this one folder, the baseline first. A new folder per
    // sample keeps what earlier rounds wrote out of later ones.
    write_store(data, kTasks, kRunning);
    {
      Center center(data, rt);
      auto const start = Steady::now();
      auto const armed = rt.block_on(list_and_start(center));
      baseline.push_back(millis_since(start));
      if (armed != kRunning) {
        std::fprintf(stderr, "armed %zu tasks\n", armed);
        std::exit(1);
      }
      // Stops the armed tasks before their scheduler goes out of scope and before the second one
      // opens the same folder. It runs after the time was taken, so it is not part of the result.
      rt.block_on(center.scheduler->shutdown_all());
    }
    {
      Center center(data, rt);
      auto const start = Steady::now();
      rt.block_on(cron_task::initialize_cron_manager(
          handle,
          cron_task::RecoveryContext{
              .runtime = rt,
              .task_center = *center.handle,
              .manager = *center.cell,
              .sync_system_skills = {},
              .memory_auto_update = std::make_shared<cron_task::UnavailableMemoryAutoUpdate>(),
              .timings = {}}));
      recovery.push_back(millis_since(start));
      // Task 999 is the last one written as running, so finding it armed shows that the recovery
      // got to the end of that group.
      if (!rt.block_on(center.scheduler->is_armed(task_id(kRunning - 1)))) {
        std::fprintf(stderr, "the recovery armed no task\n");
        std::exit(1);
      }
      rt.block_on(center.scheduler->shutdown_all());
    }
    fs::remove_all(data);
  }
  double const ratio = median(recovery) / median(baseline);
  std::printf("recovery of %d tasks, %d running, %d samples\n", kTasks, kRunning, samples);
  std::printf("  TaskStore::list + start     p50 %8.2f ms\n", median(baseline));
  std::printf("  initialize_cron_manager     p50 %8.2f ms\n", median(recovery));
  // Both limits must hold: medians of 1900 and 2100 ms give a ratio of 1.105 and still print
  // "missed".
  std::printf("  ratio %.3f (goal <= 1.2, under 2000 ms): %s\n\n", ratio,
              ratio <= 1.2 && median(recovery) < 2000 ? "met" : "missed");
}

}  // namespace bench

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::atoi(argv[1]) : 5;
  char pattern[] = "/tmp/quillop-cron-bench-XXXXXX";
  bench::fs::path const root = ::mkdtemp(pattern);
  ::setenv("HOME", root.c_str(), 1);
  {
    // HOME is set before this line because the runtime starts threads, and changing the
    // environment beside running threads is not safe. The inner scope ends the runtime before the
    // folder is removed.
    quillop::runtime::Runtime rt(quillop::runtime::RuntimeOptions{
        .worker_threads = 2, .blocking_threads = 2, .name = "qcronbench"});
    bench::list_bench(root, rt, samples);
    bench::recovery_bench(root, rt, samples);
  }
  bench::fs::remove_all(root);
  return 0;
}
