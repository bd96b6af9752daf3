// Time from `cmd_start_tab_sidecar` to its answer, against starting the same server script
// with node directly and polling "/health" until it answers 2xx. The ratio of the two is the
// launch's overhead (lookups, port probe, spawn, the health wait's back-off).
#include "sidecar/commands.hpp"
#include "log/logger.hpp"
#include "process/spawn.hpp"
#include "net/loopback_http.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/spawn.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace quillop;
using namespace std::chrono_literals;

std::filesystem::path const resources = std::filesystem::path(QUILLOP_APP_DIR) / "Resources";

class StagedHost final : public sidecar::SidecarHost {
 public:
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return resources;
  }
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

class Arguments final : public sidecar::commands::ArgumentReader {
 public:
  Arguments(std::string tab, std::string dir) : tab_(std::move(tab)), dir_(std::move(dir)) {}
  std::expected<std::string, std::string> required_string(std::string_view) const override {
    return tab_;
  }
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view) const override {
    return std::optional<std::string>(dir_);
  }

 private:
  std::string tab_, dir_;
};

void BM_cmd_start_tab_sidecar(benchmark::State& state) {
  StagedHost host;
  auto registry = sidecar::create_sidecar_state();
  sidecar::commands::Context context{host, registry};
  auto const* start = sidecar::commands::find_command("cmd_start_tab_sidecar");
  auto agent = std::filesystem::temp_directory_path().string();
  int n = 0;
  for (auto _ : state) {
    auto answer = start->body(context, Arguments("bench-" + std::to_string(n++), agent));
    if (!answer) state.SkipWithError(answer.error().c_str());
    state.PauseTiming();
    {
      std::lock_guard lock(registry->mutex);
      registry->manager.stop_all();
    }
    state.ResumeTiming();
  }
}

void BM_node_direct_until_health(benchmark::State& state) {
  auto node = (resources / "nodejs" / "bin" / "node").string();
  auto script = (resources / "server-dist.js").string();
  uint16_t port = 31800;
  for (auto _ : state) {
    while (!sidecar::spawn::is_port_available(port)) ++port;
    process::SpawnOptions options;
    options.program = node;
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
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::null;
    auto child = process::spawn_process_group(options);
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    for (;;) {
      auto answer = sidecar::loopback_http::request("GET", port, "/health", 2s);
      if (answer && answer->status >= 200 && answer->status < 300) break;
      std::this_thread::sleep_for(5ms);
    }
    state.PauseTiming();
    (void)child->terminate(process::Force::yes);
    (void)child->wait();
    ++port;
    state.ResumeTiming();
  }
}

BENCHMARK(BM_cmd_start_tab_sidecar)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_node_direct_until_health)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  // Never the real home folder: the launch logs into ~/.quillop.
  std::string home =
      (std::filesystem::temp_directory_path() / "quillop-sidecar-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(home) / ".quillop");
  quillop::log::set_general_logger([](quillop::log::LogLevel, std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
