// The xAI bearer route as sidecars pay for it, on a management API started in this process
// with the real route, a sign-in service over the fake xAI host (Node.js, HTTPS on 127.0.0.1
// under the real host name) and a sidecar registry holding the asking session's sidecar (a
// sleeping child):
//   1. a fresh grant (one unlocked read of the credential file, no lock, no network): 16
//      keep-alive clients asking for an execution bearer as fast as they can, against the
//      same clients on the launch guard's admit route of the same server. Goal: at least 0.8x
//      its rate, p99 within 1.5x.
//   2. a grant at the refresh threshold: 1,000 bearer requests at once (tasks on the runtime,
//      the route's own checks left out), against one refresh sent straight to the fake. Goal:
//      exactly one refresh, the wall time of all 1,000 within 1.5x of the direct refresh.
//      Requests from sidecars arrive each on a connection of its own and are answered each by
//      its own handler, so the 1,000 are started from this thread, each as it is made, and
//      the time ends when the last of them has its answer. The earlier form is printed beside
//      it: all 1,000 spawned inside one handler of the runtime (so none starts before the last
//      is spawned) and their results then collected one by one in order by one task.
// The two sides of each alternate round by round in one run; medians are printed. One refresh
// to the fake takes from 9 to 16 ms from round to round (its TLS handshake, on both sides), so
// the default is 61 rounds: a median of 9 moved by about 0.15 of the ratio from run to run;
// what moves a median of 61 is mostly the machine's own drift between runs.
// The fresh grant is measured twice: on a credential file written moments before (as the
// rounds come), and once the file has settled, as it has in use, where it changes about once an
// hour: the unlocked read then answers from the kept parse on the file's identity alone. (The
// callers at the threshold are not measured settled: after the wait, the pass's flushed writes
// cost what the disk's backlog makes them, tens to hundreds of milliseconds.)
//
// Run: build/bench/programs/grok_bearer_bench [rounds]
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bearer_route_setup.hpp"
#include "keep_alive_load.hpp"

#include "control_plane/grok_bearer_routes.hpp"
#include "control_plane/identity.hpp"
#include "control_plane/launch_guard.hpp"
#include "control_plane/timings.hpp"
#include "grok_auth/oauth.hpp"
#include "grok_auth/service.hpp"
#include "grok_auth/store.hpp"
#include "grok_auth/store_cache.hpp"
#include "net/http_client.hpp"
#include "net/management_api/server.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/types.hpp"

extern char** environ;

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kWarmClients = 16;
constexpr int kRequestsPerClient = 200;
constexpr int kStampede = 1000;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

bool run(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A throwaway authority and a certificate for the two xAI host names.
bool make_certificates(std::filesystem::path const& folder) {
  std::filesystem::create_directories(folder);
  auto const f = folder.string();
  std::ofstream(folder / "server.ext") << "subjectAltName=DNS:auth.x.ai,DNS:api.x.ai,IP:127.0.0.1\n"
                                       << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}/ca.key "
                         "-out {0}/ca.pem -days 2 -subj /CN=BenchCA -addext basicConstraints=critical,CA:TRUE "
                         "-addext keyUsage=critical,keyCertSign",
                         f)) &&
         run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}/server.key "
                         "-out {0}/server.csr -subj /CN=auth.x.ai",
                         f)) &&
         run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                         "-out {0}/server.pem -days 2 -extfile {0}/server.ext",
                         f));
}

class Fake {
 public:
  Fake(std::filesystem::path state, std::filesystem::path tls) : state_(std::move(state)) {
    std::filesystem::create_directories(state_);
    std::string script = std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_xai_service/fake_xai_service.js";
    std::string dir = state_.string();
    std::string cert = (tls / "server.pem").string();
    std::string key = (tls / "server.key").string();
    std::vector<char*> argv = {const_cast<char*>("node"), script.data(), dir.data(), const_cast<char*>("--cert"),
                               cert.data(), const_cast<char*>("--key"), key.data(), nullptr};
    ::posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ);
    while (port_ == 0) {
      std::ifstream file(state_ / "port");
      file >> port_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Fake() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  unsigned port() const { return port_; }
  void script(std::string const& text) const {
    std::ofstream(state_ / "script.json.tmp") << text;
    std::filesystem::rename(state_ / "script.json.tmp", state_ / "script.json");
  }
  std::size_t refreshes() const {
    std::ifstream file(state_ / "requests.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);)
      if (line.find("grant_type=refresh_token") != std::string::npos) ++count;
    return count;
  }

 private:
  std::filesystem::path state_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

}  // namespace bench

int main(int argc, char** argv) {
  using namespace quillop;
  // At least two: the 1,000 on a fresh grant are measured from the second round on.
  int const rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 61;
  std::string pattern = (std::filesystem::temp_directory_path() / "quillop-bench-grok-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path const root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  int status = 0;
  if (!bench::make_certificates(root / "tls")) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  {
    bench::Fake fake(root / "fake", root / "tls");
    fake.script(R"({"accessTokens":["at-seed"],"refreshTokens":["rt-seed"]})");
    runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .name = "bench"});
    auto http = std::make_shared<net::HttpClient>(runtime.io_context());
    auto const store_path = root / ".quillop" / "credentials" / "grok-oauth.json";
    net::OutsideNetworkSettings outside{.ca_file = (root / "tls" / "ca.pem").string(),
                                        .connect_to = {fmt::format("auth.x.ai:443:127.0.0.1:{}", fake.port()),
                                                       fmt::format("api.x.ai:443:127.0.0.1:{}", fake.port())}};
    grok_auth::XaiSettings xai{.auth_origin = "https://auth.x.ai",
                               .api_origin = "https://api.x.ai",
                               .domain = "x.ai",
                               .client_id = "bench-client"};
    auto service = std::make_shared<grok_auth::GrokAuthService>(grok_auth::ServiceContext{
        .runtime = &runtime,
        .clock = &runtime::system_clock(),
        .http = http,
        .outside = outside,
        .store_path = store_path,
        .config_path = root / ".quillop" / "config.json",
        .xai = xai});
    auto manager = *service->manager();
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    grok_auth::GrokCredentialStore seeded{
        .next_credential_version = 2,
        .grant = grok_auth::GrokGrant{.lineage = "L1",
                                      .access_token = "at-seed",
                                      .refresh_token = "rt-seed",
                                      .token_type = "Bearer",
                                      .issued_at = now,
                                      .expires_at = now + 3600,
                                      .expires_in = 3600,
                                      .credential_version = 1,
                                      .endpoints = {.authorization_endpoint = "https://auth.x.ai/oauth2/authorize",
                                                    .token_endpoint = "https://auth.x.ai/oauth2/token"}},
        .verified_at = "2026-01-01T00:00:00+00:00",
        .verification_state = "valid"};
    if (!grok_auth::store::write_store_atomic(store_path, seeded)) return 1;

    auto registry = bench::healthy_sidecar_registry();
    if (!registry) return 1;
    control_plane::SidecarStateCell cell;
    cell.set(registry);
    control_plane::LaunchCircuit circuit(runtime::system_clock(), control_plane::Timings{});
    net::management_api::Router router;
    if (!control_plane::add_grok_bearer_routes(router, {.sidecars = &cell, .grok = service}) ||
        !control_plane::add_launch_guard_routes(router, {.circuit = circuit, .sidecars = cell})) {
      std::fprintf(stderr, "could not register the routes\n");
      return 1;
    }
    auto server = net::management_api::start_management_api(runtime, std::move(router));
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      return 1;
    }
    auto const port = (*server)->port();
    auto const token = (*server)->token();
    std::string const bearer_body = fmt::format(R"({{"sessionId":"{}"}})", bench::kSession);
    std::string const admit_body =
        fmt::format(R"({{"sidecarId":"{}","executableIdentity":"{}"}})", bench::kSession, std::string(64, 'c'));

    // 1. A fresh grant.
    std::vector<std::unique_ptr<bench::Connection>> clients;
    for (int i = 0; i < bench::kWarmClients; ++i) clients.push_back(std::make_unique<bench::Connection>(port, token, bench::kGeneration));
    auto const refreshes_before = fake.refreshes();
    auto const passes_before = manager->locked_passes();
    int failures = 0;
    // The route and the admit route in turn, `rounds` times: their rates and p99s.
    struct Pairs {
      std::vector<double> bearer_rates, admit_rates, bearer_p99, admit_p99;
    };
    auto alternate = [&]() {
      Pairs pairs;
      for (int round = 0; round < rounds; ++round) {
        auto bearer = bench::hammer(clients, "/api/grok/bearer", bearer_body, bench::kRequestsPerClient);
        auto admit = bench::hammer(clients, "/api/runtime/sdk-child/admit", admit_body, bench::kRequestsPerClient);
        failures += bearer.failures + admit.failures;
        pairs.bearer_rates.push_back(bearer.rate);
        pairs.admit_rates.push_back(admit.rate);
        pairs.bearer_p99.push_back(bench::quantile(bearer.latencies, 0.99));
        pairs.admit_p99.push_back(bench::quantile(admit.latencies, 0.99));
      }
      return pairs;
    };
    auto [bearer_rates, admit_rates, bearer_p99, admit_p99] = alternate();
    // Until the credential file's last change is old enough for its identity to vouch for it.
    auto settle = [] {
      std::this_thread::sleep_for(fs::kCoarseFileTimeGranularity + std::chrono::milliseconds(500));
    };
    settle();
    auto [settled_bearer_rates, settled_admit_rates, settled_bearer_p99, settled_admit_p99] = alternate();
    bool const fresh_stayed_unlocked = fake.refreshes() == refreshes_before && manager->locked_passes() == passes_before;
    clients.clear();

    // 2. At the threshold: 1,000 at once, then one refresh straight to the fake.
    auto due_again = [&]() {
      auto record = grok_auth::store::read_store(store_path);
      if (!record || !record->grant) return false;
      auto const at = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      record->grant->issued_at = at - 3300;
      record->grant->expires_at = at + 300;
      record->grant->expires_in = 3600;
      return grok_auth::store::write_store_atomic(store_path, *record).has_value();
    };
    std::vector<double> stampedes, in_one_handler, directs, writes, projections;
    std::vector<std::size_t> refreshes_per_stampede;
    using Outcome = std::expected<grok_auth::GrokBearer, grok_auth::GrokAuthError>;
    // The tokens of one burst: every answer is a token, and all of them the same one.
    auto one_token_each = [](std::vector<std::optional<std::string>> const& tokens) {
      int bad = 0;
      auto const& first = tokens.front();
      for (auto const& token : tokens)
        if (!token || token->empty() || !first || *token != *first) ++bad;
      return bad;
    };
    // The 1,000 as requests arriving from outside: each started from this thread as it is
    // made, each answer kept by its own caller; the time is taken when the last one has it.
    auto stampede = [&](double& micros) -> int {
      std::vector<std::optional<std::string>> tokens(bench::kStampede);
      std::atomic<int> unanswered{bench::kStampede};
      std::latch all_answered(1);
      std::vector<runtime::JoinHandle<void>> calls;
      calls.reserve(bench::kStampede);
      auto call = [](std::shared_ptr<grok_auth::GrokAuthManager> manager, std::optional<std::string>& token,
                     std::atomic<int>& unanswered, std::latch& all_answered) -> boost::asio::awaitable<void> {
        auto resolving = manager->resolve_bearer(grok_auth::GrokBearerPurpose::execution(), std::nullopt, false);
        auto outcome = co_await std::move(resolving);
        if (outcome) token = std::move(outcome->access_token);
        if (unanswered.fetch_sub(1) == 1) all_answered.count_down();
      };
      auto const began = bench::Steady::now();
      for (int i = 0; i < bench::kStampede; ++i)
        calls.push_back(runtime.spawn(call(manager, tokens[i], unanswered, all_answered)));
      all_answered.wait();
      micros = bench::micros_since(began);
      for (auto& call : calls)
        if (!runtime.block_on(call.join())) return bench::kStampede;
      return one_token_each(tokens);
    };
    // The earlier form: spawned inside one handler, collected in order by one task.
    auto stampede_in_one_handler = [&]() -> boost::asio::awaitable<int> {
      std::vector<runtime::JoinHandle<Outcome>> calls;
      calls.reserve(bench::kStampede);
      for (int i = 0; i < bench::kStampede; ++i)
        calls.push_back(
            runtime.spawn(manager->resolve_bearer(grok_auth::GrokBearerPurpose::execution(), std::nullopt, false)));
      std::vector<std::optional<std::string>> tokens;
      tokens.reserve(calls.size());
      for (auto& call : calls) {
        auto outcome = co_await call.join();
        tokens.push_back(outcome && *outcome ? std::optional((*outcome)->access_token) : std::nullopt);
      }
      co_return one_token_each(tokens);
    };
    std::vector<double> fresh_stampedes;
    for (int round = 0; round < rounds; ++round) {
      if (round > 0) {
        // The same 1,000 on a fresh grant: what they cost without any pass.
        double micros = 0;
        failures += stampede(micros);
        fresh_stampedes.push_back(micros);
      }
      if (!due_again()) return 1;
      auto const before = fake.refreshes();
      double micros = 0;
      failures += stampede(micros);
      stampedes.push_back(micros);
      refreshes_per_stampede.push_back(fake.refreshes() - before);

      // The direct refresh: the stored grant refreshed once on a client of its own.
      auto record = grok_auth::store::read_store(store_path);
      if (!record || !record->grant) return 1;
      auto client = grok_auth::build_async_client(http, outside, xai, std::chrono::seconds(30));
      if (!client) return 1;
      auto const direct_began = bench::Steady::now();
      auto refreshed = runtime.block_on(
          grok_auth::refresh_grant(*client, *record->grant, time::Instant(std::chrono::system_clock::now())));
      directs.push_back(bench::micros_since(direct_began));
      if (!refreshed) {
        ++failures;
        continue;
      }
      record->grant = *refreshed;
      record->next_credential_version = refreshed->credential_version + 1;
      // What the locked pass adds to the refresh by its contract: the store written (flushed)
      // and the projection persisted.
      auto const write_began = bench::Steady::now();
      if (!grok_auth::store::write_store_atomic(store_path, *record)) return 1;
      writes.push_back(bench::micros_since(write_began));
      auto const projection_began = bench::Steady::now();
      if (!runtime.block_on(manager->persist_provider_projection())) ++failures;
      projections.push_back(bench::micros_since(projection_began));

      if (!due_again()) return 1;
      auto const before_in_one_handler = fake.refreshes();
      auto const began_in_one_handler = bench::Steady::now();
      failures += runtime.block_on(stampede_in_one_handler());
      in_one_handler.push_back(bench::micros_since(began_in_one_handler));
      refreshes_per_stampede.push_back(fake.refreshes() - before_in_one_handler);
    }
    (*server)->stop();
    {
      std::lock_guard lock(registry->mutex);
      registry->manager.stop_all();
    }
    service->stop();
    runtime.stop(std::chrono::milliseconds(500));

    double const rate_ratio = bench::median(bearer_rates) / bench::median(admit_rates);
    double const p99_ratio = bench::median(bearer_p99) / bench::median(admit_p99);
    double const stampede_ratio = bench::median(stampedes) / bench::median(directs);
    bool const one_refresh_each = std::all_of(refreshes_per_stampede.begin(), refreshes_per_stampede.end(),
                                              [](std::size_t n) { return n == 1; });
    std::printf("rounds %d, %d fresh clients x %d requests, %d at the threshold, failures %d\n", rounds,
                bench::kWarmClients, bench::kRequestsPerClient, bench::kStampede, failures);
    std::printf("fresh bearer    %9.0f req/s   p99 %8.1f us\n", bench::median(bearer_rates), bench::median(bearer_p99));
    std::printf("admit           %9.0f req/s   p99 %8.1f us\n", bench::median(admit_rates), bench::median(admit_p99));
    std::printf("ratio           rate %.2f (goal >= 0.8): %s   p99 %.2f (goal <= 1.5): %s   no lock, no refresh: %s\n",
                rate_ratio, rate_ratio >= 0.8 ? "within" : "UNDER", p99_ratio, p99_ratio <= 1.5 ? "within" : "OVER",
                fresh_stayed_unlocked ? "yes" : "NO");
    double const settled_rate_ratio = bench::median(settled_bearer_rates) / bench::median(settled_admit_rates);
    double const settled_p99_ratio = bench::median(settled_bearer_p99) / bench::median(settled_admit_p99);
    std::printf("settled file: fresh bearer %9.0f req/s p99 %8.1f us, admit %9.0f req/s p99 %8.1f us, "
                "rate %.2f, p99 %.2f\n",
                bench::median(settled_bearer_rates), bench::median(settled_bearer_p99),
                bench::median(settled_admit_rates), bench::median(settled_admit_p99), settled_rate_ratio,
                settled_p99_ratio);
    std::printf("1000 at once    %9.1f us   direct refresh %8.1f us   ratio %.2f (goal <= 1.5): %s   one refresh each: %s\n",
                bench::median(stampedes), bench::median(directs), stampede_ratio,
                stampede_ratio <= 1.5 ? "within" : "OVER", one_refresh_each ? "yes" : "NO");
    std::printf("1000 at once, spawned in one handler and collected in order by one task %9.1f us, ratio %.2f\n",
                bench::median(in_one_handler), bench::median(in_one_handler) / bench::median(directs));
    double const floor = bench::median(directs) + bench::median(writes) + bench::median(projections);
    std::printf("the pass's own floor: refresh + store write %8.1f us + projection %8.1f us = %8.1f us; "
                "1000 at once / floor %.2f\n",
                bench::median(writes), bench::median(projections), floor, bench::median(stampedes) / floor);
    std::printf("1000 at once on a fresh grant (no pass) %8.1f us; 1000 at the threshold / (that + floor) %.2f\n",
                bench::median(fresh_stampedes), bench::median(stampedes) / (bench::median(fresh_stampedes) + floor));
    // What the pass does not cover: the callers' start before it lists the pass, and their wake
    // and the end of their tasks after it (near 0 if all of their work overlapped the pass).
    std::printf("1000 at the threshold beyond the floor %8.1f us\n", bench::median(stampedes) - floor);
    status = failures == 0 ? 0 : 1;
  }
  std::filesystem::remove_all(root);
  return status;
}
