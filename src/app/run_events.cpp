/*
 * Sorts framework events by kind into window, interface and shutdown work. Kinds handled earlier
 * return at once, so the shutdown code at the end of each handler is reached by one kind alone.
 * Both shutdown paths keep the same order, which is claim, cancel the commands, then stop the
 * services, and differ in the exit path they pass on.
 */
#include "app/run_events.hpp"

#include "app/tray_menu.hpp"
#include "desktop/popup.hpp"
#include "framework/command.hpp"
#include "log/logger.hpp"
#include "notification/desktop_notification.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace quillop::app {
namespace {

// Before any service stops: a body cut short at its next check writes nothing more.
void cancel_running_commands(framework::AppHandle const& app) {
  // The count doubles as the condition, so nothing is logged when no command was running.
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
  // The claim comes before any clean-up; when it is refused, the other path has already taken the
  // shutdown and this one leaves the exit to go on.
  if (!root.claim_shutdown()) return;
  log::unified_log(log::LogLevel::info, "[App] Exit requested (Cmd+Q or Dock quit), cleaning up sidecars...");
  // An absent exit code counts as a quit; only the framework's restart code selects the restart
  // path.
  bool restart = event.exit_code && *event.exit_code == framework::restart_exit_code;
  cancel_running_commands(app);
  root.stop_all(restart ? ExitPath::restart : ExitPath::quit);
}

void handle_window_event(framework::AppHandle const& app, framework::WindowEvent& event, Services& root) {
  using Kind = framework::WindowEvent::Kind;
  if (event.kind == Kind::close_requested) {
    // The interface decides whether to hide, ask or quit; only a popup closes as asked.
    if (event.label.starts_with("ui-popup-")) return;
    log::unified_log(log::LogLevel::info, "[App] Window close requested, emitting event to frontend");
    (void)app.emit("window:close-requested", nullptr);
    // Set whatever the emit answered, so the window stays open even when the event could not be
    // delivered.
    event.prevent_close = true;
    return;
  }
  if (event.kind == Kind::focused) {
    if (event.label != "main" && !event.label.starts_with("fb-")) return;
    auto window = app.window(event.label);
    // A window that can no longer be found counts as not visible.
    bool const visible = window && window->state().visible;
    log::unified_log(log::LogLevel::info, fmt::format("[App] WindowEvent::Focused label={} focused={} visible={}", event.label,
                                                      event.focused, visible));
    if (event.label == "fb-companion")
      (void)app.emit("fb:native-focus", boost::json::object{{"focused", event.focused}, {"visible", visible}});
    return;
  }
  // Sees whatever gets past the two branches above, under any label, so it has to stay ahead of
  // the filter for "main".
  desktop::on_popup_window_event(app, event);
  if (event.kind != Kind::destroyed || event.label != "main") return;
  // When an exit request has claimed the flag first, the destruction of "main" that follows ends
  // here and no service is stopped twice.
  if (!root.claim_shutdown()) return;
  log::unified_log(log::LogLevel::info, "[App] Window destroyed, cleaning up sidecars...");
  cancel_running_commands(app);
  root.stop_all(ExitPath::window_destroyed);
}

// The content of the activation is not read, so every later launch is treated alike.
void on_single_instance_activation(framework::AppHandle const& app, framework::Activation const&) {
  log::unified_log(log::LogLevel::info, "[App] single-instance activation, showing main window");
  show_main_window(app);
  // A second launch (or a click on a notification) right after a toast opens its target.
  notification::on_window_activated_externally(app);
}

}  // namespace quillop::app
