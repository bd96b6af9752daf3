// The relay bearer route as sidecars pay for it, on a management API started in this process
// with the real route, a signed-in account manager over the fake account service (Node.js, on
// 127.0.0.1) and a sidecar registry holding the asking session's sidecar (a sleeping child):
//   1. warm cache: 16 keep-alive clients asking for the bearer as fast as they can, against
//      the same clients on the launch guard's admit route of the same server (authenticated,
//      generation-checked, no account work). Goal: at least 0.9x its rate, p99 within 1.5x.
//   2. empty cache: 64 sidecars asking at once (each on a connection of its own, opened
//      before and used once, all on one event loop), against one direct mint round trip through the
//      manager. Goal: exactly one mint, every answer within 1.2x of the direct mint. The same
//      64 on a warm cache and 64 admits at once are printed beside it: what 64 requests cost
//      without any mint; and all of them again with a thread per sidecar, whose figures add
//      the time the kernel takes to wake 64 client threads.
// The two sides of each alternate round by round in one run; medians are printed.
//
// Run: build/bench/programs/account_relay_bench [rounds]
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bearer_route_setup.hpp"
#include "keep_alive_load.hpp"

#include "control_plane/identity.hpp"
#include "control_plane/launch_guard.hpp"
#include "control_plane/relay_bearer_routes.hpp"
#include "control_plane/timings.hpp"
#include "net/http_client.hpp"
#include "net/management_api/server.hpp"
#include "process/spawn.hpp"
#include "quillop_account/api_decode.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/relay.hpp"
#include "quillop_account/service.hpp"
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
constexpr int kColdSidecars = 64;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

class Fake {
 public:
  explicit Fake(std::filesystem::path state) : state_(std::move(state)) {
    std::filesystem::create_directories(state_);
    std::string script = std::string(QUILLOP_SOURCE_DIR) + "/tests/fake_account_service/fake_account_service.js";
    std::string dir = state_.string();
    std::vector<char*> argv = {const_cast<char*>("node"), script.data(), dir.data(), nullptr};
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
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The mints the fake has answered so far.
  std::size_t mints() const {
    std::ifstream file(state_ / "requests.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);)
      if (line.find("\"/v1/relay/tokens\"") != std::string::npos) ++count;
    return count;
  }

 private:
  std::filesystem::path state_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

// Many sidecars on one event loop, as each sidecar waits on its own: every connection opened
// before, the requests written one after the other at the start, then every answer read as
// it comes. Unlike a thread per sidecar, what it measures is the server's work, not how long
// the kernel takes to wake 64 client threads on a busy machine.
class Sidecars {
 public:
  Sidecars(std::uint16_t port, std::string const& token, std::uint64_t generation, int count) {
    for (int i = 0; i < count; ++i) {
      int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      sockets_.push_back(fd);
    }
    head_ = fmt::format("Host: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nx-quillop-sidecar-generation: {}\r\n"
                        "Content-Type: application/json\r\nConnection: keep-alive\r\n",
                        port, token, generation);
  }
  Sidecars(Sidecars const&) = delete;
  Sidecars& operator=(Sidecars const&) = delete;
  ~Sidecars() {
    for (int fd : sockets_) ::close(fd);
  }

  struct Round {
    double micros = 0;  // from the first request written to the last answer read
    double sent = 0;    // from the first request written to the last
    double first = 0;   // from the first request written to the first answer read
    int refused = 0;    // answers not 200 with "ok" true, and connections lost
  };

  Round ask_all(std::string const& target, std::string const& body) {
    std::string const request =
        fmt::format("POST {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", target, head_, body.size(), body);
    std::vector<std::unique_ptr<http::response_parser<http::string_body>>> parsers;
    std::vector<pollfd> waiting;
    std::vector<std::string> pending(sockets_.size());  // what the parser has not taken yet
    for (int fd : sockets_) {
      parsers.push_back(std::make_unique<http::response_parser<http::string_body>>());
      waiting.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
    }
    Round round;
    round.refused = kColdSidecars - static_cast<int>(sockets_.size());
    auto const began = Steady::now();
    for (auto& one : waiting) {
      // A small request on an idle loopback connection goes into the socket's buffer whole.
      if (::send(one.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ++round.refused;
        one.fd = -1;
      }
    }
    round.sent = micros_since(began);
    auto left = static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), [](pollfd const& one) { return one.fd >= 0; }));
    char chunk[16384];
    while (left > 0) {
      if (::poll(waiting.data(), waiting.size(), 30000) <= 0) {
        round.refused += static_cast<int>(left);
        break;
      }
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
        auto& parser = *parsers[i];
        auto& unread = pending[i];
        auto const n = ::recv(waiting[i].fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        bool done = true;
        if (n > 0) {
          unread.append(chunk, static_cast<std::size_t>(n));
          boost::system::error_code ec;
          while (!parser.is_done() && !unread.empty()) {
            auto const used = parser.put(asio::buffer(unread), ec);
            unread.erase(0, used);
            if (ec || used == 0) break;
          }
          if (ec == http::error::need_more) ec = {};
          done = parser.is_done() || ec;
          if (ec || (parser.is_done() && !(parser.get().result_int() == 200 &&
                                           parser.get().body().find("\"ok\":true") != std::string::npos)))
            ++round.refused;
        } else {
          ++round.refused;
        }
        if (done) {
          if (round.first == 0) round.first = micros_since(began);
          waiting[i].fd = -1;  // poll skips it from now on
          --left;
        }
      }
    }
    round.micros = micros_since(began);
    return round;
  }

 private:
  std::vector<int> sockets_;
  std::string head_;
};

}  // namespace bench

int main(int argc, char** argv) {
  using namespace quillop;
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string pattern = (std::filesystem::temp_directory_path() / "quillop-bench-relay-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path const root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  int status = 0;
  {
    bench::Fake fake(root / "fake");
    runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .name = "bench"});
    auto http = std::make_shared<net::HttpClient>(runtime.io_context());
    auto account = std::make_shared<quillop_account::QuillopAccountService>(quillop_account::ServiceContext{
        .runtime = &runtime,
        .clock = &runtime::system_clock(),
        .http = http,
        .store_path = root / ".quillop" / "credentials" / "quillop-account.json",
        .base_url = fake.base_url(),
        .device_id = [] { return std::expected<std::string, std::string>("bench-device"); },
        .relay = std::make_shared<quillop_account::relay::RelayTokenCache>()});
    auto manager = *account->manager();
    {
      auto answer = runtime.block_on(manager->api()->call(
          "POST", "/v1/auth/password/login", boost::json::value(boost::json::object{{"email", "b@example.com"}}),
          std::nullopt));
      auto tokens = quillop_account::api_decode::typed<quillop_account::wire::WireAuthTokens>(*answer);
      if (!tokens || !runtime.block_on(manager->complete_sign_in(std::move(*tokens), "b@example.com"))) {
        std::fprintf(stderr, "could not sign in at the fake\n");
        return 1;
      }
    }

    auto registry = bench::healthy_sidecar_registry();
    if (!registry) return 1;
    control_plane::SidecarStateCell cell;
    cell.set(registry);
    control_plane::LaunchCircuit circuit(runtime::system_clock(), control_plane::Timings{});
    net::management_api::Router router;
    if (!control_plane::add_relay_bearer_routes(router, {.sidecars = &cell, .account = account}) ||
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

    // 1. Warm cache.
    std::vector<std::unique_ptr<bench::Connection>> clients;
    for (int i = 0; i < bench::kWarmClients; ++i) clients.push_back(std::make_unique<bench::Connection>(port, token, bench::kGeneration));
    (void)clients[0]->post("/api/relay/bearer", bearer_body);
    auto const warm_mints = fake.mints();
    std::vector<double> bearer_rates, admit_rates, bearer_p99, admit_p99;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
      auto bearer = bench::hammer(clients, "/api/relay/bearer", bearer_body, bench::kRequestsPerClient);
      auto admit = bench::hammer(clients, "/api/runtime/sdk-child/admit", admit_body, bench::kRequestsPerClient);
      failures += bearer.failures + admit.failures;
      bearer_rates.push_back(bearer.rate);
      admit_rates.push_back(admit.rate);
      bearer_p99.push_back(bench::quantile(bearer.latencies, 0.99));
      admit_p99.push_back(bench::quantile(admit.latencies, 0.99));
    }
    bool const warm_minted_nothing = fake.mints() == warm_mints;
    clients.clear();

    // 2. Empty cache, 64 sidecars at once, against one direct mint. The same 64 on a warm
    // cache, and 64 admits, show what the server and the clients cost without any mint. Each
    // is asked twice a round: by the 64 on one event loop (the goal's figure: the server's
    // own work) and by a thread per sidecar (what the kernel adds waking 64 client threads).
    std::vector<double> stampedes, warm_stampedes, admit_stampedes, direct_mints;
    std::vector<double> thread_stampedes, thread_warm_stampedes, thread_admit_stampedes;
    std::vector<std::size_t> mints_per_stampede;
    // The sidecars' connections are opened, taken by the server and used once before the first
    // round, as a sidecar's kept connection is: the rounds measure requests, not accepts.
    std::vector<std::unique_ptr<bench::Connection>> sidecars;
    for (int i = 0; i < bench::kColdSidecars; ++i)
      sidecars.push_back(std::make_unique<bench::Connection>(port, token, bench::kGeneration));
    for (auto& sidecar : sidecars)
      if (!sidecar->post("/api/runtime/sdk-child/admit", admit_body)) ++failures;
    bench::Sidecars looping(port, token, bench::kGeneration, bench::kColdSidecars);
    failures += looping.ask_all("/api/runtime/sdk-child/admit", admit_body).refused;
    auto threaded = [&](std::string const& target, std::string const& body) {
      std::barrier start(bench::kColdSidecars + 1);
      std::atomic<int> refused = 0;
      std::vector<std::thread> threads;
      for (auto& sidecar : sidecars)
        threads.emplace_back([&, connection = sidecar.get()] {
          start.arrive_and_wait();
          if (!connection->post(target, body)) ++refused;
        });
      start.arrive_and_wait();
      auto const began = bench::Steady::now();
      for (auto& thread : threads) thread.join();
      double const took = bench::micros_since(began);
      failures += refused;
      return took;
    };
    // For the one-loop rounds: when the last request went out and the first answer came.
    std::vector<double> cold_sent, cold_first, warm_sent, warm_first;
    // And from the first answer to the last: what answering the other 63 costs once one is out.
    std::vector<double> cold_rest, warm_rest;
    bool cold_round = false;
    auto looped = [&](std::string const& target, std::string const& body) {
      auto round = looping.ask_all(target, body);
      failures += round.refused;
      if (target == "/api/relay/bearer") {
        (cold_round ? cold_sent : warm_sent).push_back(round.sent);
        (cold_round ? cold_first : warm_first).push_back(round.first);
        (cold_round ? cold_rest : warm_rest).push_back(round.micros - round.first);
      }
      return round.micros;
    };
    auto direct_mint = [&] {
      auto const mint_began = bench::Steady::now();
      auto minted = runtime.block_on(quillop_account::relay::relay_token(*manager, "bench-device"));
      direct_mints.push_back(bench::micros_since(mint_began));
      if (!minted) ++failures;
    };
    for (int round = 0; round < rounds; ++round) {
      for (bool one_loop : {true, false}) {
        auto ask = [&](std::string const& target, std::string const& body) {
          return one_loop ? looped(target, body) : threaded(target, body);
        };
        runtime.block_on(manager->relay_cache().invalidate());
        auto const before = fake.mints();
        cold_round = true;
        (one_loop ? stampedes : thread_stampedes).push_back(ask("/api/relay/bearer", bearer_body));
        cold_round = false;
        mints_per_stampede.push_back(fake.mints() - before);
        direct_mint();
        (one_loop ? warm_stampedes : thread_warm_stampedes).push_back(ask("/api/relay/bearer", bearer_body));
        (one_loop ? admit_stampedes : thread_admit_stampedes).push_back(ask("/api/runtime/sdk-child/admit", admit_body));
      }
    }
    (*server)->stop();
    {
      std::lock_guard lock(registry->mutex);
      registry->manager.stop_all();
    }
    runtime.stop(std::chrono::milliseconds(500));

    double const rate_ratio = bench::median(bearer_rates) / bench::median(admit_rates);
    double const p99_ratio = bench::median(bearer_p99) / bench::median(admit_p99);
    double const cold_ratio = bench::median(stampedes) / bench::median(direct_mints);
    double const thread_cold_ratio = bench::median(thread_stampedes) / bench::median(direct_mints);
    bool const one_mint_each =
        std::all_of(mints_per_stampede.begin(), mints_per_stampede.end(), [](std::size_t n) { return n == 1; });
    std::printf("rounds %d, %d warm clients x %d requests, %d cold sidecars, failures %d\n", rounds,
                bench::kWarmClients, bench::kRequestsPerClient, bench::kColdSidecars, failures);
    std::printf("warm bearer     %9.0f req/s   p99 %8.1f us\n", bench::median(bearer_rates), bench::median(bearer_p99));
    std::printf("admit           %9.0f req/s   p99 %8.1f us\n", bench::median(admit_rates), bench::median(admit_p99));
    std::printf("ratio           rate %.2f (goal >= 0.9): %s   p99 %.2f (goal <= 1.5): %s   warm mints: %s\n",
                rate_ratio, rate_ratio >= 0.9 ? "within" : "UNDER", p99_ratio, p99_ratio <= 1.5 ? "within" : "OVER",
                warm_minted_nothing ? "none" : "SOME");
    std::printf("64 at once      %9.1f us   direct mint %8.1f us   ratio %.2f (goal <= 1.2): %s   one mint each: %s\n",
                bench::median(stampedes), bench::median(direct_mints), cold_ratio, cold_ratio <= 1.2 ? "within" : "OVER",
                one_mint_each ? "yes" : "NO");
    std::printf("64 at once, warm cache %9.1f us (no mint); 64 admits at once %9.1f us\n",
                bench::median(warm_stampedes), bench::median(admit_stampedes));
    std::printf("one loop: the 64 written in %.1f us (empty cache) / %.1f us (warm); the first answer at %.1f / %.1f us\n",
                bench::median(cold_sent), bench::median(warm_sent), bench::median(cold_first),
                bench::median(warm_first));
    std::printf("one loop: from the first answer to the last %.1f us (empty cache) / %.1f us (warm)\n",
                bench::median(cold_rest), bench::median(warm_rest));
    std::printf("a thread each: 64 at once %9.1f us (ratio %.2f); warm cache %9.1f us; 64 admits %9.1f us\n",
                bench::median(thread_stampedes), thread_cold_ratio, bench::median(thread_warm_stampedes),
                bench::median(thread_admit_stampedes));
    status = failures == 0 ? 0 : 1;
  }
  std::filesystem::remove_all(root);
  return status;
}
