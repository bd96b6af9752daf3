// GET "/api/cron/list" over 5,000 cron tasks (each with a "task.md" and a run file of 20
// records, 50 of them system-managed and hidden, 100 executing) against the cron manager's
// `get_all_tasks` in the same process: the same listing and projection without the query
// reader, the managed filter, the executions' snapshot, the summaries, the answer text with
// sorted keys, the server and the loopback transfer, read whole by a plain client. Goal: the
// route within 1.25x of the baseline at the median, and its p95 under 1 s.
// Run: build/bench/programs/cron_list_route_bench [samples]
//
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "control_plane/cron_routes.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "net/management_api/server.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "store_scheduler.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_store/link.hpp"
#include "task_store/task_store.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace task_center = quillop::task_center;
namespace task_store = quillop::task_store;
namespace task_scheduler = quillop::task_scheduler;
namespace cron_task = quillop::cron_task;
namespace runtime = quillop::runtime;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// Prepares task files, run records and a table of running executions, then serves them from an
// HTTP server in this process and times a client against a direct manager call. `write_tasks` has
// to finish before the store opens, and the executions are entered before the server starts, so
// each request meets the same state. Client and server share the machine, and `over_http` opens a
// new connection per call, so its cost is part of each route sample. Two warm-up rounds are
// dropped before the medians and the 95th percentile are taken.
constexpr int kTasks = 5'000;
// With 5,000 tasks this marks numbers 0, 100, 200 and so on up to 4900, which is 50 tasks.
constexpr int kManagedEvery = 100;  // every 100th task is a hidden memory job
constexpr int kExecuting = 100;
constexpr int kRunsPerTask = 20;

std::string task_id(int i) {
  return "5c0e2a9b-3f41-4d6e-8a27-" + std::to_string(100000000000 + i);
}

task_center::Task make_task(int i, std::int64_t now_ms) {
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
  task.status = task_center::TaskStatus::stopped;
  task.created_at = now_ms - 86'400'000 + i;
  task.updated_at = now_ms - i;
  task.last_executed_at = now_ms - 3'600'000 + i;
  task.execution_count = 3;
  if (i % kManagedEvery == 0) task.managed_kind = "memory_molt";
  return task;
}

void write_tasks(fs::path const& data) {
  // The run files below are opened with plain streams, which do not create folders, so the folder
  // for them is made first.
  fs::create_directories(data / "cron_runs");
  std::ofstream out(data / "tasks.jsonl", std::ios::binary);
  auto const now = runtime::system_clock().system_now().count();
  for (int i = 0; i < kTasks; ++i) {
    out << make_task(i, now).to_json_text() << '\n';
    fs::create_directories(data / "tasks" / task_id(i));
    std::ofstream(data / "tasks" / task_id(i) / "task.md")
        << "Summarise the new issues\nthen report\n";
    std::ofstream runs(cron_task::run_record_path(task_id(i)), std::ios::binary);
    // Oldest record first, one hour apart: `r` = 0 is 20 hours before now and `r` = 19 is one hour
    // before.
    for (int r = 0; r < kRunsPerTask; ++r)
      runs << R"({"ts":)" << now - (kRunsPerTask - r) * 3'600'000
           << R"(,"ok":true,"durationMs":1200,"content":"Three new issues.","error":null})" << '\n';
  }
}

// The whole answer of one GET, read to the end as a plain client does; its body's length.
std::size_t over_http(std::uint16_t port, std::string const& token) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  socket.set_option(tcp::no_delay(true));
  // "Connection: close" makes the server end the connection after the answer. The read loop relies
  // on that, as it does not look at a content length.
  std::string const request =
      "GET /api/cron/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  std::vector<char> chunk(1 << 20);
  boost::system::error_code ec;
  for (;;) {
    auto n = socket.read_some(asio::buffer(chunk), ec);
    // Appended before the error is checked, so bytes that arrive with the final read are kept. The
    // end of the stream is reported as an error too, and that is the normal way out of the loop.
    answer.append(chunk.data(), n);
    if (ec) break;
  }
  if (!answer.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "answer: %.200s\n", answer.c_str());
    std::exit(1);
  }
  // Subtracts the headers and the four bytes of the blank line: 1000 bytes with the marker at
  // offset 96 leave a body of 900.
  return answer.size() - answer.find("\r\n\r\n") - 4;
}

// Nearest rank, without interpolation. For 20 samples and 0.95 the rank is 19, so the second
// largest is returned. Sorts its own copy, leaving the caller's order alone. It needs at least one
// sample, which `main` ensures by raising the count to 1.
double percentile(std::vector<double> samples, double share) {
  std::sort(samples.begin(), samples.end());
  auto const rank =
      static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// Enters executions in the scheduler's table without running anything, under the write lock until
// the coroutine ends.
boost::asio::awaitable<void> mark_executing(task_scheduler::CoreRef core) {
  auto guard = co_await core->executions->lock.write();
  for (int i = 0; i < kExecuting; ++i) {
    task_scheduler::ActiveTaskExecution entry;
    entry.execution_id = "exec-" + std::to_string(i);
    // Steps of 37 spread the entries from task 1 to task 3664, all different and within the 5,000.
    // One of them, task 1000 at `i` = 27, is also a managed task.
    core->executions->entries.insert_or_assign(task_id(i * 37 + 1), entry);
  }
}

int run(fs::path const& root, int samples) {
  fs::path const data = root / ".quillop";
  write_tasks(data);
  runtime::Runtime rt(
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "qcronlist"});
  StoreAndScheduler center(data, rt, runtime::system_clock());
  cron_task::TaskCenterHandle handle;
  handle.install(task_scheduler::make_task_center_link(
      task_store::make_task_center_link(center.store), center.scheduler));
  auto cell = std::make_shared<cron_task::CronTaskManagerCell>(rt, handle, center.control,
                                                               data / "cron_tasks.json");
  // Waits for the table to be filled, so the first request already sees the executions.
  rt.block_on(mark_executing(center.scheduler->core()));

  quillop::net::management_api::Router router;
  if (auto added = quillop::control_plane::add_cron_routes(
          router, quillop::control_plane::CronRouteContext{.cron = cell,
                                                           .tasks = center.store,
                                                           .scheduler = center.scheduler,
                                                           .runtime = &rt,
                                                           .app = {},
                                                           .clock = &runtime::system_clock()});
      !added) {
    std::fprintf(stderr, "routes: %s\n", added.error().c_str());
    return 1;
  }
  auto server = quillop::net::management_api::start_management_api(rt, std::move(router));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  // The port and token come from the started server, so the client can reach it without a fixed
  // port.
  auto const port = (*server)->port();
  auto const token = (*server)->token();

  auto& manager = cell->get();
  std::vector<double> direct, route;
  std::size_t bytes = 0;
  for (int s = 0; s < samples + 2; ++s) {
    auto start = Steady::now();
    auto const rows = rt.block_on(manager.get_all_tasks());
    double const direct_ms = millis_since(start);
    start = Steady::now();
    bytes = over_http(port, token);
    double const route_ms = millis_since(start);
    // The direct listing includes the managed tasks, so the full 5,000 are expected here although
    // the route leaves 50 out.
    if (rows.size() != kTasks) {
      std::fprintf(stderr, "listed %zu tasks\n", rows.size());
      return 1;
    }
    if (s < 2) continue;  // warm-up
    direct.push_back(direct_ms);
    route.push_back(route_ms);
  }
  (*server)->stop();
  // The server is stopped first, while the runtime it was started on still works.
  rt.stop();

  double const ratio = median(route) / median(direct);
  double const p95 = percentile(route, 0.95);
  std::printf("cron list of %d tasks (%d hidden, %d executing), answer %zu bytes, %d samples\n",
              kTasks, kTasks / kManagedEvery, kExecuting, bytes, samples);
  std::printf("  get_all_tasks in process   p50 %8.2f ms  p95 %8.2f ms\n", median(direct),
              percentile(direct, 0.95));
  std::printf("  GET /api/cron/list         p50 %8.2f ms  p95 %8.2f ms\n", median(route), p95);
  // Judged on the route's own 95th percentile as well as the ratio, so a few very slow answers can
  // miss the goal even when the median is good.
  std::printf("  ratio %.3f (goal <= 1.25), p95 %.1f ms (goal < 1000): %s\n", ratio, p95,
              ratio <= 1.25 && p95 < 1000 ? "met" : "missed");
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) {
  int const samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char pattern[] = "/tmp/quillop-cron-list-bench-XXXXXX";
  bench::fs::path const root = ::mkdtemp(pattern);
  ::setenv("HOME", root.c_str(), 1);
  // `run` owns the runtime and the store, so they are gone when the folder is removed. Its early
  // error returns come back through here too, and the folder is removed for them as well.
  int const code = bench::run(root, samples);
  bench::fs::remove_all(root);
  return code;
}
