#pragma once
// The fifteen IPC commands of the tab-keyed sidecars: start, inspect and stop per-tab, global
// and legacy instances, stop everything, and prepare for an update install. A thin layer:
// each decodes its arguments, logs where it should, calls the sidecar operations and shapes
// the answer (null, a `SidecarStatus` object, a URL string or a boolean); a failure is the
// plain error text.
//
// Every body blocks (starts wait for health, the update shutdown for seconds), so all of them
// run on the blocking pool.
#include "framework/command.hpp"
#include "sidecar/services.hpp"

#include <memory>
#include <span>

namespace quillop::sidecar::commands {

// What the bodies work on; the application keeps one as managed state.
struct Context {
  std::shared_ptr<quillop::sidecar::SidecarServices> services;
};

// The fifteen commands, in the order of the table; each runs on the blocking pool.
std::span<framework::Command const> commands();

}  // namespace quillop::sidecar::commands
