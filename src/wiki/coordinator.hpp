#pragma once

// The one in-memory authority on which workspaces have a wiki generation running: the run
// of each canonical workspace path and the ids of cancelled runs whose result has not come
// yet. Nothing of it is stored; after a restart no run is registered.
//
// It also owns the per-workspace lock that orders every writer of a workspace's wiki store
// (a settle from root resolution to the manifest write, a cancel's manifest rewrite, the
// notes command, the undo of an interrupted swap), so two settles never share ".staging".
//
// Lock order: `runs` before `cancelled_ids`; no coordinator lock is held across a network
// request, a scan, or the workspace lock's work. The workspace lock is never taken while
// `runs` or `cancelled_ids` is held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "runtime/mutex.hpp"
#include "runtime/keyed_lock.hpp"
#include "wiki/store.hpp"
#include "wiki/timings.hpp"

namespace quillop::runtime {
class Runtime;
}
namespace quillop::sidecar {
class SidecarServices;
}

namespace quillop::wiki {

struct WikiProgress {
  std::string stage;
  std::optional<std::string> current;
  std::uint32_t done = 0;
  std::uint32_t total = 0;

  friend bool operator==(WikiProgress const&, WikiProgress const&) = default;
};
json::Record<WikiProgress> const& json_record(std::type_identity<WikiProgress>);

struct GenerationRun {
  std::string generation_id;
  std::string mode;  // "full" or "incremental"; empty while the run's mode is being chosen
  std::optional<WikiProgress> progress;
};

struct WikiStatusView {
  std::string workspace_path;
  std::string status;
  std::uint64_t generation = 0;
  std::string locale;
  std::uint32_t module_count = 0;
  std::uint32_t doc_count = 0;
  std::optional<std::string> last_generated_at;
  std::optional<std::string> last_updated_at;
  std::optional<std::string> last_error;
  std::optional<WikiProgress> progress;
  bool auto_update = true;
  std::optional<std::string> mode;
  std::optional<WikiUsageTotals> usage;
};
json::Record<WikiStatusView> const& json_record(std::type_identity<WikiStatusView>);

// The body of POST "/api/wiki/progress".
struct ProgressBody {
  std::string workspace_path;
  std::string generation_id;
  WikiProgress progress;
};
json::Record<ProgressBody> const& json_record(std::type_identity<ProgressBody>);

// The body of POST "/api/wiki/result".
struct ResultBody {
  std::string workspace_path;
  std::string generation_id;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> failed_modules;
  std::optional<boost::json::value> artifact;  // none for missing or null
};
json::Record<ResultBody> const& json_record(std::type_identity<ResultBody>);

struct WikiConfig {
  std::optional<bool> repo_wiki_enabled;
  std::optional<bool> repo_wiki_auto_update;
};

class WikiCoordinator {
 public:
  WikiCoordinator(runtime::Runtime& runtime, Timings timings) : runtime_(runtime), timings_(timings) {}
  WikiCoordinator(WikiCoordinator const&) = delete;
  WikiCoordinator& operator=(WikiCoordinator const&) = delete;

  runtime::Runtime& runtime() const { return runtime_; }
  Timings const& timings() const { return timings_; }

  // Guarded by `runs_mutex`.
  runtime::Mutex runs_mutex;
  std::unordered_map<std::string, GenerationRun> runs;  // canonical path text → run
  // Guarded by `cancelled_mutex`; never more than 64 ids.
  runtime::Mutex cancelled_mutex;
  std::unordered_set<std::string> cancelled_ids;
  // One key per canonical workspace path: the store's writers.
  runtime::KeyedLock workspace_locks;

 private:
  runtime::Runtime& runtime_;
  Timings timings_;
};

namespace coordinator {

// A new coordinator over `runtime`; the first call also publishes it as the process-wide
// instance, later calls leave that one in place.
std::shared_ptr<WikiCoordinator> init_coordinator(runtime::Runtime& runtime,
                                                  Timings timings = Timings::scaled_from_environment());
// The process-wide instance; none before `init_coordinator`.
std::shared_ptr<WikiCoordinator> process_coordinator();

// The status of `workspace` (a canonical path): the run registry under `runs_mutex`, the
// manifest read on the coordinator's blocking pool. A swap that a crash interrupted is undone
// first, under the workspace lock. Requires: the caller holds no lock of the coordinator.
boost::asio::awaitable<WikiStatusView> status_view(WikiCoordinator& coordinator, std::filesystem::path workspace);
// Blocking; never fails. `run` is the registered run of the workspace, if any.
WikiStatusView build_status_view(std::filesystem::path const& workspace, GenerationRun const* run);
// "wiki:status-changed:<path>" to every listener, when the application handle is set.
void emit_status(std::filesystem::path const& workspace, WikiStatusView const& view);
// realpath, or "invalid workspace path: <system text>". Blocking.
std::expected<std::filesystem::path, std::string> canonical_workspace(std::string const& path);
// The same on `runtime`'s blocking pool.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> canonical_workspace_on_pool(
    runtime::Runtime& runtime, std::string path);
// The two switches of `config.json`; both none on any failure.
WikiConfig read_wiki_config();
// Appends ".quillop/\n" (after a line feed when needed) unless a line already ignores it.
// Leaves alone a ".gitignore" that is a link, a pipe or anything but a regular file, or one
// with more than one hard link (a second name of a file elsewhere).
void suggest_gitignore(std::filesystem::path const& workspace);

// Waits for the store lock of the workspace `key` (a canonical path); released with the
// guard. Every writer of the store holds it, and so does the undo of an interrupted swap.
boost::asio::awaitable<runtime::KeyedLockGuard> lock_workspace(
    WikiCoordinator& coordinator, std::filesystem::path const& key);

// The generation run, the reports and the cancel. `services` gives the runtime, the HTTP
// client, the clock and the sidecar registry.
boost::asio::awaitable<std::expected<WikiStatusView, std::string>> start_generation(
    WikiCoordinator& coordinator, sidecar::SidecarServices& services, std::string workspace, std::string requested_mode);
boost::asio::awaitable<std::expected<void, std::string>> handle_progress(WikiCoordinator& coordinator,
                                                                         ProgressBody body);
// A result's store work, after the checks of the registry: the root, the manifest read, the
// commit of an ok body's artifact with the fingerprint scan, the manifest write. Answers the
// manifest's new status and the folders the commit set aside, which `handle_result` removes
// off the settle's path. Blocking; requires the workspace lock of `key`.
struct SettleOutcome {
  std::string status;
  std::vector<std::filesystem::path> trash;
};
std::expected<SettleOutcome, std::string> settle_store(std::filesystem::path const& key, ResultBody const& body);
boost::asio::awaitable<std::expected<void, std::string>> handle_result(WikiCoordinator& coordinator,
                                                                       ResultBody body);
// POST "/api/wiki/cancel" to the global sidecar, when one runs, within `timeout`; the answer
// and any failure are ignored.
boost::asio::awaitable<void> ask_sidecar_to_cancel(sidecar::SidecarServices& services, std::chrono::milliseconds timeout,
                                                   std::string generation_id, std::string workspace_text);
boost::asio::awaitable<std::expected<WikiStatusView, std::string>> cancel_generation(
    WikiCoordinator& coordinator, sidecar::SidecarServices& services, std::string workspace);

}  // namespace coordinator
}  // namespace quillop::wiki
