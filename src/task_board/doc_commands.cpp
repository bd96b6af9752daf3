/*
 * Answers the read, write and open-folder commands for a task's documents. Arguments are parsed
 * first, and a task must pass the store's get_ordinary gate before its folder or files are
 * touched; the first failure ends the command with its text. Reading and opening go to the
 * runtime's blocking pool as closures that own what they need, while a write is handed to the
 * store as a single operation.
 */
#include "task_board/doc_commands.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/os_error.hpp"
#include "framework/shell_open.hpp"
#include "runtime/runtime.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "text/utf8.hpp"

namespace quillop::task_board {

namespace {

using framework::CommandCall;
using framework::CommandResult;

constexpr std::string_view kStoreNotInitialized = "task store not initialized";

boost::asio::awaitable<CommandResult> cmd_task_read_doc(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto doc = args.required<std::string>("doc");
  if (!doc) co_return framework::command_error(doc.error());

  auto store = call.app.try_state<task_store::TaskStore>();
  if (!store) co_return framework::command_error(kStoreNotInitialized);
  auto task = co_await store->get_ordinary(*id);
  if (!task) co_return framework::command_error(task.error());
  // The argument is a document's short name, turned into a file name here. A name the mapping
  // refuses ends the command before the folder is worked out.
  auto file_name = task_store::task_doc_filename(*doc);
  if (!file_name) co_return framework::command_error(file_name.error());
  auto folder = task_store::task_docs_dir(task->id);
  if (!folder) co_return framework::command_error(folder.error());

  // The closure owns the folder and the name, so the pool thread reads nothing from this
  // coroutine's frame.
  auto read = [folder = std::move(*folder), name = *file_name] {
    return task_store::read_task_doc(folder, name);
  };
  auto text = co_await store->context().runtime->spawn_blocking(std::move(read));
  if (!text) co_return framework::command_error(text.error());
  co_return CommandResult(boost::json::value(std::move(*text)));
}

boost::asio::awaitable<CommandResult> cmd_task_write_doc(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto doc = args.required<std::string>("doc");
  if (!doc) co_return framework::command_error(doc.error());
  auto content = args.required<std::string>("content");
  if (!content) co_return framework::command_error(content.error());

  // The name decides first: the agents' documents are refused whatever the task.
  auto file_name = task_store::task_doc_filename(*doc);
  // The test below compares the mapped file name, not the argument: "progress" has become
  // "progress.md" by then and is refused.
  if (!file_name) co_return framework::command_error(file_name.error());
  if (*file_name == "progress.md" || *file_name == "alignment.md")
    co_return framework::command_error(*file_name + " is AI-owned and not writable via this API");

  auto store = call.app.try_state<task_store::TaskStore>();
  if (!store) co_return framework::command_error(kStoreNotInitialized);
  auto task = co_await store->get_ordinary(*id);
  if (!task) co_return framework::command_error(task.error());
  // The id, name and content are given away only here, after the gate has used the id.
  auto written =
      co_await store->write_doc(std::move(*id), std::move(*file_name), std::move(*content));
  if (!written) co_return framework::command_error(written.error());
  co_return CommandResult(nullptr);
}

// Blocking, so it is run on the pool. A null opener is allowed and becomes an error, but only
// after the folder has been created, so the folder stays on disk even when nothing can open it.
std::expected<void, std::string> open_folder(framework::ShellOpen const* opener,
                                             std::filesystem::path const& folder) {
  std::error_code error;
  // A folder that already exists sets no error, so opening the same task twice works.
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("mkdir task dir: " + base::os_error_text(error));
  if (!opener) return std::unexpected(std::string("open finder: no opener is registered"));
  auto opened = opener->open(text::decode_utf8_lossy(folder.native()));
  if (!opened) return std::unexpected("open finder: " + opened.error());
  return {};
}

boost::asio::awaitable<CommandResult> cmd_task_open_docs_dir(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());

  auto store = call.app.try_state<task_store::TaskStore>();
  if (!store) co_return framework::command_error(kStoreNotInitialized);
  auto task = co_await store->get_ordinary(*id);
  if (!task) co_return framework::command_error(task.error());
  auto folder = task_store::task_docs_dir(*id);
  if (!folder) co_return framework::command_error(folder.error());

  auto opener = call.app.try_state<framework::ShellOpen>();
  // The captured shared pointer keeps the opener alive until the pool has finished with it. It may
  // be null, which open_folder checks itself.
  auto open = [opener, folder = std::move(*folder)] { return open_folder(opener.get(), folder); };
  auto opened = co_await store->context().runtime->spawn_blocking(std::move(open));
  if (!opened) co_return framework::command_error(opened.error());
  co_return CommandResult(nullptr);
}

}  // namespace

std::vector<framework::Command> doc_commands() {
  return {framework::as_runtime_task("cmd_task_read_doc", &cmd_task_read_doc),
          framework::as_runtime_task("cmd_task_write_doc", &cmd_task_write_doc),
          framework::as_runtime_task("cmd_task_open_docs_dir", &cmd_task_open_docs_dir)};
}

}  // namespace quillop::task_board
