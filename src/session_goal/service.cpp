/*
 * Builds the goal manager and its scheduler on demand as one pair, and ends them together with the
 * listener. Both accessors go through build(), which runs under build_lock_. shut_down() sets its
 * flag before it waits for that lock, so a build is either finished, and its scheduler is closed
 * there, or still to come, and then it sees the flag and closes its own.
 */
#include "session_goal/service.hpp"

#include "session_goal/continuation.hpp"
#include "session_sidecar/session_protection.hpp"

#include <utility>

namespace quillop::session_goal {

boost::asio::awaitable<void> SessionGoalService::build() {
  auto guard = co_await build_lock_.lock();
  // Callers that waited while another one built leave here.
  if (manager_) co_return;
  auto opening = SessionGoalManager::open(context_);
  auto manager = co_await std::move(opening);
  auto scheduler = GoalScheduler::create(manager);
  // A build that comes after the exit closed the timers arms none either.
  if (is_shut_down()) co_await scheduler->close();
  // No await stands between these two assignments, so a set manager_ implies a set scheduler_.
  scheduler_ = std::move(scheduler);
  manager_ = std::move(manager);
}

boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> SessionGoalService::manager() {
  co_await build();
  co_return manager_;
}

boost::asio::awaitable<std::shared_ptr<GoalScheduler>> SessionGoalService::scheduler() {
  co_await build();
  co_return scheduler_;
}

void SessionGoalService::adopt_listener(runtime::JoinHandle<void> listener) {
  std::lock_guard lock(listener_mutex_);
  // Flag and slot share one mutex, so a listener handed in during the exit is either taken by
  // shut_down() or aborted here.
  if (shut_down_) {
    listener.abort();
    return;
  }
  listener_ = std::move(listener);
}

bool SessionGoalService::is_shut_down() const {
  std::lock_guard lock(listener_mutex_);
  return shut_down_;
}

boost::asio::awaitable<void> SessionGoalService::shut_down() {
  std::optional<runtime::JoinHandle<void>> listener;
  {
    std::lock_guard lock(listener_mutex_);
    shut_down_ = true;
    // Moved out first, so the std::mutex is not held across the await below and a second call
    // finds no listener.
    listener = std::exchange(listener_, std::nullopt);
  }
  if (listener) {
    listener->abort();
    (void)co_await listener->join();
  }
  std::shared_ptr<GoalScheduler> scheduler;
  {
    auto guard = co_await build_lock_.lock();
    scheduler = scheduler_;
  }
  if (scheduler) co_await scheduler->close();
}

namespace {

boost::asio::awaitable<std::expected<bool, std::string>> protection_answer(
    std::weak_ptr<SessionGoalService> weak, std::string session_id) {
  auto service = weak.lock();
  if (!service) co_return false;
  auto manager = co_await service->manager();
  auto answer = co_await manager->has_session_identity_protection(std::move(session_id));
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return *answer;
}

}  // namespace

void install_goal_protection(std::shared_ptr<SessionGoalService> const& service) {
  std::weak_ptr<SessionGoalService> weak = service;
  session_sidecar::session_protection::set_goal_protection_check(
      [weak](std::string session_id) { return protection_answer(weak, std::move(session_id)); });
}

}  // namespace quillop::session_goal
