// Time from `cmd_start_tab_sidecar` to its answer, against starting the same server script
// with node directly and polling "/health" until it answers 2xx. The ratio of the two is the
// launch's overhead (lookups, port probe, spawn, the health wait's back-off).
#include "sidecar/commands.hpp"
#include "framework/app.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "log/logger.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "net/caller_secret.hpp"
#include "net/http_client.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"
#include "sidecar/spawn.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/json.hpp>
#include <thread>

namespace {

using namespace quillop;
using namespace std::chrono_literals;

// Both benchmarks take node and the server script from this folder, so they start the same files.
std::filesystem::path const resources = std::filesystem::path(QUILLOP_APP_DIR) / "Resources";

// Stands in for the app's window side: it points the services at the staged resources and drops
// every event while reporting success.
class StagedHost final : public sidecar::SidecarHost {
 public:
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return resources;
  }
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// Sends the command through the framework's dispatch and waits for its answer, so a run covers the
// whole path a caller would see. Stopping the sidecar is left out of the time.
void BM_cmd_start_tab_sidecar(benchmark::State& state) {
  runtime::Runtime runtime;
  net::HttpClient http(runtime.io_context());
  auto services = std::make_shared<sidecar::SidecarServices>(runtime, http, runtime::system_clock(), sidecar::Timings{},
                                                             std::make_shared<StagedHost>());
  auto const& registry = services->registry();
  framework::Builder builder;
  auto app = builder.build({.package = {"Quillop", "1", "bench"}, .bridge_folder = {}, .log_folder = {}, .runtime = &runtime});
  if (!app) {
    state.SkipWithError(app.error().c_str());
    return;
  }
  auto handle = (*app)->handle();
  // Dispatch gets only the command, the handle and the invocation, so the services have to be
  // reachable through the handle before the first run.
  handle.manage(std::make_shared<sidecar::commands::Context>(sidecar::commands::Context{services}));
  framework::Command const* start = nullptr;
  for (auto const& command : sidecar::commands::commands())
    if (command.name == "cmd_start_tab_sidecar") start = &command;
  auto agent = std::filesystem::temp_directory_path().string();
  int n = 0;
  for (auto _ : state) {
    // A promise takes one value, so each run needs its own. The resolver captures it by reference,
    // which holds because `get()` below blocks until the answer has arrived.
    std::promise<framework::Answer> answered;
    // The counter gives each run a new tab id ("bench-0", "bench-1", ...), so no run asks for a
    // tab that an earlier one started.
    framework::Invocation invocation{
        "cmd_start_tab_sidecar", boost::json::object{{"tabId", "bench-" + std::to_string(n++)}, {"agentDir", agent}},
        framework::Resolver([&](framework::Answer answer) { answered.set_value(std::move(answer)); }), "main"};
    framework::dispatch(*start, handle, invocation);
    auto answer = answered.get_future().get();
    if (!answer.ok) state.SkipWithError(boost::json::serialize(answer.value).c_str());
    state.PauseTiming();
    {
      // The manager is shared state behind the registry's mutex, so the lock is held while it
      // stops everything. The next run then starts with no sidecar left from this one.
      std::lock_guard lock(registry->mutex);
      registry->manager.stop_all();
    }
    state.ResumeTiming();
  }
}

void BM_node_direct_until_health(benchmark::State& state) {
  auto node = (resources / "nodejs" / "bin" / "node").string();
  auto script = (resources / "server-dist.js").string();
  // Kept across runs: the scan moves past busy ports, and each run ends one further, so a run on
  // 31800 is followed by a scan from 31801.
  uint16_t port = 31800;
  runtime::Runtime runtime;
  net::HttpClient http(runtime.io_context());
  for (auto _ : state) {
    while (!sidecar::spawn::is_port_available(port)) ++port;
    process::SpawnOptions options;
    options.program = node;
    // The list begins with the program itself, as argv does; the script and its flags follow.
    options.arguments = {node,
                         script,
                         "--port",
                         std::to_string(port),
                         "--quillop-sidecar",
                         "--sidecar-role",
                         "session",
                         "--agent-dir",
                         std::filesystem::temp_directory_path().string()};
    options.working_directory = resources;
    // The script answers only callers with its launch's secret; the client sends it.
    auto secret = net::CallerSecret::issue(port);
    // The secret is made for this port and has to exist before the spawn, since the child receives
    // it through its environment.
    if (!secret) {
      state.SkipWithError(secret.error().c_str());
      break;
    }
    options.extra_environment = {std::string(net::kCallerSecretVariable) + "=" + secret->value()};
    // Output is discarded, so the child cannot stall on a pipe that nobody reads.
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::null;
    auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    // A refused connection or a status outside 200 to 299 only means "not ready yet". The 2 s
    // deadline limits one request, and the 5 ms pause means readiness can be noticed about that
    // much late.
    for (;;) {
      auto answer = runtime.block_on(http.request({.url = net::loopback_url(port, "/health"), .deadline = 2s}));
      if (answer && answer->status >= 200 && answer->status < 300) break;
      std::this_thread::sleep_for(5ms);
    }
    // The clock stops at the first good answer, so ending the process and waiting for it are not
    // measured.
    state.PauseTiming();
    (void)child->terminate(process::Force::yes);
    (void)child->wait();
    ++port;
    state.ResumeTiming();
  }
}

// The count is fixed because every iteration starts a real process; equal counts give both sides
// the same number of launches.
BENCHMARK(BM_cmd_start_tab_sidecar)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_node_direct_until_health)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

// Written out instead of using `BENCHMARK_MAIN` because HOME must point at the scratch folder
// before any benchmark runs.
int main(int argc, char** argv) {
  // Never the real home folder: the launch logs into ~/.quillop.
  std::string home =
      (std::filesystem::temp_directory_path() / "quillop-sidecar-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(home) / ".quillop");
  // Swallows the general log, so the launch's messages do not mix with the report.
  quillop::log::set_general_logger([](quillop::log::LogLevel, std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The overload with an error code does not throw on a file system error, so a failed removal
  // cannot spoil a finished run.
  std::filesystem::remove_all(home, ignored);
  return 0;
}
