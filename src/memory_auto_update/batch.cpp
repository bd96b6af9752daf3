#include "memory_auto_update/batch.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "log/logger.hpp"
#include "time/rfc3339.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::memory_auto_update {

namespace {

using log::LogLevel;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string skip_prefix(std::string const& workspace_path) {
  return "Memory auto-update hidden batch skipped for " + workspace_path + ": ";
}

// The answer's members as the batch reads them; none when the body is not such an object.
struct MemoryUpdateResponse {
  std::string status;
  std::optional<std::string> reason;
  bool termination_unconfirmed = false;
};

std::expected<MemoryUpdateResponse, std::string> read_response(std::string const& body) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(body, ec);
  if (ec) return std::unexpected(ec.message());
  auto const* object = parsed.if_object();
  if (!object) return std::unexpected(std::string("the answer is not a JSON object"));
  MemoryUpdateResponse response;
  auto const* status = object->if_contains("status");
  if (!status || !status->is_string())
    return std::unexpected(std::string("missing or non-text member `status`"));
  response.status = std::string(status->get_string());
  if (auto const* reason = object->if_contains("reason"); reason && !reason->is_null()) {
    if (!reason->is_string()) return std::unexpected(std::string("member `reason` is not a text"));
    response.reason = std::string(reason->get_string());
  }
  if (auto const* flag = object->if_contains("terminationUnconfirmed"); flag && !flag->is_null()) {
    if (!flag->is_bool())
      return std::unexpected(std::string("member `terminationUnconfirmed` is not a boolean"));
    response.termination_unconfirmed = flag->get_bool();
  }
  return response;
}

std::string status_line(unsigned status) {
  // The client gives no reason phrase; the common ones are named here.
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 404: return "404 Not Found";
    case 409: return "409 Conflict";
    case 500: return "500 Internal Server Error";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status);
  }
}

}  // namespace

std::string rfc3339_utc(std::chrono::milliseconds since_epoch) {
  time::Instant instant{std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)};
  return time::format_rfc3339_utc(instant, time::UtcDesignator::numeric);
}

std::string format_batch_summary(MemoryAutoUpdateBatchStats const& s) {
  return fmt::format(
      "Memory auto-update batch completed at {}. checked={}, eligible={}, updated={}, "
      "skippedRecentInput={}, skippedBusy={}, skippedInactive={}, skippedNoThreshold={}, "
      "skippedMinInterval={}, skippedDuplicate={}, failed={}",
      s.completed_at, s.checked, s.eligible, s.updated, s.skipped_recent_input, s.skipped_busy,
      s.skipped_inactive, s.skipped_no_threshold, s.skipped_min_interval, s.skipped_duplicate,
      s.failed);
}

void InFlightWorkspaces::Guard::release() {
  if (!set_) return;
  std::lock_guard lock(set_->mutex_);
  set_->keys_.erase(key_);
  set_ = nullptr;
}

std::optional<InFlightWorkspaces::Guard> InFlightWorkspaces::acquire(std::string const& identity) {
  std::lock_guard lock(mutex_);
  if (!keys_.insert(identity).second) return std::nullopt;
  return Guard(this, identity);
}

bool InFlightWorkspaces::contains(std::string const& identity) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(identity);
}

boost::asio::awaitable<SessionOutcome> post_memory_update(BatchContext const& context,
                                                          std::uint16_t port,
                                                          std::string const& session_id,
                                                          std::string const& task_id,
                                                          std::string const& execution_id) {
  boost::json::object body;
  body["queueId"] = execution_id;
  body["sessionId"] = session_id;
  body["source"] = "auto";
  body["taskId"] = task_id;
  net::Request request;
  request.method = "POST";
  request.url = net::loopback_url(port, "/api/memory/update");
  request.body = boost::json::serialize(body);
  request.deadline = context.request_deadline;
  request.proxy = net::ProxyMode::direct;
  auto answered = co_await context.http.request(std::move(request));
  if (!answered) {
    auto const& failure = answered.error();
    if (failure.stage == net::FailureStage::body)
      co_return TerminationUnconfirmed{
          "Failed to read memory update response after dispatch (status " +
          status_line(failure.status) + "): " + failure.message};
    co_return TerminationUnconfirmed{"HTTP request failed after dispatch: " + failure.message};
  }
  auto response = read_response(answered->body);
  if (!response)
    co_return TerminationUnconfirmed{
        "Failed to read memory update response after dispatch (status " +
        status_line(answered->status) + "): " + response.error()};
  if (response->termination_unconfirmed)
    co_return TerminationUnconfirmed{response->reason.value_or("runtime turn may still be alive")};
  auto const& status = response->status;
  auto const reason = response->reason.value_or("");
  if (status == "completed") co_return Updated{};
  if (status == "skipped") {
    if (reason == "session_busy") co_return Busy{};
    co_return Failed{"skipped: " + reason};
  }
  if (status == "error") co_return Failed{"turn failed: " + reason};
  if (status == "timeout") co_return Failed{"turn timed out"};
  co_return Failed{"unexpected status: " + status};
}

boost::asio::awaitable<SessionOutcome> update_single_session(BatchContext const& context,
                                                             std::string const& workspace_path,
                                                             std::string const& task_id,
                                                             std::string const& execution_id,
                                                             std::string const& session_id) {
  auto& services = context.services;
  switch (co_await services.claim_session(session_id, task_id, execution_id)) {
    case SessionClaim::passed_over: co_return PassedOver{};
    case SessionClaim::claim_lost: co_return ClaimLost{};
    case SessionClaim::recorded: break;
  }
  auto attached = co_await services.attach_owner(session_id, workspace_path, task_id);
  if (auto const* busy = std::get_if<SidecarBusy>(&attached)) co_return Busy{};
  if (auto const* failed = std::get_if<AttachFailed>(&attached)) co_return Failed{failed->text};
  auto const port = std::get<AttachedPort>(attached).port;
  // From here the owner is attached: every path but an unconfirmed end lets it go.
  if (!co_await services.authorize_dispatch(task_id, execution_id)) {
    co_await services.release_owner(session_id, task_id);
    co_return ClaimLost{};
  }
  // While the request is out the owner is kept whatever happens to this batch: an abandoned
  // batch must not end a sidecar whose turn may still run.
  auto outcome = co_await post_memory_update(context, port, session_id, task_id, execution_id);
  if (!std::holds_alternative<TerminationUnconfirmed>(outcome))
    co_await services.release_owner(session_id, task_id);
  co_return outcome;
}

boost::asio::awaitable<MemoryAutoUpdateBatchStats> run_batch(BatchContext const& context,
                                                             std::string agent_id,
                                                             std::string workspace_path,
                                                             std::string task_id,
                                                             std::string execution_id,
                                                             boost::json::object settings) {
  MemoryAutoUpdateBatchStats stats;
  stats.completed_at = rfc3339_utc(context.clock.system_now());
  auto in_flight = context.in_flight.acquire(
      workspace_files::normalize_workspace_path_identity(workspace_path));
  if (!in_flight) {
    stats.skipped_duplicate = 1;
    co_return stats;
  }
  auto& services = context.services;
  if (!co_await services.authorize_dispatch(task_id, execution_id)) co_return stats;
  if (auto ensured = co_await services.ensure_update_memory_file(workspace_path); !ensured) {
    log::unified_log(LogLevel::warn, "[memory-auto-update] failed to prepare UPDATE_MEMORY.md for " +
                                         workspace_path + ": " + ensured.error());
    stats.failed = 1;
    co_return stats;
  }
  auto candidates = co_await services.collect_candidates(workspace_path, settings, stats);
  stats.eligible = static_cast<std::uint32_t>(candidates.size());
  for (auto const& session_id : candidates) {
    auto outcome =
        co_await update_single_session(context, workspace_path, task_id, execution_id, session_id);
    bool stop = false;
    std::visit(
        Overloaded{
            [&](Updated) {
              ++stats.updated;
              log::unified_log(LogLevel::info, "[memory-auto-update] session " + session_id +
                                                   " updated successfully");
            },
            [&](Busy) {
              ++stats.skipped_busy;
              log::unified_log(LogLevel::info, "[memory-auto-update] session " + session_id +
                                                   " busy; will retry on next scan");
            },
            [&](Failed const& failed) {
              ++stats.failed;
              log::unified_log(LogLevel::warn, "[memory-auto-update] session " + session_id +
                                                   " update failed: " + failed.text);
            },
            [&](TerminationUnconfirmed const& unconfirmed) {
              ++stats.failed;
              stats.termination_unconfirmed = true;
              log::unified_log(LogLevel::warn, "[memory-auto-update] session " + session_id +
                                                   " termination unconfirmed: " + unconfirmed.text);
              stop = true;
            },
            [&](PassedOver) {},
            [&](ClaimLost) { stop = true; },
        },
        outcome);
    if (stop) break;
  }
  if (stats.updated > 0) co_await services.record_completion(agent_id, stats.updated);
  stats.completed_at = rfc3339_utc(context.clock.system_now());
  co_return stats;
}

boost::asio::awaitable<std::expected<ManagedBatchOutcome, std::string>> run_managed_task_batch(
    BatchContext const& context, std::string task_id, std::string workspace_path,
    std::string execution_id) {
  auto const entered = context.clock.now();
  auto& services = context.services;
  auto agent = co_await services.load_enabled_agent(workspace_path);
  if (!agent) co_return std::unexpected(std::move(agent).error());
  ManagedBatchOutcome outcome;
  auto finish = [&] {
    outcome.elapsed_ms = (context.clock.now() - entered).count();
    return outcome;
  };
  if (!*agent) {
    outcome.text = skip_prefix(workspace_path) + "memoryAutoUpdate is not explicitly enabled.";
    co_return finish();
  }
  if (!services.is_in_update_window((*agent)->settings)) {
    outcome.text = skip_prefix(workspace_path) + "outside update window " +
                   (*agent)->window_start + "-" + (*agent)->window_end + ".";
    co_return finish();
  }
  if (!services.has_sidecar_manager())
    co_return std::unexpected(std::string(kSidecarManagerUnavailable));
  auto stats = co_await run_batch(context, (*agent)->agent_id, workspace_path, task_id,
                                  execution_id, (*agent)->settings);
  outcome.text = format_batch_summary(stats);
  outcome.success = stats.failed == 0;
  if (stats.termination_unconfirmed) outcome.note = std::string(kTerminationUnconfirmedNote);
  co_return finish();
}

}  // namespace quillop::memory_auto_update
