// One 512 MiB loopback body through the HTTP relay, which spills it to a reference file,
// against the command-line client writing the same body to a file and syncing it
// (`curl -s -o F URL && sync F`), the floor of "read a socket into a durable file". Prints the
// ratio of the rates and the relay's peak resident growth (reset through /proc/self/clear_refs
// before the run).
#include "loopback_listener.hpp"
#include "proc_status.hpp"
#include "net/http_client.hpp"
#include "net/http_relay.hpp"
#include "net/proxy_spill.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace quillop;
using bench::listen_on_loopback;
using bench::status_kib;
using namespace std::chrono_literals;

// 536,870,912 bytes, a whole multiple of the 1 MiB piece the server sends: 512 pieces add up to
// exactly the announced Content-Length. A size that is not a multiple would make the last piece
// overrun it.
constexpr std::uint64_t kBody = 512ull << 20;

// Answers every request with `kBody` bytes and a Content-Length, one thread per connection.
class BodyServer {
 public:
  BodyServer() : piece_(1 << 20, 'x') {
    for (std::size_t i = 0; i < piece_.size(); ++i) piece_[i] = static_cast<char>('a' + i % 26);
    listener_ = listen_on_loopback(16, port_);
    // Started last, because the thread reads listener_ at once and the port must be known before a
    // client can ask for it.
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
  }
  // The shutdown makes the blocked accept4 fail, which ends the acceptor's loop. The descriptor is
  // closed only after the join, so the thread can never call accept on a number already reused for
  // something else.
  ~BodyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Sends the same answer whatever the request says; the head is read only to find where it ends.
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    // Searches all the text so far, since the blank line may be split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    auto const answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n",
        kBody);
    // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
    // that would end the benchmark.
    bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) >= 0;
    // A short or failed send clears ok and ends the body early, leaving the client with less than
    // the Content-Length.
    for (std::uint64_t sent = 0; ok && sent < kBody; sent += piece_.size())
      ok = ::send(fd, piece_.data(), piece_.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(piece_.size());
    ::shutdown(fd, SHUT_WR);
    // Reads until the client closes its side. Closing with unread input could reset the connection
    // and lose the tail of the body.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  std::string piece_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

// Built on first use and shared by both benchmarks, so they download from the same listener.
BodyServer& server() {
  static BodyServer instance;
  return instance;
}

// The process id in the name keeps simultaneous runs apart. The folder is made on the first call,
// and main removes it at the end.
std::filesystem::path scratch() {
  static std::filesystem::path const folder = [] {
    auto path =
        std::filesystem::temp_directory_path() / fmt::format("quillop-relay-bench-{}", ::getpid());
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Wall times by benchmark name, kept for the summary main prints after the benchmarks have
// finished.
std::map<std::string, double> seconds;
long peak_growth_kib = -1;

void BM_curl_to_file_and_sync(benchmark::State& state) {
  auto const file = scratch() / "curl.out";
  // The && joins both steps in one exit code and one time, so the sync counts as part of the
  // download. --noproxy keeps proxy settings in the environment from diverting the loopback
  // request.
  auto const command =
      fmt::format("curl -s --noproxy '*' -o '{}' http://127.0.0.1:{}/big && sync '{}'",
                  file.string(), server().port(), file.string());
  for (auto _ : state) {
    auto const started = std::chrono::steady_clock::now();
    int const code = std::system(command.c_str());
    seconds["curl"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (code != 0 || std::filesystem::file_size(file) != kBody) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(kBody));
}

void BM_relay_spill(benchmark::State& state) {
  runtime::Runtime runtime;
  net::HttpClient client(runtime.io_context());
  auto spill = std::make_shared<net::proxy_spill::ProxySpillManager>(scratch() / "refs", runtime,
                                                                     runtime::system_clock());
  runtime.block_on(spill->mark_inventory_complete());
  for (auto _ : state) {
    // The temporary stream is destroyed at the end of this statement, which flushes the write, so
    // the peak is reset before the resident size is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    auto const before = status_kib("VmRSS:");
    auto const started = std::chrono::steady_clock::now();
    net::relay::RelayContext context{.client = &client, .spill = spill};
    auto answer = runtime.block_on(net::relay::proxy_http_request(
        context, {.url = fmt::format("http://127.0.0.1:{}/big", server().port()),
                  .method = "GET",
                  .body = {},
                  .headers = {}}));
    seconds["relay"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Peak since the reset minus the size just before the request: 20,000 KiB before and a peak of
    // 36,000 KiB give 16,000 KiB, printed as 15.62 MiB.
    peak_growth_kib = status_kib("VmHWM:") - before;
    // A body that was not spilled, or is incomplete, is an error, since its time could not be
    // compared with a synced file.
    if (!answer || !answer->spilled || answer->spilled->size_bytes != kBody) {
      state.SkipWithError(answer ? "not spilled" : answer.error().c_str());
      break;
    }
  }
  std::filesystem::remove_all(scratch() / "refs");
  state.SetBytesProcessed(static_cast<std::int64_t>(kBody));
}

BENCHMARK(BM_curl_to_file_and_sync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_relay_spill)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave either side out, and then there is no ratio to print.
  if (seconds.contains("curl") && seconds.contains("relay")) {
    auto const mib = static_cast<double>(kBody >> 20);
    fmt::print("curl -o F && sync F   {:8.1f} MiB/s\n", mib / seconds["curl"]);
    // Both sides move the same bytes, so the inverse ratio of times is the ratio of rates: 0.5 s
    // for curl and 0.4 s for the relay print 1.25x.
    fmt::print("relay, spilled        {:8.1f} MiB/s  {:.2f}x curl\n", mib / seconds["relay"],
               seconds["curl"] / seconds["relay"]);
    fmt::print("relay peak RSS growth {:8.2f} MiB\n", peak_growth_kib / 1024.0);
  }
  std::filesystem::remove_all(scratch());
  return 0;
}
