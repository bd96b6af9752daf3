// 10,000 signed GETs of a session's remote detail ("/remote/sessions/<id>") through
// `activity::signed_get`, against the same 10,000 GETs unsigned through `net::HttpClient`,
// both to one real session sidecar (the server script) started with this run's remote
// authority. One task sends the requests one after another; five rounds of each, interleaved,
// and the ratio of the two medians is printed at the end (goal: at most 1.15x).
//
// The unsigned GET is refused by the sidecar's signature check (403) before any route runs,
// while the signed one is checked, routed and answered from the session's transcript: the
// ratio holds the whole cost of signing, checking and answering.
#include "device_link/activity.hpp"
#include "device_link/sign.hpp"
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
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 10'000;
constexpr char const* kPath = "/remote/sessions/bench-session";

std::filesystem::path scratch() {
  static std::filesystem::path const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillop-signed-get-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  ::close(fd);
  return ntohs(address.sin_port);
}

// The session sidecar, its caller secret and the client, for the whole run.
struct Setup {
  Setup() {
    port = free_port();
    auto issued = net::CallerSecret::issue(port);
    if (!issued) std::abort();
    secret = std::move(*issued);
    std::filesystem::create_directories(scratch() / "workspace");
    // The staged tree's Node.js when there is one, else the system's.
    auto node = std::filesystem::path(QUILLOP_APP_DIR) / "Resources" / "nodejs" / "bin" / "node";
    if (!std::filesystem::exists(node)) node = "/usr/bin/node";
    process::SpawnOptions options;
    options.program = node.string();
    options.arguments = {node.string(), std::string(QUILLOP_SOURCE_DIR) + "/resources/app/server-dist.js",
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
      if (answer && answer->is_object() && answer->as_object().contains("activity")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::abort();
  }

  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  uint16_t port = 0;
  net::CallerSecret secret;
  std::optional<process::ChildTree> child;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::map<std::string, double> seconds;

boost::asio::awaitable<bool> signed_run(net::HttpClient& http, uint16_t port) {
  for (int i = 0; i < kRequests; ++i) {
    auto getting = device_link::activity::signed_get(http, port, kPath);
    auto answer = co_await std::move(getting);
    if (!answer || !answer->is_object() || !answer->as_object().contains("activity")) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> unsigned_run(net::HttpClient& http, uint16_t port) {
  for (int i = 0; i < kRequests; ++i) {
    auto request = net::local_http::json_client(device_link::activity::kSignedGetTimeout)
                       .request("GET", fmt::format("http://127.0.0.1:{}{}", port, kPath));
    auto sending = http.request(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer || answer->status != 403) co_return false;
  }
  co_return true;
}

double seconds_of(boost::asio::awaitable<bool> (*run)(net::HttpClient&, uint16_t), bool& ok) {
  auto& s = setup();
  auto const started = Clock::now();
  ok = ok && s.runtime.block_on(run(s.http, s.port));
  return std::chrono::duration<double>(Clock::now() - started).count();
}

double median_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Each iteration runs both kinds, one after the other, so that a change of the machine's load
// falls on both alike; the medians of the rounds are compared.
void BM_signed_against_unsigned(benchmark::State& state) {
  std::vector<double> signed_rounds;
  std::vector<double> unsigned_rounds;
  bool ok = true;
  for (auto _ : state) {
    unsigned_rounds.push_back(seconds_of(unsigned_run, ok));
    signed_rounds.push_back(seconds_of(signed_run, ok));
    if (!ok) {
      state.SkipWithError("an exchange failed");
      return;
    }
  }
  seconds["unsigned"] = median_of(unsigned_rounds);
  seconds["signed"] = median_of(signed_rounds);
  state.counters["unsigned/s"] = benchmark::Counter(kRequests / seconds["unsigned"]);
  state.counters["signed/s"] = benchmark::Counter(kRequests / seconds["signed"]);
}

// The native side's share: a fresh nonce and the header value, no exchange.
void BM_sign_only(benchmark::State& state) {
  for (auto _ : state) {
    auto header = device_link::sign::signed_header(device_link::sign::new_nonce(), "GET", kPath, "");
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_sign_only)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_signed_against_unsigned)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (seconds.contains("signed") && seconds.contains("unsigned")) {
    double const ratio = seconds["signed"] / seconds["unsigned"];
    fmt::print("10,000 signed GETs vs unsigned: {:.3f}x time (goal <= 1.15x){}\n", ratio,
               ratio <= 1.15 ? "" : "  goal missed");
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  return 0;
}
