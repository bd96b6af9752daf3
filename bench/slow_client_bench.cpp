// Memory for a bridge client that reads nothing: the staged app's pieces (the framework's app
// with its bridge, the event-stream relay waiting on the app's `Outflow`) relay 200 MiB of
// events from a loopback stream while one client never reads and another reads everything.
// The stuck client holds the stream back until the bridge drops it (10 s); then the rest
// flows to the reader. A first 128 KiB stream, which the stuck client's socket still takes,
// sets the relay up before the start is measured. Reports the resident size at the start,
// its peak, and after the stuck client is gone and the stream has ended, and the round trip
// a third client gets while the stuck one is congested.
#include "framework/app.hpp"
#include "framework/outflow.hpp"
#include "framework/unix_socket.hpp"
#include "line_reader.hpp"
#include "loopback_listener.hpp"
#include "net/http_client.hpp"
#include "net/sse_proxy.hpp"
#include "proc_status.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace quillop;
using namespace std::chrono_literals;
namespace unix_socket = framework::unix_socket;

constexpr std::size_t kTotal = 200u << 20;
constexpr std::size_t kEvent = 4096;

// One stream of `total` bytes of events, then its end.
void serve_once(int listener, std::size_t total) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::string const event = "event: chat:message-delta\ndata: " + std::string(kEvent - 36, 'w') + "\n\n";
  std::string batch = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  bool ok = true;
  for (std::size_t sent = 0; ok && sent < total;) {
    while (batch.size() < 64 * 1024) batch += event, sent += event.size();
    ok = unix_socket::write_all(fd, batch);
    batch.clear();
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

int connect_registered(std::filesystem::path const& socket) {
  auto fd = unix_socket::connect_to(socket);
  while (!fd) {
    std::this_thread::sleep_for(5ms);
    fd = unix_socket::connect_to(socket);
  }
  std::string line;
  unix_socket::write_all(*fd, "{\"id\":0,\"cmd\":\"echo\"}\n");
  ::bench::LineReader<4096> reader(*fd);
  reader.next(line);
  return *fd;
}

void BM_slow_client_memory(benchmark::State& state) {
  for (auto _ : state) {
    char pattern[] = "/tmp/quillop-slow-client-XXXXXX";
    std::filesystem::path folder = ::mkdtemp(pattern);
    runtime::Runtime runtime;
    net::HttpClient client(runtime.io_context());
    framework::Builder builder;
    builder.invoke_handler([](framework::AppHandle const&, framework::Invocation& invocation) {
      if (invocation.command != "echo") return false;
      invocation.resolver.resolve(nullptr);
      return true;
    });
    auto app = builder.build({.package = {"Quillop", "1", "bench"}, .bridge_folder = folder, .log_folder = {}, .runtime = &runtime});
    auto handle = (*app)->handle();
    auto outflow = handle.try_state<framework::Outflow>();
    auto relay = std::make_shared<net::SseProxyState>(
        runtime, client, runtime::system_clock(), net::Timings{},
        [handle](std::string name, std::string payload) { return handle.emit(std::move(name), boost::json::value(payload)); },
        [](boost::json::object const&) {}, [outflow] { return outflow->room(); });
    std::thread runner([&] { (*app)->run([](auto const&, auto&) {}); });
    auto const socket = folder / "ipc.sock";
    int stuck = connect_registered(socket);
    int reader = connect_registered(socket);
    std::atomic<std::size_t> read_bytes = 0;
    std::thread draining([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::recv(reader, buffer, sizeof buffer, 0)) > 0;) read_bytes += static_cast<std::size_t>(n);
    });

    std::uint16_t port = 0;
    int listener = quillop::bench::listen_on_loopback(4, port);
    std::thread server([listener] {
      serve_once(listener, 128 << 10);
      serve_once(listener, kTotal);
    });
    auto const url = fmt::format("http://127.0.0.1:{}/events", port);
    // A first short stream, read by both clients, so what a relay sets up once is in the start.
    runtime.block_on(relay->start(url, "bench"));
    while (runtime.block_on(relay->generation_of("bench"))) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const start_kib = quillop::bench::status_kib("VmRSS:");
    runtime.block_on(relay->start(url, "bench"));
    while (outflow->congested() == 0) std::this_thread::sleep_for(1ms);
    // Another client's round trip while the stuck one holds the stream back.
    int third = connect_registered(socket);
    auto const asked = std::chrono::steady_clock::now();
    unix_socket::write_all(third, "{\"id\":3,\"cmd\":\"echo\"}\n");
    std::string line;
    ::bench::LineReader<4096> third_reader(third);
    third_reader.next(line);
    auto const answered_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count();
    ::close(third);
    while (runtime.block_on(relay->generation_of("bench"))) std::this_thread::sleep_for(10ms);
    auto const peak_kib = quillop::bench::status_kib("VmHWM:");
    ::close(stuck);
    std::this_thread::sleep_for(500ms);
    auto const after_kib = quillop::bench::status_kib("VmRSS:");
    state.counters["start_MiB"] = start_kib / 1024.0;
    state.counters["peak_MiB"] = peak_kib / 1024.0;
    state.counters["after_MiB"] = after_kib / 1024.0;
    state.counters["after_to_start"] = static_cast<double>(after_kib) / static_cast<double>(start_kib);
    state.counters["relayed_MiB"] = static_cast<double>(read_bytes.load()) / (1 << 20);
    state.counters["answer_while_congested_us"] = answered_us;

    server.join();
    ::close(listener);
    handle.request_exit(0);
    runner.join();
    ::shutdown(reader, SHUT_RDWR);
    draining.join();
    ::close(reader);
    runtime.block_on(relay->stop_all());
    relay.reset();
    app->reset();
    std::filesystem::remove_all(folder);
  }
}

BENCHMARK(BM_slow_client_memory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
