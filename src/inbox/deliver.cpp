/*
 * Delivers one inbox message to another session's sidecar over HTTP and reports what became of it.
 * The command gathers the session context, the message, the runtime and the client, then
 * `deliver_inbox_message` looks up the target's port under the registry lock and `http_post_drain`
 * posts to it. Command errors are kept for a call that cannot start; once delivery begins, an
 * absent target, a failed exchange and a refusal are outcomes in a normal answer. The last two
 * functions are not on that path: they act on a session after a delivery or give up an owner's
 * hold on its sidecar.
 */
#include "inbox/deliver.hpp"

#include "inbox/target_exchange.hpp"
#include "log/logger.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/background.hpp"
#include "session_sidecar/session_release.hpp"

#include <fmt/format.h>

#include <mutex>

namespace quillop::inbox {

namespace {

using log::LogLevel;

// The drain request carries a list, so the single message is wrapped in an array of one.
std::string drain_body(PendingInboxMessage const& message) {
  return "{\"messages\":[" + json::to_text(message) + "]}";
}

// The whole 2xx range counts: 204 is a success, 302 is not.
bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

DeliverOutcome delivered(PendingInboxMessage const& message, uint16_t port) {
  log::unified_log(LogLevel::info, fmt::format("[inbox] delivered msg_id={} (port {})",
                                                  message.message_id, port));
  return DeliveredOutcome{message.message_id};
}

DeliverOutcome status_failure(PendingInboxMessage const& message, unsigned status) {
  std::string reason = fmt::format("HTTP {}", status);
  log::unified_log(LogLevel::warn, fmt::format("[inbox] delivery failed: {} (msg_id={})",
                                                  reason, message.message_id));
  return DeliveryFailedOutcome{std::move(reason)};
}

}  // namespace

// An unknown session and one whose sidecar is not healthy give the same empty result. The port is
// copied out under the lock, so nothing points into the map afterwards; the sidecar may still stop
// before the port is used, which then shows up as a failed exchange.
std::optional<uint16_t> lookup_target_port(sidecar::SidecarRegistry& registry,
                                           std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  auto found = registry.manager.sidecars.find(session_id);
  if (found == registry.manager.sidecars.end()) return std::nullopt;
  if (found->second.state != sidecar::SidecarState::healthy) return std::nullopt;
  return found->second.port;
}

// The message is taken by value because the coroutine still reads it after suspending; `client` is
// only referenced and must outlive the exchange.
boost::asio::awaitable<DeliverOutcome> http_post_drain(net::HttpClient& client, uint16_t port,
                                                       PendingInboxMessage message,
                                                       std::chrono::nanoseconds timeout) {
  auto request = target_post(port, "/api/inbox/drain", drain_body(message), timeout);
  // Copied before the request is moved away, since the failure log below still names it.
  std::string const url = request.url;
  auto exchange = client.request(std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) {
    auto const& failure = answer.error();
    // A head arrived: its status decides, whatever became of the body.
    if (failure.stage == net::FailureStage::body) {
      // With the body lost there is no refusal to read: a 200 counts as delivered, a 503 fails as
      // "HTTP 503".
      if (is_success(failure.status)) co_return delivered(message, port);
      co_return status_failure(message, failure.status);
    }
    std::string error = transport_cause(failure);
    log::unified_log(LogLevel::error, fmt::format("[inbox] HTTP POST to {} failed: {} (msg_id={})",
                                                     url, error, message.message_id));
    co_return DeliveryFailedOutcome{"network error: " + error};
  }
  if (!is_success(answer->status)) co_return status_failure(message, answer->status);
  // Only an explicit refusal counts against the delivery: the sidecar took the request.
  auto response = json::from_text<DrainResponse>(answer->body);
  // A 2xx answer whose body does not parse as a `DrainResponse` skips this branch and counts as
  // delivered.
  if (response && !response->accepted) {
    std::string reason = response->reason.value_or("unknown");
    log::unified_log(LogLevel::warn,
                        fmt::format("[inbox] target accepted HTTP but rejected message {}: {}",
                                    message.message_id, reason));
    co_return RejectedOutcome{std::move(reason)};
  }
  co_return delivered(message, port);
}

// `runtime` and `client` are references used across suspensions, so the caller keeps both alive
// until the outcome is there. The registry handle and the target's id are copied into the blocking
// task, which runs on another thread.
boost::asio::awaitable<DeliverOutcome> deliver_inbox_message(sidecar::SidecarRegistryHandle registry,
                                                             runtime::Runtime& runtime,
                                                             net::HttpClient& client,
                                                             Timings timings,
                                                             PendingInboxMessage message) {
  log::unified_log(
      LogLevel::info,
      fmt::format("[inbox] cmd_inbox_deliver kind={} from={} to={} reply_back={} msg_id={}",
                  log_name(message.kind), message.from_session_id, message.to_session_id,
                  message.reply_back ? "true" : "false", message.message_id));
  // The registry lock may be held for a while by a deletion, so the look-up stays off the
  // runtime's workers; the exchange after it holds no thread at all.
  auto lookup = runtime.spawn_blocking(
      [registry, target = message.to_session_id] { return lookup_target_port(*registry, target); });
  std::optional<uint16_t> port = co_await std::move(lookup);
  if (!port) {
    log::unified_log(LogLevel::warn,
                        fmt::format("[inbox] target session {} has no healthy sidecar",
                                    message.to_session_id));
    // No request is sent in this case, and the outcome does not tell an unknown session from an
    // unhealthy one.
    co_return SessionNotFoundOutcome{};
  }
  // The message is given away only here, after its last use in this function.
  auto delivery = http_post_drain(client, *port, std::move(message), timings.delivery_timeout);
  DeliverOutcome outcome = co_await std::move(delivery);
  co_return outcome;
}

boost::asio::awaitable<framework::CommandResult> cmd_inbox_deliver(framework::CommandCall call) {
  auto context = session_sidecar::session_context_of(call.app);
  if (!context) co_return framework::command_error(context.error());
  auto args = call.args();
  auto message = args.required<PendingInboxMessage>("message");
  if (!message) co_return framework::command_error(message.error());
  // The runtime is a pointer that may be null and is dereferenced for the delivery below, so this
  // check has to come first.
  if (context->runtime == nullptr)
    co_return framework::command_error("cmd_inbox_deliver: no runtime to deliver on");
  // Held for the whole delivery, so the exchange's client outlives it.
  auto client = call.app.try_state<net::HttpClient>();
  if (!client) co_return framework::command_error("the HTTP client is not available");
  // Nothing in the application scales deliveries, so the command keeps to the defaults
  // rather than reading limits from the application's state.
  auto delivery = deliver_inbox_message(context->registry, *context->runtime, *client, Timings{},
                                        std::move(*message));
  DeliverOutcome outcome = co_await std::move(delivery);
  // A refused or failed delivery also leaves through here, so callers must look at the outcome and
  // not just at the command's success.
  co_return serialize(outcome);
}

// Does nothing for any outcome but a delivered one. A failed start is only logged and not
// returned, because the message has already arrived by then; the call can also succeed with
// `started` false, which the log line shows.
void start_headless_completion_if_delivered(session_sidecar::SessionContext const& context,
                                            std::string const& session_id,
                                            DeliverOutcome const& outcome) {
  if (!std::holds_alternative<DeliveredOutcome>(outcome)) return;
  auto started = session_sidecar::background::start_headless_background_completion(context, session_id);
  if (started)
    log::unified_log(LogLevel::info,
                        fmt::format("[inbox] headless BackgroundCompletion for {} started={}",
                                    session_id, started->started));
  else
    log::unified_log(
        LogLevel::error,
        fmt::format("[inbox] failed to start headless BackgroundCompletion for {}: {}",
                    session_id, started.error()));
}

// Gives up `owner`'s hold on the session's sidecar. Whether that stopped the sidecar is written to
// the log and not returned.
void release_transient_owner(sidecar::SidecarRegistry& registry, std::string const& session_id,
                             sidecar::SidecarOwner const& owner) {
  // The registry lock cannot be left broken, so the release has no failure to report.
  bool stopped = session_sidecar::session_lifecycle::release_session_sidecar(registry, session_id, owner);
  log::unified_log(LogLevel::info,
                      fmt::format("[inbox] released transient owner for {}; sidecar_stopped={}",
                                  session_id, stopped));
}

}  // namespace quillop::inbox
