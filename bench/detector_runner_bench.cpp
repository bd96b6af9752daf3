// One quiet `sh` detector through `run_command_detector` (a permit, the request, the child in
// its own group with three pipes and three threads, the group's clean-up and the parse of the
// answer) against posix_spawn of the same `sh` with three pipes, the same request written,
// its output read and a waitpid. Each iteration is timed on its own; p50 and p95 of the
// samples are reported as counters (microseconds).
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/services.hpp"
#include "task_trigger/detector_runner.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// Both benchmarks time every pass with a steady clock and hand the samples to report(), which
// turns them into two percentile counters. The direct one spawns the shell by hand, writes the
// request and drains both output pipes. The other builds its services once before the loop and
// then blocks on the runner for each pass, with the same script. A failed pass marks the run with
// an error and leaves the loop, and report() still gets the samples taken so far.
extern char** environ;

namespace {

using namespace quillop;
using SteadyClock = std::chrono::steady_clock;

// `cat` reads until end of file, so the answer appears only once the writer has closed the child's
// input. The JSON is an argument to '%s' and not the format itself, so printf prints it unchanged.
constexpr char const* kScript =
    "cat >/dev/null; printf '%s' "
    "'{\"protocolVersion\":1,\"control\":{\"decision\":\"quiet\",\"reason\":{\"code\":\"idle\","
    "\"message\":\"nothing\"}}}'";

// A request of the size the runner writes for a task without a checkpoint.
std::string const kRequest =
    R"({"protocolVersion":1,"invocation":{"id":"7b0c5a58-7f0e-4a57-9d4e-2f6b1c9d3e21","taskId":"task-1",)"
    R"("cause":"scheduled","checkedAt":"2026-01-01T00:00:00.000Z"},"checkpoint":{"revision":0,"value":null}})";

class BenchHost final : public sidecar::SidecarHost {
 public:
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("no resources"));
  }
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

void report(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  // The index is the share of the count, cut to a whole number and capped at the last sample: with
  // 300 sorted samples p50 reads index 150 and p95 index 285.
  auto at = [&](double share) {
    return samples_us[std::min(samples_us.size() - 1,
                               static_cast<std::size_t>(share * samples_us.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
}

double since_us(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

void BM_posix_spawn_pipes_wait(benchmark::State& state) {
  // Writing to a child that has already gone then returns an error instead of killing the
  // benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  char const* argv[] = {"/bin/sh", "-c", kScript, nullptr};
  std::vector<double> samples;
  for (auto _ : state) {
    auto const start = SteadyClock::now();
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends; with its own copy of
    // in[1] open, `cat` would never see end of file. The dup2 actions below give it 0, 1 and 2
    // without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    int const spawned =
        ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    // The parent next closes its copies of the child's ends. While it held out[1] or err[1], the
    // loop below would never see those streams end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    (void)!::write(in[1], kRequest.data(), kRequest.size());
    ::close(in[1]);
    std::string output;
    char buffer[8192];
    pollfd entries[2] = {{.fd = out[0], .events = POLLIN, .revents = 0},
                         {.fd = err[0], .events = POLLIN, .revents = 0}};
    int open_streams = 2;
    while (open_streams > 0) {
      ::poll(entries, 2, -1);
      for (auto& entry : entries) {
        // poll skips a negative descriptor and reports no events for it, so a finished stream
        // stays in the array without being read again.
        if (entry.fd < 0 || entry.revents == 0) continue;
        ssize_t const count = ::read(entry.fd, buffer, sizeof buffer);
        if (count > 0) {
          // Error output is read but dropped, because a child facing a full pipe would block.
          if (entry.fd == out[0]) output.append(buffer, static_cast<std::size_t>(count));
          continue;
        }
        ::close(entry.fd);
        entry.fd = -1;
        --open_streams;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(output);
    samples.push_back(since_us(start));
  }
  report(state, samples);
}
// The work is done largely in another process, so real time is reported; this process's CPU time
// would miss it.
BENCHMARK(BM_posix_spawn_pipes_wait)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_run_command_detector(benchmark::State& state) {
  // Declared first and so destroyed last, as the HTTP client is built on its io_context.
  runtime::Runtime runtime;
  net::HttpClient http(runtime.io_context());
  auto services = std::make_shared<sidecar::SidecarServices>(
      runtime, http, runtime::system_clock(), sidecar::Timings{}, std::make_shared<BenchHost>());
  task_trigger::DetectorRunRequest request;
  request.task_id = "task-1";
  request.workspace_path = std::filesystem::temp_directory_path().string();
  request.trigger.detector = task_center::CommandDetector{
      .command = {.executable = "/bin/sh", .args = {"-c", kScript}, .cwd = std::nullopt},
      .timeout_ms = std::nullopt};
  task_trigger::DetectorRunnerContext const context{.sidecars = services, .timings = {}};
  // One flag serves every pass and stays false, so no pass is cancelled.
  auto const cancel = std::make_shared<std::atomic<bool>>(false);
  // The first run asks the login shell for the tool search path, once per host.
  (void)runtime.block_on(task_trigger::run_command_detector(context, request, cancel));
  std::vector<double> samples;
  for (auto _ : state) {
    auto const start = SteadyClock::now();
    auto result = runtime.block_on(task_trigger::run_command_detector(context, request, cancel));
    // Taken before the result is examined, so the check stays out of the sample.
    samples.push_back(since_us(start));
    if (!result) {
      state.SkipWithError(result.error().error.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  report(state, samples);
}
BENCHMARK(BM_run_command_detector)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
