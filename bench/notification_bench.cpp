// The interface's own notification over the bridge: 1,000 sequential `cmd_show_notification`
// calls (the preferences read from config.json each time, the toast recorded, the click target
// queued, all on the main thread) against 1,000 `cmd_get_platform` calls on the same bridge.
// Reports each run's total and the ratio; the goal is at most 2x.

#include "app/ipc_table.hpp"
#include "framework/app.hpp"
#include "framework/recorded_plugins.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "notification/notification_service.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace unix_socket = quillop::framework::unix_socket;
using Clock = std::chrono::steady_clock;

constexpr int calls = 1'000;

double run_calls(int fd, std::string_view request) {
  bench::LineReader<4096> reader(fd);
  std::string line;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    unix_socket::write_all(fd, request);
    if (!reader.next(line)) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void show_notification_against_get_platform(benchmark::State& state) {
  char pattern[] = "/tmp/quillop-bench-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  ::setenv("HOME", folder.c_str(), 1);
  std::filesystem::create_directories(folder / ".quillop");
  std::ofstream(folder / ".quillop" / "config.json") << R"({"notificationBadge":true})";
  quillop::runtime::Runtime runtime;
  quillop::runtime::SystemClock clock;
  quillop::framework::Builder builder;
  builder.invoke_handler(quillop::app::invoke_command);
  builder.in_place_handler(quillop::app::invoke_command_in_place);
  builder.plugin(std::make_shared<quillop::framework::Notifications>());
  builder.manage(std::make_shared<quillop::notification::NotificationService>(clock));
  auto app = builder.build({.package = {"Quillop", "1", "bench"},
                            .bridge_folder = folder / ".quillop",
                            .log_folder = {},
                            .runtime = &runtime});
  int code = 0;
  std::thread runner([&] { code = (*app)->run([](auto const&, auto&) {}); });
  std::expected<int, std::string> fd = std::unexpected(std::string());
  while (!(fd = unix_socket::connect_to(folder / ".quillop" / "ipc.sock")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double shown = 0, platform = 0;
  for (auto _ : state) {
    platform = run_calls(*fd, R"({"id":1,"cmd":"cmd_get_platform","args":{}})"
                              "\n");
    shown = run_calls(*fd, R"({"id":2,"cmd":"cmd_show_notification","args":{"title":"Done","body":"All good","tabId":"t1"}})"
                           "\n");
  }
  state.counters["platform_ms"] = platform;
  state.counters["show_ms"] = shown;
  state.counters["ratio"] = platform > 0 ? shown / platform : 0;
  ::close(*fd);
  (*app)->handle().request_exit(0);
  runner.join();
  std::filesystem::remove_all(folder);
}

BENCHMARK(show_notification_against_get_platform)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
