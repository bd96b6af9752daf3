/*
 * Runs a fake sidecar as a real child process, so tests talk to it over a real loopback port.
 * Construction returns once the port accepts connections; answers are then scripted and the
 * request log read through the shared resources folder, and registration makes the registry point
 * a session at the same port.
 */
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
  // Without a listening fake no test could mean anything, so the program ends here.
  if (!test_support::eventually([&] { return test_support::accepts_connections(port_); })) std::abort();
}

// Members go in reverse order: the child first, the resources folder after it, the sweep last.
FakeToolSidecar::~FakeToolSidecar() = default;

void FakeToolSidecar::script(std::string const& target, boost::json::array answers) {
  // Routes accumulate, and the whole table is sent each time, so scripting one target keeps the
  // earlier ones.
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

}  // namespace quillop::attachments::testing
