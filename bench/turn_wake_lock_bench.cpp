// One tick of the turn wake-lock monitor over 50 healthy, idle session sidecars, against the
// floor it builds on: 50 direct GETs of "/api/session-state", one after another, through the
// same HTTP client. The sidecars are in-process keep-alive servers (a thread per connection).
// Both run `rounds` times, interleaved in one run; the tick's cost over the GETs is printed as
// a ratio at the end (goal: at most 1.2x).
#include "loopback_listener.hpp"

#include "app/turn_wake_lock_monitor.hpp"
#include "net/http_client.hpp"
#include "process/spawn.hpp"
#include "process/timings.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/background.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"
#include "sidecar/timings.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
using namespace std::chrono_literals;

constexpr int sidecar_count = 50;
// Both totals are divided by this number at the end, so the printed times are for one pass over
// the fleet.
constexpr int rounds = 200;

// One idle session sidecar's state route, kept alive across requests.
class IdleSidecar {
 public:
  IdleSidecar() {
    // The call fills in port_ as well as returning the listening socket. It has to come before the
    // acceptor thread starts, because that thread reads listener_ at once.
    listener_ = bench::listen_on_loopback(64, port_);
    acceptor_ = std::jthread([this] { accept_loop(); });
  }
  // The order matters. Shutting the listener down makes accept4 fail, and the join then guarantees
  // that no further connection is added. Shutting each connection down wakes its thread out of
  // recv. The descriptors are closed last, so no thread can still be using a number that the
  // system has handed out again.
  ~IdleSidecar() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Destroying a jthread joins it, so every serve call has returned once this is done.
    connections_.clear();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is the way out of the loop, which is how the destructor ends this thread.
      if (fd < 0) return;
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // The descriptor and its thread are recorded under one lock, the same one the destructor
      // takes to walk open_.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([fd] { serve(fd); });
    }
  }
  // Answers each request with the same bytes, whatever its path. A request is taken to end at its
  // first blank line, which suits GETs without a body. The descriptor is only shut down here;
  // closing it is left to the destructor.
  static void serve(int fd) {
    // Content-Length has to match the body exactly, or the client would lose its place on the
    // kept-alive connection: 23 characters of JSON and the newline make 24.
    static constexpr std::string_view answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 24\r\nContent-Type: application/json\r\n\r\n{\"sessionState\":\"idle\"}\n";
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means that the client closed or the destructor shut the socket down; a negative
        // value is an error.
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // Only the answered request is dropped. If two arrive in one recv, the second stays in
      // pending and is answered without another read.
      pending.erase(0, end + 4);
      // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
      // that would end the benchmark.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::jthread> connections_;
};

// Offers no management port or token, and accepts every event without passing it on.
class NoHost final : public sidecar::SidecarHost {
 public:
  std::expected<std::filesystem::path, std::string> resource_dir() const override { return std::filesystem::path("/"); }
  std::optional<uint16_t> management_port() const override { return std::nullopt; }
  std::optional<std::string> management_token() const override { return std::nullopt; }
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// Gives a record a real child process to own. The child exits by itself after 600 seconds, and a
// failed spawn aborts the whole program.
process::ChildTree sleeper() {
  process::SpawnOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"/bin/sleep", "600"};
  auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
  if (!child) std::abort();
  return std::move(*child);
}

// Pairs each loopback server with a registry record that carries its port. The runtime is declared
// first and so destroyed last, after the HTTP client and services built on it.
struct Fleet {
  Fleet() {
    for (int index = 0; index < sidecar_count; ++index) {
      // The server sits behind a pointer because its thread holds `this` and its mutex cannot
      // move; growing the vector moves only the pointers.
      auto& server = servers.emplace_back(std::make_unique<IdleSidecar>());
      ports.push_back(server->port());
      std::string id = fmt::format("s{}", index);
      sidecar::SessionSidecar record(id, "/agents/" + id, sleeper(), server->port());
      // The state is set by hand, with no health check run first.
      record.state = sidecar::SidecarState::healthy;
      std::lock_guard lock(registry->mutex);
      registry->manager.generations[id] = 1;
      registry->manager.insert_sidecar_at_generation(id, 1, std::move(record));
    }
  }
  ~Fleet() {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  std::shared_ptr<sidecar::SidecarServices> sidecars = std::make_shared<sidecar::SidecarServices>(
      runtime, http, runtime::system_clock(), sidecar::Timings{}, std::make_shared<NoHost>(), registry);
  std::vector<std::unique_ptr<IdleSidecar>> servers;
  std::vector<std::uint16_t> ports;
};

// Built on the first call, which the benchmark makes before its timed loop, so starting 50 servers
// and children is not measured.
Fleet& fleet() {
  static Fleet instance;
  return instance;
}

std::chrono::duration<double> tick_time{0}, direct_time{0};

// Starts with nothing held on each call, and throws if the tick leaves an inhibition behind, since
// the figure would then no longer be that of an idle fleet.
boost::asio::awaitable<void> one_tick(app::turn_wake_lock::Dependencies const& deps) {
  std::optional<wake_lock::PlatformImpl> held;
  co_await app::turn_wake_lock::run_tick(deps, held);
  if (held) throw std::logic_error("an idle fleet took an inhibition");
}

// Each request is awaited before the next begins. Only answers that report "idle" are counted, so
// a result below 50 shows that some sidecar failed or answered otherwise.
boost::asio::awaitable<int> direct_gets(net::HttpClient& http, std::vector<std::uint16_t> const& ports) {
  int idle = 0;
  for (auto port : ports) {
    auto snapshot = co_await session_sidecar::background::check_sidecar_session_snapshot(http, port, 3s);
    if (snapshot && snapshot->session_state == "idle") ++idle;
  }
  co_return idle;
}

void BM_tick_against_direct_gets(benchmark::State& state) {
  auto& f = fleet();
  app::turn_wake_lock::Dependencies deps{
      .sidecars = f.sidecars, .timings = desktop::Timings{}, .shutdown_requested = [] { return false; }};
  // Warm: every connection open once.
  if (f.runtime.block_on(direct_gets(f.http, f.ports)) != sidecar_count) state.SkipWithError("a sidecar did not answer");
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto started = std::chrono::steady_clock::now();
      f.runtime.block_on(one_tick(deps));
      // This one reading ends the tick and starts the GETs, so no time falls between the two
      // measurements.
      auto ticked = std::chrono::steady_clock::now();
      int idle = f.runtime.block_on(direct_gets(f.http, f.ports));
      auto asked = std::chrono::steady_clock::now();
      if (idle != sidecar_count) state.SkipWithError("a sidecar did not answer");
      tick_time += ticked - started;
      direct_time += asked - ticked;
    }
  }
}
// One iteration already holds all 200 rounds. With two, the totals would cover 400 rounds while
// main still divided by 200, doubling the printed times.
BENCHMARK(BM_tick_against_direct_gets)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The total stays zero when the benchmark did not run, for example because a filter left it out;
  // the check then avoids dividing by zero.
  if (direct_time.count() > 0) {
    // The totals are in seconds: 0.5 s over 200 rounds prints as 2.500 ms.
    fmt::print("monitor tick over {} idle sidecars: {:.3f} ms\n", sidecar_count, 1e3 * tick_time.count() / rounds);
    fmt::print("{} direct GETs:                    {:.3f} ms\n", sidecar_count, 1e3 * direct_time.count() / rounds);
    fmt::print("ratio: {:.3f}x (goal <= 1.2x)\n", tick_time.count() / direct_time.count());
  }
  return 0;
}
