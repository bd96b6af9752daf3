#include "app/setup.hpp"

#include "app/boot_banner.hpp"
#include "app/boot_logging.hpp"
#include "app/ipc_table.hpp"
#include "app/main_window.hpp"
#include "app/managed.hpp"
#include "app/tray_menu.hpp"
#include "log/logger.hpp"
#include "app/crash_artifact_retention.hpp"
#include "session/session_metadata.hpp"
#include "app/sidecar_services.hpp"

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

}  // namespace

std::expected<void, std::string> run_setup(framework::App& application, ShutdownContext const& context,
                                           std::shared_ptr<sidecar_services::SidecarServices> const& sidecars) {
  auto app = application.handle();
  boot_logging::install(app);
  log::init_app_handle(std::make_shared<AppEventSink>(app.downgrade()));
  log::init_buffered_writer();
  crash_artifact_retention::start_crash_artifact_retention_owner(app.runtime());
  // Lives as long as the application's state; dropping it stops its thread.
  if (auto watcher = session::session_metadata::spawn_session_metadata_watcher(
          std::make_shared<AppEventSink>(app.downgrade())))
    manage_once(app, std::make_shared<session::session_metadata::SessionMetadataWatcher>(std::move(*watcher)));
  // The provider projection, the worktree reconcile and the device link start here, in that
  // order.

  auto window = create_main_window(app, start_interface_stand_in);
  if (!window) return std::unexpected(window.error());

  StartupRecord record{.prior_lock = app_lock::acquire_lock()};
  manage_once(app, std::make_shared<StartupRecord>(record));
  // The sidecar start-up barrier, the removal of the old port file, the stale-sidecar
  // clean-up and the global sidecar monitor.
  sidecar_services::setup(sidecars, app,
                              record.prior_lock != app_lock::LockAcquireResult::FreshLaunch,
                              [once = context.shutdown_once] { return once->claimed(); });

  boot_banner::log_boot_banner(app.package_info().version);

  if (auto tray = setup_tray(app); !tray)
    log::unified_log(log::LogLevel::error, fmt::format("[App] Failed to setup system tray: {}", tray.error()));
  // The forced wake lock and the summon shortcut are restored here.

  app.listen("tray:confirm-exit", [app](boost::json::value const&) {
    log::unified_log(log::LogLevel::info, "[App] Frontend confirmed exit, delegating to run-loop cleanup");
    app.request_exit(0);
  });

  if (auto menu = install_application_menu(app); !menu) return std::unexpected(menu.error());

  // The management API with the automation control plane starts here.
  sidecar_services::start_session_monitors(sidecars,
                                               [once = context.shutdown_once] { return once->claimed(); });
  // Search, the update check and the price refresh start here, in that order.
  return {};
}

}  // namespace quillop::app
