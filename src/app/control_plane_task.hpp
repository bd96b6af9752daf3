#pragma once
// The control-plane task: brings up the management API and then runs the start-up recoveries
// that need it, strictly one after another. The setup step stores the sidecar registry for
// the routes and spawns the task on the application's runtime; the task builds the router,
// binds, publishes the port and token for the sidecars started afterwards, logs, and only
// when the bind succeeded goes on to the recoveries. The server stops at exit.
//
// The interface's first page load starts the global sidecar; a real interface loads well
// after setup, so the headless stand-in waits here until the task has bound (or failed to)
// and the global sidecar gets the port and token too.
//
// Thread-safety: every member may be called from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "control_plane/launch_guard.hpp"
#include "framework/app.hpp"
#include "net/management_api/server.hpp"
#include "net/management_endpoint.hpp"
#include "sidecar/manager.hpp"

namespace quillop::task_store {
class TaskStore;
}
namespace quillop::task_scheduler {
class TaskSchedulerController;
}

namespace quillop::runtime {
class Clock;
}

namespace quillop::app::control_plane_task {

// Work that waits for the task's bind: queued until then, run at once afterwards.
class BindGate {
 public:
  // Runs `work` now, on the calling thread, when the bind has been tried; else queues it for
  // the task's thread.
  void when_settled(std::function<void()> work);
  // Marks the bind as tried and runs the queued work in order. Later calls do nothing.
  void settle();

 private:
  std::mutex mutex_;
  bool settled_ = false;
  std::vector<std::function<void()>> waiting_;
};

// What the task and the exit share; the task keeps it alive while it runs. Requires: `clock`
// and `endpoint` outlive it, and it is owned by a std::shared_ptr.
class ControlPlane : public std::enable_shared_from_this<ControlPlane> {
 public:
  ControlPlane(runtime::Clock& clock, control_plane::Timings const& timings,
               net::ManagementEndpointCell& endpoint, std::shared_ptr<task_store::TaskStore> tasks,
               std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler);
  ControlPlane(ControlPlane const&) = delete;
  ControlPlane& operator=(ControlPlane const&) = delete;

  BindGate& gate() { return gate_; }

  // Stores `registry` for the routes and spawns the task on `app`'s runtime. Call once.
  void start(framework::AppHandle const& app, sidecar::SidecarRegistryHandle registry);
  // Stops the server, or keeps a bind still to come from serving. Idempotent.
  void stop();

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<ControlPlane> self,
                                          framework::AppHandle app);
  std::expected<std::uint16_t, std::string> bind(framework::AppHandle const& app);

  runtime::Clock& clock_;
  BindGate gate_;
  control_plane::LaunchCircuit circuit_;
  net::ManagementEndpointCell& endpoint_;
  std::shared_ptr<task_store::TaskStore> tasks_;
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler_;

  std::mutex mutex_;
  bool stopped_ = false;                                        // guarded by mutex_
  std::unique_ptr<net::management_api::ManagementApi> server_;  // guarded by mutex_
};

}  // namespace quillop::app::control_plane_task
