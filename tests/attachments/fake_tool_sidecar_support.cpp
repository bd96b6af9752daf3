#include "fake_tool_sidecar.hpp"

#include "process/spawn.hpp"
#include "runtime/clock.hpp"

#include <boost/json/array.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace quillop::attachments::testing {
FakeToolSidecar::FakeToolSidecar() {
  port_ = test_support::free_port_for_fake();
  auto node = (resources_.dir() / "nodejs" / "bin" / "node").string();
  process::SpawnOptions options;
  options.program = node;
  options.arguments = {node, (resources_.dir() / "server-dist.js").string(), "--port", std::to_string(port_)};
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
  if (!child) std::abort();
  child_.emplace(std::move(*child));
  if (!test_support::eventually([&] { return test_support::accepts_connections(port_); })) std::abort();
}

FakeToolSidecar::~FakeToolSidecar() = default;

void FakeToolSidecar::script(std::string const& target, boost::json::array answers) {
  routes_["GET " + target] = std::move(answers);
  resources_.configure({{"routes", routes_}});
}

std::vector<std::string> FakeToolSidecar::request_paths() const {
  std::vector<std::string> paths;
  for (auto const& request : resources_.events("request")) paths.emplace_back(request.at("url").as_string());
  return paths;
}

void FakeToolSidecar::register_for(sidecar::SidecarRegistry& registry, std::string const& session_id) {
  // The record's own child sleeps: the fake's process stays this object's.
  sidecar::SessionSidecar record(session_id, resources_.dir(), test_support::sleeper_child(), port_);
  record.state = sidecar::SidecarState::healthy;
  std::lock_guard lock(registry.mutex);
  registry.manager.insert_sidecar_at_generation(session_id, registry.manager.record_new_generation(session_id),
                                                std::move(record));
}

uint16_t refused_port() {
  // Bound and never listened on, so connections are refused and no other program takes it.
  static uint16_t const port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    return ntohs(address.sin_port);
  }();
  return port;
}

}  // namespace quillop::attachments::testing
