// The pass that drops an MCP server from every task's enabled list once the server itself is
// gone, so that no task keeps naming it. It writes "tasks.jsonl" only when some task changed,
// and like every commit it swaps the edited copy in only after the file holds it.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/try.hpp"
#include "runtime/rw_lock.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

namespace {

// Removes every entry equal to `server_id` from each task of `tasks` that lists it; returns
// how many tasks lost at least one entry. An emptied list stays present: an empty override
// (no server enabled) means something other than no override.
std::uint64_t strip_server(TaskMap& tasks, std::string const& server_id, std::int64_t now) {
  std::uint64_t changed = 0;
  for (auto& [id, shared] : tasks) {
    auto const& servers = shared->mcp_enabled_servers;
    if (!servers || std::find(servers->begin(), servers->end(), server_id) == servers->end())
      continue;
    Task task = *shared;
    std::erase(*task.mcp_enabled_servers, server_id);
    task.updated_at = now;
    shared = std::make_shared<Task const>(std::move(task));
    ++changed;
  }
  return changed;
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, std::string>>
TaskStore::remove_mcp_server_references(std::string server_id) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  auto guard = co_await runtime::RwLock::write_owned(lock_);
  std::int64_t const now = now_ms(*this);
  // The copy, the pass and the rewrite run on the blocking pool with the guard moved there,
  // so readers wait for the whole pass, the file write included.
  auto work = context_.runtime->spawn_blocking(
      [this, guard = std::move(guard), server_id = std::move(server_id),
       now]() mutable -> std::expected<std::uint64_t, std::string> {
        TaskMap copy = tasks_;
        std::uint64_t const changed = strip_server(copy, server_id, now);
        if (changed == 0) return changed;
        QUILLOP_TRY_VOID(persist_locked(copy));
        tasks_ = std::move(copy);
        return changed;
      });
  co_return co_await std::move(work);
}

}  // namespace quillop::task_store
