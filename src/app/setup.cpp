#include "app/setup.hpp"

#include "app/boot_banner.hpp"
#include "app/boot_logging.hpp"
#include "app/ipc_table.hpp"
#include "app/main_window.hpp"
#include "app/managed.hpp"
#include "app/shell_log.hpp"
#include "app/tray_menu.hpp"
#include "process/crash_artifact_retention.hpp"
#include "sidecar/shell_hooks.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::app {

void start_interface_stand_in(framework::AppHandle const& app) {
  static constexpr std::string_view first_call = "cmd_start_global_sidecar";
  if (!find_command(first_call) && !sidecar::shell_hooks::has_command(first_call)) return;
  framework::Resolver resolver([](framework::Answer answer) {
    if (!answer.ok)
      log_line(LogLevel::warn, fmt::format("[App] interface start: {} failed: {}", first_call, boost::json::serialize(answer.value)));
  });
  app.invoke(framework::Invocation{std::string(first_call), boost::json::object(), std::move(resolver), "main"});
}

std::expected<void, std::string> run_setup(framework::App& application, ShutdownContext const& context) {
  auto app = application.handle();
  boot_logging::install(app);
  // The unified log receives the application handle and starts its writer here.
  process::crash_artifact_retention::start_crash_artifact_retention_owner();
  // The session metadata watcher, the provider projection, the worktree reconcile and the
  // device link start here, in that order.

  auto window = create_main_window(app, start_interface_stand_in);
  if (!window) return std::unexpected(window.error());

  StartupRecord record{.prior_lock = app_dirs::acquire_lock()};
  manage_once(app, std::make_shared<StartupRecord>(record));
  // The sidecar start-up barrier, the removal of the old port file, the stale-sidecar
  // clean-up and the global sidecar monitor.
  sidecar::shell_hooks::setup(sidecar::shell_hooks::process_services(), app,
                              record.prior_lock != app_dirs::LockAcquireResult::FreshLaunch,
                              [once = context.shutdown_once] { return once->claimed(); });

  boot_banner::log_boot_banner(app.package_info().version);

  if (auto tray = setup_tray(app); !tray)
    log_line(LogLevel::error, fmt::format("[App] Failed to setup system tray: {}", tray.error()));
  // The forced wake lock and the summon shortcut are restored here.

  app.listen("tray:confirm-exit", [app](boost::json::value const&) {
    log_line(LogLevel::info, "[App] Frontend confirmed exit, delegating to run-loop cleanup");
    app.request_exit(0);
  });

  if (auto menu = install_application_menu(app); !menu) return std::unexpected(menu.error());

  // The management API with the automation control plane, the sidecar monitors, search,
  // the update check and the price refresh start here, in that order.
  return {};
}

}  // namespace quillop::app
