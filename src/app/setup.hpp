#pragma once

// The setup step: runs once on the main thread before the main loop and brings up logging,
// the main window, the single-instance lock, the tray and the application menu, in a fixed
// order. Services of later subsystems start at their own place in that order.

#include "app/app_lock.hpp"
#include "app/run_events.hpp"
#include "app/sidecar_services.hpp"
#include "framework/app.hpp"

#include <expected>
#include <string>

namespace quillop::app {

// What the setup step leaves for the services that start after it.
struct StartupRecord {
  app_lock::LockAcquireResult prior_lock = app_lock::LockAcquireResult::FreshLaunch;
};

// Fails only when the main window cannot be built or shown, or the application menu cannot
// be installed; the steps after a failure do not run. `sidecars` are the services the builder
// created over the application's runtime.
std::expected<void, std::string> run_setup(framework::App& app, ShutdownContext const& context,
                                           std::shared_ptr<sidecar_services::SidecarServices> const& sidecars);

// What the interface does first once its page has loaded: it asks for the global sidecar.
// Calls `cmd_start_global_sidecar` through the command table when that command exists.
void start_interface_stand_in(framework::AppHandle const& app);

}  // namespace quillop::app
