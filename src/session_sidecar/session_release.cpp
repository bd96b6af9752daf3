/*
 * Answers the interface's commands about who holds a session's sidecar, combining the in-memory
 * registry with the goal and task checks. Tab release and re-keying read their arguments, wait for
 * the lifecycle lock, await the protection checks and only then lock the registry for a short
 * change without waits. Deletion sends an HTTP request between two separate registry locks and
 * deactivates the session only after a 2xx answer. The plain queries skip the lifecycle lock, so
 * their answer can be outdated by the time it is used.
 */
#include "session_sidecar/session_release.hpp"

#include "session_sidecar/session_state.hpp"

#include "base/try.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "net/http_client.hpp"
#include "sidecar/exchange.hpp"
#include "session_sidecar/session_protection.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <exception>
#include <mutex>

namespace quillop::session_sidecar::session_lifecycle {

using log::LogLevel;

namespace {

void release_log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

// Matches the type exactly, case included: "tab" gives a tab owner, while "Tab" gives the error
// "Invalid owner type: Tab".
std::expected<sidecar::SidecarOwner, std::string> owner_from(std::string const& type, std::string id) {
  if (type == "tab") return sidecar::SidecarOwner::tab(std::move(id));
  if (type == "background_completion") return sidecar::SidecarOwner::background_completion(std::move(id));
  return std::unexpected("Invalid owner type: " + type);
}

// Absence becomes JSON null, which keeps it distinct from the number 0. A port's 16-bit optional
// widens to this parameter type on the call.
boost::json::value optional_number(std::optional<uint64_t> number) {
  if (!number) return nullptr;
  return *number;
}

// The global sidecar a deletion asks, read under the registry lock.
struct DeletionTarget {
  // Both values are copies, so the request needs no pointer into the registry once the lock is
  // gone.
  uint16_t port = 0;
  std::string authority;
};

// Nothing when the session has owners (it is not deleted); else the global sidecar to ask, or
// why none can be asked.
std::expected<std::optional<DeletionTarget>, std::string> deletion_target(
    sidecar::SidecarRegistry& registry, std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  auto& manager = registry.manager;
  // Ownership is tested before the global sidecar is looked up, so an owned session gives the "not
  // deleted" answer even while that sidecar is down, rather than an error.
  if (manager.session_has_owners(session_id)) return std::nullopt;
  auto* global = manager.find_instance(std::string(sidecar::instances::kGlobalKey));
  if (global == nullptr || !global->is_running())
    return std::unexpected("Global Sidecar is not running");
  if (!global->delete_authority)
    return std::unexpected("Global Sidecar deletion authority is unavailable");
  return DeletionTarget{global->port, *global->delete_authority};
}

// The deletion itself. The caller holds the session's lifecycle lock throughout; the registry
// lock is held for the look-up and for the change after the answer, not across the request,
// because the registry's std::mutex must never be held across a wait of the runtime.
boost::asio::awaitable<std::expected<bool, std::string>> delete_with_global_sidecar(
    net::HttpClient& http, sidecar::SidecarRegistryHandle registry, std::string session_id) {
  auto target = deletion_target(*registry, session_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The outer level carries the error, the inner one the decision: a successful look-up without a
  // target means the session is owned, and no request is sent.
  if (!*target) co_return false;
  // The id enters the path unescaped. This relies on the caller having passed it through
  // `is_deletable_session_id`, since a "/" or "?" would change what the request addresses.
  auto request = sidecar::sidecar_request("DELETE", (*target)->port, "/sessions/" + session_id,
                                          kSessionDeleteTimeout);
  request.headers.push_back(fmt::format("{}: {}", kSessionDeleteAuthorityHeader, (*target)->authority));
  auto answer = co_await http.request(std::move(request));
  unsigned status = 0;
  std::string body;
  if (answer) {
    status = answer->status;
    body = std::move(answer->body);
  } else if (answer.error().stage == net::FailureStage::body) {
    // The head arrived, so the status still tells what the sidecar did.
    status = answer.error().status;
    // Stands in for the lost body in the error text below. With status 204 the deletion still
    // counts as done; with 500 the caller reads this placeholder after the status.
    body = "<unreadable response>";
  } else {
    // Without a status the outcome is unknown, so the registry stays as it was and the caller gets
    // an error instead of false.
    co_return std::unexpected("Failed to delete session: " + answer.error().message);
  }
  if (status >= 200 && status < 300) {
    // A fresh lock, because the request ran without one. The lifecycle lock held by the caller
    // spans the gap between the ownership look-up and this change.
    std::lock_guard lock(registry->mutex);
    registry->manager.deactivate_session(session_id);
    co_return true;
  }
  // These statuses count as a refusal and answer false, leaving the registry entry alone. Other
  // statuses outside 2xx, such as 500, become an error text.
  if (status == 403 || status == 404 || status == 409) co_return false;
  co_return std::unexpected(fmt::format("Global Sidecar failed to delete session (HTTP {}): {}",
                                        net::status_text(status), body));
}

}  // namespace

bool release_session_owner_locked(sidecar::SidecarManager& manager, std::string const& session_id,
                                  sidecar::SidecarOwner const& owner) {
  // `stopped` matters only when `removed` is true, so there are three outcomes: nothing removed,
  // removed with the sidecar stopped, and removed with it still running. Only the second answers
  // true.
  auto [removed, stopped] = manager.remove_session_owner(session_id, owner);
  if (!removed) {
    release_log(LogLevel::debug, fmt::format("[sidecar] Session {} has no Sidecar to release owner {} from",
                                     session_id, owner.debug()));
    return false;
  }
  if (stopped) {
    release_log(LogLevel::info,
        fmt::format("[sidecar] Released owner {} from session {}, Sidecar stopped (last owner)",
                    owner.debug(), session_id));
    return true;
  }
  release_log(LogLevel::info,
      fmt::format("[sidecar] Released owner {} from session {}, Sidecar continues running",
                  owner.debug(), session_id));
  return false;
}

bool release_session_sidecar(sidecar::SidecarRegistry& registry, std::string const& session_id,
                             sidecar::SidecarOwner const& owner) {
  std::lock_guard lock(registry.mutex);
  return release_session_owner_locked(registry.manager, session_id, owner);
}

boost::asio::awaitable<std::expected<bool, std::string>> has_persisted_session_owner(
    std::string session_id) {
  auto goal = session_protection::has_session_identity_protection(session_id);
  auto protected_by_goal = co_await std::move(goal);
  // A goal store error and a true answer both end the check here, without asking the task
  // scheduler. Callers thus stop on an unreadable goal store instead of treating the session as
  // unprotected.
  if (!protected_by_goal || *protected_by_goal) co_return protected_by_goal;
  auto task = session_protection::has_persistent_task_for_session(std::move(session_id));
  co_return co_await std::move(task);
}

std::optional<uint16_t> get_session_sidecar_port(sidecar::SidecarRegistry& registry,
                                                 std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  return registry.manager.get_session_port(session_id);
}

bool is_deletable_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 99) return false;
  // Explicit ranges keep the test independent of the locale, and the bytes of non-ASCII UTF-8
  // characters fail it. "pending-1a" passes, while "a_b" fails at the underscore.
  for (char c : session_id) {
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool const digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

SessionCommandResult cmd_release_session_sidecar(SessionContext const& context,
                                                 framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  QUILLOP_TRY(auto owner_type, args.required<std::string>("ownerType"));
  QUILLOP_TRY(auto owner_id, args.required<std::string>("ownerId"));
  QUILLOP_TRY(auto owner, owner_from(owner_type, std::move(owner_id)));
  return release_session_sidecar(*context.registry, session_id, owner);
}

boost::asio::awaitable<SessionCommandResult> cmd_release_tab_session(SessionCall call) {
  auto args = call.args();
  QUILLOP_CO_TRY(auto session_id, args.required<std::string>("sessionId"));
  QUILLOP_CO_TRY(auto tab_id, args.required<std::string>("tabId"));

  auto acquiring = call.context.state->session_lifecycle_locks().acquire({session_id});
  // Declared before the registry lock and therefore destroyed after it, which keeps the lock order
  // on the way out too. It covers both the protection check and the release.
  auto guard = co_await std::move(acquiring);
  auto checking = has_persisted_session_owner(session_id);
  QUILLOP_CO_TRY(bool const is_protected, co_await std::move(checking));

  auto& registry = *call.context.registry;
  std::lock_guard lock(registry.mutex);
  // Protection does not refuse the call here, as it does for re-keying and deletion; it is handed
  // to the registry as an input to the release.
  co_return registry.manager.release_tab_session(session_id, tab_id, is_protected);
}

boost::asio::awaitable<SessionCommandResult> cmd_upgrade_session_id(SessionCall call) {
  auto args = call.args();
  QUILLOP_CO_TRY(auto old_id, args.required<std::string>("oldSessionId"));
  QUILLOP_CO_TRY(auto new_id, args.required<std::string>("newSessionId"));

  // Both ids are locked because the protection answers for the old and the new one have to hold
  // until the registry change.
  auto acquiring = call.context.state->session_lifecycle_locks().acquire({old_id, new_id});
  auto guard = co_await std::move(acquiring);
  // The pointers refer to strings in this coroutine's frame, so they stay valid across the waits.
  // One protected id is enough to answer false with nothing re-keyed.
  for (auto const* id : {&old_id, &new_id}) {
    auto checking = has_persisted_session_owner(*id);
    QUILLOP_CO_TRY(bool const is_protected, co_await std::move(checking));
    if (is_protected) co_return false;
  }

  auto& registry = *call.context.registry;
  std::lock_guard lock(registry.mutex);
  // Tested under the same registry lock as the change below, so no owner can be added between the
  // two.
  if (registry.manager.session_has_persistent_owners(old_id)) co_return false;
  co_return registry.manager.upgrade_session_id(old_id, new_id);
}

boost::asio::awaitable<SessionCommandResult> cmd_delete_session_if_unowned(SessionCall call) {
  auto args = call.args();
  QUILLOP_CO_TRY(auto session_id, args.required<std::string>("sessionId"));
  if (!is_deletable_session_id(session_id)) co_return std::unexpected("Invalid session ID");

  // An early answer that spares a protected session the wait for the lifecycle lock. It does not
  // decide the deletion: a task or goal may appear during that wait, hence the second check under
  // the lock.
  auto first_check = has_persisted_session_owner(session_id);
  QUILLOP_CO_TRY(bool const protected_before, co_await std::move(first_check));
  if (protected_before) co_return false;

  auto acquiring = call.context.state->session_lifecycle_locks().acquire({session_id});
  auto guard = co_await std::move(acquiring);
  auto second_check = has_persisted_session_owner(session_id);
  QUILLOP_CO_TRY(bool const protected_now, co_await std::move(second_check));
  if (protected_now) co_return false;

  // The lifecycle lock stays held across the request: a cancelled wait removes the transfer
  // at once, and the guard opens only when this frame goes.
  if (!call.context.sidecars)
    co_return std::unexpected(std::string("sidecar services are not available"));
  auto deletion = delete_with_global_sidecar(call.context.sidecars->http(), call.context.registry,
                                             session_id);
  // Request failures arrive as error values; this turns an exception thrown by the deletion into
  // an error text as well, so the command still answers.
  try {
    co_return co_await std::move(deletion);
  } catch (std::exception const& failure) {
    co_return std::unexpected(std::string("Session deletion task failed: ") + failure.what());
  }
}

boost::asio::awaitable<SessionCommandResult> cmd_session_has_persistent_owners(SessionCall call) {
  auto args = call.args();
  QUILLOP_CO_TRY(auto session_id, args.required<std::string>("sessionId"));
  {
    // The enclosing block ends the registry lock before the first wait below.
    auto& registry = *call.context.registry;
    std::lock_guard lock(registry.mutex);
    if (registry.manager.session_has_persistent_owners(session_id)) co_return true;
  }
  // The task is asked before the goal, the reverse of `has_persisted_session_owner`. A stored task
  // therefore answers true even when the goal store would report an error.
  auto task = session_protection::has_persistent_task_for_session(session_id);
  if (co_await std::move(task)) co_return true;
  auto goal = session_protection::has_session_identity_protection(session_id);
  QUILLOP_CO_TRY(bool const protected_by_goal, co_await std::move(goal));
  co_return protected_by_goal;
}

SessionCommandResult cmd_has_session_sidecar(SessionContext const& context,
                                             framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  std::lock_guard lock(context.registry->mutex);
  auto& sidecars = context.registry->manager.sidecars;
  auto found = sidecars.find(session_id);
  // Looks only in the registered map, so a parked sidecar does not count. A starting one does,
  // although the port query still answers null for it.
  return found != sidecars.end() && !found->second.is_dead();
}

SessionCommandResult cmd_get_session_port(SessionContext const& context,
                                          framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  return optional_number(get_session_sidecar_port(*context.registry, session_id));
}

SessionCommandResult cmd_get_session_generation(SessionContext const& context,
                                                framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  std::lock_guard lock(context.registry->mutex);
  // Port and generation come from separate commands with separate locks, so after a restart in
  // between the two answers can describe different sidecars.
  return optional_number(context.registry->manager.generation_for(session_id));
}

}  // namespace quillop::session_sidecar::session_lifecycle
