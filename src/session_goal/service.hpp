#pragma once
// The session goals as the application owns them: the one goal manager with its scheduler,
// the sidecar lifecycle listener's task, and the exit that ends both.
//
// The manager is built once, on first use, on the blocking pool (the store's load may wait up
// to 5 s on its lock directory); concurrent first callers wait for that one build. The
// composition root creates the service, keeps it as managed state and starts the build at
// once; the IPC commands and the management API's goal routes await `manager()`.
//
// Thread-safety: every member may be called from any task of the context's runtime.
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/join_handle.hpp"
#include "runtime/mutex.hpp"
#include "session_goal/manager.hpp"

namespace quillop::session_goal {

class GoalScheduler;

class SessionGoalService {
 public:
  // Requires: `context.runtime` and `context.clock` set; both outlive the service.
  explicit SessionGoalService(GoalManagerContext context) : context_(std::move(context)) {}
  SessionGoalService(SessionGoalService const&) = delete;
  SessionGoalService& operator=(SessionGoalService const&) = delete;

  runtime::Runtime& runtime() const { return *context_.runtime; }

  // The manager, built on first use with its scheduler installed.
  boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> manager();
  boost::asio::awaitable<std::shared_ptr<GoalScheduler>> scheduler();

  // Keeps the lifecycle listener's task for the exit. Once the service has shut down, the
  // task is aborted at once instead.
  void adopt_listener(runtime::JoinHandle<void> listener);
  bool is_shut_down() const;

  // The exit, before the sidecars stop: ends the listener, then cancels every waiting
  // continuation and deadline and refuses new ones, so that the notices of the stopping
  // sidecars start no turn (and no sidecar) of their own. Idempotent; a manager never built
  // is not built for it.
  boost::asio::awaitable<void> shut_down();

 private:
  boost::asio::awaitable<void> build();

  GoalManagerContext const context_;
  runtime::Mutex build_lock_;
  // Set once, under build_lock_; read without it after that.
  std::shared_ptr<SessionGoalManager> manager_;
  std::shared_ptr<GoalScheduler> scheduler_;

  mutable std::mutex listener_mutex_;
  std::optional<runtime::JoinHandle<void>> listener_;  // guarded by listener_mutex_
  bool shut_down_ = false;                             // guarded by listener_mutex_
};

// Makes the goals answer whether a session is protected (error "store_corrupt: <load text>"):
// a check that comes before the manager is built waits for the build. Holds the service
// weakly; once it is gone nothing protects a session.
void install_goal_protection(std::shared_ptr<SessionGoalService> const& service);

}  // namespace quillop::session_goal
