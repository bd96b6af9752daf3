// The interface's own notification over the bridge: 1,000 sequential `cmd_show_notification`
// calls (the preferences read from config.json each time, the toast recorded, the click target
// queued, all on the main thread) against 1,000 `cmd_get_platform` calls on the same bridge,
// the two taking turns. Reports each side's total, the ratio of the totals and of the medians;
// the goal is at most 2x.

#include "app/ipc_table.hpp"
#include "framework/app.hpp"
#include "framework/recorded_plugins.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "log/logger.hpp"
#include "notification/notification_service.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace unix_socket = quillop::framework::unix_socket;
using Clock = std::chrono::steady_clock;

constexpr int calls = 1'000;

// The two commands take turns on the connection, one round trip each, so that both meet the
// same machine: a burst of load elsewhere falls on both alike.
struct Sample {
  std::vector<double> platform_us;
  std::vector<double> show_us;
};

std::optional<Sample> run_interleaved(int fd, std::string_view platform_request, std::string_view show_request) {
  bench::LineReader<4096> reader(fd);
  std::string line;
  Sample sample;
  auto round_trip = [&](std::string_view request, std::vector<double>& into) {
    auto const start = Clock::now();
    unix_socket::write_all(fd, request);
    if (!reader.next(line)) return false;
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return true;
  };
  for (int i = 0; i < calls; ++i)
    if (!round_trip(platform_request, sample.platform_us) || !round_trip(show_request, sample.show_us))
      return std::nullopt;
  return sample;
}

double total_ms(std::vector<double> const& us) { return std::accumulate(us.begin(), us.end(), 0.0) / 1000; }

double median(std::vector<double> us) {
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return us[us.size() / 2];
}

void show_notification_against_get_platform(benchmark::State& state) {
  char pattern[] = "/tmp/quillop-bench-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  ::setenv("HOME", folder.c_str(), 1);
  std::filesystem::create_directories(folder / ".quillop");
  std::ofstream(folder / ".quillop" / "config.json") << R"({"notificationBadge":true})";
  // As the app does at start: log lines go through the writer's queue, not a file opened per line.
  quillop::log::init_buffered_writer();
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
  std::optional<Sample> sample;
  for (auto _ : state) {
    sample = run_interleaved(*fd, R"({"id":1,"cmd":"cmd_get_platform","args":{}})"
                                  "\n",
                             R"({"id":2,"cmd":"cmd_show_notification","args":{"title":"Done","body":"All good","tabId":"t1"}})"
                             "\n");
  }
  if (sample) {
    state.counters["platform_ms"] = total_ms(sample->platform_us);
    state.counters["show_ms"] = total_ms(sample->show_us);
    state.counters["ratio"] = total_ms(sample->show_us) / total_ms(sample->platform_us);
    state.counters["p50_ratio"] = median(sample->show_us) / median(sample->platform_us);
  } else {
    state.SkipWithError("the bridge closed the connection");
  }
  ::close(*fd);
  (*app)->handle().request_exit(0);
  runner.join();
  quillop::log::close_buffered_writer();
  std::filesystem::remove_all(folder);
}

BENCHMARK(show_notification_against_get_platform)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
