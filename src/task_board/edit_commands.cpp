/*
 * Carries out the changes asked for in the interface: parse the input, find the store, pass the
 * gate where a task already exists, call one store operation and answer the task or null. Thoughts
 * are linked or unlinked only after the task change has succeeded, and a failure there is logged
 * without changing the reply. The status move differs by holding the task's control lock itself
 * from the gate to the end. Alignment metadata is written straight to disk on the blocking pool
 * and uses the store only for its clock.
 */
#include "task_board/edit_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/os_error.hpp"
#include "log/logger.hpp"
#include "task_board/command_services.hpp"
#include "task_center/alignment_session_metadata.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_inputs.hpp"
#include "task_scheduler/controller.hpp"
#include "task_store/store_commit.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "text/debug_escape.hpp"
#include "thought/thought_store.hpp"

namespace quillop::task_board {

namespace {

using framework::CommandCall;
using framework::CommandResult;
using task_center::Task;
using task_center::TaskStatus;

constexpr std::string_view kThoughtStoreUnavailable = "thought store not initialized";

// The shared ending of update, status move, archive and append. The two creates and the delete
// don't use it, because they still have a thought to deal with after the store has succeeded.
CommandResult task_answer(std::expected<Task, std::string> const& result) {
  if (!result) return framework::command_error(result.error());
  return CommandResult(task_reply(*result));
}

// A move to "stopped" of a task that is already at rest is no move: the record stays as it
// is, and only what may still execute for it is ended.
bool at_rest(TaskStatus status) {
  // The switch has no default, so a compiler that warns about unhandled enumerators will point
  // here when a status is added. A deleted task does not count as at rest: a request to stop it
  // goes on to the store's status move, which decides.
  switch (status) {
    case TaskStatus::done:
    case TaskStatus::blocked:
    case TaskStatus::stopped:
    case TaskStatus::archived:
      return true;
    case TaskStatus::todo:
    case TaskStatus::running:
    case TaskStatus::verifying:
    case TaskStatus::deleted:
      return false;
  }
  // Reached only by a value outside the enumerators; it is treated as not at rest, which leaves
  // the decision to the store.
  return false;
}

// Marks the new task on the thought it came from. The task exists whatever happens here: a
// failure is only logged.
boost::asio::awaitable<void> link_source_thought(framework::AppHandle const& app,
                                                 std::string thought_id, std::string task_id) {
  auto thoughts = app.try_state<thought::ThoughtStore>();
  // Starts as the message for a missing thought store and is replaced only when linking itself
  // fails, so the single log line below covers both cases.
  std::string failure(kThoughtStoreUnavailable);
  if (thoughts) {
    // The thought id is not needed again and is moved; the task id is passed as a copy because the
    // log line still names it.
    auto linked = co_await thoughts->link_task(std::move(thought_id), task_id);
    if (linked) co_return;
    failure = std::move(linked).error();
  }
  log::unified_log(log::LogLevel::warn,
                   "[task] created " + task_id + " but thought link_task failed: " + failure);
}

boost::asio::awaitable<CommandResult> cmd_task_create_direct(CommandCall call) {
  auto input = call.args().required<task_center::TaskCreateDirectInput>("input");
  if (!input) co_return framework::command_error(input.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  // Copied before the input is moved into the store on the next line; reading it from the input
  // afterwards would find a moved-from value.
  auto source_thought_id = input->source_thought_id;
  auto created = co_await store->create_direct(std::move(*input));
  if (!created) co_return framework::command_error(created.error());
  // The thought store is reached only once the task store's operation has returned.
  if (source_thought_id)
    co_await link_source_thought(call.app, std::move(*source_thought_id), created->id);
  co_return CommandResult(task_reply(*created));
}

boost::asio::awaitable<CommandResult> cmd_task_create_from_alignment(CommandCall call) {
  auto input = call.args().required<task_center::TaskCreateFromAlignmentInput>("input");
  if (!input) co_return framework::command_error(input.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  // Unlike the direct create, no thought id is saved beforehand: the store may find one that the
  // request lacked, so the created task is the one to ask.
  auto created = co_await store->create_from_alignment(std::move(*input));
  if (!created) co_return framework::command_error(created.error());
  // The task's own: the request's thought, or the one the session's metadata named.
  if (created->source_thought_id)
    co_await link_source_thought(call.app, *created->source_thought_id, created->id);
  co_return CommandResult(task_reply(*created));
}

boost::asio::awaitable<CommandResult> cmd_task_update(CommandCall call) {
  auto input = call.args().required<task_center::TaskUpdateInput>("input");
  if (!input) co_return framework::command_error(input.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  // Only the gate's verdict matters here; its copy of the task is dropped and the reply comes from
  // the update. The input must stay whole until this check is over, since its id is read here.
  auto gate = co_await store->get_ordinary(input->id);
  if (!gate) co_return framework::command_error(gate.error());
  auto updated = co_await store->update(std::move(*input));
  co_return task_answer(updated);
}

// Takes one of two paths after the gate. Asking for "stopped" on a task that is "done" ends any
// execution and answers the task as read, still "done". Asking for "stopped" on a "running" task,
// or for any other status, goes through the store's transition.
boost::asio::awaitable<CommandResult> cmd_task_update_status(CommandCall call) {
  auto input = call.args().required<task_center::UiTaskUpdateStatusInput>("input");
  if (!input) co_return framework::command_error(input.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  // Held across the gate and the stop or the move, so nothing changes the task between them.
  std::vector<std::string> control_key{input->id};
  // The key is a copy, so the input's id is still there for the gate and the move. The held lock
  // is handed on to the scheduler or the store, whose calls here are the variants that expect the
  // caller to hold it. It stays in scope until the reply has been built.
  auto control = co_await store->context().task_control->acquire(std::move(control_key));
  auto task = co_await store->get_ordinary(input->id);
  if (!task) co_return framework::command_error(task.error());

  if (input->status == TaskStatus::stopped && at_rest(task->status)) {
    // Without a scheduler there is nothing to end and the task is answered directly. With one, a
    // failed stop becomes the command's error, even though the record was not going to change.
    if (auto scheduler = task_scheduler_of(call.app)) {
      auto stopped = co_await scheduler->stop_with_control_held(task->id, control);
      if (!stopped) co_return framework::command_error(stopped.error());
    }
    co_return CommandResult(task_reply(*task));
  }
  // Last use of the input, so its id and message can be moved. The actor and source are fixed
  // here, not taken from the request, so a caller cannot present the move as someone else's.
  task_store::TaskUpdateStatusInput move{.id = std::move(input->id),
                                         .status = input->status,
                                         .actor = task_center::TransitionActor::user,
                                         .source = task_center::TransitionSource::ui,
                                         .message = std::move(input->message)};
  // Arms nothing: a move to "running" changes the status only.
  auto moved = co_await store->update_status_with_task_control_held(std::move(move), control);
  co_return task_answer(moved);
}

boost::asio::awaitable<CommandResult> cmd_task_archive(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  // The result has two layers: the outer one fails when the argument cannot be read, the inner one
  // is empty when no message was given. Only the first ends the command; an absent message is
  // passed on as absent.
  auto message = args.optional<std::string>("message");
  if (!message) co_return framework::command_error(message.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  auto gate = co_await store->get_ordinary(*id);
  if (!gate) co_return framework::command_error(gate.error());
  task_store::TaskUpdateStatusInput move{.id = std::move(*id),
                                         .status = TaskStatus::archived,
                                         .actor = task_center::TransitionActor::user,
                                         .source = task_center::TransitionSource::ui,
                                         .message = std::move(*message)};
  // No control lock is held at this point, so this is the plain update_status, which takes the
  // lock itself, and not the variant used by the status move.
  auto archived = co_await store->update_status(std::move(move));
  co_return task_answer(archived);
}

boost::asio::awaitable<CommandResult> cmd_task_delete(CommandCall call) {
  auto id = call.args().required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  // This copy is kept past the removal: it still holds the source thought id, which decides below
  // whether there is a thought to update.
  auto gate = co_await store->get_ordinary(*id);
  if (!gate) co_return framework::command_error(gate.error());
  // The id is passed without being moved, because the unlink and the log line both use it after
  // the removal.
  auto removed = co_await store->remove(*id);
  if (!removed) co_return framework::command_error(removed.error());
  // A task that came from no thought is finished here. The remaining paths also answer null, so
  // the caller cannot tell from the reply whether the unlink worked.
  if (!gate->source_thought_id) co_return CommandResult(boost::json::value(nullptr));

  // The task stays deleted whatever happens to its thought: a failure is only logged, and the
  // thought keeps listing the task in memory and on disk.
  auto thoughts = call.app.try_state<thought::ThoughtStore>();
  std::string failure(kThoughtStoreUnavailable);
  if (thoughts) {
    auto unlinked = co_await thoughts->unlink_task(*gate->source_thought_id, *id);
    if (unlinked) co_return CommandResult(boost::json::value(nullptr));
    failure = std::move(unlinked).error();
  }
  log::unified_log(log::LogLevel::warn,
                   "[task] deleted " + *id + " but thought unlink_task failed: " + failure);
  co_return CommandResult(boost::json::value(nullptr));
}

boost::asio::awaitable<CommandResult> cmd_task_append_session(CommandCall call) {
  auto const args = call.args();
  auto id = args.required<std::string>("id");
  if (!id) co_return framework::command_error(id.error());
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) co_return framework::command_error(session_id.error());
  auto store = task_store_of(call.app);
  if (!store) co_return framework::command_error(kStoreUnavailable);

  auto gate = co_await store->get_ordinary(*id);
  if (!gate) co_return framework::command_error(gate.error());
  // The store refuses a read-only state, locks the sessions the task will protect (again
  // whenever they changed while it waited), appends, and announces a new session only after
  // every lock is released.
  auto appended = co_await store->append_session(std::move(*id), std::move(*session_id));
  co_return task_answer(appended);
}

// The request's strings gathered as owned values, so that they can be moved to a pool thread
// together and outlive the call's arguments.
struct AlignmentMetadataRequest {
  std::string alignment_session_id;
  std::string workspace_id;
  std::string workspace_path;
  std::optional<std::string> source_thought_id;
};

// Blocking: the folder and the file.
std::expected<void, std::string> write_alignment_metadata(AlignmentMetadataRequest request,
                                                          std::int64_t now) {
  // Refers into the request. The id is the one required string that is not moved out below, so the
  // reference is still good for the log line at the end.
  auto const& id = request.alignment_session_id;
  // The id becomes part of a path, so it is checked before the folder is worked out or anything is
  // created. The second argument is the name the caller used for it.
  if (auto safe = task_store::validate_safe_id(id, "alignmentSessionId"); !safe)
    return std::unexpected(safe.error());
  auto folder = task_store::task_docs_dir(id);
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return std::unexpected("mkdir alignment dir: " + base::os_error_text(error));

  // The workspace strings are moved, but the thought id is copied because the log line reads it
  // from the request after the file is written.
  task_center::AlignmentSessionMetadata const metadata{
      .workspace_id = std::move(request.workspace_id),
      .workspace_path = std::move(request.workspace_path),
      .source_thought_id = request.source_thought_id,
      .created_at = now};
  // The folder has to exist by now, which is why it is created first. A failed write is returned
  // before the log line, so the log reports only files that were written.
  if (auto written =
          task_store::write_atomic_text(*folder / "metadata.json", metadata.to_file_text());
      !written)
    return std::unexpected(written.error());
  log::unified_log(
      log::LogLevel::debug,
      "[task] wrote alignment metadata id=" + id + " thought=" +
          (request.source_thought_id ? "Some(" + text::quote_debug(*request.source_thought_id) + ")"
                                     : std::string("None")));
  return {};
}

boost::asio::awaitable<CommandResult> cmd_task_write_alignment_metadata(CommandCall call) {
  auto const args = call.args();
  auto alignment_session_id = args.required<std::string>("alignmentSessionId");
  if (!alignment_session_id) co_return framework::command_error(alignment_session_id.error());
  auto workspace_id = args.required<std::string>("workspaceId");
  if (!workspace_id) co_return framework::command_error(workspace_id.error());
  auto workspace_path = args.required<std::string>("workspacePath");
  if (!workspace_path) co_return framework::command_error(workspace_path.error());
  auto source_thought_id = args.optional<std::string>("sourceThoughtId");
  if (!source_thought_id) co_return framework::command_error(source_thought_id.error());

  // The store's clock stamps task times; the session's file is stamped by the same.
  auto store = task_store_of(call.app);
  // The store is optional for this command alone: without one the time comes from the overload
  // that takes no store, and the file is still written. The time is read before the work is
  // queued, so waiting for a pool thread does not shift it.
  std::int64_t const now = store ? task_store::now_ms(*store) : task_store::now_ms();
  AlignmentMetadataRequest request{.alignment_session_id = std::move(*alignment_session_id),
                                   .workspace_id = std::move(*workspace_id),
                                   .workspace_path = std::move(*workspace_path),
                                   .source_thought_id = std::move(*source_thought_id)};
  // The lambda is mutable because its body moves the captured request out; it is therefore good
  // for one run only.
  auto work = call.app.runtime().spawn_blocking([request = std::move(request), now]() mutable {
    return write_alignment_metadata(std::move(request), now);
  });
  auto written = co_await std::move(work);
  if (!written) co_return framework::command_error(written.error());
  co_return CommandResult(boost::json::value(nullptr));
}

}  // namespace

// The names are what callers ask for, so renaming a function here leaves the interface alone,
// while changing a string breaks its callers.
std::vector<framework::Command> edit_commands() {
  return {
      framework::as_runtime_task("cmd_task_create_direct", &cmd_task_create_direct),
      framework::as_runtime_task("cmd_task_create_from_alignment", &cmd_task_create_from_alignment),
      framework::as_runtime_task("cmd_task_write_alignment_metadata",
                                 &cmd_task_write_alignment_metadata),
      framework::as_runtime_task("cmd_task_update", &cmd_task_update),
      framework::as_runtime_task("cmd_task_update_status", &cmd_task_update_status),
      framework::as_runtime_task("cmd_task_archive", &cmd_task_archive),
      framework::as_runtime_task("cmd_task_delete", &cmd_task_delete),
      framework::as_runtime_task("cmd_task_append_session", &cmd_task_append_session),
  };
}

}  // namespace quillop::task_board
