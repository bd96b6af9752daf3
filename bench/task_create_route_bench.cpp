// POST "/api/task/create-direct" through the management API server on loopback (one keep-alive
// connection, the sidecars' authenticated request, the body read, the store's create and the
// sorted answer), against the in-process `TaskStore::create_direct` of the same input. Both
// make a task each turn and take turns, so the store grows alike under both. The route adds
// the HTTP exchange and the JSON reading and writing to work dominated by the store's flushed
// rewrite of "tasks.jsonl" and the task's documents; the goal is a ratio within 1.2 at the
// median.
// Run: build/bench/programs/task_create_route_bench [samples]
//
// The program works in a temporary folder of its own (HOME included) and removes it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "control_plane/task_routes.hpp"
#include "disk_baseline.hpp"
#include "json/json.hpp"
#include "net/management_api/server.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A blocking keep-alive client: one request at a time, the answer read to its end.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int const one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The answer's body, or nothing when the exchange broke.
  std::optional<std::string> exchange(std::string const& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t const n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    std::string in;
    char buffer[16384];
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = in.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          auto const at = in.find("Content-Length: ");
          if (at == std::string::npos || at > header_end) return std::nullopt;
          length = std::stoul(in.substr(at + 16));
        }
      }
      if (header_end != std::string::npos && in.size() >= header_end + 4 + length)
        return in.substr(header_end + 4, length);
      ssize_t const n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string input_json(fs::path const& workspace, int i) {
  boost::json::object input{
      {"name", "Summarise workspace issues " + std::to_string(i)},
      {"executor", "agent"},
      {"workspaceId", "w-bench"},
      {"workspacePath", workspace.string()},
      {"taskMdContent", "# Summarise\n\nRead the open issues and write a digest.\n"},
      {"executionMode", "once"},
      {"tags", boost::json::array{"digest", "bench"}}};
  return boost::json::serialize(input);
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  namespace quillop_json = quillop::json;
  int const samples = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  std::string pattern = (fs::temp_directory_path() / "quillop-bench-create-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path const scratch = pattern;
  ::setenv("HOME", scratch.c_str(), 1);
  fs::path const data = scratch / ".quillop";
  fs::path const workspace = scratch / "work";
  fs::create_directories(data);
  fs::create_directories(workspace);

  std::vector<double> routes, direct;
  {
    quillop::runtime::Runtime runtime(quillop::runtime::RuntimeOptions{
        .worker_threads = 2, .blocking_threads = 2, .name = "bench"});
    quillop::session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry control;
    quillop::session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry sessions;
    auto store = quillop::task_store::TaskStore::open(
        data, quillop::task_store::StoreContext{
                  .runtime = &runtime,
                  .task_control = &control,
                  .session_lifecycle = &sessions,
                  .neighbours = quillop::task_store::idle_neighbours([] { return nullptr; })});
    quillop::net::management_api::Router router;
    quillop::control_plane::TaskRouteContext context;
    context.tasks = store;
    if (auto added = quillop::control_plane::add_task_routes(router, std::move(context)); !added) {
      std::fprintf(stderr, "%s\n", added.error().c_str());
      return 1;
    }
    auto server = quillop::net::management_api::start_management_api(runtime, std::move(router));
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      return 1;
    }
    auto const port = (*server)->port();
    Connection connection(port);
    if (!connection.connected()) return 1;

    for (int s = 0; s < samples + 1; ++s) {
      auto const body = input_json(workspace, 2 * s);
      std::string const request =
          "POST /api/task/create-direct HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nAuthorization: Bearer " + (*server)->token() +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      auto input = quillop_json::from_text<quillop::task_center::TaskCreateDirectInput>(
          input_json(workspace, 2 * s + 1));
      if (!input) return 1;
      double route_ms = 0;
      double direct_ms = 0;
      auto const through_route = [&] {
        auto const start = Clock::now();
        auto answer = connection.exchange(request);
        route_ms = millis_since(start);
        if (answer && answer->find(R"("ok":true)") != std::string::npos) return true;
        std::fprintf(stderr, "route failed: %s\n", answer ? answer->c_str() : "no answer");
        return false;
      };
      auto const in_process = [&] {
        auto const start = Clock::now();
        auto created = runtime.block_on(store->create_direct(std::move(*input)));
        direct_ms = millis_since(start);
        if (created) return true;
        std::fprintf(stderr, "create failed: %s\n", created.error().c_str());
        return false;
      };
      // The two take turns going first, so neither always meets the other's unflushed journal.
      bool const done =
          s % 2 == 0 ? through_route() && in_process() : in_process() && through_route();
      if (!done) return 1;
      if (s == 0) continue;
      routes.push_back(route_ms);
      direct.push_back(direct_ms);
    }
    (*server)->stop();
  }
  auto const route = percentiles(routes);
  auto const in_process = percentiles(direct);
  double const ratio = route.p50 / in_process.p50;
  std::printf(
      "create-direct route: %7.3f ms p50 %7.3f ms p95 | TaskStore::create_direct %7.3f ms p50 "
      "%7.3f ms p95 | "
      "ratio p50 %.2f (%d tasks each)\n",
      route.p50, route.p95, in_process.p50, in_process.p95, ratio, samples + 1);
  std::printf("goal (ratio within 1.2): %s\n", ratio <= 1.2 ? "met" : "missed");
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
