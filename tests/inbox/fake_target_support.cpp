#include "fake_target.hpp"

#include <unistd.h>

#include "process/spawn.hpp"
#include "support/refused_port.hpp"
#include "runtime/clock.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

namespace quillop::inbox::testing {

namespace {

process::ChildTree start_child(std::string program, std::vector<std::string> arguments,
                               bool wait_for_exit) {
  process::SpawnOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
  if (!child) std::abort();
  if (wait_for_exit) (void)child->wait();
  return std::move(*child);
}

}  // namespace

sidecar::SessionSidecar sleeping_record(std::string const& session_id, uint16_t port,
                                        sidecar::SidecarState state, bool exited) {
  auto child = exited ? start_child("/bin/true", {}, true)
                      : start_child("/bin/sleep", {"/bin/sleep", "30"}, false);
  sidecar::SessionSidecar record(session_id, "/agents/" + session_id, std::move(child), port);
  record.state = state;
  return record;
}

void register_record(sidecar::SidecarRegistry& registry, sidecar::SessionSidecar sidecar) {
  std::lock_guard lock(registry.mutex);
  std::string id = sidecar.session_id;
  registry.manager.insert_sidecar_at_generation(id, registry.manager.record_new_generation(id),
                                                std::move(sidecar));
}

uint16_t unused_port() { return test_support::another_refused_port(); }

uint16_t start_fake_target(test_support::FakeResources const& resources,
                           sidecar::SidecarRegistry& registry, std::string const& session_id,
                           sidecar::SidecarState state) {
  uint16_t port = test_support::free_port_for_fake();
  auto node = (resources.dir() / "nodejs" / "bin" / "node").string();
  auto child = start_child(node,
                           {node, (resources.dir() / "server-dist.js").string(), "--port",
                            std::to_string(port)},
                           false);
  bool const listening = test_support::eventually([&] { return test_support::accepts_connections(port); });
  if (!listening) std::abort();
  sidecar::SessionSidecar record(session_id, resources.dir(), std::move(child), port);
  record.state = state;
  register_record(registry, std::move(record));
  return port;
}

std::vector<boost::json::object> requests_to(test_support::FakeResources const& resources,
                                             std::string_view url) {
  std::vector<boost::json::object> found;
  for (auto& request : resources.events("request"))
    if (request.at("url").as_string() == url) found.push_back(std::move(request));
  return found;
}

}  // namespace quillop::inbox::testing
