#pragma once

// Many session sidecars' "/remote/" routes served by one Node.js process
// (tests/fake_session_sidecars/), each on a port of its own, scripted per sidecar and read
// back through one request log. `register_all` enters them in a sidecar registry as healthy
// session sidecars, so the device link finds them as it finds real ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "sidecar/manager.hpp"
#include "support/node_fake.hpp"

namespace quillop::test_support {

class FakeSessionSidecars {
 public:
  explicit FakeSessionSidecars(std::size_t count);

  std::vector<std::uint16_t> const& ports() const { return ports_; }
  // See the fake's header: "tasks", "silent", "decisions", "logTasks".
  void script(boost::json::object const& script) const { node_.script(script); }
  // {sidecar, method, path, body, signed} in arrival order.
  std::vector<boost::json::object> requests() const { return node_.requests(); }
  // Registers sidecar n as the healthy sidecar of `session_ids[n]`; each record holds a
  // sleeping child of its own that outlives any test.
  void register_all(sidecar::SidecarRegistry& registry, std::vector<std::string> const& session_ids) const;

 private:
  NodeFake node_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace quillop::test_support
