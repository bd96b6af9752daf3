#include "inbox/watch.hpp"

#include "inbox/target_exchange.hpp"
#include "log/logger.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace quillop::inbox {

namespace {

using log::LogLevel;

// One attempt: either an answer to act on or the reason to try again (or give up).
struct AttemptResult {
  enum class Kind { answered, transport_failed, unavailable, failed } kind = Kind::failed;
  std::expected<RegisterWatchResponse, std::string> answer;
};

AttemptResult parse_answer(std::expected<std::string, std::string> body) {
  if (!body)
    return {AttemptResult::Kind::answered,
            std::unexpected("target watch register response parse failed: " + body.error())};
  auto response = json::from_text<RegisterWatchResponse>(*body);
  if (!response)
    return {AttemptResult::Kind::answered,
            std::unexpected("target watch register response parse failed: " +
                            response.error().render(json::Rendering::with_position))};
  return {AttemptResult::Kind::answered, std::move(*response)};
}

AttemptResult status_answer(unsigned status) {
  auto error = std::unexpected(fmt::format("target watch register HTTP {}", status));
  if (status == 503) return {AttemptResult::Kind::unavailable, error};
  return {AttemptResult::Kind::failed, error};
}

boost::asio::awaitable<AttemptResult> attempt_registration(net::HttpClient& client, uint16_t port,
                                                           std::string body,
                                                           std::chrono::nanoseconds timeout) {
  auto exchange =
      client.request(target_post(port, "/api/session-watch/register", std::move(body), timeout));
  auto answer = co_await std::move(exchange);
  if (!answer) {
    auto const& failure = answer.error();
    if (failure.stage == net::FailureStage::body) {
      if (failure.status >= 200 && failure.status <= 299)
        co_return parse_answer(std::unexpected(failure.message));
      co_return status_answer(failure.status);
    }
    co_return AttemptResult{
        AttemptResult::Kind::transport_failed,
        std::unexpected("target watch register HTTP failed: " + transport_cause(failure))};
  }
  if (answer->status >= 200 && answer->status <= 299)
    co_return parse_answer(std::move(answer->body));
  co_return status_answer(answer->status);
}

}  // namespace

std::optional<LiveSidecar> lookup_live_port(sidecar::SidecarRegistry& registry,
                                            std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  auto found = registry.manager.sidecars.find(session_id);
  if (found == registry.manager.sidecars.end()) return std::nullopt;
  switch (found->second.state) {
    case sidecar::SidecarState::starting: return LiveSidecar{found->second.port, LiveState::starting};
    case sidecar::SidecarState::healthy: return LiveSidecar{found->second.port, LiveState::healthy};
    case sidecar::SidecarState::dead: return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<RegisterWatchResponse, std::string>>
register_on_target_sidecar(net::HttpClient& client, runtime::Clock& clock, Timings timings,
                           uint16_t port, LiveState state, SessionWatchRequest request) {
  using std::chrono::milliseconds;
  // The clock counts whole milliseconds: rounding up keeps a scaled pause from becoming none.
  milliseconds const pause = runtime::clock_span(timings.watch_retry_pause);
  // The window is fixed now: a target that turns healthy or dies meanwhile keeps it.
  std::optional<milliseconds> deadline;
  if (state == LiveState::starting)
    deadline = clock.now() + runtime::clock_span(timings.watch_startup_window);
  for (;;) {
    std::string body = json::serialize(registration_body(request, state), json::Layout::compact,
                                       json::KeyOrder::as_given);
    auto attempt =
        attempt_registration(client, port, std::move(body), timings.watch_attempt_timeout);
    AttemptResult result = co_await std::move(attempt);
    bool const retryable = result.kind == AttemptResult::Kind::transport_failed ||
                           result.kind == AttemptResult::Kind::unavailable;
    if (!retryable || !deadline || clock.now() >= *deadline) co_return std::move(result.answer);
    co_await clock.sleep_for(pause);
  }
}

SessionWatchResult result_from_response(SessionWatchRequest const& request,
                                        RegisterWatchResponse response) {
  std::string state = response.target_state_at_registration.value_or("unknown");
  std::string claim = response.delivery       ? *response.delivery
                      : response.accepted     ? std::string("registered")
                      : response.reason       ? *response.reason
                                              : std::string("error");
  SessionWatchResult result{.watch_id = request.watch_id,
                            .target_session_id = request.target_session_id,
                            .target_state_at_registration = state,
                            .delivery = {}};
  if (response.accepted && claim == "registered") {
    log::unified_log(
        LogLevel::info,
        fmt::format("[session-watch] registered watch_id={} target={} watcher={} state={}",
                    request.watch_id, request.target_session_id, request.watcher_session_id,
                    state));
    result.delivery = "registered";
    // A registered watch has not settled yet: whatever final state came along is stale.
    result.latest_result = std::move(response.latest_result);
    return result;
  }
  result.delivery = claim == "already_idle" ? "already_idle" : "error";
  result.final_state = std::move(response.final_state);
  result.terminal_reason = std::move(response.terminal_reason);
  result.latest_result = std::move(response.latest_result);
  return result;
}

boost::asio::awaitable<SessionWatchResult> register_session_watch(
    sidecar::SidecarRegistryHandle registry, runtime::Runtime& runtime, net::HttpClient& client,
    runtime::Clock& clock, Timings timings, SessionWatchRequest request) {
  // The registry lock may be held for a while by a deletion: look up off the workers.
  auto lookup = runtime.spawn_blocking(
      [registry, target = request.target_session_id] { return lookup_live_port(*registry, target); });
  std::optional<LiveSidecar> live = co_await std::move(lookup);
  if (!live) {
    co_return SessionWatchResult{.watch_id = request.watch_id,
                                 .target_session_id = request.target_session_id,
                                 .target_state_at_registration = "idle",
                                 .delivery = "already_idle"};
  }
  auto registration =
      register_on_target_sidecar(client, clock, timings, live->port, live->state, request);
  auto response = co_await std::move(registration);
  if (!response) {
    log::unified_log(LogLevel::warn,
                        fmt::format("[session-watch] failed to register watch_id={} target={}: {}",
                                    request.watch_id, request.target_session_id, response.error()));
    co_return SessionWatchResult{.watch_id = request.watch_id,
                                 .target_session_id = request.target_session_id,
                                 .target_state_at_registration = "unknown",
                                 .delivery = "error",
                                 .final_state = "registration_failed",
                                 .terminal_reason = "watch_registration_failed"};
  }
  co_return result_from_response(request, std::move(*response));
}

}  // namespace quillop::inbox
