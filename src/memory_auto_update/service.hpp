#pragma once

// The memory maintenance service the composition root owns: the in-flight set of the memory
// auto-update batches and their timings, and the application's wiring of the batch's
// neighbours (the scheduler's claim, the session lifecycle locks, the sidecar registry, the
// candidate rule, the config write-back). It starts no thread: each batch runs inside the
// scheduler's run of its task.
//
// Thread-safety: `run_managed_task_batch` may run from any task of the runtime, for several
// workspaces at once.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "memory_auto_update/batch.hpp"
#include "memory_auto_update/configure.hpp"
#include "memory_auto_update/timings.hpp"
#include "session_sidecar/session_context.hpp"
#include "task_center/task.hpp"

namespace quillop::task_scheduler {
class TaskSchedulerController;
}

namespace quillop::memory_auto_update {

class MemoryMaintenanceService {
 public:
  MemoryMaintenanceService(runtime::Clock& clock, std::shared_ptr<net::HttpClient> http,
                           Timings timings);

  InFlightWorkspaces& in_flight() { return in_flight_; }
  runtime::Clock& clock() { return clock_; }
  Timings const& timings() const { return timings_; }

  // The dispatch of a claimed "memory_auto_update_batch" task, over the application's
  // services: the published scheduler and the session context the application manages.
  boost::asio::awaitable<std::expected<ManagedBatchOutcome, std::string>> run_managed_task_batch(
      framework::AppHandle app, task_center::Task task, std::string execution_id);

 private:
  runtime::Clock& clock_;
  std::shared_ptr<net::HttpClient> http_;
  Timings timings_;
  InFlightWorkspaces in_flight_;
};

// The configure's services as the application has them: the managed service's clock, the
// published store and scheduler, the session state's configure registry. None before the
// service and the session state are set up.
std::optional<ConfigureServices> configure_services_of(framework::AppHandle const& app);
// The same on `clock`, for callers that may run before the service's step (the start-up
// reconcile).
std::optional<ConfigureServices> configure_services_of(framework::AppHandle const& app,
                                                       runtime::Clock& clock);

// The batch's neighbours as the application has them.
class AppBatchServices final : public BatchServices {
 public:
  AppBatchServices(framework::AppHandle app, runtime::Clock& clock,
                   std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler,
                   std::optional<session_sidecar::SessionContext> sessions);

  boost::asio::awaitable<std::expected<std::optional<EnabledMemoryAutoUpdateAgent>, std::string>>
  load_enabled_agent(std::string workspace_path) override;
  bool has_sidecar_manager() override;
  boost::asio::awaitable<bool> authorize_dispatch(std::string task_id,
                                                  std::string execution_id) override;
  boost::asio::awaitable<std::expected<void, std::string>> ensure_update_memory_file(
      std::string workspace_path) override;
  boost::asio::awaitable<std::vector<SessionCandidate>> collect_candidates(
      std::string workspace_path, agent_config::MemoryAutoUpdateConfig settings,
      MemoryUpdateBatchSummary& counts) override;
  boost::asio::awaitable<SessionClaim> claim_session(std::string session_id, std::string task_id,
                                                     std::string execution_id) override;
  boost::asio::awaitable<AttachOutcome> attach_owner(std::string session_id,
                                                     std::string workspace_path,
                                                     std::string task_id) override;
  boost::asio::awaitable<void> release_owner(std::string session_id, std::string task_id) override;
  boost::asio::awaitable<void> record_completion(std::string agent_id,
                                                 std::uint32_t updated) override;

 private:
  framework::AppHandle app_;
  runtime::Clock& clock_;
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler_;
  std::optional<session_sidecar::SessionContext> sessions_;
};

}  // namespace quillop::memory_auto_update
