#pragma once

// The worktrees of one process: the registry lock, the clock, the bounds and the git program
// every worktree operation runs with. One per process, owned by the composition root and kept
// as managed state, where the worktree commands find it.
//
// The registry lock is the runtime's fair async mutex: a waiter holds no thread; the holder
// does its git and file work on the blocking pool with the guard moved there, so a slow git
// delays only the other registry operations, never the runtime.
//
// Thread-safety: every member may be called from any thread; the service outlives every
// operation it starts (hold it by shared_ptr).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "worktree/git.hpp"
#include "worktree/registry.hpp"
#include "worktree/remove.hpp"
#include "worktree/timings.hpp"

namespace quillop::worktree {

class WorktreeService {
 public:
  // Requires: `runtime` and `clock` outlive the service.
  WorktreeService(runtime::Runtime& runtime, runtime::Clock& clock, Timings timings, std::string git_program = "git");
  WorktreeService(WorktreeService const&) = delete;
  WorktreeService& operator=(WorktreeService const&) = delete;

  GitRunner const& git() const { return git_; }
  runtime::Runtime& runtime() const { return runtime_; }
  std::shared_ptr<runtime::Mutex> const& registry_lock() const { return registry_lock_; }

  // Waits for the registry lock without holding a thread, then runs `fn(git())` on the
  // blocking pool with the guard held there and released there; answers fn's result.
  // Throws system_error(operation_aborted) when the wait is cancelled.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, GitRunner const&>> with_registry_lock(F fn) {
    auto guard = co_await runtime::Mutex::lock_owned(registry_lock_);
    auto work = runtime_.spawn_blocking(
        [guard = std::move(guard), fn = std::move(fn), git = git_]() mutable { return fn(git); });
    co_return co_await std::move(work);
  }

  // Creation under the lock (see `create_worktree_locked`).
  boost::asio::awaitable<std::expected<WorktreeRecord, std::string>> create_worktree(
      std::string source_workspace, std::optional<std::string> branch, std::string purpose);
  // Removal under the lock (see `remove_worktree_locked`).
  boost::asio::awaitable<std::expected<void, std::string>> remove_worktree(std::string id, Force force,
                                                                           DeleteBranch delete_branch);
  // The limit under the lock.
  boost::asio::awaitable<void> enforce_limit();
  // Reconciliation and the limit at start-up, under the lock. Never fails.
  boost::asio::awaitable<void> startup_reconcile();

 private:
  runtime::Runtime& runtime_;
  GitRunner git_;
  std::shared_ptr<runtime::Mutex> registry_lock_;
};

}  // namespace quillop::worktree
