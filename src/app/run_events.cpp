#include "app/run_events.hpp"

#include "app/tray_menu.hpp"
#include "framework/command.hpp"
#include "log/logger.hpp"

#include <fmt/format.h>

namespace quillop::app {
namespace {

// Before any service stops: a body cut short at its next check writes nothing more.
void cancel_running_commands(framework::AppHandle const& app) {
  if (auto running = app.running_commands().cancel_all())
    log::unified_log(log::LogLevel::info, fmt::format("[App] Cancelling {} running command(s)", running));
}

}  // namespace

void handle_run_event(framework::AppHandle const& app, framework::RunEvent& event, Services& root) {
  using Kind = framework::RunEvent::Kind;
  if (event.kind == Kind::reopen) {
    log::unified_log(log::LogLevel::info, "[App] Dock icon clicked (Reopen), showing main window");
    show_main_window(app);
    return;
  }
  if (event.kind != Kind::exit_requested) return;
  if (!root.claim_shutdown()) return;
  log::unified_log(log::LogLevel::info, "[App] Exit requested (Cmd+Q or Dock quit), cleaning up sidecars...");
  bool restart = event.exit_code && *event.exit_code == framework::restart_exit_code;
  cancel_running_commands(app);
  root.stop_all(restart ? ExitPath::restart : ExitPath::quit);
}

void handle_window_event(framework::AppHandle const& app, framework::WindowEvent& event, Services& root) {
  if (event.kind != framework::WindowEvent::Kind::destroyed || event.label != "main") return;
  if (!root.claim_shutdown()) return;
  log::unified_log(log::LogLevel::info, "[App] Window destroyed, cleaning up sidecars...");
  cancel_running_commands(app);
  root.stop_all(ExitPath::window_destroyed);
}

void on_single_instance_activation(framework::AppHandle const& app, framework::Activation const&) {
  log::unified_log(log::LogLevel::info, "[App] single-instance activation, showing main window");
  show_main_window(app);
}

}  // namespace quillop::app
