#pragma once
// What the session operations and their IPC commands are given: the interface host (events,
// the resource folder, the environment of neighbouring services), the shared sidecar
// registry and the runtime whose blocking pool runs the blocking steps, all three from the
// sidecar services (sidecar/services.hpp: also the HTTP client, the clock, the timings, the
// update gate and the start-up barrier), plus the session state those services share (session_state.hpp: the
// lifecycle locks, the background-completion pollers, the session timings). The shell builds
// one from its services; tests build one over a scratch host and a runtime of their own.
//
// A session command body first decodes every argument (a bad argument changes nothing), then
// acts, and answers its JSON result or a plain error text. Synchronous bodies run on the main
// thread and may only take the registry lock for a few map operations; asynchronous ones run
// as runtime tasks and may wait. `run_session_command` and `run_session_task` turn such a
// body into a command of the IPC table, handing it the context the application keeps as
// managed state.
#include "framework/command.hpp"
#include "sidecar/host.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/services.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::session_sidecar {

class SessionState;

// Copies share the services and the state. Thread-safety: a copy is one task's; what it points
// at may be shared.
struct SessionContext {
  // The composition root's form: the sidecar services and the session state shared with every
  // other context of the application. Requires: both set.
  SessionContext(std::shared_ptr<sidecar::SidecarServices> sidecars,
                 std::shared_ptr<SessionState> state);
  // A context of its own, for callers without services (neighbouring areas' tests): fresh
  // sidecar services over `runtime` (with an HTTP client of their own on its io_context) on the
  // system clock with the default timings, and a fresh session state. Without a runtime there are no services, and the operations that need them
  // answer an error.
  SessionContext(std::shared_ptr<sidecar::SidecarHost> host, sidecar::SidecarRegistryHandle registry,
                 runtime::Runtime* runtime);

  std::shared_ptr<sidecar::SidecarHost> host;
  sidecar::SidecarRegistryHandle registry;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<sidecar::SidecarServices> sidecars;
  std::shared_ptr<SessionState> state;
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

// The context the application manages, or "sidecar services are not available" before its
// sidecar services are set up.
std::expected<SessionContext, std::string> session_context_of(framework::AppHandle const& app);

template <SyncSessionCommand Body>
framework::CommandResult run_session_command(framework::CommandCall const& call) {
  auto context = session_context_of(call.app);
  if (!context) return framework::command_error(context.error());
  return framework::to_command_result(Body(*context, call.args()));
}

template <AsyncSessionCommand Body>
boost::asio::awaitable<framework::CommandResult> run_session_task(framework::CommandCall call) {
  auto context = session_context_of(call.app);
  if (!context) co_return framework::command_error(context.error());
  auto work = Body(SessionCall{std::move(*context), std::move(call.command), std::move(call.payload)});
  co_return framework::to_command_result(co_await std::move(work));
}

}  // namespace quillop::session_sidecar
