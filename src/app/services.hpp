#pragma once

// The composition root: the one object, built at start-up, that owns every long-lived
// service of the application in an ordered list of steps. The setup sequence is that list
// run from the top; the exit sequence is the same list run from the bottom, once per
// process, whichever path (the exit request or the main window's destruction) claims the
// shutdown first. A later subsystem adds its service by appending one step.
//
// A step's start runs on the main thread during setup and may fail: a step marked
// `required` then ends the setup (the steps after it do not start, the ones before it stay
// up until the exit stops them); any other step's failure is logged and the setup goes on.
// A stop runs only for a step whose start succeeded (or that has no start), absorbs its own
// failures and never cancels the exit.
//
// The root also owns what every service runs on: the process's one runtime, its clock and
// the one outbound HTTP client over that runtime. They outlive every step (the steps are
// destroyed first), and the application, whose tasks may hold application handles until the
// runtime stops.
//
// The exit is bounded: `stop_all` starts the exit's watchdog before the first stop, and
// `finish_exit`, called once the runtime has stopped (so every writer has), ends it. The
// records that say the exit was orderly (`app.lock` released, the clean-exit record) are the
// caller's, written only when `finish_exit` says the exit finished in time.
//
// Thread-safety: `append` and `set_exit_bound` before `start_all`; `start_all` and `stop_all`
// on the main thread. `stop_all` is safe to call more than once and from both exit paths.

#include "app/exit_watchdog.hpp"
#include "framework/app.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillop::app {

// Which exit is running. The main window's destruction is the abrupt one: it skips the
// steps that only a quit does (the clean-exit record, the scheduler's orderly end, the wait
// for process groups).
enum class ExitPath { quit, restart, window_destroyed };

struct ServiceStep {
  // For log lines: "[App] <name> failed to start: <error>".
  std::string name{};
  std::function<std::expected<void, std::string>(framework::AppHandle const& app)> start{};
  std::function<void(ExitPath path)> stop{};
  bool required = false;
};

class Services {
 public:
  explicit Services(runtime::RuntimeOptions options = {});
  Services(Services const&) = delete;
  Services& operator=(Services const&) = delete;

  void append(ServiceStep step);

  // Runs every start in order; answers the first failure of a required step.
  std::expected<void, std::string> start_all(framework::AppHandle const& app);

  // True for the first caller only; the exit paths claim it before they do anything else.
  bool claim_shutdown() { return !shutdown_claimed_.exchange(true); }
  bool shutdown_claimed() const { return shutdown_claimed_.load(); }

  // How long the exit may take on `clock` (which outlives the root), from the start of
  // `stop_all` until `finish_exit`, and what runs when it takes longer. Without one the exit
  // is not bounded.
  void set_exit_bound(runtime::Clock& clock, std::chrono::milliseconds budget, ExitWatchdog::Expiry expiry);

  // Starts the exit's watchdog, then runs the stops of the steps that started, last first.
  // Only the first call does work.
  void stop_all(ExitPath path);

  // The exit that ran, when it finished within its bound; nothing when no exit ran or its
  // bound passed first (the expiry has run).
  std::optional<ExitPath> finish_exit();

  // The names of the steps in order, for the boot record and tests.
  std::vector<std::string> step_names() const;

  runtime::Runtime& runtime() { return runtime_; }
  runtime::Clock& clock() { return clock_; }
  std::shared_ptr<net::HttpClient> const& http() { return http_; }

 private:
  runtime::SystemClock clock_;
  runtime::Runtime runtime_;
  std::shared_ptr<net::HttpClient> http_;
  std::vector<ServiceStep> steps_;
  // Per step: its start succeeded, so its stop runs at exit.
  std::vector<bool> up_;
  std::atomic<bool> shutdown_claimed_ = false;
  std::atomic<bool> stopped_ = false;
  runtime::Clock* exit_clock_ = nullptr;
  std::chrono::milliseconds exit_budget_{};
  ExitWatchdog::Expiry exit_expiry_;
  // Set by the first `stop_all`.
  std::optional<ExitPath> exit_path_;
  std::unique_ptr<ExitWatchdog> watchdog_;
};

}  // namespace quillop::app
