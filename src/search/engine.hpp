#pragma once

// The process-wide search service: the session index and the per-workspace file indexes,
// all kept in `search_index` inside the data folder, and the background task that fills
// the session index at start-up and then starts the session watcher.
//
// The session passes, the watcher and the file-index manager are their own modules; they
// plug into the engine through `EngineParts`, and `engine_parts()` is the one place that
// names them for the application.
//
// Lifecycle: `create`, then `start_background_indexing` once; `stop` at exit ends the
// watcher (joins its thread). A background task still running when `stop` is called starts
// no watcher.
//
// Thread-safety: every member is safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "search/session_index.hpp"
#include "search/timings.hpp"

namespace quillop::runtime {
class Runtime;
}

namespace quillop::search {

class FileIndexManager;

// The running session watcher, as the engine holds it.
class SessionWatcherHandle {
 public:
  virtual ~SessionWatcherHandle() = default;
  // Ends the watcher and joins its thread; safe to call more than once.
  virtual void stop() = 0;
};

struct EngineParts {
  // The full pass over `sessions.json`: the start-up pass and the refill of a rebuild.
  SessionIndex::Refill index_all_sessions{};
  // Starts the watcher thread over the session files of `data_dir`.
  std::function<std::unique_ptr<SessionWatcherHandle>(std::filesystem::path data_dir,
                                                      std::shared_ptr<SessionIndex> index, Timings const& timings)>
      spawn_session_watcher{};
  // An empty manager over the `workspaces` folder.
  std::function<std::shared_ptr<FileIndexManager>(std::filesystem::path workspaces_dir)> make_file_indexes{};
};

// The parts the application runs with.
EngineParts engine_parts();

class SearchEngine : public std::enable_shared_from_this<SearchEngine> {
 public:
  // Creates `search_index` in `data_dir` and opens the session index in its `sessions`
  // folder; `workspaces` is created when it can be. Errors: "Failed to create search index
  // dir: <system text>", "Failed to create session index: <text>".
  static std::expected<std::shared_ptr<SearchEngine>, std::string> create(std::filesystem::path data_dir,
                                                                          EngineParts parts, Timings timings);

  SearchEngine(SearchEngine const&) = delete;
  SearchEngine& operator=(SearchEngine const&) = delete;
  ~SearchEngine();

  // Starts `background_indexing` as a detached task on `runtime`; returns at once. The task
  // holds the engine until it ends.
  void start_background_indexing(runtime::Runtime& runtime);

  // The background task: the "[search]" start line, the full pass on the blocking pool when
  // `sessions.json` exists (its outcome logged), then the watcher, on every road.
  boost::asio::awaitable<void> background_indexing(runtime::Runtime& runtime);

  void stop();

  std::filesystem::path const& data_dir() const { return data_dir_; }
  std::shared_ptr<SessionIndex> const& session_index() const { return session_index_; }
  std::shared_ptr<FileIndexManager> const& file_indexes() const { return file_indexes_; }
  Timings const& timings() const { return timings_; }
  // Whether the background task has reached its last step, the watcher's start.
  bool watcher_started() const;

 private:
  SearchEngine(std::filesystem::path data_dir, EngineParts parts, Timings timings,
               std::shared_ptr<SessionIndex> session_index, std::shared_ptr<FileIndexManager> file_indexes);

  void start_watcher();

  std::filesystem::path data_dir_;
  EngineParts parts_;
  Timings timings_;
  std::shared_ptr<SessionIndex> session_index_;
  std::shared_ptr<FileIndexManager> file_indexes_;
  mutable std::mutex watcher_mutex_;
  std::unique_ptr<SessionWatcherHandle> watcher_;
  bool watcher_started_ = false;
  bool stopped_ = false;
};

}  // namespace quillop::search
