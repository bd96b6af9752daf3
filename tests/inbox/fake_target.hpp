#pragma once
// A target session's sidecar for the inbox tests: the scriptable fake sidecar started on a
// free loopback port and registered as a session sidecar, plus plain registry records for
// look-ups that need no process. Take a `SidecarSweep` before starting one.
#include "sidecar/manager.hpp"
#include "support/sidecar_fixture.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace quillop::inbox::testing {

// A record over a sleeping child (or one that has already exited), in `state`.
sidecar::SessionSidecar sleeping_record(std::string const& session_id, uint16_t port,
                                        sidecar::SidecarState state, bool exited = false);

// Registers `sidecar` under its session id.
void register_record(sidecar::SidecarRegistry& registry, sidecar::SessionSidecar sidecar);

// A loopback port that nothing listens on and nothing else can take while this program runs:
// it stays bound, without a listener, so connections to it are refused.
uint16_t unused_port();

// Starts the fake sidecar of `resources` on a free port, waits until it accepts connections
// and registers it for `session_id` in `state`. Answers the port.
uint16_t start_fake_target(test_support::FakeResources const& resources,
                           sidecar::SidecarRegistry& registry, std::string const& session_id,
                           sidecar::SidecarState state);

// The requests the fake received on `url`, in order.
std::vector<boost::json::object> requests_to(test_support::FakeResources const& resources,
                                             std::string_view url);

}  // namespace quillop::inbox::testing
