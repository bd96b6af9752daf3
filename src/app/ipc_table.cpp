#include "app/ipc_table.hpp"

#include "agent_config/commands.hpp"
#include "agent_runtime/commands.hpp"
#include "app/commands.hpp"
#include "attachments/commands.hpp"
#include "cron_task/commands.hpp"
#include "desktop/global_shortcut_commands.hpp"
#include "desktop/popup.hpp"
#include "desktop/ui_language_commands.hpp"
#include "git_graph/commands.hpp"
#include "grok_auth/commands.hpp"
#include "inbox/commands.hpp"
#include "managed_codex/commands.hpp"
#include "memory_auto_update/commands.hpp"
#include "memory_evolution/commands.hpp"
#include "net/commands.hpp"
#include "net/relay_commands.hpp"
#include "notification/commands.hpp"
#include "quillop_account/commands.hpp"
#include "search/commands.hpp"
#include "session/commands.hpp"
#include "session_goal/commands.hpp"
#include "session_sidecar/commands.hpp"
#include "skills/commands.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/proxy.hpp"
#include "task_board/commands.hpp"
#include "task_scheduler/commands.hpp"
#include "terminal/commands.hpp"
#include "browser/commands.hpp"
#include "thought/commands.hpp"
#include "workspace_files/commands.hpp"
#include "updater/commands.hpp"
#include "wake_lock/commands.hpp"
#include "wiki/commands.hpp"
#include "worktree/commands.hpp"
#include "device_link/commands.hpp"

namespace quillop::app {

framework::CommandTable const& ipc_table() {
  static framework::CommandTable const table{
      app::commands(),
      sidecar::commands::commands(),
      sidecar::proxy::commands(),
      session_sidecar::commands(),
      agent_runtime::commands(),
      inbox::commands(),
      session::commands(),
      task_scheduler::commands::commands(),
      thought::commands(),
      task_board::commands(),
      cron_task::commands::commands(),
      session_goal::commands(),
      net::relay_commands(),
      net::commands(),
      notification::commands(),
      workspace_files::commands(),
      attachments::commands(),
      skills::commands(),
      agent_config::commands(),
      memory_auto_update::commands(),
      memory_evolution::commands(),
      search::commands(),
      worktree::commands(),
      git_graph::commands(),
      wiki::commands(),
      updater::commands(),
      managed_codex::commands(),
      terminal::commands(),
      browser::commands(),
      quillop_account::commands(),
      grok_auth::commands(),
      wake_lock::commands(),
      desktop::global_shortcut::commands(),
      desktop::ui_language_commands(),
      desktop::popup_commands(),
      device_link::commands(),
  };
  return table;
}

std::expected<void, std::string> check_ipc_table() {
  return ipc_table().check_unique();
}

bool invoke_command(framework::AppHandle const& app, framework::Invocation& invocation) {
  auto const* command = ipc_table().find(invocation.command);
  if (!command) return false;
  framework::dispatch(*command, app, invocation);
  return true;
}

bool invoke_command_in_place(framework::AppHandle const& app, framework::Invocation& invocation) {
  auto const* command = ipc_table().find(invocation.command);
  if (!command) return false;
  auto const runs = command->runs;
  using framework::CommandRuns;
  if (runs != CommandRuns::in_place && runs != CommandRuns::in_place_or_runtime_task) return false;
  framework::dispatch(*command, app, invocation);
  return true;
}

}  // namespace quillop::app
