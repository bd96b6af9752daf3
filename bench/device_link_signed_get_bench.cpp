// 10,000 signed GETs of a session's remote detail ("/remote/sessions/<id>") through
// `activity::signed_get`, against the same 10,000 GETs unsigned through `net::HttpClient`,
// both to one real session sidecar (the server script) started with this run's remote
// authority. One task sends the requests one after another; seven rounds, each of 10,000 of
// each kind interleaved in blocks, and the ratio of the two kinds' medians is printed at the
// end (goal: at most 1.15x), with each round's own ratio and the CPU a request cost the client
// (this process) and the sidecar. The session has no transcript, so its detail lists no steps.
//
// QUILLOP_BENCH_SCRIPTS (a folder laid out as resources/app) runs the sidecar from other
// scripts than this tree's, so that one client binary measures two versions of the scripts.
//
// The unsigned GET is refused by the sidecar's signature check (403) before any route runs,
// while the signed one is checked, routed and answered from the session's transcript: the
// ratio holds the whole cost of signing, checking and answering. A second pair runs the same
// GETs against the scriptable fake sidecar, which answers both alike (200, the same body)
// and checks the signed ones' signature: the ratio of the signature alone on both sides.
#include "device_link/activity.hpp"
#include "device_link/sign.hpp"
#include "json/json.hpp"
#include "net/caller_secret.hpp"
#include "net/http_client.hpp"
#include "net/local_http.hpp"
#include "process/child_tree.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_setup.hpp"
#include "timing.hpp"

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;

// This program's scratch folder, made once.
std::filesystem::path scratch() { return bench::scratch_dir("quillop-signed-get"); }

constexpr int kRequests = 10'000;
constexpr char const* kPath = "/remote/sessions/bench-session";

// The sidecar scripts' folder: QUILLOP_BENCH_SCRIPTS when set, else this tree's.
std::string scripts_dir() {
  char const* chosen = std::getenv("QUILLOP_BENCH_SCRIPTS");
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(QUILLOP_SOURCE_DIR) + "/resources/app";
}

// The session sidecar, its caller secret and the client, for the whole run.
struct Setup {
  Setup() {
    port = bench::free_loopback_port();
    auto issued = net::CallerSecret::issue(port);
    if (!issued) std::abort();
    secret = std::move(*issued);
    std::filesystem::create_directories(scratch() / "workspace");
    auto node = child_program();
    process::SpawnOptions options;
    options.program = node;
    options.arguments = {node, scripts_dir() + "/server-dist.js",
                         "--port", std::to_string(port), "--quillop-sidecar", "--sidecar-role", "session",
                         "--agent-dir", (scratch() / "workspace").string(), "--session-id", "bench-session"};
    options.extra_environment = {"HOME=" + scratch().string(),
                                 std::string(device_link::sign::kAuthorityVariable) + "=" + device_link::sign::authority(),
                                 std::string(net::kCallerSecretVariable) + "=" + secret.value()};
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::null;
    auto started = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
    if (!started) std::abort();
    child.emplace(std::move(*started));
    // Ready once a signed detail answers with the session's activity.
    for (int attempt = 0; attempt < 600; ++attempt) {
      auto answer = runtime.block_on(device_link::activity::signed_get(http, port, kPath));
      if (answer && answer->is_object() && answer->as_object().contains("activity")) {
        start_fake();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::abort();
  }

  // The fake sidecar on a port of its own: the same answer to every GET of the path.
  void start_fake() {
    fake_port = bench::free_loopback_port();
    auto issued = net::CallerSecret::issue(fake_port);
    if (!issued) std::abort();
    fake_secret = std::move(*issued);
    auto config = scratch() / "fake_sidecar.config.json";
    std::ofstream(config) << R"({"routes":{"GET /remote/sessions/bench-session":[{"status":200,"body":)"
                          << R"({"activity":{"status":"idle","currentStep":"","updatedAt":""},"recentSteps":[]}}]}})";
    auto node = child_program();
    process::SpawnOptions options;
    options.program = node;
    options.arguments = {node, std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_sidecar/fake_sidecar.js", "--port",
                         std::to_string(fake_port)};
    options.extra_environment = {"QUILLOP_FAKE_SIDECAR_CONFIG=" + config.string(),
                                 std::string(device_link::sign::kAuthorityVariable) + "=" + device_link::sign::authority(),
                                 std::string(net::kCallerSecretVariable) + "=" + fake_secret.value()};
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::null;
    auto started = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
    if (!started) std::abort();
    fake_child.emplace(std::move(*started));
    for (int attempt = 0; attempt < 600; ++attempt) {
      auto answer = runtime.block_on(device_link::activity::signed_get(http, fake_port, kPath));
      if (answer && answer->is_object() && answer->as_object().contains("activity")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::abort();
  }

  static std::string child_program() {
    // The staged tree's Node.js when there is one, else the system's.
    auto node = std::filesystem::path(QUILLOP_APP_DIR) / "Resources" / "nodejs" / "bin" / "node";
    return std::filesystem::exists(node) ? node.string() : std::string("/usr/bin/node");
  }

  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  uint16_t port = 0;
  net::CallerSecret secret;
  std::optional<process::ChildTree> child;
  uint16_t fake_port = 0;
  net::CallerSecret fake_secret;
  std::optional<process::ChildTree> fake_child;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::map<std::string, double> seconds;

boost::asio::awaitable<bool> signed_run(net::HttpClient& http, uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    auto getting = device_link::activity::signed_get(http, port, kPath);
    auto answer = co_await std::move(getting);
    if (!answer || !answer->is_object() || !answer->as_object().contains("activity")) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> unsigned_get(net::HttpClient& http, uint16_t port, unsigned status, int count) {
  for (int i = 0; i < count; ++i) {
    auto request = net::local_http::json_client(device_link::activity::kSignedGetTimeout)
                       .request("GET", fmt::format("http://127.0.0.1:{}{}", port, kPath));
    auto sending = http.request(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer || answer->status != status) co_return false;
  }
  co_return true;
}

// What one kind's requests of a round cost: wall time and the CPU of the client and of the
// sidecar `server_pid`, summed over the round's blocks.
struct Round {
  double seconds = 0;
  double client_cpu = 0;
  double server_cpu = 0;
};

template <class Run>
void add_block(Round& round, Run run, int server_pid, bool& ok) {
  auto& s = setup();
  double const client_before = bench::cpu_seconds();
  double const server_before = bench::process_cpu_seconds(server_pid);
  auto const started = Clock::now();
  ok = ok && s.runtime.block_on(run(s));
  round.seconds += std::chrono::duration<double>(Clock::now() - started).count();
  round.client_cpu += bench::cpu_seconds() - client_before;
  round.server_cpu += bench::process_cpu_seconds(server_pid) - server_before;
}

struct Rounds {
  std::vector<double> seconds;
  std::vector<double> client_cpu;
  std::vector<double> server_cpu;
  void add(Round const& round) {
    seconds.push_back(round.seconds);
    client_cpu.push_back(round.client_cpu);
    server_cpu.push_back(round.server_cpu);
  }
};

// The requests of a round go in blocks of this many, the two kinds' blocks interleaved.
constexpr int kBlock = 100;

// Each iteration (a round) sends kRequests of each kind in blocks that alternate between the
// kinds, the order within each pair of blocks alternating too, so that the machine's load,
// which swings widely over a few seconds here while other programs build, falls on both kinds
// alike, and neither always follows the other. (Whole rounds of one kind, signed always
// second, had the second round of each pair run faster and differ by half from pair to
// pair.) The medians of the rounds are compared, and the CPU each request cost the client and
// the sidecar is reported beside them.
void paired(benchmark::State& state, std::string const& name, bool against_fake) {
  Rounds signed_rounds;
  Rounds unsigned_rounds;
  bool ok = true;
  auto& s = setup();
  int const server_pid = against_fake ? s.fake_child->pid() : s.child->pid();
  for (auto _ : state) {
    Round signed_round;
    Round unsigned_round;
    auto const unsigned_block = [&] {
      add_block(unsigned_round, [&](Setup& setup) {
        return against_fake ? unsigned_get(setup.http, setup.fake_port, 200, kBlock) : unsigned_get(setup.http, setup.port, 403, kBlock);
      }, server_pid, ok);
    };
    auto const signed_block = [&] {
      add_block(signed_round, [&](Setup& setup) { return signed_run(setup.http, against_fake ? setup.fake_port : setup.port, kBlock); },
                server_pid, ok);
    };
    for (int block = 0; block < kRequests / kBlock && ok; ++block) {
      if (block % 2 == 0) {
        unsigned_block();
        signed_block();
      } else {
        signed_block();
        unsigned_block();
      }
    }
    if (!ok) {
      state.SkipWithError("an exchange failed");
      return;
    }
    signed_rounds.add(signed_round);
    unsigned_rounds.add(unsigned_round);
  }
  seconds[name + " unsigned"] = bench::median(unsigned_rounds.seconds);
  seconds[name + " signed"] = bench::median(signed_rounds.seconds);
  state.counters["unsigned/s"] = benchmark::Counter(kRequests / seconds[name + " unsigned"]);
  state.counters["signed/s"] = benchmark::Counter(kRequests / seconds[name + " signed"]);
  auto const micros_each = [](std::vector<double> const& cpu) { return bench::median(cpu) * 1e6 / kRequests; };
  state.counters["client_us_unsigned"] = micros_each(unsigned_rounds.client_cpu);
  state.counters["client_us_signed"] = micros_each(signed_rounds.client_cpu);
  state.counters["server_us_unsigned"] = micros_each(unsigned_rounds.server_cpu);
  state.counters["server_us_signed"] = micros_each(signed_rounds.server_cpu);
  std::string rounds_text;
  for (std::size_t n = 0; n < signed_rounds.seconds.size(); ++n)
    rounds_text += fmt::format(" {:.3f}", signed_rounds.seconds[n] / unsigned_rounds.seconds[n]);
  fmt::print("{} rounds, signed/unsigned:{}\n", name, rounds_text);
}

void BM_signed_against_unsigned(benchmark::State& state) { paired(state, "sidecar", false); }
void BM_signed_against_unsigned_fake(benchmark::State& state) { paired(state, "fake", true); }

// The native side's share: a fresh nonce and the header value, no exchange.
void BM_sign_only(benchmark::State& state) {
  for (auto _ : state) {
    auto header = device_link::sign::signed_header(device_link::sign::new_nonce(), "GET", kPath, "");
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_sign_only)->Unit(benchmark::kMicrosecond);

// Reading a detail answer as JSON, which the signed GET does and a bare request does not.
void BM_parse_answer(benchmark::State& state) {
  std::string const body = R"({"activity":{"status":"idle","currentStep":"","updatedAt":""},"recentSteps":[]})";
  for (auto _ : state) {
    auto parsed = json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_parse_answer)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_signed_against_unsigned)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(BM_signed_against_unsigned_fake)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto report = [](std::string const& name, char const* label) {
    if (!seconds.contains(name + " signed") || !seconds.contains(name + " unsigned")) return;
    double const ratio = seconds[name + " signed"] / seconds[name + " unsigned"];
    fmt::print("{}: {:.3f}x time (goal <= 1.15x){}\n", label, ratio, ratio <= 1.15 ? "" : "  goal missed");
  };
  report("sidecar", "10,000 signed detail GETs vs unsigned (refused), real sidecar");
  report("fake", "10,000 signed GETs vs unsigned, both answered alike by the fake");
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  return 0;
}
