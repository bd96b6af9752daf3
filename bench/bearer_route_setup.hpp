#pragma once

// What the bearer-route benchmarks stand up before they measure: one healthy session sidecar
// (a sleeping child under the benchmark's session id and generation) in a registry of its own,
// so that the route's identity check passes. Header-only.

#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/types.hpp"

#include <cstdint>
#include <mutex>

namespace bench {

constexpr std::uint64_t kGeneration = 5;
constexpr char const* kSession = "bench-session";

// The registry with the benchmark's sidecar in it, or null when its child did not start.
inline quillop::sidecar::SidecarRegistryHandle healthy_sidecar_registry() {
  namespace sidecar = quillop::sidecar;
  auto registry = sidecar::create_sidecar_state();
  quillop::process::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"/bin/sleep", "600"};
  auto child = quillop::process::spawn_process_group(sleeper, quillop::process::Timings{},
                                                     quillop::runtime::system_clock());
  if (!child) return nullptr;
  sidecar::SessionSidecar record(kSession, "/agents/bench", std::move(*child), 1);
  record.state = sidecar::SidecarState::healthy;
  std::lock_guard lock(registry->mutex);
  registry->manager.sidecars.insert_or_assign(kSession, std::move(record));
  registry->manager.generations[kSession] = kGeneration;
  return registry;
}

}  // namespace bench
