#pragma once
// The scriptable fake sidecar serving a session's tool attachments: started once on a free
// loopback port and registered as the live, healthy sidecar of one session. Its routes are
// rescripted per test through `resources().configure`; it logs every raw request path.
#include "process/child_tree.hpp"
#include "sidecar/manager.hpp"
#include "support/refused_port.hpp"
#include "support/sidecar_fixture.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillop::attachments::testing {

class FakeToolSidecar {
 public:
  // Starts the fake on a free port of this program's band and waits until it accepts
  // connections; its processes are swept when it ends.
  FakeToolSidecar();
  ~FakeToolSidecar();
  FakeToolSidecar(FakeToolSidecar const&) = delete;
  FakeToolSidecar& operator=(FakeToolSidecar const&) = delete;

  uint16_t port() const { return port_; }
  test_support::FakeResources const& resources() const { return resources_; }
  // Scripts GET `target` with `answers` (served in turn, the last repeating).
  void script(std::string const& target, boost::json::array answers);
  // The raw paths of the requests it received, in order.
  std::vector<std::string> request_paths() const;
  // Registers the fake in `registry` as the healthy sidecar of `session_id`.
  void register_for(sidecar::SidecarRegistry& registry, std::string const& session_id);

 private:
  test_support::SidecarSweep sweep_;
  test_support::FakeResources resources_;
  uint16_t port_ = 0;
  std::optional<process::ChildTree> child_;
  boost::json::object routes_;
};

using test_support::refused_port;

}  // namespace quillop::attachments::testing
