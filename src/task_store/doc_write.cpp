// Writing one of the documents a user owns: the status check, the document and the task's
// `updatedAt` are one step of the store, so no status move or run commit can slip between
// the check and the write.

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/try.hpp"
#include "runtime/rw_lock.hpp"
#include "task_center/task_op_error.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

boost::asio::awaitable<std::expected<void, std::string>> TaskStore::write_doc(std::string id,
                                                                              std::string file_name,
                                                                              std::string content) {
  QUILLOP_CO_TRY_VOID(ensure_writable());
  auto guard = co_await runtime::RwLock::write_owned(lock_);
  Change<void> change =
      [this, id = std::move(id), file_name = std::move(file_name),
       content = std::move(content)](TaskMap& copy) -> std::expected<void, std::string> {
    auto entry = copy.find(id);
    if (entry == copy.end())
      return std::unexpected(task_center::TaskOpError::not_found(id).to_text());
    Task task = *entry->second;
    if (task.deleted) return std::unexpected(task_center::TaskOpError::already_deleted().to_text());
    if (task.status == task_center::TaskStatus::running ||
        task.status == task_center::TaskStatus::verifying)
      return std::unexpected(task_center::TaskOpError::update_rejected_while_running().to_text());
    QUILLOP_TRY(auto folder, task_docs_dir(id));
    QUILLOP_TRY_VOID(write_atomic_text(folder / file_name, content));
    task.updated_at = now_ms(*this);
    put_task(copy, std::move(task));
    return {};
  };
  co_return co_await commit_locked<void>(std::move(guard), std::move(change));
}

}  // namespace quillop::task_store
