// The event-stream relay:
//   - 100,000 events of a loopback stream sent as fast as the socket takes them, relayed to a
//     bridge client (the emitter, which counts them), against the command-line client reading
//     the same stream (`curl -sN URL`, its output read through a pipe): events per second from
//     the first event to the last, so neither side's start-up counts, the best of five runs;
//   - 2,000 events paced 1 ms apart, each carrying its send time: the relay's latency from the
//     server's write to the emit, p50 and p99, against the same for curl -N's output;
//   - one 8 MiB event cut from 16 KiB pieces against the same event in one piece.
#include "loopback_listener.hpp"
#include "net/http_client.hpp"
#include "net/sse_proxy.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
using bench::listen_on_loopback;
using namespace std::chrono_literals;

constexpr int kEvents = 100'000;
constexpr int kPaced = 2'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "/burst": `kEvents` events as fast as possible, then the end; "/paced": `kPaced` events 1 ms
// apart, each holding its send time. One thread per connection; the body ends with the close.
class StreamServer {
 public:
  StreamServer() {
    listener_ = listen_on_loopback(16, port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([fd] { serve(fd); }).detach();
      }
    });
  }
  ~StreamServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
  }
  std::string url(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, target);
  }

 private:
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    bool const paced = head.starts_with("GET /paced");
    bool ok = send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    if (paced) {
      for (int i = 0; ok && i < kPaced; ++i) {
        std::this_thread::sleep_for(1ms);
        ok = send_all(fd, fmt::format("event: chat:message-delta\ndata: {}\n\n", now_ns()));
      }
    } else {
      std::string batch;
      for (int i = 0; ok && i < kEvents; ++i) {
        batch += fmt::format(
            "event: chat:message-delta\ndata: {{\"turnId\":\"t1\",\"delta\":\"word {}\"}}\n\n", i);
        if (batch.size() >= 64 * 1024 || i + 1 == kEvents) {
          ok = send_all(fd, batch);
          batch.clear();
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

StreamServer& server() {
  static StreamServer instance;
  return instance;
}

std::map<std::string, double> figures;

void BM_curl_no_buffer(benchmark::State& state) {
  auto const command = fmt::format("curl -sN --noproxy '*' {}", server().url("/burst"));
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[65536];
    long events = 0;
    char last = 0;
    std::chrono::steady_clock::time_point first{}, final{};
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n' && last == '\n' && ++events == 1)
          first = std::chrono::steady_clock::now();
        last = buffer[i];
        if (events == kEvents && final == std::chrono::steady_clock::time_point{})
          final = std::chrono::steady_clock::now();
      }
    ::pclose(pipe);
    figures["curl"] = std::max(figures["curl"],
                               (events - 1) / std::chrono::duration<double>(final - first).count());
    if (events != kEvents) state.SkipWithError("curl lost events");
  }
}

// Runs one relayed stream to its end; `on_event` sees each emitted event.
template <class OnEvent>
void relay_stream(std::string const& url, OnEvent on_event) {
  runtime::Runtime runtime;
  net::HttpClient client(runtime.io_context());
  auto state = std::make_shared<net::SseProxyState>(
      runtime, client, runtime::system_clock(), net::Timings{},
      [&](std::string const& name, std::string const& payload) {
        on_event(name, payload);
        return true;
      },
      [](boost::json::object const&) {});
  runtime.block_on(state->start(url, "bench"));
  // The stream's end removes the tab's entry.
  while (runtime.block_on(state->generation_of("bench"))) std::this_thread::sleep_for(1ms);
}

void BM_relay_burst(benchmark::State& state) {
  for (auto _ : state) {
    long events = 0;  // the emitter runs on the relay's one task, one event at a time
    std::chrono::steady_clock::time_point first{}, final{};
    relay_stream(server().url("/burst"), [&](std::string const&, std::string const&) {
      if (++events == 1) first = std::chrono::steady_clock::now();
      if (events == kEvents) final = std::chrono::steady_clock::now();
    });
    figures["relay"] = std::max(
        figures["relay"], (events - 1) / std::chrono::duration<double>(final - first).count());
    if (events != kEvents) state.SkipWithError("the relay lost events");
  }
}

void BM_relay_paced_latency(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> latencies;
    latencies.reserve(kPaced);
    relay_stream(server().url("/paced"), [&](std::string const&, std::string const& payload) {
      latencies.push_back((now_ns() - std::stoll(payload)) / 1e3);
    });
    std::sort(latencies.begin(), latencies.end());
    if (latencies.size() != kPaced) {
      state.SkipWithError("the relay lost events");
      break;
    }
    figures["p50"] = latencies[latencies.size() / 2];
    figures["p99"] = latencies[latencies.size() * 99 / 100];
  }
}

// The same paced stream read by the command-line client: the latency of the road without the
// relay, from the server's write to the line's arrival through the pipe.
void BM_curl_paced_latency(benchmark::State& state) {
  auto const command = fmt::format("curl -sN --noproxy '*' {}", server().url("/paced"));
  for (auto _ : state) {
    std::vector<double> latencies;
    latencies.reserve(kPaced);
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string_view text(line);
      if (text.starts_with("data: "))
        latencies.push_back((now_ns() - std::stoll(std::string(text.substr(6)))) / 1e3);
    }
    ::pclose(pipe);
    std::sort(latencies.begin(), latencies.end());
    if (latencies.size() != kPaced) {
      state.SkipWithError("curl lost events");
      break;
    }
    figures["curl_p50"] = latencies[latencies.size() / 2];
    figures["curl_p99"] = latencies[latencies.size() * 99 / 100];
  }
}

double cut_seconds(std::string const& event, std::size_t piece) {
  auto const started = std::chrono::steady_clock::now();
  net::SseCutter cutter;
  std::size_t blocks = 0;
  for (std::size_t at = 0; at < event.size(); at += piece)
    blocks += cutter.feed(std::string_view(event).substr(at, piece), [] { return true; }).size();
  auto const elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (blocks != 1) std::abort();
  return elapsed;
}

void BM_cut_large_event(benchmark::State& state) {
  std::string event = "data: " + std::string((8u << 20) - 8, 'x') + "\n\n";
  for (auto _ : state) {
    // The best of five runs each, so a stray page fault does not decide the ratio.
    double whole = 1e9, pieces = 1e9;
    for (int run = 0; run < 5; ++run) {
      whole = std::min(whole, cut_seconds(event, event.size()));
      pieces = std::min(pieces, cut_seconds(event, 16 * 1024));
    }
    figures["cut_whole"] = whole;
    figures["cut_pieces"] = pieces;
  }
}

// The best of five each: the machine may be busy with other work.
BENCHMARK(BM_curl_no_buffer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_relay_burst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_curl_paced_latency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_relay_paced_latency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_cut_large_event)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.contains("curl") && figures.contains("relay"))
    fmt::print("events/s: curl -N {:.0f}, relay {:.0f}: {:.2f}x curl\n", figures["curl"],
               figures["relay"], figures["relay"] / figures["curl"]);
  if (figures.contains("p99"))
    fmt::print("paced latency, write to emit: p50 {:.0f} us, p99 {:.0f} us\n", figures["p50"],
               figures["p99"]);
  if (figures.contains("curl_p99") && figures.contains("p99"))
    fmt::print(
        "paced latency, curl -N to the pipe: p50 {:.0f} us, p99 {:.0f} us; added p50 {:.0f} us, "
        "p99 {:.0f} us\n",
        figures["curl_p50"], figures["curl_p99"], figures["p50"] - figures["curl_p50"],
        figures["p99"] - figures["curl_p99"]);
  if (figures.contains("cut_whole"))
    fmt::print("8 MiB event: one piece {:.2f} ms, 16 KiB pieces {:.2f} ms: {:.2f}x\n",
               figures["cut_whole"] * 1e3, figures["cut_pieces"] * 1e3,
               figures["cut_pieces"] / figures["cut_whole"]);
  return 0;
}
