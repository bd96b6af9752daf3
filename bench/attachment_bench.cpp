// The attachment paths against the work they cannot avoid, each in one run:
// - a 64 KiB range of a 10 MiB store file through `build_attachment_response` against
//   open + fstat + pread of the same slice (goal: at most 3 times the time);
//   (the floor with the real-location check added is printed beside it, for scale);
// - the whole store file through it against open + fstat + one read (goal: at most 1.3 times);
// - a 20 MiB tool attachment relayed by `build_tool_attachment_response` from a loopback
//   sidecar against a bare `net::HttpClient` GET of it (goal: at least 0.9 of the throughput);
// - a 25 MiB export, `fetch_attachment_bytes` then `write_export_file`, against
//   `curl -o F && sync F` (goal: at least 0.8 of the throughput).
// Run: build/bench/programs/attachment_bench
//
// The program sets HOME to a temporary folder of its own, serves the sidecar's bodies from a
// loopback socket of its own and removes everything at the end.
#include "attachments/attachment_export.hpp"
#include "attachments/attachment_protocol.hpp"
#include "loopback_listener.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <vector>

namespace {

using namespace quillop;
using bench::listen_on_loopback;
namespace protocol = attachments::attachment_protocol;
namespace exporting = attachments::attachment_export;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStoreFile = 10u << 20;
constexpr std::size_t kRange = 64u << 10;
constexpr std::size_t kRangeStart = 3u << 20;
constexpr std::size_t kRelayBody = 20u << 20;
constexpr std::size_t kExportBody = exporting::kMaxExportBytes;
constexpr std::chrono::seconds kTimeout{30};

std::filesystem::path scratch() {
  static std::filesystem::path const folder = [] {
    auto path = std::filesystem::temp_directory_path() / fmt::format("quillop-attachment-bench-{}", ::getpid());
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
  return bytes;
}

std::filesystem::path store_file() {
  static std::filesystem::path const file = [] {
    auto path = scratch() / "home" / ".quillop" / "attachments" / "s1" / "picture.png";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << pattern(kStoreFile);
    return path;
  }();
  return file;
}

// Answers "/<size>" with that many bytes and a Content-Length, one thread per connection.
class BodyServer {
 public:
  BodyServer() : piece_(pattern(1u << 20)) {
    listener_ = listen_on_loopback(16, port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
  }
  ~BodyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // The last path segment names the body's size.
    auto const line_end = head.find(' ', head.find(' ') + 1);
    auto const slash = head.rfind('/', line_end);
    std::size_t const size = std::strtoull(head.c_str() + slash + 1, nullptr, 10);
    auto const answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: private, "
        "max-age=3600\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        size);
    bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) >= 0;
    for (std::size_t sent = 0; ok && sent < size; sent += piece_.size()) {
      auto const chunk = std::min(piece_.size(), size - sent);
      ok = ::send(fd, piece_.data(), chunk, MSG_NOSIGNAL) == static_cast<ssize_t>(chunk);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  std::string piece_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

BodyServer& server() {
  static BodyServer instance;
  return instance;
}

std::string body_url(std::size_t size) {
  return fmt::format("http://127.0.0.1:{}/api/attachment/tool/s1/c1/{}", server().port(), size);
}

// Seconds per iteration of each case, from its last run.
std::map<std::string, double> seconds;

template <class Body>
void timed(benchmark::State& state, std::string const& name, Body&& body) {
  auto const started = Clock::now();
  for (auto _ : state)
    if (!body()) {
      state.SkipWithError((name + " failed").c_str());
      return;
    }
  seconds[name] = std::chrono::duration<double>(Clock::now() - started).count() /
                  static_cast<double>(state.iterations());
}

// The floor of a range answer: open, fstat, pread of the slice into a buffer of its own (an
// answer owns its bytes).
void BM_store_range_pread(benchmark::State& state) {
  auto const file = store_file();
  timed(state, "range_pread", [&] {
    std::vector<unsigned char> slice(kRange);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    bool ok = fd >= 0 && ::fstat(fd, &status) == 0 &&
              ::pread(fd, slice.data(), kRange, static_cast<off_t>(kRangeStart)) == static_cast<ssize_t>(kRange);
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(slice.data());
    return ok;
  });
}

// The range floor plus the real-location check every store answer makes (the file and the
// store resolved through their links), for scale: it shows what the check itself costs.
void BM_store_range_resolved(benchmark::State& state) {
  auto const file = store_file();
  auto const store = scratch() / "home" / ".quillop" / "attachments";
  timed(state, "range_resolved", [&] {
    std::error_code error;
    auto const real = std::filesystem::canonical(file, error);
    auto const real_store = std::filesystem::canonical(store, error);
    benchmark::DoNotOptimize(real_store.native().data());
    std::vector<unsigned char> slice(kRange);
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    bool ok = !error && fd >= 0 && ::fstat(fd, &status) == 0 &&
              ::pread(fd, slice.data(), kRange, static_cast<off_t>(kRangeStart)) == static_cast<ssize_t>(kRange);
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(slice.data());
    return ok;
  });
}

void BM_store_range_scheme(benchmark::State& state) {
  store_file();
  protocol::UriSchemeRequest const request{
      .method = "GET",
      .url = "quillop://attachment/s1/picture.png",
      .headers = {{"Range", fmt::format("bytes={}-{}", kRangeStart, kRangeStart + kRange - 1)}},
      .body = {},
      .webview_label = "main"};
  timed(state, "range_scheme", [&] {
    auto answer = protocol::build_attachment_response(request);
    benchmark::DoNotOptimize(answer.body.data());
    return answer.status == 206 && answer.body.size() == kRange;
  });
}

// The floor of a whole answer: open, fstat, one read of the file.
void BM_store_whole_read(benchmark::State& state) {
  auto const file = store_file();
  timed(state, "whole_read", [&] {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) return false;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
    bool const ok = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    return ok;
  });
}

void BM_store_whole_scheme(benchmark::State& state) {
  store_file();
  protocol::UriSchemeRequest const request{
      .method = "GET", .url = "quillop://attachment/s1/picture.png", .headers = {}, .body = {}, .webview_label = "main"};
  timed(state, "whole_scheme", [&] {
    auto answer = protocol::build_attachment_response(request);
    benchmark::DoNotOptimize(answer.body.data());
    return answer.status == 200 && answer.body.size() == kStoreFile;
  });
}

void BM_relay_bare_get(benchmark::State& state) {
  runtime::Runtime runtime;
  net::HttpClient client(runtime.io_context());
  timed(state, "relay_bare", [&] {
    auto answer = runtime.block_on(
        client.request({.url = body_url(kRelayBody), .body_limit = kRelayBody + 1, .no_proxy = "*"}));
    return answer && answer->status == 200 && answer->body.size() == kRelayBody;
  });
}

void BM_relay_scheme(benchmark::State& state) {
  runtime::Runtime runtime;
  net::HttpClient client(runtime.io_context());
  timed(state, "relay_scheme", [&] {
    auto answer = runtime.block_on(protocol::build_tool_attachment_response(
        client, server().port(), {"s1", "c1", std::to_string(kRelayBody)}, kTimeout));
    return answer.status == 200 && answer.body.size() == kRelayBody;
  });
}

void BM_export_curl_sync(benchmark::State& state) {
  auto const file = scratch() / "curl.out";
  auto const command = fmt::format("curl -s --noproxy '*' -o '{}' '{}' && sync '{}'", file.string(),
                                   body_url(kExportBody), file.string());
  timed(state, "export_curl", [&] {
    return std::system(command.c_str()) == 0 && std::filesystem::file_size(file) == kExportBody;
  });
}

void BM_export(benchmark::State& state) {
  runtime::Runtime runtime;
  net::HttpClient client(runtime.io_context());
  auto const destination = scratch() / "export.out";
  timed(state, "export", [&] {
    auto bytes = runtime.block_on(exporting::fetch_attachment_bytes(client, body_url(kExportBody), kTimeout));
    if (!bytes || bytes->size() != kExportBody) return false;
    return exporting::write_export_file(destination, *bytes).has_value();
  });
}

BENCHMARK(BM_store_range_pread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_store_range_resolved)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_store_range_scheme)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_store_whole_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_store_whole_scheme)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_relay_bare_get)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_relay_scheme)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_export_curl_sync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_export)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void report(std::string_view label, std::string const& ours, std::string const& floor, bool throughput,
            double goal) {
  if (!seconds.contains(ours) || !seconds.contains(floor)) return;
  double const ratio = throughput ? seconds[floor] / seconds[ours] : seconds[ours] / seconds[floor];
  bool const met = throughput ? ratio >= goal : ratio <= goal;
  fmt::print("{:<34} {:6.2f}x {} (goal {} {:.1f}x)\n", label, ratio, throughput ? "throughput" : "time",
             throughput ? ">=" : "<=", goal);
  if (!met) fmt::print("  goal missed\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("HOME", (scratch() / "home").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report("64 KiB range vs open+fstat+pread", "range_scheme", "range_pread", false, 3.0);
  report("  the same, floor with the link check", "range_scheme", "range_resolved", false, 3.0);
  report("whole 10 MiB vs one read", "whole_scheme", "whole_read", false, 1.3);
  report("20 MiB relay vs bare GET", "relay_scheme", "relay_bare", true, 0.9);
  report("25 MiB export vs curl -o && sync", "export", "export_curl", true, 0.8);
  std::filesystem::remove_all(scratch());
  return 0;
}
