/*
 * Turns command arguments into single operations on the activations kept by the registry's
 * manager. Each command parses all its arguments before it locks, so a bad one returns its error
 * with nothing changed and the mutex is not held during parsing. The lock then lasts to the end of
 * the command, result included.
 */
#include "session_sidecar/activation.hpp"

#include "base/try.hpp"

#include <boost/json/value.hpp>

#include <mutex>

namespace quillop::session_sidecar::activation {

SessionCommandResult cmd_activate_session(SessionContext const& context,
                                          framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  QUILLOP_TRY(auto tab_id, args.optional<std::string>("tabId"));
  QUILLOP_TRY(auto task_id, args.optional<std::string>("taskId"));
  QUILLOP_TRY(auto port, args.required<uint16_t>("port"));
  QUILLOP_TRY(auto workspace_path, args.required<std::string>("workspacePath"));
  QUILLOP_TRY(auto is_cron_task, args.required<bool>("isCronTask"));
  std::lock_guard lock(context.registry->mutex);
  context.registry->manager.activate_session(session_id, std::move(tab_id), std::move(task_id),
                                             port, std::move(workspace_path), is_cron_task);
  return nullptr;
}

// A missing `tabId` is no error; it reaches the manager as an empty optional.
SessionCommandResult cmd_update_session_tab(SessionContext const& context,
                                            framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  QUILLOP_TRY(auto tab_id, args.optional<std::string>("tabId"));
  std::lock_guard lock(context.registry->mutex);
  context.registry->manager.update_session_tab(session_id, std::move(tab_id));
  return nullptr;
}

SessionCommandResult cmd_deactivate_session(SessionContext const& context,
                                            framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  std::lock_guard lock(context.registry->mutex);
  context.registry->manager.deactivate_session(session_id);
  return nullptr;
}

SessionCommandResult cmd_get_session_activation(SessionContext const& context,
                                                framework::CommandArgs const& args) {
  QUILLOP_TRY(auto session_id, args.required<std::string>("sessionId"));
  std::lock_guard lock(context.registry->mutex);
  // A reference into the shared map, valid only under the lock, hence no copy of the map is made.
  auto const& activations = context.registry->manager.session_activations;
  // `find` adds no entry, so asking about an unknown session leaves the map as it was.
  auto found = activations.find(session_id);
  if (found == activations.end()) return nullptr;
  // Serialized before the lock is let go, because `found` points into the map.
  return serialize(found->second);
}

}  // namespace quillop::session_sidecar::activation
