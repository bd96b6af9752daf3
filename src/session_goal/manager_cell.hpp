#pragma once

// Where the application's one goal manager is found. The composition root builds the manager
// on the blocking pool (its load may wait on the store's lock directory) and publishes it
// here; commands, routes and timers that come first await the publication instead of building
// a manager of their own.
//
// Thread-safety: every member may be called from any thread or task at once.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/watch.hpp"

namespace quillop::session_goal {

class SessionGoalManager;

class SessionGoalManagerCell {
 public:
  SessionGoalManagerCell();
  SessionGoalManagerCell(SessionGoalManagerCell const&) = delete;
  SessionGoalManagerCell& operator=(SessionGoalManagerCell const&) = delete;

  // The first publication stays; a later one is ignored. Wakes every waiter.
  void publish(std::shared_ptr<SessionGoalManager> manager);
  // The manager once published; none before.
  std::shared_ptr<SessionGoalManager> try_get() const;
  // Waits for the publication; none only when the cell is closed unpublished (the application
  // is going away).
  boost::asio::awaitable<std::shared_ptr<SessionGoalManager>> get() const;
  // Ends every wait; the value already published stays readable.
  void close();

 private:
  using Channel = std::pair<runtime::WatchSender<std::shared_ptr<SessionGoalManager>>,
                            runtime::WatchReceiver<std::shared_ptr<SessionGoalManager>>>;
  explicit SessionGoalManagerCell(Channel channel);

  mutable std::mutex mutex_;
  std::optional<runtime::WatchSender<std::shared_ptr<SessionGoalManager>>>
      sender_;                                                            // guarded by mutex_
  runtime::WatchReceiver<std::shared_ptr<SessionGoalManager>> receiver_;  // copied for each wait
};

}  // namespace quillop::session_goal
