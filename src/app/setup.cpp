#include "app/setup.hpp"

#include "app/account_wiring.hpp"
#include "app/boot_banner.hpp"
#include "app/boot_logging.hpp"
#include "app/browser_wiring.hpp"
#include "app/control_plane_task.hpp"
#include "app/ipc_table.hpp"
#include "app/main_window.hpp"
#include "app/managed_codex_wiring.hpp"
#include "app/network_wiring.hpp"
#include "app/notification_wiring.hpp"
#include "app/managed.hpp"
#include "app/search_wiring.hpp"
#include "app/tray_menu.hpp"
#include "app/turn_wake_lock_monitor.hpp"
#include "framework/recorded_plugins.hpp"
#include "identity/resources.hpp"
#include "log/logger.hpp"
#include "app/crash_artifact_retention.hpp"
#include "app/device_link_wiring.hpp"
#include "app/grok_auth_wiring.hpp"
#include "session/session_metadata.hpp"
#include "skills/system_skills.hpp"
#include "app/session_goal_wiring.hpp"
#include "app/sidecar_services.hpp"
#include "app/task_store_wiring.hpp"
#include "app/terminal_wiring.hpp"
#include "app/wiki_wiring.hpp"
#include "app/worktree_wiring.hpp"
#include "desktop/global_shortcut.hpp"
#include "desktop/timings.hpp"
#include "desktop/webkit_cache_retention.hpp"
#include "process/termination.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/neighbour_services.hpp"
#include "updater/updater.hpp"
#include "memory_auto_update/service.hpp"
#include "workspace_files/watch_commands.hpp"
#include "workspace_files/watcher.hpp"
#include "wake_lock/force_wake_lock.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::app {

void start_interface_stand_in(framework::AppHandle const& app) {
  static constexpr std::string_view first_call = "cmd_start_global_sidecar";
  if (!ipc_table().find(first_call)) return;
  framework::Resolver resolver([](framework::Answer answer) {
    if (!answer.ok)
      log::unified_log(log::LogLevel::warn, fmt::format("[App] interface start: {} failed: {}", first_call, boost::json::serialize(answer.value)));
  });
  app.invoke(framework::Invocation{std::string(first_call), boost::json::object(), std::move(resolver), "main"});
}

namespace {

// The control plane's gate, for the interface's first call.
struct InterfaceStartGate {
  std::shared_ptr<control_plane_task::ControlPlane> control_plane;
};

}  // namespace

bool hold_until_bind_settles(framework::AppHandle const& app, framework::Invocation& invocation) {
  if (invocation.command != "cmd_start_global_sidecar") return false;
  auto gate = app.try_state<InterfaceStartGate>();
  if (!gate) return false;
  auto held = std::make_shared<framework::Invocation>(std::move(invocation));
  gate->control_plane->gate().when_settled([app, held] {
    app.run_on_main_thread([app, held] {
      if (!invoke_command(app, *held))
        held->resolver.reject(boost::json::value("Command " + held->command + " not found"));
    });
  });
  return true;
}

namespace {

// Where the unified log sends "log:vesk": the application's events, while it exists.
class AppEventSink final : public log::EventSink {
 public:
  explicit AppEventSink(framework::WeakAppHandle app) : app_(std::move(app)) {}

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application has ended"));
    boost::system::error_code ec;
    auto payload = boost::json::parse(payload_json, ec);
    if (ec) return std::unexpected(ec.message());
    if (!app->emit(std::string(event), payload)) return std::unexpected(fmt::format("invalid event name `{}`", event));
    return {};
  }

 private:
  framework::WeakAppHandle app_;
};

// The updater with the settings read once here; its start-up check runs once, a while after
// setup. The tree it replaces is the one the running executable was started from.
ServiceStep updater_step(Services& root) {
  auto service = std::make_shared<std::shared_ptr<updater::UpdaterService>>();
  auto start = [&root, service](framework::AppHandle const& app) -> std::expected<void, std::string> {
    auto executable = identity::current_executable();
    if (!executable) return std::unexpected(std::string("the running executable's path is unknown"));
    *service = std::make_shared<updater::UpdaterService>(
        updater::settings_from_environment(app.package_info().version, executable->parent_path().parent_path()),
        root.http(), root.clock(), app.runtime(), std::make_shared<AppEventSink>(app.downgrade()));
    manage_once(app, *service);
    log::unified_log(log::LogLevel::info, "[App] Setup complete, spawning background update check task...");
    (*service)->start_startup_check();
    log::unified_log(log::LogLevel::info, "[App] Background update task spawned successfully");
    return {};
  };
  return {.name = "update check", .start = std::move(start), .stop = [service](ExitPath) {
            if (*service) (*service)->stop();
          }};
}

}  // namespace

void append_application_steps(Services& root, std::shared_ptr<sidecar_services::SidecarServices> sidecars,
                              std::shared_ptr<task_store::TaskStore> tasks,
                              std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler) {
  auto shutdown_requested = [root = &root] { return root->shutdown_claimed(); };
  auto control_plane = std::make_shared<control_plane_task::ControlPlane>(
      root.clock(), quillop::control_plane::Timings{}.scaled(sidecar_services::timing_scale_from_environment()),
      net::management_endpoint(), tasks, scheduler);
  // First up and last down: every exchange of the services below goes through it.
  root.append({.name = "http client",
               .start = [http = root.http()](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 manage_once(app, http);
                 return {};
               },
               .stop = [http = root.http()](ExitPath) { http->stop(); }});
  root.append(network_wiring::network_services_step(root, sidecar_services::registry_of(*sidecars)));
  root.append({.name = "logging", .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 boot_logging::install(app);
                 log::init_app_handle(std::make_shared<AppEventSink>(app.downgrade()));
                 log::init_buffered_writer();
                 return {};
               }});
  root.append(account_wiring::outside_network_step());
  root.append(account_wiring::account_step(root));
  // Before the management API binds: its wiki routes read the process-wide coordinator.
  root.append(wiki_wiring::coordinator_step(root));
  root.append({.name = "task store",
               .start = [tasks, scheduler, sidecars](
                            framework::AppHandle const& app) -> std::expected<void, std::string> {
                 task_store_wiring::setup(app, tasks, scheduler,
                                          sidecar_services::session_state_of(*sidecars));
                 return {};
               }});
  root.append({.name = "crash artifact retention", .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 crash_artifact_retention::start_crash_artifact_retention_owner(app.runtime());
                 return {};
               }});
  root.append({.name = "session metadata watcher", .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 // Lives as long as the application's state; dropping it stops its thread.
                 if (auto watcher = session::session_metadata::spawn_session_metadata_watcher(
                         std::make_shared<AppEventSink>(app.downgrade())))
                   manage_once(app, std::make_shared<session::session_metadata::SessionMetadataWatcher>(std::move(*watcher)));
                 return {};
               }});
  // The provider projection, the worktree reconcile and the device link start here, in that
  // order.
  root.append(grok_auth_wiring::grok_auth_step(root, sidecar_services::sidecar_area_of(*sidecars)));
  root.append(worktree_wiring::start_step(root, worktree_wiring::create_service(root)));
  root.append(device_link_wiring::device_link_step(root, sidecar_services::registry_of(*sidecars)));
  // Armed before the first webview is built; the popup and the browser panes arm through the
  // managed service too, and only the first arming starts the check.
  auto cache_retention = std::make_shared<std::shared_ptr<desktop::webkit_cache_retention::CacheRetention>>();
  root.append({.name = "web cache retention",
               .start = [root = &root, cache_retention](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 *cache_retention = std::make_shared<desktop::webkit_cache_retention::CacheRetention>(
                     root->runtime(), root->clock(), desktop::Timings::scaled_from_environment());
                 manage_once(app, *cache_retention);
                 (*cache_retention)->set_app_handle(app);
                 (*cache_retention)->arm_once();
                 return {};
               },
               .stop = [cache_retention](ExitPath) {
                 if (*cache_retention) (*cache_retention)->stop();
               }});
  // The headless page loads at once; it asks for the global sidecar only after the
  // control-plane task has bound, as a real interface loads well after setup. A real page's
  // own first call waits on the same gate (`hold_until_bind_settles`).
  root.append({.name = "main window",
               .start = [control_plane](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 manage_once(app, std::make_shared<InterfaceStartGate>(InterfaceStartGate{control_plane}));
                 auto window = create_main_window(app, [control_plane](framework::AppHandle const& loaded) {
                   // A real page makes its first call itself.
                   if (loaded.backend() != framework::BackendKind::headless) return;
                   control_plane->gate().when_settled(
                       [loaded] { loaded.run_on_main_thread([loaded] { start_interface_stand_in(loaded); }); });
                 });
                 if (!window) return std::unexpected(window.error());
                 return {};
               },
               .required = true});
  // Released by the exit only once every writer has stopped (`app::run`), not by a stop here.
  root.append({.name = "app lock",
               .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 manage_once(app, std::make_shared<StartupRecord>(StartupRecord{.prior_lock = app_lock::acquire_lock()}));
                 return {};
               }});
  // Stopped after the terminals and the sidecars, on every exit path: every pane is closed.
  root.append(browser_wiring::browser_panes_step(root, sidecar_services::sidecar_area_of(*sidecars)));
  // Stopped right after the sidecars, on every exit path: each shell is killed and reaped.
  root.append(terminal_wiring::terminals_step(root, sidecar_services::sidecar_area_of(*sidecars)));
  // The sidecar start-up barrier, the removal of the old port file and the stale-sidecar
  // clean-up; at exit every sidecar stops, and a quit also waits for the process groups
  // still ending.
  root.append({.name = "sidecars",
               .start = [sidecars](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 auto record = app.try_state<StartupRecord>();
                 bool const prior = record && record->prior_lock != app_lock::LockAcquireResult::FreshLaunch;
                 sidecar_services::setup(sidecars, app, prior);
                 return {};
               },
               .stop = [sidecars](ExitPath path) {
                 sidecar_services::stop_all(*sidecars);
                 if (path != ExitPath::window_destroyed) process::settle_pending_tree_terminations();
               }});
  // After the sidecars, whose relays and pollers share the completion seam it fills.
  root.append(notification_wiring::notifications_step(root));
  root.append({.name = "boot banner", .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 boot_banner::log_boot_banner(app.package_info().version);
                 return {};
               }});
  root.append({.name = "tray", .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 if (auto tray = setup_tray(app); !tray)
                   log::unified_log(log::LogLevel::error, fmt::format("[App] Failed to setup system tray: {}", tray.error()));
                 // The forced wake lock and the summon shortcut are restored here.
                 wake_lock::init_from_disk(app);
                 desktop::global_shortcut::start(app, &show_main_window);
                 app.listen("tray:confirm-exit", [app](boost::json::value const&) {
                   log::unified_log(log::LogLevel::info, "[App] Frontend confirmed exit, delegating to run-loop cleanup");
                   app.request_exit(0);
                 });
                 return {};
               }});
  root.append({.name = "application menu",
               .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> { return install_application_menu(app); },
               .required = true});
  // The goal manager is built on the blocking pool from here on; the control-plane task
  // awaits it for the goals' start-up, the goal commands and routes on first use.
  auto goals = session_goal_wiring::create_service(root, *sidecars);
  root.append(session_goal_wiring::start_step(goals));
  // The lock of the shipped skills' installation, which the cron recovery's first stage and
  // `cmd_sync_system_skills` share.
  root.append({.name = "system skills", .start = [](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 manage_once(app, std::make_shared<skills::SystemSkillsService>());
                 return {};
               }});
  // The management API with the automation control plane: the routes get the sidecar
  // registry, then the control-plane task binds and runs the start-up recoveries.
  root.append({.name = "management api",
               .start = [control_plane, sidecars](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 control_plane->start(app, sidecar_services::registry_of(*sidecars));
                 log::unified_log(log::LogLevel::info, "[App] Automation control-plane initialization scheduled");
                 return {};
               },
               .stop = [control_plane](ExitPath) { control_plane->stop(); }});
  root.append({.name = "terminal-event forwarder",
               .start = [sidecars, shutdown_requested](framework::AppHandle const&) -> std::expected<void, std::string> {
                 sidecar_services::start_terminal_forwarder(sidecars, shutdown_requested);
                 return {};
               }});
  root.append(search_wiring::search_step(root));
  // After search: the global, then the session sidecar monitor, then the turn wake-lock
  // monitor.
  root.append({.name = "sidecar monitors",
               .start = [sidecars, shutdown_requested](framework::AppHandle const&) -> std::expected<void, std::string> {
                 sidecar_services::start_sidecar_monitors(sidecars, shutdown_requested);
                 return {};
               }});
  root.append(turn_wake_lock::monitor_step(root, sidecar_services::sidecar_area_of(*sidecars)));
  root.append(updater_step(root));
  root.append(network_wiring::model_prices_step(root));
  // The watches of workspace folders; at exit every watch ends and its thread is joined.
  auto watchers = std::make_shared<std::shared_ptr<workspace_files::WorkspaceWatchers>>();
  root.append({.name = "workspace watchers",
               .start = [watchers](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 *watchers = std::make_shared<workspace_files::WorkspaceWatchers>(
                     workspace_files::timings_from_environment(), workspace_files::app_change_emitter(app.downgrade()));
                 manage_once(app, *watchers);
                 return {};
               },
               .stop = [watchers](ExitPath) {
                 if (*watchers) (*watchers)->stop_all();
               }});

  // Stops before the management API and the sidecars: each run's turn is stopped on its
  // sidecar and its slot freed while both still answer. The abrupt exit leaves that to the
  // sidecars' own end.
  root.append({.name = "task scheduler", .stop = [root = &root, scheduler](ExitPath path) {
                 if (path == ExitPath::window_destroyed) return;
                 root->runtime().block_on(scheduler->shutdown_all());
               }});

  // The memory auto-update batches: the scheduler's branch for their managed tasks calls the
  // service, which owns the in-flight set and the batch timings.
  root.append({.name = "memory maintenance",
               .start = [root = &root](framework::AppHandle const& app) -> std::expected<void, std::string> {
                 auto service = std::make_shared<memory_auto_update::MemoryMaintenanceService>(
                     root->clock(), root->http(),
                     memory_auto_update::Timings{}.scaled(sidecar_services::timing_scale_from_environment()));
                 manage_once(app, service);
                 task_scheduler::install_managed_batch_hook(
                     [service](framework::AppHandle app, task_center::Task task, std::string execution_id)
                         -> boost::asio::awaitable<std::expected<task_scheduler::ManagedBatchResult, std::string>> {
                       auto outcome = co_await service->run_managed_task_batch(std::move(app), std::move(task),
                                                                               std::move(execution_id));
                       if (!outcome) co_return std::unexpected(std::move(outcome).error());
                       co_return task_scheduler::ManagedBatchResult{.text = std::move(outcome->text),
                                                                    .success = outcome->success,
                                                                    .termination_unconfirmed = outcome->note.has_value()};
                     });
                 return {};
               },
               .stop = [](ExitPath) { task_scheduler::install_managed_batch_hook({}); }});

  // Stops early: a background sign-in's tool is killed before the sidecars and the runtime go.
  root.append(managed_codex_wiring::managed_codex_step(root));

  // Stops first among the services: the goals' lifecycle listener and timers end before the
  // scheduler's runs and the sidecars stop, so that the notices of sidecars being stopped
  // start no goal turn, which would start a sidecar again.
  root.append(session_goal_wiring::exit_step(root, goals));
}

}  // namespace quillop::app
