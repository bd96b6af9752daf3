#pragma once

// What a controller's frames may do. A "link-open" is answered "link-accept" or "link-close"
// by the switch, the revoked list and the protocol version; an "invoke" from a controller
// linked on the current connection, with the switch on and the sender not revoked, runs its
// channel on a task of its own and is answered with one "invoke-result". An invoke from a
// sender that never linked here (or was refused) is answered "REMOTE_DISABLED" and runs
// nothing; a second invoke with an id the controller already used on this connection is
// dropped unanswered, since results are matched to invokes by their id. An invoke that passes
// all of that but names a channel outside the allow-list is answered "BAD_REQUEST" at once,
// as the actions would answer it, without a task: the dispatcher sees allowed channels only.
//
// The handlers run on the owner's loop one frame at a time and do only quick work: a read of
// config.json, state updates, queueing frames. Nothing here keeps state of its own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "device_link/gates.hpp"
#include "device_link/outcome.hpp"
#include "device_link/protocol.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::device_link {

class DeviceLinkState;

// Runs one channel for a controller: this device's id, the channel (one of the allow-list's),
// the arguments.
using Dispatcher = std::function<boost::asio::awaitable<ActionOutcome>(
    std::string device_id, std::string channel, boost::json::value args)>;

namespace inbound {

struct InboundContext {
  std::shared_ptr<DeviceLinkState> state{};
  std::optional<std::filesystem::path> config{};
  // The same file read on every frame; made from `config` when not given.
  std::shared_ptr<gates::ConfigCache> config_cache{};
  std::string device_id{};
  Dispatcher dispatcher{};
  // Where the invocation tasks run and what stamps "linkedAt"; both outlive every task.
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
};

// For a "link-open": link-close "toggle-off", "revoked" or "version-mismatch", or the
// controller remembered, a link-accept queued and the push asked for at once.
void open_link(InboundContext const& context, protocol::Envelope const& envelope);

// For an "invoke": see the header comment. Returns at once.
void invoke(InboundContext const& context, protocol::Envelope const& envelope);
// `invoke`, but the answer decided on the spot (a refusal) is handed back to be sent rather
// than queued; nothing when the invoke was dropped or runs on a task of its own.
std::optional<protocol::Envelope> invoke_answer(InboundContext const& context,
                                                protocol::Envelope const& envelope);

// An "invoke-result" failure: {"code", "ok": false} to `controller` under `id`.
protocol::Envelope invoke_error(std::string id, std::string controller, std::string code);
// The "invoke-result" for an outcome.
protocol::Envelope invoke_result(std::string id, std::string controller, ActionOutcome outcome);

// Queues one "link-close" {"reason"} to `controller`; false when the link is not online.
// Neither close forgets the controller.
bool close_controller(DeviceLinkState& state, std::string controller, std::string reason);
void close_all_controllers(DeviceLinkState& state, std::string const& reason);

}  // namespace inbound
}  // namespace quillop::device_link
