#pragma once

// What every changing operation of the store is built from: the copy-and-swap commit (its
// member templates), the clock that stamps task times, and the road of task events to the
// interface.
//
// A commit holds the store's write lock from the copy to the swap; the copy, the caller's
// change (with any disk work of its own) and the rewrite of "tasks.jsonl" run on the blocking
// pool with the owned guard moved there. A failed change or rewrite drops the copy, so the
// live map is exactly what it was and nothing needs restoring.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

// The store's internals for its own operations (the live map is replaced only here).
struct StoreAccess {
  static TaskMap& live_map(TaskStore& store) { return store.tasks_; }
};

// Milliseconds since the Unix epoch on `clock`, the system clock when none is given.
std::int64_t now_ms(runtime::Clock const* clock = nullptr);
// The same on the store's clock (its context's, else the system clock).
std::int64_t now_ms(TaskStore const& store);

// Sends the interface event `name` to every window through the store's neighbours; before
// the application can send events it is dropped. No result.
void emit_task_event(TaskStore const& store, std::string_view name,
                     boost::json::value const& payload);

template <class T>
boost::asio::awaitable<std::expected<T, std::string>> TaskStore::commit(Change<T> change) {
  auto guard = co_await runtime::RwLock::write_owned(lock_);
  co_return co_await commit_locked<T>(std::move(guard), std::move(change));
}

template <class T>
boost::asio::awaitable<std::expected<T, std::string>> TaskStore::commit_locked(
    runtime::OwnedRwLockGuard guard, Change<T> change) {
  // A store that could not read its file must never overwrite it with what it holds.
  if (auto writable = ensure_writable(); !writable) co_return std::unexpected(writable.error());
  auto work = context_.runtime->spawn_blocking(
      [this, guard = std::move(guard),
       change = std::move(change)]() mutable -> std::expected<T, std::string> {
        TaskMap copy = tasks_;
        auto result = change(copy);
        if (!result) return result;
        if (auto persisted = persist_locked(copy); !persisted)
          return std::unexpected(persisted.error());
        tasks_ = std::move(copy);
        return result;
      });
  co_return co_await std::move(work);
}

}  // namespace quillop::task_store
