// The task list route over HTTP against its in-process work: a store of 10,000 tasks with
// about 50 status-history entries each, 100 of them executing, listed whole. The baseline is
// `TaskStore::list` plus writing the same answer (the executions' snapshot, the rows and the
// compact text with sorted keys) in this process; the route adds the query reader, the
// server and the loopback transfer, read whole by a plain client. Prints both medians and their
// ratio (goal <= 1.5).
#include "control_plane/task_read_routes.hpp"
#include "control_plane/task_routes.hpp"
#include "json/json.hpp"
#include "net/management_api/server.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task.hpp"
#include "task_center/task_inputs.hpp"
#include "task_center/task_views.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quillop;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10'000;
// Keep this even: `bench_task` alternates start and stop, and its last entry has to end at
// `stopped` to agree with the task's status.
constexpr int kHistory = 50;
// The executing tasks are picked 97 apart, so (kExecuting - 1) * 97 must stay below `kTasks`: here
// 99 * 97 = 9,603.
constexpr int kExecuting = 100;
// An odd number gives `median` a true middle value.
constexpr int kRounds = 15;

// The id is padded to five digits, as in "task-00042". `main` formats the ids of the executing
// tasks the same way, and a different width there would match no row.
task_center::Task bench_task(int index) {
  using task_center::TaskStatus;
  task_center::Task task;
  task.id = fmt::format("task-{:05}", index);
  task.name = fmt::format("Benchmark task {}", index);
  task.workspace_id = "ws-" + std::to_string(index % 20);
  task.workspace_path = "/work/ws-" + std::to_string(index % 20);
  task.execution_mode = task_center::TaskExecutionMode::recurring;
  task.interval_minutes = 60;
  task.tags = {"bench", index % 2 == 0 ? "even" : "odd"};
  task.created_at = 1'700'000'000'000 + index;
  task.status = TaskStatus::stopped;
  std::int64_t at = task.created_at;
  // Even entries go from `stopped` to `running` and odd ones back. `at` moves on by 60,000 inside
  // the initialiser, so the first entry lies 60,000 after `created_at` and the fiftieth 3,000,000
  // after it.
  for (int entry = 0; entry < kHistory; ++entry) {
    bool const up = entry % 2 == 0;
    task.status_history.push_back(
        task_center::StatusTransition{.from = up ? TaskStatus::stopped : TaskStatus::running,
                                      .to = up ? TaskStatus::running : TaskStatus::stopped,
                                      .at = at += 60'000,
                                      .actor = task_center::TransitionActor::system,
                                      .message = "run " + std::to_string(entry),
                                      .source = task_center::TransitionSource::scheduler});
  }
  // `at` now holds the last entry's time, so the update time agrees with the end of the history.
  task.updated_at = at;
  return task;
}

// Sorts its own copy, leaving the caller's order alone. `values` must not be empty. Of 15 values
// it returns index 7, the eighth smallest; an even count would give the upper of the two middle
// ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The route's work without the server, as the handler does it.
asio::awaitable<std::size_t> in_process_answer(control_plane::TaskRouteContext const* context) {
  // `context` is used again after this wait, so the caller must keep it alive until the coroutine
  // ends; `main` does so by blocking on it. The default filter asks for the whole list.
  auto tasks = co_await context->tasks->list(task_center::TaskListFilter{});
  // Taken once for the whole answer, so each row costs a lookup by id instead of another wait.
  auto executions = co_await context->scheduler->executing_snapshot();
  boost::json::array rows;
  rows.reserve(tasks.size());
  for (auto& task : tasks) {
    // The task is moved, not copied, with its 50 history entries. From here on `task` is spent,
    // which is why the lookup below reads the id from `row`.
    task_center::TaskProjection row{
        .task = std::move(task), .execution_state = std::nullopt, .execution_error = std::nullopt};
    // Only the 100 tasks entered as executing are found; the other rows keep both fields empty.
    if (auto found = executions.find(row.task.id); found != executions.end()) {
      row.execution_state = found->second.state;
      row.execution_error = found->second.error;
    }
    rows.push_back(json::to_value(row));
  }
  auto body = json::serialize(boost::json::object{{"ok", true}, {"tasks", std::move(rows)}});
  // The size is enough for the report, which prints it beside the length of the HTTP body.
  co_return body.size();
}

// Each call opens its own connection, so connecting and closing count towards the route's time.
// `io` is never run, since the calls here are all blocking ones. The connect and the write throw
// on failure.
std::size_t over_http(std::uint16_t port, std::string const& token) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  socket.set_option(tcp::no_delay(true));
  auto request = fmt::format(
      "GET /api/task/list HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Connection: close\r\n\r\n",
      port, token);
  asio::write(socket, asio::buffer(request));
  // Read to the end (the request asked for the connection to close), as a plain client does.
  std::string answer;
  // 1 MiB at a time keeps the number of reads low for an answer of many megabytes. The buffer is
  // allocated anew in each call, inside the measured time.
  std::vector<char> chunk(1 << 20);
  boost::system::error_code ec;
  for (;;) {
    auto n = socket.read_some(asio::buffer(chunk), ec);
    // Appending before the check is harmless at the end of the stream: `n` is then 0 and `ec` is
    // set.
    answer.append(chunk.data(), n);
    if (ec) break;
  }
  // An error answer would be short and quick and would flatter the median, so the program ends
  // instead.
  if (!answer.starts_with("HTTP/1.1 200")) std::abort();
  // What follows the blank line: with 1,000 bytes in all and the blank line found at 150, that is
  // 1,000 - 150 - 4 = 846.
  return answer.size() - answer.find("\r\n\r\n") - 4;
}

}  // namespace

int main() {
  // The process id in the name keeps two runs at the same time out of each other's store.
  auto const folder = std::filesystem::temp_directory_path() /
                      fmt::format("quillop-list-bench-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // The enclosing block closes the stream, so the lines are written out before the store opens
    // this folder.
    std::ofstream out(folder / "tasks.jsonl");
    for (int i = 0; i < kTasks; ++i) out << bench_task(i).to_json_text() << "\n";
  }

  runtime::Runtime runtime(
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "bench"});
  // The clock and the two registries are handed on by address, so they are declared ahead of the
  // store and the scheduler and outlive these local handles. Both get the same registries.
  runtime::ManualClock clock;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry task_control;
  session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry session_lifecycle;
  auto store = task_store::TaskStore::open(
      folder,
      task_store::StoreContext{.runtime = &runtime,
                               .task_control = &task_control,
                               .session_lifecycle = &session_lifecycle,
                               .neighbours = task_store::idle_neighbours([] { return nullptr; }),
                               .clock = &clock});
  auto scheduler = task_scheduler::TaskSchedulerController::create(
      task_scheduler::SchedulerContext{.runtime = &runtime,
                                       .clock = &clock,
                                       .timings = {},
                                       .task_control = &task_control,
                                       .session_lifecycle = &session_lifecycle,
                                       .store = [store] { return store; },
                                       .triggers = task_scheduler::idle_trigger_states(),
                                       .run_detector = {}});
  // Captures nothing and takes the core by value, so the coroutine's own frame holds all it needs
  // across the wait for the lock.
  auto fill = [](task_scheduler::CoreRef core) -> asio::awaitable<void> {
    // Held until the coroutine ends, so the entries are all added under one write lock.
    auto guard = co_await core->executions->lock.write();
    for (int i = 0; i < kExecuting; ++i) {
      task_scheduler::ActiveTaskExecution entry;
      entry.execution_id = "exec-" + std::to_string(i);
      // Spreads the executions over the list: "task-00000", "task-00097" and so on to
      // "task-09603".
      core->executions->entries.insert_or_assign(fmt::format("task-{:05}", i * 97), entry);
    }
  };
  runtime.block_on(fill(scheduler->core()));

  control_plane::TaskRouteContext context{.tasks = store,
                                          .scheduler = scheduler,
                                          .thoughts = nullptr,
                                          .sidecars = nullptr,
                                          .app = {},
                                          .clock = &clock};
  net::management_api::Router router;
  // `context` is passed without a move because the in-process baseline goes on using it, so both
  // sides read the same store and scheduler.
  if (!control_plane::add_task_routes(router, context)) return 1;
  auto server = net::management_api::start_management_api(runtime, std::move(router));
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 1;
  }
  auto const port = (*server)->port();
  auto const token = (*server)->token();

  std::size_t local_bytes = 0;
  std::size_t http_bytes = 0;
  std::vector<double> local_ms;
  std::vector<double> http_ms;
  // One of each first, unmeasured, then alternating rounds.
  local_bytes = runtime.block_on(in_process_answer(&context));
  http_bytes = over_http(port, token);
  // Pairing the two in each round spreads a slow spell of the machine over both medians.
  for (int round = 0; round < kRounds; ++round) {
    auto before = Clock::now();
    local_bytes = runtime.block_on(in_process_answer(&context));
    local_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    before = Clock::now();
    http_bytes = over_http(port, token);
    http_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
  }
  (*server)->stop();
  runtime.stop();
  // Comes after the server and the runtime are stopped, since both work on the store in this
  // folder.
  std::filesystem::remove_all(folder);

  double const local = median(local_ms);
  double const remote = median(http_ms);
  // Both sizes come from the last round; printed together they show whether the two sides built
  // the same amount of text.
  fmt::print("{} tasks, {} history entries each, {} executing; answer {} bytes (in process {})\n",
             kTasks, kHistory, kExecuting, http_bytes, local_bytes);
  fmt::print("in process list + answer  p50 {:>8.1f} ms\n", local);
  fmt::print("GET /api/task/list        p50 {:>8.1f} ms\n", remote);
  // 100 ms in process and 130 ms over HTTP print 1.30. The goal is only printed: the exit code is
  // 0 either way.
  fmt::print("ratio {:.2f} (goal <= 1.50)\n", remote / local);
  return 0;
}
