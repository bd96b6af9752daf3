/*
 * Tracks the wiki generation of each workspace and turns the reports about it into stored state
 * and interface events. A progress report updates the registered run, a result ends the run and
 * settles the store, and a cancel removes the run, remembers its id and asks the sidecar to stop.
 * Each path resolves the workspace to its canonical form first, since runs and locks are keyed by
 * it, and on success ends by building a status view and emitting it. File work runs on the
 * blocking pool, and store writes are made under the workspace's lock.
 */
#include "wiki/coordinator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/os_error.hpp"
#include "fs/file_io.hpp"
#include "fs/unique_fd.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "wiki/probe.hpp"

namespace quillop::wiki {

// The unnamed argument carries only a type, which lets the overloads for the different structs
// share one name.
json::Record<WikiProgress> const& json_record(std::type_identity<WikiProgress>) {
  using R = WikiProgress;
  // Built on the first call and shared afterwards; the language makes this initialisation happen
  // once even when threads race to it.
  static auto const record = json::Record<R>("WikiProgress")
                                 .required("stage", &R::stage)
                                 .optional("current", &R::current)
                                 .required("done", &R::done)
                                 .required("total", &R::total);
  return record;
}

json::Record<WikiStatusView> const& json_record(std::type_identity<WikiStatusView>) {
  using R = WikiStatusView;
  static auto const record = json::Record<R>("WikiStatusView")
                                 .required("workspacePath", &R::workspace_path)
                                 .required("status", &R::status)
                                 .required("generation", &R::generation)
                                 .required("locale", &R::locale)
                                 .required("moduleCount", &R::module_count)
                                 .required("docCount", &R::doc_count)
                                 .optional("lastGeneratedAt", &R::last_generated_at)
                                 .optional("lastUpdatedAt", &R::last_updated_at)
                                 .optional("lastError", &R::last_error)
                                 .optional("progress", &R::progress)
                                 .required("autoUpdate", &R::auto_update)
                                 .optional("mode", &R::mode)
                                 .optional("usage", &R::usage);
  return record;
}

json::Record<ProgressBody> const& json_record(std::type_identity<ProgressBody>) {
  using R = ProgressBody;
  static auto const record = json::Record<R>("ProgressBody")
                                 .required("workspacePath", &R::workspace_path)
                                 .required("generationId", &R::generation_id)
                                 .required("progress", &R::progress);
  return record;
}

json::Record<ResultBody> const& json_record(std::type_identity<ResultBody>) {
  using R = ResultBody;
  // The artifact is optional here because a failed result has none; `settle_store` refuses an ok
  // result that lacks it.
  static auto const record = json::Record<R>("ResultBody")
                                 .required("workspacePath", &R::workspace_path)
                                 .required("generationId", &R::generation_id)
                                 .required("ok", &R::ok)
                                 .optional("error", &R::error)
                                 .optional("failedModules", &R::failed_modules)
                                 .optional("artifact", &R::artifact);
  return record;
}

// Only the two switches are read; every other key of config.json is skipped unread.
json::Record<WikiConfig> const& json_record(std::type_identity<WikiConfig>) {
  using R = WikiConfig;
  static auto const record = json::Record<R>("WikiConfig")
                                 .optional("repoWikiEnabled", &R::repo_wiki_enabled)
                                 .optional("repoWikiAutoUpdate", &R::repo_wiki_auto_update)
                                 .objects_only();
  return record;
}

namespace coordinator {
namespace {

// Bounds the memory spent on cancelled ids whose late result never comes.
constexpr std::size_t kMaxCancelledIds = 64;

// For display, messages and the sidecar only: bytes that are not UTF-8 are replaced, so two paths
// could give the same text. Maps and locks use the native path instead.
std::string path_text(std::filesystem::path const& path) { return text::decode_utf8_lossy(path.native()); }

// The process-wide instance: set by the first `init_coordinator`, never replaced.
struct ProcessCell {
  std::mutex mutex;
  std::shared_ptr<WikiCoordinator> coordinator;
};
ProcessCell& process_cell() {
  static ProcessCell* const cell = new ProcessCell;  // never destroyed: read until exit
  return *cell;
}

// The manifest rewrite of a cancel; every failure is skipped.
void mark_cancelled(std::filesystem::path const& key) {
  auto root = store::ensure_repowiki_root(key);
  if (!root) return;
  auto manifest = store::read_manifest(*root);
  if (!manifest) return;
  // A cancel leaves the last committed wiki readable: generation 3 goes back to "ready", while
  // generation 0 has nothing to show and is "absent".
  manifest->status = manifest->generation > 0 ? "ready" : "absent";
  manifest->last_error = "cancelled";
  (void)store::write_manifest(*root, *manifest);
}


// The removal of what a commit set aside, after its settle has answered.
boost::asio::awaitable<void> remove_trash_later(runtime::Runtime& runtime, std::vector<std::filesystem::path> trash) {
  auto removal = runtime.spawn_blocking([trash = std::move(trash)] { store::remove_trash(trash); });
  co_await std::move(removal);
}

}  // namespace

// Tells the sidecar to stop one generation, as a best effort: with no server address nothing is
// sent, and the outcome of the request is dropped.
boost::asio::awaitable<void> ask_sidecar_to_cancel(sidecar::SidecarServices& services, std::chrono::milliseconds timeout,
                                                   std::string generation_id, std::string workspace_text) {
  auto base = sidecar::instances::get_tab_server_url(services.registry(), "__global__");
  if (!base) co_return;
  boost::json::object body;
  body["generationId"] = generation_id;
  body["workspacePath"] = workspace_text;
  net::Request request;
  request.method = "POST";
  request.url = *base + "/api/wiki/cancel";
  // The body is serialised before the request is sent, so the request holds no reference to the
  // local object.
  request.body = json::serialize(body, json::Layout::compact, json::KeyOrder::as_given);
  // Loopback is always reached directly, whatever proxy the environment names.
  request.proxy = net::ProxyMode::direct;
  // Never zero: that would mean no deadline at all.
  request.deadline = std::max(timeout, std::chrono::milliseconds(1));
  request.read_body = net::Request::BodyReading::only_on_success;
  auto exchange = services.http().request(std::move(request));
  (void)co_await std::move(exchange);
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> canonical_workspace_on_pool(
    runtime::Runtime& runtime, std::string path) {
  auto work = runtime.spawn_blocking([path = std::move(path)] { return canonical_workspace(path); });
  co_return co_await std::move(work);
}

// Returns the instance made by this call, which is the process-wide one only on the first call; a
// later caller gets a separate coordinator that `process_coordinator` does not hand out.
std::shared_ptr<WikiCoordinator> init_coordinator(runtime::Runtime& runtime, Timings timings) {
  auto made = std::make_shared<WikiCoordinator>(runtime, timings);
  auto& cell = process_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.coordinator) cell.coordinator = made;
  return made;
}

// Null until `init_coordinator` has run. The shared pointer is copied under the mutex, so the
// caller holds its own reference.
std::shared_ptr<WikiCoordinator> process_coordinator() {
  auto& cell = process_cell();
  std::lock_guard lock(cell.mutex);
  return cell.coordinator;
}

// Merges the stored manifest with the run in memory; `run` is null when none is registered. Reads
// files, so it belongs on the blocking pool.
WikiStatusView build_status_view(std::filesystem::path const& workspace, GenerationRun const* run) {
  std::optional<WikiManifest> manifest;
  // A workspace without a store folder and one without a readable manifest both leave `manifest`
  // empty and show as "absent".
  if (auto root = store::repowiki_root(workspace)) manifest = store::read_manifest(*root);
  WikiStatusView view;
  view.workspace_path = path_text(workspace);
  if (manifest) {
    view.status = manifest->status;
    view.generation = manifest->generation;
    view.locale = manifest->locale;
    view.module_count = manifest->module_count;
    view.doc_count = manifest->doc_count;
    view.last_generated_at = manifest->last_generated_at;
    view.last_updated_at = manifest->last_updated_at;
    view.last_error = manifest->last_error;
    view.auto_update = manifest->auto_update;
    view.usage = manifest->usage;
  } else {
    view.status = "absent";
    view.locale = "zh";
  }
  // A registered run overrides the stored status but not the rest, so during a regeneration the
  // counts and times of the last commit stay visible.
  if (run) {
    view.status = "generating";
    view.progress = run->progress;
    // A run whose mode is still being chosen shows none.
    if (!run->mode.empty()) view.mode = run->mode;
  }
  return view;
}

// Repairs the store if needed, then builds the view from a copy of the registered run. It takes
// the workspace lock and `runs_mutex` itself, so a caller must hold neither, or it would wait for
// itself.
boost::asio::awaitable<WikiStatusView> status_view(WikiCoordinator& coordinator, std::filesystem::path workspace) {
  auto& runtime = coordinator.runtime();
  // A swap a crash interrupted is undone before anything reads the tree, under the lock
  // every writer of the store holds.
  auto probe = runtime.spawn_blocking([workspace] {
    // This look takes no lock, so a call that finds no interrupted swap does not wait for a
    // writer.
    auto root = store::repowiki_root(workspace);
    return root && store::has_interrupted_swap(*root);
  });
  if (co_await std::move(probe)) {
    auto locked = lock_workspace(coordinator, workspace);
    // The shared pointer lets the task, whose lambda is not mutable, still move the guard out.
    auto guard = std::make_shared<runtime::KeyedLockGuard>(co_await std::move(locked));
    auto undo = runtime.spawn_blocking([workspace, guard] {
      auto held = std::move(*guard);
      // The root is resolved again, because it may have changed while this task waited for the
      // lock.
      if (auto root = store::repowiki_root(workspace)) store::recover_interrupted_swap(*root);
    });
    co_await std::move(undo);
  }
  auto runs_lock = coordinator.runs_mutex.lock();
  // Held until the view is built, not just for the lookup, so no run is registered or removed
  // under this mutex while the manifest is being read.
  auto runs = co_await std::move(runs_lock);
  std::optional<GenerationRun> run;
  // Copied because the build runs on another thread; the empty optional becomes the null that
  // `build_status_view` expects.
  if (auto found = coordinator.runs.find(workspace.native()); found != coordinator.runs.end()) run = found->second;
  auto build = runtime.spawn_blocking(
      [workspace, run = std::move(run)] { return build_status_view(workspace, run ? &*run : nullptr); });
  co_return co_await std::move(build);
}

void emit_status(std::filesystem::path const& workspace, WikiStatusView const& view) {
  auto handle = log::app_handle();
  // Without an application handle there is no interface to tell, so the event is dropped.
  if (!handle) return;
  (void)handle->emit("wiki:status-changed:" + path_text(workspace), json::to_text(view));
}

std::expected<std::filesystem::path, std::string> canonical_workspace(std::string const& path) {
  std::error_code error;
  // Follows links and removes "." and "..", so different spellings of one folder give the same
  // key. It fails when the path does not exist.
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return std::unexpected("invalid workspace path: " + base::os_error_text(error));
  return canonical;
}

// Every failure, from a missing data folder to text that is not valid UTF-8 or does not parse,
// gives the default configuration; the caller cannot tell these apart from a file that sets
// neither switch.
WikiConfig read_wiki_config() {
  auto data_dir = identity::quillop_data_dir();
  if (!data_dir) return {};
  auto text = fs::read_file(*data_dir / "config.json");
  if (!text || !text::is_valid_utf8(*text)) return {};
  auto config = json::from_text<WikiConfig>(*text);
  if (!config) return {};
  return *config;
}

// Adds the workspace data folder to the workspace's ".gitignore", creating the file if needed,
// unless a line already names it. It is only a suggestion, so failures end it quietly.
void suggest_gitignore(std::filesystem::path const& workspace) {
  auto const file = workspace / ".gitignore";
  // One descriptor for the read and the append, opened without following a link, without
  // waiting on a pipe, and used only for a regular file of one name: a ".gitignore" that is
  // a second name of a file elsewhere (a hard link) must not get the line.
  fs::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         0666));
  if (!fd) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) return;
  std::string existing;
  char buffer[16 * 1024];
  for (;;) {
    auto const got = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    // After a failed read the content is incomplete and may already hold the line, so nothing is
    // appended.
    if (got < 0) return;
    if (got == 0) break;
    existing.append(buffer, static_cast<std::size_t>(got));
  }
  std::string const ignore_line = std::string(identity::kWorkspaceDataFolderName) + "/";
  std::string_view rest = existing;
  while (!rest.empty()) {
    auto const end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Files with Windows line endings leave a carriage return before the newline, which would
    // spoil the comparison.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // Both the form with the slash and the one without count as present, so repeated calls add the
    // line once.
    if (line == ignore_line || line == identity::kWorkspaceDataFolderName) return;
  }
  // Appending leaves the user's bytes in place whatever happens to this write: a crash
  // can cost the new line, never the old ones.
  std::string addition;
  // A last line without a newline would run into the new one: after "build" the addition starts
  // with a newline, so the folder gets a line of its own.
  if (!existing.empty() && !existing.ends_with('\n')) addition = "\n";
  addition.append(ignore_line).push_back('\n');
  (void)fs::write_all(fd.get(), addition);
}

// Waits for the lock that orders writers of one workspace's store. `key` must be the canonical
// path, or two spellings would get two locks, and it is held by reference, so it must live until
// the await ends.
boost::asio::awaitable<runtime::KeyedLockGuard> lock_workspace(WikiCoordinator& coordinator,
                                                               std::filesystem::path const& key) {
  auto acquire = coordinator.workspace_locks.acquire({key.native()});
  co_return co_await std::move(acquire);
}

// Stores a progress report in the run it belongs to and announces the new view.
boost::asio::awaitable<std::expected<void, std::string>> handle_progress(WikiCoordinator& coordinator,
                                                                         ProgressBody body) {
  auto resolve = canonical_workspace_on_pool(coordinator.runtime(), body.workspace_path);
  auto key = co_await std::move(resolve);
  if (!key) co_return std::unexpected(std::move(key).error());
  {
    // The scope ends before `status_view` is called, since that takes the same mutex.
    auto runs_lock = coordinator.runs_mutex.lock();
    auto runs = co_await std::move(runs_lock);
    auto found = coordinator.runs.find(key->native());
    // With no run registered, for instance after a cancel, a late report is accepted and ignored
    // rather than treated as an error.
    if (found == coordinator.runs.end()) co_return std::expected<void, std::string>();
    // A run is registered but it is another one, so its progress must not be overwritten by this
    // report.
    if (found->second.generation_id != body.generation_id)
      co_return std::unexpected(std::string("stale generation id"));
    found->second.progress = std::move(body.progress);
  }
  auto build = status_view(coordinator, *key);
  auto view = co_await std::move(build);
  emit_status(*key, view);
  co_return std::expected<void, std::string>();
}

// Applies one result to the store and the manifest. Requires the workspace lock, because the
// commit and the manifest's read and rewrite must not mix with another settle. Blocks on files.
std::expected<SettleOutcome, std::string> settle_store(std::filesystem::path const& key, ResultBody const& body) {
  auto root = store::ensure_repowiki_root(key);
  if (!root) return std::unexpected(std::move(root).error());
  // A first generation, or an unreadable manifest, starts from a new one.
  WikiManifest manifest = store::read_manifest(*root).value_or(WikiManifest::make_new(path_text(key)));
  std::string const now = store::now_rfc3339();
  std::vector<std::filesystem::path> trash;
  if (body.ok) {
    if (!body.artifact) return std::unexpected(std::string("ok result without artifact"));
    // The commit comes before the manifest is written: if it fails, the stored manifest keeps its
    // old status, generation and counts.
    auto outcome = store::commit_artifact(key, *body.artifact);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    trash = std::move(outcome->trash);
    // Failed modules do not undo the commit; the generation still counts and is only marked
    // "partial".
    bool const failed_some = body.failed_modules && !body.failed_modules->empty();
    manifest.status = failed_some ? "partial" : "ready";
    manifest.generation += 1;
    manifest.locale = outcome->locale;
    manifest.module_count = outcome->module_count;
    manifest.doc_count = outcome->doc_count;
    // Going from generation 0 to 1 sets both times; going from 1 to 2 moves only the time of the
    // last update.
    if (manifest.generation == 1) manifest.last_generated_at = now;
    manifest.last_updated_at = now;
    manifest.last_error.reset();
    manifest.mode.reset();
    // Scanned after the commit, so the stored fingerprints describe the workspace as it is at this
    // settle.
    manifest.fingerprints = probe::scan_fingerprints(key);
    // The earlier usage is taken out first and then folded with the artifact's, so the manifest
    // carries usage on from one generation to the next.
    auto previous_usage = std::exchange(manifest.usage, std::nullopt);
    manifest.usage = usage::fold_usage(previous_usage, *body.artifact);
  } else {
    // The generation number is left alone on failure: a workspace at generation 2 shows "error"
    // with its earlier wiki still counted, one at 0 shows "absent".
    manifest.status = manifest.generation > 0 ? "error" : "absent";
    manifest.last_error = body.error;
  }
  auto written = store::write_manifest(*root, manifest);
  if (!written) return std::unexpected(std::move(written).error());
  return SettleOutcome{.status = std::move(manifest.status), .trash = std::move(trash)};
}

// Ends the run a result belongs to, settles the store and announces the view. An error at any step
// returns before an event is emitted.
boost::asio::awaitable<std::expected<void, std::string>> handle_result(WikiCoordinator& coordinator,
                                                                       ResultBody body) {
  auto& runtime = coordinator.runtime();
  auto resolve = canonical_workspace_on_pool(runtime, body.workspace_path);
  auto key = co_await std::move(resolve);
  if (!key) co_return std::unexpected(std::move(key).error());
  {
    auto runs_lock = coordinator.runs_mutex.lock();
    auto runs = co_await std::move(runs_lock);
    auto found = coordinator.runs.find(key->native());
    if (found != coordinator.runs.end()) {
      // A result of an earlier run must not end the one now registered.
      if (found->second.generation_id != body.generation_id)
        co_return std::unexpected(std::string("stale generation id"));
      // The run goes before the store is touched, so the view built at the end no longer shows
      // "generating", whatever the outcome was.
      coordinator.runs.erase(found);
    } else {
      // Taken while `runs_mutex` is held; code that needs both must keep this order, or two tasks
      // could wait for each other.
      auto cancelled_lock = coordinator.cancelled_mutex.lock();
      auto cancelled = co_await std::move(cancelled_lock);
      // With no run registered, only an id known as cancelled is refused; any other result is
      // still settled. The erase both tests and removes the id, so it takes no more room in the
      // set.
      if (coordinator.cancelled_ids.erase(body.generation_id) > 0)
        co_return std::unexpected(std::string("cancelled generation"));
    }
  }
  // Two settles of one workspace would share its staging folder: the lock orders them from
  // the root's resolution to the manifest write.
  auto locked = lock_workspace(coordinator, *key);
  auto guard = std::make_shared<runtime::KeyedLockGuard>(co_await std::move(locked));
  // Read now, because `body` is moved into the task below.
  bool const ok = body.ok;
  auto settle = runtime.spawn_blocking([key = *key, body = std::move(body), guard] {
    // Moving the guard into the task frees the lock when the store work ends. Left in `guard`, it
    // would last as long as this coroutine, and `status_view` below may need the same lock.
    auto held = std::move(*guard);
    return settle_store(key, body);
  });
  auto settled = co_await std::move(settle);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  if (!settled->trash.empty()) {
    // Detached: nobody else uses the set-aside names, so the removal needs no lock.
    auto removal = remove_trash_later(runtime, std::move(settled->trash));
    runtime.spawn(std::move(removal)).detach();
  }
  auto build = status_view(coordinator, *key);
  auto view = co_await std::move(build);
  emit_status(*key, view);
  log::unified_log(log::LogLevel::info, fmt::format("[wiki] generation settled for {} (ok={}, status={})", path_text(*key),
                                               ok ? "true" : "false", settled->status));
  co_return std::expected<void, std::string>();
}

// Cancels the registered run and answers the resulting view, or fails when there is none. The run
// is dropped here first, so the cancel holds even if the sidecar does not respond.
boost::asio::awaitable<std::expected<WikiStatusView, std::string>> cancel_generation(
    WikiCoordinator& coordinator, sidecar::SidecarServices& services, std::string workspace) {
  auto& runtime = coordinator.runtime();
  auto resolve = canonical_workspace_on_pool(runtime, std::move(workspace));
  auto key = co_await std::move(resolve);
  if (!key) co_return std::unexpected(std::move(key).error());
  std::string const key_text = path_text(*key);
  std::string generation_id;
  {
    auto runs_lock = coordinator.runs_mutex.lock();
    auto runs = co_await std::move(runs_lock);
    auto found = coordinator.runs.find(key->native());
    if (found == coordinator.runs.end()) co_return std::unexpected(std::string("no active generation"));
    // Taken out before the erase, which destroys the run.
    generation_id = std::move(found->second.generation_id);
    // From here progress reports find no run and are ignored.
    coordinator.runs.erase(found);
  }
  {
    auto cancelled_lock = coordinator.cancelled_mutex.lock();
    auto cancelled = co_await std::move(cancelled_lock);
    // At 64 ids the whole set is emptied and the new id starts it again, so it never holds more
    // than 64.
    if (coordinator.cancelled_ids.size() >= kMaxCancelledIds) coordinator.cancelled_ids.clear();
    // Lets `handle_result` refuse a result that the sidecar had already finished when the cancel
    // came.
    coordinator.cancelled_ids.insert(generation_id);
  }
  auto ask = ask_sidecar_to_cancel(services, coordinator.timings().cancel_timeout, generation_id, key_text);
  // Awaited with no mutex held, because the request may last up to the cancel timeout and would
  // otherwise stall reports for other workspaces.
  co_await std::move(ask);
  {
    // A settle already writing this store finishes before the manifest is marked, so neither
    // rewrite is lost in the other.
    auto locked = lock_workspace(coordinator, *key);
    auto guard = std::make_shared<runtime::KeyedLockGuard>(co_await std::move(locked));
    auto rewrite = runtime.spawn_blocking([key = *key, guard] {
      auto held = std::move(*guard);
      mark_cancelled(key);
    });
    co_await std::move(rewrite);
  }
  log::unified_log(log::LogLevel::warn, "[wiki] generation cancelled for " + key_text);
  // Built after the rewrite so that the view carries the "cancelled" error; the same view is
  // emitted and returned.
  auto build = status_view(coordinator, *key);
  auto view = co_await std::move(build);
  emit_status(*key, view);
  co_return view;
}

}  // namespace coordinator
}  // namespace quillop::wiki
