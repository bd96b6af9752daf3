// A bridge round trip of `cmd_get_platform` (request line in, answer line out, through the
// command table; the command runs in place, on the bridge's reader, as the application
// installs it) against a bare Unix-socket echo of the same bytes, and
// against the same echo with one hand-over to a second thread (the reader hands the line to
// a thread waiting on a condition variable, which writes it back): the threads a main-thread
// command passes through, without the bridge's work.
// Each benchmark makes 10,000 sequential calls and reports their p50 and p99 latency.

#include "app/ipc_table.hpp"
#include "framework/app.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace unix_socket = quillop::framework::unix_socket;
using Clock = std::chrono::steady_clock;

constexpr int calls = 10'000;
constexpr std::string_view request = R"({"id":1,"cmd":"cmd_get_platform","args":{}})"
                                     "\n";

struct Latencies {
  std::vector<double> microseconds;
  void report(benchmark::State& state) {
    std::ranges::sort(microseconds);
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
  }
};

void round_trips(benchmark::State& state, int fd) {
  Latencies latencies;
  bench::LineReader<4096> reader(fd);
  std::string line;
  for (auto _ : state) {
    latencies.microseconds.clear();
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      unix_socket::write_all(fd, request);
      if (!reader.next(line)) state.SkipWithError("the connection closed");
      latencies.microseconds.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  latencies.report(state);
}

void bridge_round_trip(benchmark::State& state) {
  char pattern[] = "/tmp/quillop-bench-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern);
  quillop::runtime::Runtime runtime;
  quillop::framework::Builder builder;
  builder.invoke_handler(quillop::app::invoke_command);
  builder.in_place_handler(quillop::app::invoke_command_in_place);
  auto app = builder.build({.package = {"Quillop", "1", "bench"},
                            .bridge_folder = folder,
                            .log_folder = {},
                            .runtime = &runtime});
  int code = 0;
  std::thread runner([&] { code = (*app)->run([](auto const&, auto&) {}); });
  std::expected<int, std::string> fd = std::unexpected(std::string());
  while (!(fd = unix_socket::connect_to(folder / "ipc.sock")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  round_trips(state, *fd);
  ::close(*fd);
  (*app)->handle().request_exit(0);
  runner.join();
  std::filesystem::remove_all(folder);
}

void bare_socket_echo(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::thread echo([fd = pair[1]] {
    bench::LineReader<4096> reader(fd);
    std::string line;
    while (reader.next(line))
      if (!unix_socket::write_all(fd, line.append("\n"))) break;
  });
  round_trips(state, pair[0]);
  ::shutdown(pair[0], SHUT_RDWR);
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

// The reader thread stands for the bridge's worker, the writer for the main thread.
void handed_over_echo(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> lines;
  bool done = false;
  std::thread writer([&, fd = pair[1]] {
    for (;;) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return done || !lines.empty(); });
      if (lines.empty()) return;
      auto line = std::move(lines.front());
      lines.pop_front();
      lock.unlock();
      unix_socket::write_all(fd, line);
    }
  });
  std::thread reader([&, fd = pair[1]] {
    bench::LineReader<4096> in(fd);
    std::string line;
    while (in.next(line)) {
      {
        std::lock_guard lock(mutex);
        lines.push_back(line + "\n");
      }
      wake.notify_one();
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    wake.notify_one();
  });
  round_trips(state, pair[0]);
  ::shutdown(pair[0], SHUT_RDWR);
  reader.join();
  writer.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

BENCHMARK(bridge_round_trip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_socket_echo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(handed_over_echo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
