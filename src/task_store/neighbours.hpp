#pragma once

// What the task store calls back into beside it: the scheduler (stop and start under a held
// task-control lock, the live execution of a task), the desktop notification, and the
// interface's events. Each has an idle stand-in here, used until its subsystem is built: the
// scheduler stops and starts nothing and runs nothing; a task's notification takes the
// desktop-notification road (`notification::show_with_navigation_target_inner`, no click
// target, the task's badge increment) once an application is attached, and is logged as
// skipped before. The trigger state is the store's own (`TaskStore::read_trigger_state`).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "log/logger.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_center/task_enums.hpp"

namespace quillop::task_store {

// The count a task notification adds to the interface's notification badge; its target is
// the task.
struct NotificationBadgeIncrement {
  std::string id;
  std::string source;
  std::string task_id;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
};

class Neighbours {
 public:
  virtual ~Neighbours() = default;

  // The scheduler.
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) = 0;
  // The state of the task's live run or detector check; none when there is none.
  virtual boost::asio::awaitable<std::optional<task_center::TaskExecutionState>>
  execution_projection(std::string task_id) = 0;

  // The desktop notification of a status change (title and body as built by the store).
  virtual void show_notification(std::string title, std::string body) = 0;
  // The same with its badge count; by default the badge is dropped.
  virtual void show_task_notification(std::string title, std::string body,
                                      NotificationBadgeIncrement badge);
  // Whether the application handle is stored yet: before it is, nothing can be shown. By
  // default the one the log area holds.
  virtual bool has_app_handle() const;

  // An interface event to every window; dropped before the application can send events.
  virtual void emit_event(std::string_view name, boost::json::value const& payload) = 0;
};

// Where the stand-ins find the application handle: by default the one the log area holds once
// setup has given it one (tests hand in their own, the process's slot being set only once).
using AppHandleSource = std::function<std::shared_ptr<log::EventSink>()>;

// The stand-ins described above; events and notifications go through the application
// handle `handle` answers, and are dropped or skipped while it answers none. Not final: a
// test neighbour that records one thing keeps the idle answers for the rest.
class IdleNeighbours : public Neighbours {
 public:
  explicit IdleNeighbours(AppHandleSource handle = &log::app_handle);

  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) override;
  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string task_id,
      session_sidecar::keyed_lifecycle::KeyedLifecycleGuard const& control) override;
  boost::asio::awaitable<std::optional<task_center::TaskExecutionState>> execution_projection(
      std::string task_id) override;
  void show_notification(std::string title, std::string body) override;
  // Through the desktop-notification road of the attached application; before one is
  // attached, as `show_notification`.
  void show_task_notification(std::string title, std::string body, NotificationBadgeIncrement badge) override;
  bool has_app_handle() const override;

  // The application whose notification road task notifications take; held weakly. Any thread.
  void attach_app(framework::WeakAppHandle app);
  void emit_event(std::string_view name, boost::json::value const& payload) override;

 private:
  AppHandleSource handle_;
  mutable std::mutex app_mutex_;
  framework::WeakAppHandle app_;  // guarded by app_mutex_
};

std::shared_ptr<Neighbours> idle_neighbours(AppHandleSource handle = &log::app_handle);

}  // namespace quillop::task_store
