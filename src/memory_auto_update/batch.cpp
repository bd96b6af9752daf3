/*
 * Runs the memory update of one workspace's due sessions and turns the results into counts and a
 * text. The dispatch settles whether a batch may run at all, the batch takes the workspace's
 * in-flight guard and walks the candidates in order, and each session goes through claim, attach,
 * a second claim check, the request and the release of its owner. A session's result comes back as
 * a variant, which the batch alone translates into counters and into the decision to go on or
 * stop. The context is passed by reference through every coroutine, so it and what it refers to
 * must outlive the whole run.
 */
#include "memory_auto_update/batch.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "log/logger.hpp"
#include "memory_auto_update/windows.hpp"
#include "workspace_files/workspace_path.hpp"

namespace quillop::memory_auto_update {

namespace {

using log::LogLevel;

// Merges several lambdas into one visitor for std::visit. With no catch-all among them, a new
// alternative in SessionOutcome does not compile until run_batch handles it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Start of the texts for a run that ends before its batch; such an outcome keeps its default
// success of true.
std::string skip_prefix(std::string const& workspace_path) {
  return "Memory auto-update hidden batch skipped for " + workspace_path + ": ";
}

// A status outside the list is given as its bare number, such as "502".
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

std::string now_text(runtime::Clock const& clock) {
  return format_start_at(time::Instant{
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now())});
}

}  // namespace

// A guard that was moved from or already released has no set, so a further call, the destructor's
// included, does nothing. The guard keeps a bare pointer, so the set must outlive it.
void InFlightWorkspaces::Guard::release() {
  if (!set_) return;
  std::lock_guard lock(set_->mutex_);
  set_->keys_.erase(key_);
  set_ = nullptr;
}

// The insert both tests and claims under one lock, so two threads cannot both get the same
// identity.
std::optional<InFlightWorkspaces::Guard> InFlightWorkspaces::acquire(std::string const& identity) {
  std::lock_guard lock(mutex_);
  if (!keys_.insert(identity).second) return std::nullopt;
  // The temporary guard is destroyed while the mutex is still held. Its move into the optional has
  // cleared its set, so its destructor returns early instead of locking the same mutex again.
  return Guard(this, identity);
}

// The answer may be out of date once the lock is gone; to claim an identity, rely on acquire
// alone.
bool InFlightWorkspaces::contains(std::string const& identity) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(identity);
}

// Sorts the answer by one question first: can the turn still be running? Whatever leaves that open
// becomes TerminationUnconfirmed; a readable answer without that doubt becomes Updated, Busy or
// Failed.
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
  // The request stays on this machine, so it goes out without a proxy.
  request.proxy = net::ProxyMode::direct;
  auto answered = co_await context.http.request(std::move(request));
  // No answer does not prove that no turn began, so a failure at any stage counts as unconfirmed.
  // Only a failure while reading the body has a status to put in the text.
  if (!answered) {
    auto const& failure = answered.error();
    if (failure.stage == net::FailureStage::body)
      co_return TerminationUnconfirmed{
          "Failed to read memory update response after dispatch (status " +
          status_line(failure.status) + "): " + failure.message};
    co_return TerminationUnconfirmed{"HTTP request failed after dispatch: " + failure.message};
  }
  // The HTTP status does not decide the result: a 500 with a readable body is judged by that body.
  auto response = read_memory_update_response(answered->body);
  if (!response)
    co_return TerminationUnconfirmed{
        "Failed to read memory update response after dispatch (status " +
        status_line(answered->status) + "): " + response.error().message()};
  // Tested before the status, so even a "completed" answer with this flag keeps the owner
  // attached.
  if (response->termination_unconfirmed)
    co_return TerminationUnconfirmed{response->reason.value_or("runtime turn may still be alive")};
  auto const& status = response->status;
  auto const reason = response->reason.value_or("");
  if (status == "completed") co_return Updated{};
  if (status == "skipped") {
    // A busy session is not a failure. Any other skip is one, and without a reason its text is
    // just "skipped: ".
    if (reason == "session_busy") co_return Busy{};
    co_return Failed{"skipped: " + reason};
  }
  if (status == "error") co_return Failed{"turn failed: " + reason};
  if (status == "timeout") co_return Failed{"turn timed out"};
  co_return Failed{"unexpected status: " + status};
}

// The order matters: the claim comes before the owner is attached, and the request goes out only
// after the claim has been confirmed again.
boost::asio::awaitable<SessionOutcome> update_single_session(BatchContext const& context,
                                                             std::string const& workspace_path,
                                                             std::string const& task_id,
                                                             std::string const& execution_id,
                                                             std::string const& session_id) {
  auto& services = context.services;
  // Both early returns come before attach_owner, so there is no owner to release.
  switch (co_await services.claim_session(session_id, task_id, execution_id)) {
    case SessionClaim::passed_over: co_return PassedOver{};
    case SessionClaim::claim_lost: co_return ClaimLost{};
    case SessionClaim::recorded: break;
  }
  auto attached = co_await services.attach_owner(session_id, workspace_path, task_id);
  if (std::holds_alternative<SidecarBusy>(attached)) co_return Busy{};
  if (auto const* failed = std::get_if<AttachFailed>(&attached)) co_return Failed{failed->text};
  auto const port = std::get<AttachedPort>(attached).port;
  // From here the owner is attached: every path but an unconfirmed end lets it go.
  if (!co_await services.authorize_dispatch(task_id, execution_id)) {
    // The claim can be lost while attach_owner waits. No request has gone out yet, so the owner
    // can be let go at once.
    co_await services.release_owner(session_id, task_id);
    co_return ClaimLost{};
  }
  // While the request is out the owner is kept whatever happens to this batch: an abandoned
  // batch must not end a sidecar whose turn may still run.
  auto outcome = co_await post_memory_update(context, port, session_id, task_id, execution_id);
  // Updated, Busy and Failed all rest on an answer that was read and did not report a turn still
  // alive.
  if (!std::holds_alternative<TerminationUnconfirmed>(outcome))
    co_await services.release_owner(session_id, task_id);
  co_return outcome;
}

// The texts and settings are taken by value, so they live in the coroutine's frame across its
// waits.
boost::asio::awaitable<MemoryAutoUpdateBatchStats> run_batch(BatchContext const& context,
                                                             std::string agent_id,
                                                             std::string workspace_path,
                                                             std::string task_id,
                                                             std::string execution_id,
                                                             agent_config::MemoryAutoUpdateConfig settings) {
  MemoryAutoUpdateBatchStats stats;
  // Set here so that the early returns carry a time too; a batch that reaches its end overwrites
  // it.
  stats.counts.completed_at = now_text(context.clock);
  // The guard stays in this frame until the batch returns. The normalized identity makes different
  // spellings of one path that normalize alike share one entry.
  auto in_flight = context.in_flight.acquire(
      workspace_files::normalize_workspace_path_identity(workspace_path));
  if (!in_flight) {
    // `failed` stays 0, so the dispatch reports a duplicate as a success.
    stats.counts.skipped_duplicate = 1;
    co_return stats;
  }
  auto& services = context.services;
  if (!co_await services.authorize_dispatch(task_id, execution_id)) co_return stats;
  if (auto ensured = co_await services.ensure_update_memory_file(workspace_path); !ensured) {
    log::unified_log(LogLevel::warn, "[memory-auto-update] failed to prepare UPDATE_MEMORY.md for " +
                                         workspace_path + ": " + ensured.error());
    // One failure stands for the whole batch, as no session has been tried; it makes the run
    // unsuccessful.
    stats.counts.failed = 1;
    co_return stats;
  }
  // The callee fills its counters through a reference into this frame, while `eligible` is taken
  // from the list's size.
  auto candidates = co_await services.collect_candidates(workspace_path, settings, stats.counts);
  stats.counts.eligible = static_cast<std::uint32_t>(candidates.size());
  // With five candidates that end as updated, busy, failed and unconfirmed, the fifth is not
  // tried, and the counts are eligible 5, updated 1, skipped_busy 1 and failed 2.
  for (auto const& candidate : candidates) {
    auto const& session_id = candidate.session_id;
    auto outcome =
        co_await update_single_session(context, workspace_path, task_id, execution_id, session_id);
    // A visitor cannot break out of the loop, so it sets this flag instead.
    bool stop = false;
    std::visit(
        Overloaded{
            [&](Updated) {
              ++stats.counts.updated;
              log::unified_log(LogLevel::info, "[memory-auto-update] session " + session_id +
                                                   " updated successfully");
            },
            [&](Busy) {
              ++stats.counts.skipped_busy;
              log::unified_log(LogLevel::info, "[memory-auto-update] session " + session_id +
                                                   " busy; will retry on next scan");
            },
            [&](Failed const& failed) {
              ++stats.counts.failed;
              log::unified_log(LogLevel::warn, "[memory-auto-update] session " + session_id +
                                                   " update failed: " + failed.text);
            },
            [&](TerminationUnconfirmed const& unconfirmed) {
              ++stats.counts.failed;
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
  // A batch that updated nothing leaves the agent's last batch record alone. The write is awaited
  // while the workspace is still guarded.
  if (stats.counts.updated > 0) co_await services.record_completion(agent_id, stats.counts.updated);
  stats.counts.completed_at = now_text(context.clock);
  co_return stats;
}

boost::asio::awaitable<std::expected<ManagedBatchOutcome, std::string>> run_managed_task_batch(
    BatchContext const& context, std::string task_id, std::string workspace_path,
    std::string execution_id) {
  // Taken before the agent is loaded, so the elapsed time includes that read.
  auto const entered = context.clock.now();
  auto& services = context.services;
  auto agent = co_await services.load_enabled_agent(workspace_path);
  if (!agent) co_return std::unexpected(std::move(agent).error());
  ManagedBatchOutcome outcome;
  // Returns a copy of the outcome as it stands, so the text, success and note must be set before
  // the call.
  auto finish = [&] {
    outcome.elapsed_ms = (context.clock.now() - entered).count();
    return outcome;
  };
  // The outer layer held the reader's error; the empty inner one means that no agent qualifies.
  if (!*agent) {
    outcome.text = skip_prefix(workspace_path) + "memoryAutoUpdate is not explicitly enabled.";
    co_return finish();
  }
  // A copy, because the fallback may change it; the skip text below quotes the window from the
  // agent's own settings.
  auto settings = (*agent)->memory_auto_update;
  apply_heartbeat_timezone_fallback(settings, (*agent)->heartbeat);
  if (!is_in_update_window(settings, context.clock)) {
    outcome.text = skip_prefix(workspace_path) + "outside update window " +
                   (*agent)->memory_auto_update.update_window_start + "-" +
                   (*agent)->memory_auto_update.update_window_end + ".";
    co_return finish();
  }
  // Tested after the switch and the window, so a run that would be skipped anyway does not fail
  // for want of a manager.
  if (!services.has_sidecar_manager())
    co_return std::unexpected(std::string(kSidecarManagerUnavailable));
  auto stats = co_await run_batch(context, (*agent)->agent_id, workspace_path, task_id,
                                  execution_id, std::move(settings));
  outcome.text = format_batch_summary(stats.counts);
  // Only failures count: three busy sessions make a success, three updated and one failed do not.
  // An unconfirmed end is among the failures, so the note comes with success false.
  outcome.success = stats.counts.failed == 0;
  if (stats.termination_unconfirmed) outcome.note = std::string(kTerminationUnconfirmedNote);
  co_return finish();
}

}  // namespace quillop::memory_auto_update
