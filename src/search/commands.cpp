/*
 * Serves the search commands: queries over sessions, workspace files, tasks and thoughts, plus the
 * status, refresh and removal of indexes. Handlers with arguments read them first and look up the
 * engine afterwards, so a bad argument is reported ahead of a missing engine. Index work and task
 * matching go to a blocking thread with captured copies of what they need, and the coroutine
 * resumes with the outcome. Failures become command errors, except that a failed index removal is
 * logged and still answered with null.
 */
#include "search/commands.hpp"

#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "search/engine.hpp"
#include "search/file_indexer.hpp"
#include "search/record_search.hpp"
#include "search/session_indexer.hpp"
#include "search/timings.hpp"
#include "task_store/task_store.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "thought/thought_store.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

namespace quillop::search {

namespace {

using framework::CommandCall;
using framework::CommandResult;
namespace path_safety = workspace_files::path_safety;

// Used when the call leaves the limit out. An explicit 0 is kept, since `value_or` replaces just
// an absent value.
constexpr std::size_t kDefaultLimit = 50;
constexpr std::size_t kDefaultMaxMatchesPerFile = 10;
constexpr std::string_view kNoEngine = "search engine not initialized";

template <class T>
CommandResult answer(T const& value) {
  return CommandResult(json::to_value(value));
}

// Gets a text out of a failure caught by `catch (...)`: rethrowing it is the way to reach its type
// again. The pointer must not be null, which holds for `std::current_exception()` inside a
// handler. A thrown value that is no `std::exception`, such as an int, gives the fixed text.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (std::exception const& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The canonical root of `workspace` as text, for the index keys of search and refresh.
std::expected<std::string, std::string> canonical_workspace(std::string_view workspace) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(std::move(root.error()));
  // A path may hold bytes that are not UTF-8, while this key is also written into a JSON manifest,
  // so it is turned into valid text here.
  return text::decode_utf8_lossy(root->native());
}

// A blank query gets an empty result without waiting for the index, but after the engine check:
// with no engine even a blank query is an error.
boost::asio::awaitable<CommandResult> cmd_search_sessions(CommandCall call) {
  auto const args = call.args();
  auto query = args.required<std::string>("query");
  if (!query) co_return framework::command_error(query.error());
  // Two levels: the outer failure is an argument that cannot be read, the inner empty optional one
  // that was left out and gets the default.
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) co_return framework::command_error(limit.error());
  auto engine = call.app.try_state<SearchEngine>();
  if (!engine) co_return framework::command_error(kNoEngine);
  // Owned text rather than a view into `query`: the closure copies it and so depends on nothing in
  // this coroutine's frame.
  auto const trimmed = std::string(text::trim(*query));
  if (trimmed.empty()) co_return CommandResult(boost::json::value(to_json(SessionSearchResult{})));
  // A rebuild holds the index for a whole re-index, so the search waits on a blocking thread.
  auto work = call.app.runtime().spawn_blocking(
      [index = engine->session_index(), trimmed, count = limit->value_or(kDefaultLimit)] {
        return session_indexer::search(*index, trimmed, static_cast<std::size_t>(count));
      });
  auto found = co_await std::move(work);
  if (!found) co_return framework::command_error(found.error());
  co_return CommandResult(boost::json::value(to_json(*found)));
}

// Searches under the canonical root, the same key the refresh uses, so it meets the index a
// refresh built. A blank query returns before the root is validated: with a wrong workspace it
// still gives an empty result, not an error.
boost::asio::awaitable<CommandResult> cmd_search_workspace_files(CommandCall call) {
  auto const args = call.args();
  auto query = args.required<std::string>("query");
  if (!query) co_return framework::command_error(query.error());
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) co_return framework::command_error(limit.error());
  auto max_matches = args.optional<std::uint64_t>("maxMatchesPerFile");
  if (!max_matches) co_return framework::command_error(max_matches.error());
  auto engine = call.app.try_state<SearchEngine>();
  if (!engine) co_return framework::command_error(kNoEngine);
  auto const trimmed = std::string(text::trim(*query));
  if (trimmed.empty()) co_return answer(FileSearchResult{});
  auto root = canonical_workspace(*workspace);
  if (!root) co_return framework::command_error(root.error());
  auto work = call.app.runtime().spawn_blocking(
      [indexes = engine->file_indexes(), trimmed, root = std::move(*root),
       count = static_cast<std::size_t>(limit->value_or(kDefaultLimit)),
       per_file = static_cast<std::size_t>(max_matches->value_or(kDefaultMaxMatchesPerFile))] {
        return indexes->search(trimmed, root, count, per_file);
      });
  // Declared outside the `try` so that a returned error and a thrown one leave through the same
  // check below.
  std::expected<FileSearchResult, std::string> found;
  try {
    found = co_await std::move(work);
  } catch (std::exception const& error) {
    found = std::unexpected(std::string("file search task panicked: ") + error.what());
  }
  if (!found) co_return framework::command_error(found.error());
  co_return answer(*found);
}

// Matches tasks from the task store, not from an index. The query goes on as sent, without the
// trimming of the session and file searches. A missing store gives an empty result, where a
// missing engine gives an error.
boost::asio::awaitable<CommandResult> cmd_search_tasks(CommandCall call) {
  auto const args = call.args();
  auto query = args.required<std::string>("query");
  if (!query) co_return framework::command_error(query.error());
  auto workspace_id = args.optional<std::string>("workspaceId");
  if (!workspace_id) co_return framework::command_error(workspace_id.error());
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) co_return framework::command_error(limit.error());
  if (!call.app.try_state<SearchEngine>()) co_return framework::command_error(kNoEngine);
  auto store = call.app.try_state<task_store::TaskStore>();
  if (!store) co_return answer(TaskSearchResult{});
  auto const started = std::chrono::steady_clock::now();
  task_center::TaskListFilter filter;
  // A `workspaceId` that was left out passes on as an empty optional.
  filter.workspace_id = std::move(*workspace_id);
  auto tasks = co_await store->list(std::move(filter));
  // Matching may read every task's `task.md`: file work, off the runtime's workers.
  auto work = call.app.runtime().spawn_blocking(
      [tasks = std::move(tasks), sent = *query, count = static_cast<std::size_t>(limit->value_or(kDefaultLimit))] {
        return search_tasks_in(tasks, sent, count);
      });
  auto result = co_await std::move(work);
  // The closure took a copy of the query, so its text is still there for this line. The time
  // includes the listing of the tasks and the wait for a blocking thread.
  log::unified_log(log::LogLevel::info, fmt::format("[search] task query={} → {} hits ({:.1f}ms)", *query,
                                                    result.hits.size(), elapsed_ms_since(started)));
  co_return answer(result);
}

// Works like the task search, but the matching runs right in the coroutine once the store has
// given its list.
boost::asio::awaitable<CommandResult> cmd_search_thoughts(CommandCall call) {
  auto const args = call.args();
  auto query = args.required<std::string>("query");
  if (!query) co_return framework::command_error(query.error());
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) co_return framework::command_error(limit.error());
  if (!call.app.try_state<SearchEngine>()) co_return framework::command_error(kNoEngine);
  auto store = call.app.try_state<thought::ThoughtStore>();
  if (!store) co_return answer(ThoughtSearchResult{});
  auto const started = std::chrono::steady_clock::now();
  // Archived thoughts are asked for too, so they can be found like the current ones.
  auto thoughts = co_await store->list(thought::ThoughtListFilter{.archived = thought::ThoughtArchiveFilter::all});
  auto const result = search_thoughts_in(thoughts, *query, static_cast<std::size_t>(limit->value_or(kDefaultLimit)));
  log::unified_log(log::LogLevel::info, fmt::format("[search] thought query={} → {} hits ({:.1f}ms)", *query,
                                                    result.hits.size(), elapsed_ms_since(started)));
  co_return answer(result);
}

// Reports how many documents the session index holds and where the indexes are kept. A failed
// count fails the whole command, so the folder is not reported without a count.
boost::asio::awaitable<CommandResult> cmd_search_index_status(CommandCall call) {
  auto engine = call.app.try_state<SearchEngine>();
  if (!engine) co_return framework::command_error(kNoEngine);
  // The count waits for the slot a rebuild holds, so it waits on a blocking thread.
  auto work = call.app.runtime().spawn_blocking([index = engine->session_index()] { return index->doc_count(); });
  auto count = co_await std::move(work);
  if (!count) co_return framework::command_error(count.error());
  boost::json::object status;
  status["session_doc_count"] = *count;
  // Must stay the folder name that `SearchEngine::create` uses: the path is put together here, not
  // asked of the engine.
  status["index_dir"] = text::decode_utf8_lossy((engine->data_dir() / "search_index").native());
  co_return CommandResult(boost::json::value(std::move(status)));
}

boost::asio::awaitable<CommandResult> cmd_refresh_workspace_index(CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto engine = call.app.try_state<SearchEngine>();
  if (!engine) co_return framework::command_error(kNoEngine);
  auto root = canonical_workspace(*workspace);
  if (!root) co_return framework::command_error(root.error());
  auto work = call.app.runtime().spawn_blocking(
      [indexes = engine->file_indexes(), root = std::move(*root)] { return indexes->refresh_or_create(root); });
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> refreshed;
  try {
    refreshed = co_await std::move(work);
  } catch (std::exception const& error) {
    refreshed = std::unexpected(std::string("workspace index refresh task panicked: ") + error.what());
  }
  if (!refreshed) co_return framework::command_error(refreshed.error());
  // The answer is a two-element array, the total first, then the changes. With 120 files walked, 3
  // of them edited and 1 other gone since the last pass, it is [120, 4]: removed files count as
  // changes.
  co_return CommandResult(boost::json::value(boost::json::array{refreshed->first, refreshed->second}));
}

// Drops the index of the text as given and, since search and refresh key by the canonical
// root, the index of the canonical root too: a trailing "/" or a linked path must still
// delete what a refresh built.
std::expected<void, std::string> invalidate_both_keys(FileIndexManager& indexes, std::string const& workspace) {
  // The outcome for the text as given is kept while the second key is tried, so a failure here
  // does not keep the canonical index from being dropped.
  auto dropped = indexes.invalidate_index(workspace);
  auto root = canonical_workspace(workspace);
  // A root that fails validation is no error here: the first drop then stands alone. Equal texts
  // are one key and need no second pass.
  if (root && *root != workspace) {
    auto canonical = indexes.invalidate_index(*root);
    // The first error wins; the second is reported when the first drop succeeded.
    if (dropped && !canonical) dropped = std::unexpected(std::move(canonical.error()));
  }
  return dropped;
}

// Passes the workspace on unvalidated, so an index can be dropped even for a folder that does not
// pass validation. A failed removal reaches the log, not the caller.
boost::asio::awaitable<CommandResult> cmd_invalidate_workspace_index(CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) co_return framework::command_error(workspace.error());
  auto engine = call.app.try_state<SearchEngine>();
  if (!engine) co_return framework::command_error(kNoEngine);
  auto work = call.app.runtime().spawn_blocking(
      [indexes = engine->file_indexes(), workspace = std::move(*workspace)] {
        return invalidate_both_keys(*indexes, workspace);
      });
  try {
    auto dropped = co_await std::move(work);
    if (!dropped)
      log::unified_log(log::LogLevel::error, "[search] Failed to invalidate workspace index: " + dropped.error());
  } catch (...) {
    log::unified_log(log::LogLevel::error,
                     "[search] Workspace index invalidation task panicked: " + describe(std::current_exception()));
  }
  co_return CommandResult(boost::json::value(nullptr));
}

}  // namespace

// The handlers have internal linkage, so this list is what makes them reachable from outside; a
// new handler has no effect until it is added here.
std::vector<framework::Command> commands() {
  return {
      framework::as_runtime_task("cmd_search_sessions", &cmd_search_sessions),
      framework::as_runtime_task("cmd_search_workspace_files", &cmd_search_workspace_files),
      framework::as_runtime_task("cmd_search_tasks", &cmd_search_tasks),
      framework::as_runtime_task("cmd_search_thoughts", &cmd_search_thoughts),
      framework::as_runtime_task("cmd_search_index_status", &cmd_search_index_status),
      framework::as_runtime_task("cmd_refresh_workspace_index", &cmd_refresh_workspace_index),
      framework::as_runtime_task("cmd_invalidate_workspace_index", &cmd_invalidate_workspace_index),
  };
}

}  // namespace quillop::search
