#pragma once

// Run events and the ordered shutdown. The shutdown runs once per process: the exit path and
// the main window's destruction path both claim the shutdown-once flag, and only the first
// claim does its clean-up. Steps of services that register a stop of their own run in the
// order given here; each logs and absorbs its own failures, and the exit is never cancelled.

#include "framework/app.hpp"
#include "framework/single_instance.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace quillop::app {

// Shared by the run-event and window-event handlers and the background services.
class ShutdownOnce {
 public:
  // True for the first caller only.
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }

 private:
  std::atomic<bool> claimed_ = false;
};

// The stops of services built by later subsystems, each run to completion on the calling
// (main) thread; an empty one is skipped.
struct ShutdownSteps {
  std::function<void()> shut_down_task_scheduler;
  std::function<void()> stop_all_sidecars;
  std::function<void()> settle_pending_tree_terminations;
  std::function<void()> close_all_terminals;
  std::function<void()> close_all_browsers;
};

struct ShutdownContext {
  std::shared_ptr<ShutdownOnce> shutdown_once;
  std::shared_ptr<ShutdownSteps const> steps;
};

// Exit requested: the ordered shutdown; reopen: shows the main window. Main thread.
void handle_run_event(framework::AppHandle const& app, framework::RunEvent& event, ShutdownContext const& context);

// The main window's destruction path: when it claims the flag first it stops sidecars,
// terminals and panes and releases the lock, without the clean-exit record, the scheduler
// shutdown and the wait for process groups.
void handle_window_event(framework::AppHandle const& app, framework::WindowEvent& event, ShutdownContext const& context);

// A later launch of the application: shows the main window.
void on_single_instance_activation(framework::AppHandle const& app, framework::Activation const& activation);

}  // namespace quillop::app
