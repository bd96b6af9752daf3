#pragma once

// The memory auto-update batch: the scheduler's run of a claimed "memory_auto_update_batch"
// task. The dispatch re-reads the workspace's agent, tests its update window, then runs one
// batch: the workspace's due sessions, one after another, each with its sidecar ensured
// under a task owner and asked over loopback HTTP to update its memory.
//
// Two guards keep batches apart: the in-flight set (one batch per workspace identity at a
// time; a second one returns at once with `skippedDuplicate` 1) and the scheduler's claim
// (checked before the batch and again before every request; a lost claim ends the batch
// quietly). The in-flight set's mutex is a plain `std::mutex`, held only to test and insert
// or to erase, never across a wait; the guard's drop erases the identity on every path.
//
// Everything the batch needs of other areas comes through `BatchServices`, so the
// application wires the scheduler, the sidecar registry, the candidate rule and the
// config write-back, and tests script them.
//
// Thread-safety: `InFlightWorkspaces` may be used from any thread; one batch is one task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_config/agent_config.hpp"
#include "memory_auto_update/bookkeeping.hpp"
#include "memory_auto_update/candidates.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"

namespace quillop::memory_auto_update {

inline constexpr std::string_view kTerminationUnconfirmedNote =
    "Memory update turn termination was not confirmed";
inline constexpr std::string_view kSidecarManagerUnavailable = "SidecarManager state not available";

// The counters of one batch and whether one of its turns may still run.
struct MemoryAutoUpdateBatchStats {
  MemoryUpdateBatchSummary counts;
  bool termination_unconfirmed = false;
};

// The workspace identities with a batch running.
class InFlightWorkspaces {
 public:
  // Holds one identity; erases it when dropped. Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : set_(std::exchange(other.set_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(Guard const&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class InFlightWorkspaces;
    Guard(InFlightWorkspaces* set, std::string key) : set_(set), key_(std::move(key)) {}
    InFlightWorkspaces* set_;
    std::string key_;
  };

  // None when the identity is already in flight.
  std::optional<Guard> acquire(std::string const& identity);
  bool contains(std::string const& identity) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;  // guarded by mutex_
};

// Step 1 to 4 of a session's update: the session's runtime check and the run's session set
// while the claim holds.
enum class SessionClaim { recorded, passed_over, claim_lost };

// Step 5: the task owner attached to the session's sidecar.
struct AttachedPort {
  std::uint16_t port = 0;
};
struct SidecarBusy {};
struct AttachFailed {
  std::string text;
};
using AttachOutcome = std::variant<AttachedPort, SidecarBusy, AttachFailed>;

class BatchServices {
 public:
  virtual ~BatchServices() = default;
  // The workspace's agent, none when no agent of it is explicitly enabled, or the reader's
  // error text.
  virtual boost::asio::awaitable<
      std::expected<std::optional<EnabledMemoryAutoUpdateAgent>, std::string>>
  load_enabled_agent(std::string workspace_path) = 0;
  // False while the application has no sidecar registry.
  virtual bool has_sidecar_manager() = 0;
  virtual boost::asio::awaitable<bool> authorize_dispatch(std::string task_id,
                                                          std::string execution_id) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> ensure_update_memory_file(
      std::string workspace_path) = 0;
  // The due sessions in order; fills `checked` and the four selection counters.
  virtual boost::asio::awaitable<std::vector<SessionCandidate>> collect_candidates(
      std::string workspace_path, agent_config::MemoryAutoUpdateConfig settings,
      MemoryUpdateBatchSummary& counts) = 0;
  virtual boost::asio::awaitable<SessionClaim> claim_session(std::string session_id,
                                                             std::string task_id,
                                                             std::string execution_id) = 0;
  virtual boost::asio::awaitable<AttachOutcome> attach_owner(std::string session_id,
                                                             std::string workspace_path,
                                                             std::string task_id) = 0;
  // Runs on the blocking pool; logs its own failure.
  virtual boost::asio::awaitable<void> release_owner(std::string session_id,
                                                     std::string task_id) = 0;
  // `lastBatchAt`/`lastBatchSessionCount` written, then "agent:config-changed"; failures
  // are logged only.
  virtual boost::asio::awaitable<void> record_completion(std::string agent_id,
                                                         std::uint32_t updated) = 0;
};

struct BatchContext {
  BatchServices& services;
  InFlightWorkspaces& in_flight;
  net::HttpClient& http;
  runtime::Clock& clock;
  std::chrono::milliseconds request_deadline{std::chrono::seconds(3660)};
};

// What the scheduler completes the run with.
struct ManagedBatchOutcome {
  bool success = true;
  std::string text;
  std::optional<std::string> note;  // kTerminationUnconfirmedNote
  std::int64_t elapsed_ms = 0;
};

// One session's result.
struct Updated {};
struct Busy {};
struct Failed {
  std::string text;
};
struct TerminationUnconfirmed {
  std::string text;
};
struct PassedOver {};
struct ClaimLost {};
using SessionOutcome =
    std::variant<Updated, Busy, Failed, TerminationUnconfirmed, PassedOver, ClaimLost>;

// Posts {"queueId","sessionId","source":"auto","taskId"} and reads the answer.
boost::asio::awaitable<SessionOutcome> post_memory_update(BatchContext const& context,
                                                          std::uint16_t port,
                                                          std::string const& session_id,
                                                          std::string const& task_id,
                                                          std::string const& execution_id);

boost::asio::awaitable<SessionOutcome> update_single_session(BatchContext const& context,
                                                             std::string const& workspace_path,
                                                             std::string const& task_id,
                                                             std::string const& execution_id,
                                                             std::string const& session_id);

// Never fails.
boost::asio::awaitable<MemoryAutoUpdateBatchStats> run_batch(BatchContext const& context,
                                                             std::string agent_id,
                                                             std::string workspace_path,
                                                             std::string task_id,
                                                             std::string execution_id,
                                                             agent_config::MemoryAutoUpdateConfig settings);

// The dispatch; an error fails the run with its text.
boost::asio::awaitable<std::expected<ManagedBatchOutcome, std::string>> run_managed_task_batch(
    BatchContext const& context, std::string task_id, std::string workspace_path,
    std::string execution_id);

}  // namespace quillop::memory_auto_update
