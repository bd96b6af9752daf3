#pragma once

// A detector runner for the scheduler's tests: it answers what the test scripted, in order
// (the last answer repeats), records every request, and can hold a run until its cancel flag
// is set, which then ends it as the real runner would ("detector_canceled").

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/clock.hpp"
#include "task_scheduler/executions.hpp"
#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/detector_runner.hpp"

namespace quillop::task_scheduler::testing {

class ScriptedDetector : public std::enable_shared_from_this<ScriptedDetector> {
 public:
  explicit ScriptedDetector(runtime::Clock const& clock) : clock_(clock) {}

  // The next answers, in order.
  void answer(task_trigger::DetectorRunResult result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(result));
  }
  void answer_quiet(task_trigger::NextCheckpoint next = {}) { answer(quiet(std::move(next))); }
  void answer_failure(std::string code, std::string message) {
    answer(std::unexpected(
        task_trigger::failure(std::move(code), std::move(message), 7, std::nullopt, clock_)));
  }
  // The next run waits until it is canceled.
  void hold_next() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }
  // Whether a held run is waiting now.
  bool holding() const { return holding_.load(); }

  std::vector<task_trigger::DetectorRunRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  DetectorRunner runner() {
    return [self = shared_from_this()](task_trigger::DetectorRunRequest request,
                                       std::shared_ptr<std::atomic<bool> const> cancel) {
      return self->run(std::move(request), std::move(cancel));
    };
  }

  static task_trigger::DetectorRunSuccess quiet(task_trigger::NextCheckpoint next = {}) {
    task_trigger::DetectorRunSuccess success;
    success.invocation_id = "run-1";
    success.decision = task_trigger::DetectorDecision::quiet;
    success.reason = {.code = "nothing-new", .message = "Nothing changed"};
    success.next_checkpoint = std::move(next);
    success.duration_ms = 5;
    return success;
  }
  static task_trigger::DetectorRunSuccess activate(std::string event_id) {
    task_trigger::DetectorRunSuccess success;
    success.invocation_id = "run-1";
    success.decision = task_trigger::DetectorDecision::activate;
    success.reason = {.code = "new-mail", .message = "A message arrived"};
    success.event = task_trigger::TaskActivationEvent{
        .id = std::move(event_id), .kind = "mail", .occurred_at = "2025-03-01T08:00:00Z"};
    success.handoff = task_trigger::TaskActivationHandoff{
        .summary = "Answer the message", .text = std::nullopt, .data = std::nullopt};
    success.duration_ms = 5;
    return success;
  }

 private:
  boost::asio::awaitable<task_trigger::DetectorRunResult> run(
      task_trigger::DetectorRunRequest request, std::shared_ptr<std::atomic<bool> const> cancel) {
    bool hold = false;
    task_trigger::DetectorRunResult result = quiet();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      hold = std::exchange(hold_next_, false);
      if (!answers_.empty()) {
        result = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
    }
    if (hold) {
      // Real time, in small steps: the run stands in for a child process, which the manual
      // clock does not move either.
      holding_.store(true);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!cancel->load()) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      holding_.store(false);
      co_return std::unexpected(task_trigger::failure(
          "detector_canceled", "Detector invocation was canceled", 3, std::nullopt, clock_));
    }
    co_return result;
  }

  runtime::Clock const& clock_;
  mutable std::mutex mutex_;
  std::deque<task_trigger::DetectorRunResult> answers_;     // guarded by mutex_
  std::vector<task_trigger::DetectorRunRequest> requests_;  // guarded by mutex_
  bool hold_next_ = false;                                  // guarded by mutex_
  std::atomic<bool> holding_{false};
};

}  // namespace quillop::task_scheduler::testing
