#include "session_sidecar/commands.hpp"

#include "agent_runtime/detection.hpp"
#include "inbox/deliver.hpp"
#include "session/session_metadata.hpp"
#include "session_sidecar/background.hpp"
#include "session_sidecar/activation.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_release.hpp"

#include <array>

namespace quillop::session_sidecar::session_commands {
namespace {

constexpr Entry synchronous(std::string_view name, SyncSessionCommand body) {
  return {.name = name, .sync_body = body, .async_body = nullptr};
}

constexpr Entry asynchronous(std::string_view name, AsyncSessionCommand body) {
  return {.name = name, .sync_body = nullptr, .async_body = body};
}

namespace lifecycle = session_lifecycle;
namespace activation = session_sidecar::activation;

// In the order of the interface's command list.
constexpr std::array commands = {
    asynchronous("cmd_ensure_session_sidecar", &lifecycle::cmd_ensure_session_sidecar),
    asynchronous("cmd_release_tab_session", &lifecycle::cmd_release_tab_session),
    asynchronous("cmd_upgrade_session_id", &lifecycle::cmd_upgrade_session_id),
    asynchronous("cmd_delete_session_if_unowned", &lifecycle::cmd_delete_session_if_unowned),
    asynchronous("cmd_session_has_persistent_owners", &lifecycle::cmd_session_has_persistent_owners),
    synchronous("cmd_release_session_sidecar", &lifecycle::cmd_release_session_sidecar),
    synchronous("cmd_has_session_sidecar", &lifecycle::cmd_has_session_sidecar),
    synchronous("cmd_get_session_port", &lifecycle::cmd_get_session_port),
    synchronous("cmd_get_session_generation", &lifecycle::cmd_get_session_generation),
    synchronous("cmd_activate_session", &activation::cmd_activate_session),
    synchronous("cmd_update_session_tab", &activation::cmd_update_session_tab),
    synchronous("cmd_deactivate_session", &activation::cmd_deactivate_session),
    synchronous("cmd_get_session_activation", &activation::cmd_get_session_activation),
    asynchronous("cmd_can_restore_session", &quillop::agent_runtime::cmd_can_restore_session),
    asynchronous("cmd_detect_runtimes", &quillop::agent_runtime::cmd_detect_runtimes),
    asynchronous("cmd_start_background_completion", &background::cmd_start_background_completion),
    synchronous("cmd_cancel_background_completion", &background::cmd_cancel_background_completion),
    synchronous("cmd_get_background_sessions", &background::cmd_get_background_sessions),
    asynchronous("cmd_inbox_deliver", &inbox::cmd_inbox_deliver),
    asynchronous("cmd_list_session_metadata", &session::session_metadata::cmd_list_session_metadata),
};

}  // namespace

std::span<Entry const> command_entries() { return commands; }

Entry const* find_command(std::string_view name) {
  for (auto const& entry : commands)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace quillop::session_sidecar::session_commands
