/*
 * Keeps an ordered list of steps and a parallel vector of flags saying which are up. Starting
 * walks the list forwards and sets the flags; stopping walks it backwards and consults them.
 * Stopping also records the exit path, which the final query returns unless the watchdog reports
 * that it was too late.
 */
#include "app/services.hpp"

#include "log/logger.hpp"

#include <fmt/format.h>

namespace quillop::app {

Services::Services(runtime::RuntimeOptions options)
    : runtime_(std::move(options)), http_(std::make_shared<net::HttpClient>(runtime_.io_context())) {}

void Services::append(ServiceStep step) {
  steps_.push_back(std::move(step));
  // Grows with `steps_`, so index i means the same step in both vectors.
  up_.push_back(false);
}

std::expected<void, std::string> Services::start_all(framework::AppHandle const& app) {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    auto& step = steps_[i];
    if (!step.start) {
      up_[i] = true;
      continue;
    }
    auto started = step.start(app);
    if (started) {
      up_[i] = true;
      continue;
    }
    // This step's flag and those after it stay false, so `stop_all` skips them.
    if (step.required) return std::unexpected(std::move(started.error()));
    log::unified_log(log::LogLevel::error, fmt::format("[App] {} failed to start: {}", step.name, started.error()));
  }
  return {};
}

void Services::set_exit_bound(runtime::Clock& clock, std::chrono::milliseconds budget, ExitWatchdog::Expiry expiry) {
  exit_clock_ = &clock;
  exit_budget_ = budget;
  exit_expiry_ = std::move(expiry);
}

void Services::stop_all(ExitPath path) {
  if (stopped_.exchange(true)) return;
  exit_path_ = path;
  if (exit_expiry_) watchdog_ = std::make_unique<ExitWatchdog>(*exit_clock_, exit_budget_, exit_expiry_);
  // The test compares before it decrements: three steps give 2, 1, 0, and an empty list gives no
  // pass.
  for (std::size_t i = steps_.size(); i-- > 0;) {
    if (up_[i] && steps_[i].stop) steps_[i].stop(path);
  }
}

std::optional<ExitPath> Services::finish_exit() {
  if (!exit_path_) return std::nullopt;
  if (watchdog_ && !watchdog_->finish()) return std::nullopt;
  return exit_path_;
}

std::vector<std::string> Services::step_names() const {
  std::vector<std::string> names;
  names.reserve(steps_.size());
  for (auto const& step : steps_) names.push_back(step.name);
  return names;
}

}  // namespace quillop::app
