#include "remote_sidecar.hpp"

#include "device_link/sign.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <mutex>

namespace quillop::device_link::testing {

namespace {

// Whether the real script answers its readiness with 200 (asked without a client library:
// the caller secret goes in by hand).
bool ready(uint16_t port, std::string const& secret) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nX-Quillop-Caller: " + secret + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buffer[512];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
      ok = answer.starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

RemoteSidecar::RemoteSidecar(SidecarScript script, std::string session_id) {
  port_ = test_support::free_port_for_fake();
  auto issued = net::CallerSecret::issue(port_);
  if (!issued) std::abort();
  secret_ = std::move(*issued);
  auto node = (resources_.dir() / "nodejs" / "bin" / "node").string();
  process::SpawnOptions options;
  options.program = node;
  if (script == SidecarScript::fake) {
    options.arguments = {node, (resources_.dir() / "server-dist.js").string(), "--port", std::to_string(port_)};
  } else {
    std::filesystem::create_directories(home_.path() / "workspace");
    options.arguments = {node,
                         std::string(QUILLOP_SOURCE_DIR) + "/resources/app/server-dist.js",
                         "--port",
                         std::to_string(port_),
                         "--quillop-sidecar",
                         "--sidecar-role",
                         "session",
                         "--agent-dir",
                         (home_.path() / "workspace").string(),
                         "--session-id",
                         session_id};
  }
  options.extra_environment = {"HOME=" + home_.path().string(),
                               std::string(sign::kAuthorityVariable) + "=" + sign::authority(),
                               std::string(net::kCallerSecretVariable) + "=" + secret_.value()};
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
  if (!child) std::abort();
  child_.emplace(std::move(*child));
  bool const up = test_support::eventually([&] {
    if (!test_support::accepts_connections(port_)) return false;
    return script == SidecarScript::fake || ready(port_, secret_.value());
  });
  if (!up) std::abort();
}

RemoteSidecar::~RemoteSidecar() = default;

void RemoteSidecar::script(std::string const& method_and_path, boost::json::array answers) {
  routes_[method_and_path] = std::move(answers);
  resources_.configure({{"routes", routes_}});
}

std::vector<boost::json::object> RemoteSidecar::requests() const { return resources_.events("request"); }

void RemoteSidecar::register_for(sidecar::SidecarRegistry& registry, std::string const& session_id,
                                 Record record) const {
  // The record's own child stands in: the sidecar's process stays this object's.
  auto child = record == Record::process_exited ? test_support::exited_child() : test_support::sleeper_child();
  sidecar::SessionSidecar entry(session_id, home_.path(), std::move(child), port_);
  entry.state = record == Record::starting ? sidecar::SidecarState::starting : sidecar::SidecarState::healthy;
  std::lock_guard lock(registry.mutex);
  registry.manager.insert_sidecar_at_generation(session_id, registry.manager.record_new_generation(session_id),
                                                std::move(entry));
}

}  // namespace quillop::device_link::testing
