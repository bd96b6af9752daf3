/*
 * Opens the search folders and indexes, runs the start-up pass over the sessions in the background
 * and then hands the session index to a watcher. `create` builds the engine,
 * `start_background_indexing` spawns the coroutine, and that ends in `start_watcher`. A `stop` may
 * come at any moment: `watcher_mutex_` guards the two flags and the watcher handle, so a start and
 * a stop cannot miss each other.
 */
#include "search/engine.hpp"

#include "log/logger.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillop::search {

namespace {

// Takes the shared pointer by value: it lives in the coroutine frame and keeps the engine alive
// across the wait, which the raw `this` inside `start_watcher` depends on. `runtime` is a
// reference and must outlive the task.
boost::asio::awaitable<void> run_background_indexing(std::shared_ptr<SearchEngine> engine, runtime::Runtime& runtime,
                                                     std::function<void()> start_watcher) {
  log::unified_log(log::LogLevel::info, "[search] Starting background session indexing...");
  auto const started = std::chrono::steady_clock::now();
  std::error_code ec;
  (void)std::filesystem::status(engine->data_dir() / "sessions.json", ec);
  // A missing file sets `ec` too, so a first start without sessions goes straight to the watcher.
  if (ec) {
    log::unified_log(log::LogLevel::info, "[search] No sessions.json found, skipping initial indexing");
  } else {
    auto index = engine->session_index();
    try {
      auto work = runtime.spawn_blocking([index] { return index->index_all_sessions(); });
      auto outcome = co_await std::move(work);
      if (outcome) {
        std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - started;
        log::unified_log(log::LogLevel::info, fmt::format("[search] Background indexing complete: {} sessions indexed in {:.1f}s",
                                                          *outcome, elapsed.count()));
      } else {
        log::unified_log(log::LogLevel::error, fmt::format("[search] Background indexing failed: {}", outcome.error()));
      }
    } catch (std::exception const& e) {
      log::unified_log(log::LogLevel::error, fmt::format("[search] Background indexing task panicked: {}", e.what()));
    } catch (...) {
      log::unified_log(log::LogLevel::error, "[search] Background indexing task panicked: unknown failure");
    }
  }
  // On every road: the watcher keeps the index current even after a failed pass.
  start_watcher();
}

}  // namespace

SearchEngine::SearchEngine(std::filesystem::path data_dir, EngineParts parts, Timings timings,
                           std::shared_ptr<SessionIndex> session_index, std::shared_ptr<FileIndexManager> file_indexes)
    : data_dir_(std::move(data_dir)), parts_(std::move(parts)), timings_(timings),
      session_index_(std::move(session_index)), file_indexes_(std::move(file_indexes)) {}

SearchEngine::~SearchEngine() { stop(); }

std::expected<std::shared_ptr<SearchEngine>, std::string> SearchEngine::create(std::filesystem::path data_dir,
                                                                               EngineParts parts, Timings timings) {
  auto const root = data_dir / "search_index";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // If the check itself fails, its own error is kept; `not_a_directory` stands for a path that
  // exists but is something else.
  if (!ec && !std::filesystem::is_directory(root, ec))
    ec = ec ? ec : std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("Failed to create search index dir: {}", ec.message()));

  auto session_index = SessionIndex::create(root / "sessions", data_dir, parts.index_all_sessions);
  if (!session_index) return std::unexpected(fmt::format("Failed to create session index: {}", session_index.error()));

  auto const workspaces = root / "workspaces";
  // The file-index operations report their own errors when this folder is missing.
  std::filesystem::create_directories(workspaces, ec);
  std::shared_ptr<FileIndexManager> file_indexes;
  if (parts.make_file_indexes) file_indexes = parts.make_file_indexes(workspaces);

  // The moves come last, since the steps above still read `data_dir` and `parts`. `new` is needed
  // because `make_shared` cannot call the private constructor.
  return std::shared_ptr<SearchEngine>(new SearchEngine(std::move(data_dir), std::move(parts), timings,
                                                        std::move(*session_index), std::move(file_indexes)));
}

void SearchEngine::start_background_indexing(runtime::Runtime& runtime) {
  // Detached: the task holds the engine until it has started the watcher.
  (void)runtime.spawn(background_indexing(runtime));
}

// Not a coroutine itself: `shared_from_this` runs at the call, so a shared pointer must already
// hold the engine, as after `create`.
boost::asio::awaitable<void> SearchEngine::background_indexing(runtime::Runtime& runtime) {
  return run_background_indexing(shared_from_this(), runtime, [this] { start_watcher(); });
}

void SearchEngine::start_watcher() {
  std::lock_guard lock(watcher_mutex_);
  if (stopped_ || watcher_started_) return;
  // Set under the same lock as the spawn: a second call starts nothing, and `stop` either finds
  // the handle or has already barred the start. It turns true even when there is no watcher part.
  watcher_started_ = true;
  if (parts_.spawn_session_watcher) watcher_ = parts_.spawn_session_watcher(data_dir_, session_index_, timings_);
}

void SearchEngine::stop() {
  // The handle is moved out under the lock and stopped after its release, so the join holds up
  // nobody who needs the mutex. A later call, such as the destructor's, finds it empty.
  std::unique_ptr<SessionWatcherHandle> watcher;
  {
    std::lock_guard lock(watcher_mutex_);
    stopped_ = true;
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->stop();
}

bool SearchEngine::watcher_started() const {
  std::lock_guard lock(watcher_mutex_);
  return watcher_started_;
}

}  // namespace quillop::search
