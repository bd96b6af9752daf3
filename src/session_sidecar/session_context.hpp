#pragma once
// What the session operations and their IPC commands are given: the interface host (events,
// the resource folder, the environment of neighbouring services), the shared sidecar
// registry and the runtime whose blocking pool runs the blocking steps. The shell builds one
// from its sidecar services; tests build one over a scratch host and a runtime of their own.
//
// A command body first decodes every argument (a bad argument changes nothing), then acts,
// and answers its JSON result or a plain error text. Synchronous bodies run inside the IPC
// dispatch and may only take the registry lock for a few map operations; asynchronous ones
// run as tasks of `runtime` and may wait.
#include "framework/command_args.hpp"
#include "framework/ipc.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::session_sidecar {

struct SessionContext {
  std::shared_ptr<sidecar::SidecarHost> host;
  sidecar::SidecarRegistryHandle registry;
  runtime::Runtime* runtime = nullptr;
};

using SessionCommandResult = std::expected<boost::json::value, std::string>;

// One call of an asynchronous command: owns its copy of the arguments.
struct SessionCall {
  SessionContext context;
  std::string command;
  framework::Payload payload;
  // Valid while the call lives.
  framework::CommandArgs args() const { return framework::CommandArgs(command, payload); }
};

using SyncSessionCommand = SessionCommandResult (*)(SessionContext const& context,
                                                    framework::CommandArgs const& args);
using AsyncSessionCommand = boost::asio::awaitable<SessionCommandResult> (*)(SessionCall call);


}  // namespace quillop::sidecar
