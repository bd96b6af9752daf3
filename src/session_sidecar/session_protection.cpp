/*
 * Keeps two replaceable provider functions behind one mutex and answers each query by copying its
 * function out, then awaiting it with the mutex released. A query whose slot is empty answers
 * false.
 */
#include "session_sidecar/session_protection.hpp"

#include <mutex>
#include <utility>

namespace quillop::session_sidecar::session_protection {

namespace {

std::mutex provider_mutex;
PersistentTaskCheck task_check;
GoalProtectionCheck goal_check;

template <class F>
F current(F const& slot) {
  std::lock_guard lock(provider_mutex);
  return slot;
}

}  // namespace

void set_persistent_task_check(PersistentTaskCheck check) {
  std::lock_guard lock(provider_mutex);
  task_check = std::move(check);
}

void set_goal_protection_check(GoalProtectionCheck check) {
  std::lock_guard lock(provider_mutex);
  goal_check = std::move(check);
}

boost::asio::awaitable<bool> has_persistent_task_for_session(std::string session_id) {
  // The copy lives in this coroutine's frame, so a provider with captures keeps them until its
  // answer arrives, even if the slot is replaced meanwhile.
  auto check = current(task_check);
  if (!check) co_return false;
  auto answer = check(std::move(session_id));
  co_return co_await std::move(answer);
}

boost::asio::awaitable<std::expected<bool, std::string>> has_session_identity_protection(
    std::string session_id) {
  auto check = current(goal_check);
  if (!check) co_return false;
  auto answer = check(std::move(session_id));
  co_return co_await std::move(answer);
}

}  // namespace quillop::session_sidecar::session_protection
