#include "inbox/deliver.hpp"

#include "log/logger.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/background.hpp"
#include "session_sidecar/session_release.hpp"
#include "net/loopback_http.hpp"

#include <fmt/format.h>

#include <mutex>

namespace quillop::inbox {

namespace {

using log::LogLevel;
namespace loopback_http = net::loopback_http;

std::string drain_body(PendingInboxMessage const& message) {
  return "{\"messages\":[" + json::to_text(message) + "]}";
}

std::string transport_error(net::loopback_http::Failure const& failure) {
  if (failure.stage == net::loopback_http::FailureStage::connect)
    return "error connecting to the sidecar: " + failure.message;
  return failure.message;
}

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

std::optional<uint16_t> lookup_target_port(sidecar::SidecarRegistry& registry,
                                           std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  auto found = registry.manager.sidecars.find(session_id);
  if (found == registry.manager.sidecars.end()) return std::nullopt;
  if (found->second.state != sidecar::SidecarState::healthy) return std::nullopt;
  return found->second.port;
}

DeliverOutcome http_post_drain(uint16_t port, PendingInboxMessage const& message,
                               std::chrono::nanoseconds timeout) {
  std::string const url = fmt::format("http://127.0.0.1:{}/api/inbox/drain", port);
  std::string const body = drain_body(message);
  net::loopback_http::RequestOptions options;
  options.body = body;
  options.read_body = net::loopback_http::RequestOptions::BodyReading::only_on_success;
  auto answer = net::loopback_http::exchange("POST", port, "/api/inbox/drain", timeout, options);
  if (!answer) {
    auto const& failure = answer.error();
    // A head arrived: its status decides, whatever became of the body.
    if (failure.stage == net::loopback_http::FailureStage::body) {
      if (is_success(failure.status)) return delivered(message, port);
      return status_failure(message, failure.status);
    }
    std::string error = transport_error(failure);
    log::unified_log(LogLevel::error, fmt::format("[inbox] HTTP POST to {} failed: {} (msg_id={})",
                                                     url, error, message.message_id));
    return DeliveryFailedOutcome{"network error: " + error};
  }
  if (!is_success(answer->status)) return status_failure(message, answer->status);
  // Only an explicit refusal counts against the delivery: the sidecar took the request.
  auto response = json::from_text<DrainResponse>(answer->body);
  if (response && !response->accepted) {
    std::string reason = response->reason.value_or("unknown");
    log::unified_log(LogLevel::warn,
                        fmt::format("[inbox] target accepted HTTP but rejected message {}: {}",
                                    message.message_id, reason));
    return RejectedOutcome{std::move(reason)};
  }
  return delivered(message, port);
}

boost::asio::awaitable<DeliverOutcome> deliver_inbox_message(sidecar::SidecarRegistryHandle registry,
                                                             runtime::Runtime& runtime,
                                                             Timings timings,
                                                             PendingInboxMessage message) {
  log::unified_log(
      LogLevel::info,
      fmt::format("[inbox] cmd_inbox_deliver kind={} from={} to={} reply_back={} msg_id={}",
                  log_name(message.kind), message.from_session_id, message.to_session_id,
                  message.reply_back ? "true" : "false", message.message_id));
  // The registry lock may be held for a while by a deletion, so even the look-up stays off
  // the runtime's workers.
  auto work = runtime.spawn_blocking([registry, timeout = timings.delivery_timeout,
                                      message = std::move(message)]() -> DeliverOutcome {
    auto port = lookup_target_port(*registry, message.to_session_id);
    if (!port) {
      log::unified_log(LogLevel::warn,
                          fmt::format("[inbox] target session {} has no healthy sidecar",
                                      message.to_session_id));
      return SessionNotFoundOutcome{};
    }
    return http_post_drain(*port, message, timeout);
  });
  DeliverOutcome outcome = co_await std::move(work);
  co_return outcome;
}

boost::asio::awaitable<session_sidecar::SessionCommandResult> cmd_inbox_deliver(session_sidecar::SessionCall call) {
  auto args = call.args();
  auto message = args.required<PendingInboxMessage>("message");
  if (!message) co_return std::unexpected(std::move(message).error());
  if (call.context.runtime == nullptr)
    co_return std::unexpected(std::string("cmd_inbox_deliver: no runtime to deliver on"));
  // Nothing in the application scales deliveries, so the command keeps to the defaults
  // rather than reading limits from the application's state.
  auto delivery = deliver_inbox_message(call.context.registry, *call.context.runtime, Timings{},
                                        std::move(*message));
  DeliverOutcome outcome = co_await std::move(delivery);
  co_return serialize(outcome);
}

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

void release_transient_owner(sidecar::SidecarRegistry& registry, std::string const& session_id,
                             sidecar::SidecarOwner const& owner) {
  // The registry lock cannot be left broken, so the release has no failure to report.
  bool stopped = session_sidecar::session_lifecycle::release_session_sidecar(registry, session_id, owner);
  log::unified_log(LogLevel::info,
                      fmt::format("[inbox] released transient owner for {}; sidecar_stopped={}",
                                  session_id, stopped));
}

}  // namespace quillop::inbox
