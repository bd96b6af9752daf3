// One activity push cycle over 50 session sidecars: the concurrent signed GETs of
// "/remote/tasks" (`activity::collect`), the session titles (`activity::metadata_index`) and
// the snapshot (`activity::snapshot_from`), against `curl --parallel --parallel-max 50` of the
// same 50 GETs. The sidecars are the tests' fake (tests/fake_session_sidecars, one Node.js
// process on 50 ports), registered as healthy session sidecars; the history holds a row for
// each. Fifteen rounds of each, interleaved; the ratio of the two medians is printed at the
// end (goal: at most 1.3x).
//
// A second measure runs whole cycles with one of the 50 silent (it takes the connection and
// never answers) at the real 2.5 s GET time-out, and prints the longest cycle: what bounds a
// cycle is that time-out.
#include "device_link/activity.hpp"
#include "identity/data_folder.hpp"
#include "net/http_client.hpp"
#include "process/child_tree.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "loopback_setup.hpp"
#include "timing.hpp"

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;

// This program's scratch folder, made once.
std::filesystem::path scratch() { return bench::scratch_dir("quillop-push-bench"); }

// Also the number of history rows, registry entries and curl URLs. The "50" after --parallel-max
// in curl_round is a separate literal and has to change with it. Above 60, the seconds that Setup
// writes from n into "updatedAt" would stop being a valid time.
constexpr std::size_t kSidecars = 50;

// Replaces whatever output modes the caller set, so that no child writes into the benchmark's
// report. A child that fails to start ends the program, since no figure would mean anything
// without it.
process::ChildTree spawn_or_abort(process::SpawnOptions options) {
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
  if (!child) std::abort();
  return std::move(*child);
}

// Writes beside the target and renames over it, so a reader finds either the old script or the new
// one whole. The temporary stream closes at the end of its statement, before the rename. The state
// folder must exist already.
void write_script(std::string const& text) {
  auto const path = scratch() / "state" / "script.json";
  std::ofstream(path.string() + ".tmp") << text;
  std::filesystem::rename(path.string() + ".tmp", path);
}

// Builds the fixture in a fixed order: script and history first, then the fake process, whose
// ports go into the curl list and the registry.
struct Setup {
  Setup() {
    auto const state = scratch() / "state";
    std::filesystem::create_directories(state);
    boost::json::object tasks;
    boost::json::array history;
    for (std::size_t n = 0; n < kSidecars; ++n) {
      boost::json::object activity;
      // Varied but consistent data: n = 6 gives "running", step 6, second 06 and 2 of 4 tasks
      // done. The remainder keeps doneTasks below totalTasks.
      activity["status"] = n % 3 == 0 ? "running" : "idle";
      activity["currentStep"] = "step " + std::to_string(n);
      activity["updatedAt"] = fmt::format("2026-01-01T00:00:{:02}Z", n);
      activity["totalTasks"] = 4;
      activity["doneTasks"] = n % 4;
      activity["decisions"].emplace_array();
      boost::json::object answer;
      answer["activity"] = std::move(activity);
      tasks[std::to_string(n)] = std::move(answer);
      history.push_back(boost::json::object{{"id", "bench-" + std::to_string(n)},
                                            {"title", "Session " + std::to_string(n)},
                                            {"agentDir", "/tmp"}});
    }
    // Copies `tasks` rather than moving it, because the silent script below needs the same
    // answers.
    answering = boost::json::serialize(boost::json::object{{"tasks", tasks}, {"logTasks", false}});
    boost::json::object with_silent;
    with_silent["tasks"] = tasks;
    with_silent["logTasks"] = false;
    // Names the last sidecar by its index, 49, which leaves 49 that answer.
    with_silent["silent"].emplace_array().push_back(kSidecars - 1);
    silent = boost::json::serialize(with_silent);
    write_script(answering);
    std::filesystem::create_directories(identity::data_folder_in(scratch()));
    std::ofstream(identity::data_folder_in(scratch()) / "sessions.json") << boost::json::serialize(history);

    auto node = bench::node_program();
    process::SpawnOptions options;
    options.program = node;
    options.arguments = {node, std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_session_sidecars/fake_session_sidecars.js",
                         state.string(), "--count", std::to_string(kSidecars)};
    fake.emplace(spawn_or_abort(options));
    // Waits up to 30 s (600 tries of 50 ms) for the fake's port file before its list of ports is
    // read.
    for (int attempt = 0; attempt < 600 && !std::filesystem::exists(state / "port"); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream file(state / "ports.json");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto const listed = boost::json::parse(text);
    for (auto const& port : listed.as_array()) ports.push_back(static_cast<uint16_t>(port.to_number<int>()));
    // The loop below indexes `ports` without a bounds check, so a list of another length must stop
    // here.
    if (ports.size() != kSidecars) std::abort();

    // This stream stays open until the constructor returns, and its last lines may reach the disk
    // only then. curl_round must therefore run after setup() has returned.
    std::ofstream urls(scratch() / "urls.txt");
    for (std::size_t n = 0; n < kSidecars; ++n) {
      urls << fmt::format("url = \"http://127.0.0.1:{}/remote/tasks\"\noutput = \"/dev/null\"\n", ports[n]);
      // A registry entry owns a child process, but the fake serves all the ports from one. An idle
      // sleep fills that place, while the port passed below leads to the fake.
      process::SpawnOptions sleeper;
      sleeper.program = "/bin/sleep";
      sleeper.arguments = {"/bin/sleep", "3600"};
      sidecar::SessionSidecar entry("bench-" + std::to_string(n), scratch(), spawn_or_abort(sleeper), ports[n]);
      entry.state = sidecar::SidecarState::healthy;
      // Held to the end of the loop body, so that recording the generation and inserting the entry
      // under it happen as one step for other users of the registry.
      std::lock_guard lock(registry->mutex);
      auto const id = "bench-" + std::to_string(n);
      registry->manager.insert_sidecar_at_generation(id, registry->manager.record_new_generation(id), std::move(entry));
    }
  }

  // The result points into this Setup, which must outlive any cycle using it. Its home is the
  // scratch folder, where the constructor wrote the history.
  device_link::activity::ActivitySource source() {
    return {.registry = registry, .http = &http, .runtime = &runtime, .timeouts = {},
            .home = []() -> std::optional<std::filesystem::path> { return scratch(); }};
  }

  // Declared before `http`, which is built from its io_context and, members being destroyed in
  // reverse order, goes first.
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  std::optional<process::ChildTree> fake;
  // ports[n] belongs to session "bench-n".
  std::vector<uint16_t> ports;
  std::string answering;
  std::string silent;
};

// Built on the first call and destroyed after main returns. main calls it before the benchmarks so
// that the start-up stays out of their times.
Setup& setup() {
  static Setup instance;
  return instance;
}

// Results for main, in seconds. A benchmark that is filtered out or fails leaves its keys absent.
std::map<std::string, double> seconds;

// Takes `source` by value so that it lives in the coroutine's frame across the suspensions. The
// two awaits run one after the other, so the time of a cycle is their sum plus the snapshot.
// Returns the number of items listed, by which callers check that the round was complete.
boost::asio::awaitable<std::size_t> cycle(device_link::activity::ActivitySource source) {
  auto collecting = device_link::activity::collect(source);
  auto activities = co_await std::move(collecting);
  auto indexing = device_link::activity::metadata_index(source);
  auto index = co_await std::move(indexing);
  auto snapshot = device_link::activity::snapshot_from(activities, index, "bench-device");
  co_return snapshot.at("items").as_array().size();
}

// The time covers starting curl, its transfers and its exit. Its GETs carry no signature, unlike
// the cycle's. Returns -1 on failure, which a steady clock's duration cannot be.
double curl_round() {
  process::SpawnOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {"/usr/bin/curl", "--silent", "--fail", "--parallel", "--parallel-max", "50",
                       "--config", (scratch() / "urls.txt").string()};
  auto const started = Clock::now();
  auto child = spawn_or_abort(options);
  auto exit = child.wait();
  double const took = std::chrono::duration<double>(Clock::now() - started).count();
  if (!exit || !exit->success()) return -1;
  return took;
}

// Each iteration runs curl and then one cycle, so slow drifts in the machine's load fall on both.
// The framework's own time covers the pair together, hence the separate clocks and counters.
void BM_cycle_against_curl(benchmark::State& state) {
  auto& s = setup();
  write_script(s.answering);
  std::vector<double> cycles;
  std::vector<double> curls;
  for (auto _ : state) {
    double const curl = curl_round();
    auto const started = Clock::now();
    auto items = s.runtime.block_on(cycle(s.source()));
    double const took = std::chrono::duration<double>(Clock::now() - started).count();
    // A cycle that lost a sidecar did different work from curl's, so one bad round discards the
    // whole measurement.
    if (curl < 0 || items != kSidecars) {
      state.SkipWithError("a round failed");
      return;
    }
    curls.push_back(curl);
    cycles.push_back(took);
  }
  seconds["cycle"] = bench::median(cycles);
  seconds["curl"] = bench::median(curls);
  state.counters["cycle_ms"] = seconds["cycle"] * 1000;
  state.counters["curl_ms"] = seconds["curl"] * 1000;
}

// Keeps the maximum rather than a median, because the time-out is a bound that every cycle has to
// meet.
void BM_cycle_with_a_silent_sidecar(benchmark::State& state) {
  auto& s = setup();
  write_script(s.silent);
  double longest = 0;
  for (auto _ : state) {
    auto const started = Clock::now();
    auto items = s.runtime.block_on(cycle(s.source()));
    longest = std::max(longest, std::chrono::duration<double>(Clock::now() - started).count());
    // Exactly 49 items: fewer means the silent one cost others their place, 50 means it answered
    // after all.
    if (items != kSidecars - 1) {
      state.SkipWithError("the answering sidecars were not all listed");
      return;
    }
  }
  seconds["silent longest"] = longest;
  state.counters["longest_ms"] = longest * 1000;
  write_script(s.answering);
}

// The fixed iterations are the round counts. Real time is used because the benchmark thread's CPU
// time would leave out curl's process and the waits on the network.
BENCHMARK(BM_cycle_against_curl)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_cycle_with_a_silent_sidecar)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A cycle of 24 ms against curl's 20 ms gives 1.2 and passes; 30 ms gives 1.5 and adds the note.
  // A missed goal shows in the text alone, as the exit code stays 0.
  if (seconds.contains("cycle") && seconds.contains("curl")) {
    double const ratio = seconds["cycle"] / seconds["curl"];
    fmt::print("one push cycle over {} sidecars vs curl --parallel of the same GETs: {:.3f}x time "
               "({:.1f} ms vs {:.1f} ms; goal <= 1.3x){}\n",
               kSidecars, ratio, seconds["cycle"] * 1000, seconds["curl"] * 1000, ratio <= 1.3 ? "" : "  goal missed");
  }
  if (seconds.contains("silent longest"))
    fmt::print("longest cycle with one silent sidecar: {:.3f} s (bound 2.5 s + 10% = 2.75 s){}\n",
               seconds["silent longest"], seconds["silent longest"] <= 2.75 ? "" : "  bound missed");
  // The error_code overload keeps a failed removal from throwing after the results are printed.
  // Setup is still alive here, so its destruction must not depend on this folder.
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  return 0;
}
