// Small loopback exchanges per second against an in-process keep-alive server:
//   - HttpClient, one request at a time, from one runtime task;
//   - the same, the caller and the client on one thread of their own;
//   - HttpClient, 64 requests in flight at once (64 tasks);
//   - a bare loop of curl_easy_perform on one reused easy handle, the floor the client adds
//     its costs to.
// Each runs `exchanges` requests; the ratios against the bare loop are printed at the end.
#include "loopback_listener.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillop;
using bench::listen_on_loopback;
using namespace std::chrono_literals;

// Four benchmarks each send 10,000 small requests to one in-process server and hand record() their
// count of good answers and the time taken; record() keeps one rate per key in the map behind
// rates(). The server starts at the first call of server() and lives until the process exits, so
// the benchmarks share it. An exchange counts when it succeeds with status 200, and a total short
// of `exchanges` marks the run with an error. main() runs the benchmarks first and reads the map
// afterwards, dividing each rate by the one under "d".
constexpr int exchanges = 10'000;
constexpr int parallel = 64;

// A thread per connection and blocking calls: the least the server side can cost.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    listener_ = listen_on_loopback(256, port_);
    // Started in the body because acceptor_ is declared before mutex_, open_ and connections_,
    // which accept_loop() uses; by now they are all constructed and listener_ is set.
    acceptor_ = std::jthread([this] { accept_loop(); });
  }
  // The order matters. Shutting the listener down makes the blocked accept4 fail, which ends
  // accept_loop(); once that thread is joined, no connection can be added. Shutting the
  // connections down makes their blocked recv calls return, so the joins can finish. Descriptors
  // are closed last, because a number closed earlier could be reused while a serve() thread still
  // held it.
  ~KeepAliveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    connections_.clear();  // joins
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // Held over both insertions, so a descriptor and its thread are recorded together, but not
      // while accept4 blocks.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    static constexpr std::string_view answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
    std::string pending;
    char buffer[4096];
    for (;;) {
      // A request ends at the blank line after its headers, so one with a body would not fit this
      // loop. One recv may bring part of a request or several; whatever follows the blank line
      // stays in `pending` for the next turn.
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // The search stops at `end`, so a later request already in `pending` has no say. It has to
      // run before the erase below removes these headers.
      bool const close_after =
          pending.substr(0, end).find("Connection: close") != std::string::npos;
      pending.erase(0, end + 4);
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      if (close_after) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::jthread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;  // guarded by mutex_; closed once their threads have ended
  std::vector<std::jthread> connections_;
};

KeepAliveServer& server() {
  static KeepAliveServer instance;
  return instance;
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> measured;
  return measured;
}

// 10,000 answers in 2.5 seconds are stored as 4,000 requests per second. A second call under the
// same name replaces the rate, which suits benchmarks registered with a single iteration.
void record(benchmark::State& state, std::string const& name,
            std::chrono::steady_clock::duration elapsed, int done) {
  state.SetItemsProcessed(done);
  rates()[name] = done / std::chrono::duration<double>(elapsed).count();
}

net::Request small_request() {
  return {.url = net::loopback_url(server().port(), "/small"), .deadline = 5s};
}

void BM_http_client_one_at_a_time(benchmark::State& state) {
  runtime::Runtime runtime;
  net::HttpClient client(runtime.io_context());
  for (auto _ : state) {
    auto const started = std::chrono::steady_clock::now();
    auto done = runtime.block_on([](net::HttpClient& client) -> boost::asio::awaitable<int> {
      int ok = 0;
      for (int index = 0; index < exchanges; ++index) {
        auto answer = co_await client.request(small_request());
        if (answer && answer->status == 200) ++ok;
      }
      co_return ok;
    }(client));
    record(state, "a", std::chrono::steady_clock::now() - started, done);
    if (done != exchanges) state.SkipWithError("an exchange failed");
  }
}

void BM_http_client_64_at_once(benchmark::State& state) {
  runtime::Runtime runtime;
  net::HttpClient client(runtime.io_context());
  for (auto _ : state) {
    auto const started = std::chrono::steady_clock::now();
    std::vector<runtime::JoinHandle<int>> handles;
    for (int task = 0; task < parallel; ++task) {
      // 10,000 / 64 is 156 with 16 left over, so tasks 0 to 15 send 157 requests and the other 48
      // send 156: 2,512 + 7,488 = 10,000.
      int const share = exchanges / parallel + (task < exchanges % parallel ? 1 : 0);
      // The closure is a temporary that ends with this statement, while the task may run on. The
      // client and the share are therefore parameters, which live in the coroutine frame; captures
      // would be read through the dead closure.
      handles.push_back(
          runtime.spawn([](net::HttpClient& client, int share) -> boost::asio::awaitable<int> {
            int ok = 0;
            for (int index = 0; index < share; ++index) {
              auto answer = co_await client.request(small_request());
              if (answer && answer->status == 200) ++ok;
            }
            co_return ok;
          }(client, share)));
    }
    int done = 0;
    // All tasks are spawned before the first join, so the measured time runs until the slowest has
    // ended. A join without a value adds nothing and leaves `done` short.
    for (auto& handle : handles) {
      auto joined = runtime.block_on(handle.join());
      if (joined) done += *joined;
    }
    record(state, "b", std::chrono::steady_clock::now() - started, done);
    if (done != exchanges) state.SkipWithError("an exchange failed");
  }
}

// libcurl treats a return value other than the number of bytes offered as a write error and fails
// the transfer, so the full product is returned.
size_t gather(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// libcurl keeps the connection of a reused handle open between transfers, so connecting is not
// paid for on each exchange. Asking for the port here also makes sure the server is up before the
// clock starts.
void BM_curl_easy_perform_one_handle(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  auto const url = net::loopback_url(server().port(), "/small");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &gather);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    auto const started = std::chrono::steady_clock::now();
    int done = 0;
    for (int index = 0; index < exchanges; ++index) {
      // Without this, the 2-byte bodies would pile up to 20,000 bytes over the loop.
      body.clear();
      long status = 0;
      if (curl_easy_perform(easy) == CURLE_OK &&
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200)
        ++done;
    }
    record(state, "d", std::chrono::steady_clock::now() - started, done);
    if (done != exchanges) state.SkipWithError("an exchange failed");
  }
  curl_easy_cleanup(easy);
}

// One iteration already holds all the exchanges. Real time is used because the server, and in the
// other benchmarks the client too, works on threads whose CPU time the benchmark's own thread does
// not show.
BENCHMARK(BM_curl_easy_perform_one_handle)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_http_client_one_at_a_time)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The same with the caller and the client on one thread of their own: no socket event is
// handed from one worker to another, so this is what the client itself costs beyond the bare loop.
void BM_http_client_one_at_a_time_on_one_thread(benchmark::State& state) {
  runtime::Runtime runtime;
  runtime::ThreadContext context("bench-http");
  // Declared after the context whose io_context it is given, so it is destroyed before that
  // context.
  net::HttpClient client(context.io_context());
  for (auto _ : state) {
    auto const started = std::chrono::steady_clock::now();
    auto done = runtime.block_on(runtime.spawn_on(context.executor(), [](net::HttpClient& client) -> boost::asio::awaitable<int> {
      int ok = 0;
      for (int index = 0; index < exchanges; ++index) {
        auto answer = co_await client.request(small_request());
        if (answer && answer->status == 200) ++ok;
      }
      co_return ok;
    }(client)).join());
    record(state, "e", std::chrono::steady_clock::now() - started, done ? *done : 0);
    if (!done || *done != exchanges) state.SkipWithError("an exchange failed");
  }
}

BENCHMARK(BM_http_client_one_at_a_time_on_one_thread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_http_client_64_at_once)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto const& measured = rates();
  // Without a rate under "d", as when a filter leaves that benchmark out, there is nothing to
  // divide by and no table is printed. With a floor of 10,000 requests per second, a client at
  // 8,000 shows 0.80x, and the "d" row itself shows 1.00x.
  if (auto floor = measured.find("d"); floor != measured.end()) {
    static constexpr std::pair<char const*, char const*> names[] = {
        {"a", "HttpClient, one at a time"},
        {"e", "HttpClient, one at a time, one thread"},
        {"b", "HttpClient, 64 at once"},
        {"d", "curl_easy_perform, one handle"}};
    for (auto const& [key, name] : names)
      if (auto found = measured.find(key); found != measured.end())
        fmt::print("{:<38} {:>10.0f} requests/s  {:.2f}x the bare loop\n", name, found->second,
                   found->second / floor->second);
  }
  return 0;
}
