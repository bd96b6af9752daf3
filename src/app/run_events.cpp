#include "app/run_events.hpp"

#include "app/app_lock.hpp"
#include "app/tray_menu.hpp"
#include "log/logger.hpp"

namespace quillop::app {
namespace {

void run_step(std::function<void()> const& step) {
  if (step) step();
}

}  // namespace

void handle_run_event(framework::AppHandle const& app, framework::RunEvent& event, ShutdownContext const& context) {
  using Kind = framework::RunEvent::Kind;
  if (event.kind == Kind::reopen) {
    log::unified_log(log::LogLevel::info, "[App] Dock icon clicked (Reopen), showing main window");
    show_main_window(app);
    return;
  }
  if (event.kind != Kind::exit_requested) return;
  if (!context.shutdown_once->claim()) return;
  log::unified_log(log::LogLevel::info, "[App] Exit requested (Cmd+Q or Dock quit), cleaning up sidecars...");
  bool restart = event.exit_code && *event.exit_code == framework::restart_exit_code;
  app_lock::record_clean_exit(restart ? app_lock::ExitKind::restart : app_lock::ExitKind::normal);
  auto const& steps = *context.steps;
  run_step(steps.shut_down_task_scheduler);
  run_step(steps.stop_all_sidecars);
  run_step(steps.settle_pending_tree_terminations);
  run_step(steps.close_all_terminals);
  run_step(steps.close_all_browsers);
  app_lock::release_lock();
}

void handle_window_event(framework::AppHandle const&, framework::WindowEvent& event, ShutdownContext const& context) {
  if (event.kind != framework::WindowEvent::Kind::destroyed || event.label != "main") return;
  if (!context.shutdown_once->claim()) return;
  log::unified_log(log::LogLevel::info, "[App] Window destroyed, cleaning up sidecars...");
  auto const& steps = *context.steps;
  run_step(steps.stop_all_sidecars);
  run_step(steps.close_all_terminals);
  run_step(steps.close_all_browsers);
  app_lock::release_lock();
}

void on_single_instance_activation(framework::AppHandle const& app, framework::Activation const&) {
  log::unified_log(log::LogLevel::info, "[App] single-instance activation, showing main window");
  show_main_window(app);
}

}  // namespace quillop::app
