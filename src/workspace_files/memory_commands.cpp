/*
 * Answers the memory commands by turning call arguments into calls on memory_files and the results
 * into JSON. A handler reads its arguments first and returns at the first one that fails, then
 * gives a lambda to run_task, which maps a value, an error text or an exception to a
 * CommandResult. run_task calls the lambda before it returns, so the lambdas may capture the
 * handler's locals by reference. memory_commands binds the handlers to their names on the blocking
 * pool.
 */
#include "workspace_files/memory_commands.hpp"

#include "json/record.hpp"
#include "runtime/clock.hpp"
#include "workspace_files/memory_files.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <optional>
#include <string>

namespace quillop::workspace_files {
namespace {

using framework::command_error;
using framework::CommandCall;
using framework::CommandResult;
using memory_files::MemoryFileEntry;
using memory_files::MemoryLayer;

// Writes an absent number as null instead of dropping the key: an entry without a budget gives
// null, one with a budget of 6144 gives 6144.
boost::json::value optional_number(std::optional<std::uint64_t> number) {
  return number ? boost::json::value(*number) : boost::json::value(nullptr);
}

// Inventory, create and rename share this shape, so an entry has the same keys whichever of them
// returned it.
boost::json::object entry_json(MemoryFileEntry const& entry) {
  return {{"layer", memory_files::spelling(entry.layer)},
          {"relativePath", entry.relative_path},
          {"displayName", entry.display_name},
          {"bytes", entry.bytes},
          {"modifiedMs", entry.modified_ms},
          {"budgetBytes", optional_number(entry.budget_bytes)},
          {"deletable", entry.deletable},
          {"editable", entry.editable},
          {"exists", entry.exists}};
}

// Runs the operation of one command; what it throws is answered as the task's failure,
// "memory {op} task failed: " and its description.
template <class Work>
CommandResult run_task(std::string_view operation, Work&& work) {
  // Built before the try block so that both catch handlers can use it; the operation "read" gives
  // "memory read task failed: ".
  std::string const prefix = "memory " + std::string(operation) + " task failed: ";
  try {
    auto done = work();
    // A refusal returned by the work keeps its own text; the prefix is for exceptions only.
    if (!done) return command_error(done.error());
    return CommandResult(std::move(*done));
  } catch (std::exception const& error) {
    return command_error(prefix + error.what());
  } catch (...) {
    // Takes what does not derive from std::exception, so such a throw becomes an answer as well.
    return command_error(prefix + "unknown failure");
  }
}

using Answer = std::expected<boost::json::value, std::string>;

CommandResult cmd_memory_inventory(CommandCall const& call) {
  auto workspace = call.args().required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  // The return type is spelled out because the returns differ in type, std::unexpected here and a
  // JSON array there, and both convert to Answer.
  return run_task("inventory", [&]() -> Answer {
    auto inventory = memory_files::memory_inventory(*workspace);
    if (!inventory) return std::unexpected(std::move(inventory).error());
    boost::json::array entries;
    entries.reserve(inventory->size());
    for (auto const& entry : *inventory) entries.push_back(entry_json(entry));
    return entries;
  });
}

CommandResult cmd_memory_read(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  auto relative = args.required<std::string>("relativePath");
  if (!relative) return command_error(relative.error());
  return run_task("read", [&]() -> Answer {
    auto read = memory_files::memory_read(*workspace, *relative);
    if (!read) return std::unexpected(std::move(read).error());
    // A missing file is answered as a success too, so exists goes out with the content to tell it
    // from an empty file.
    return boost::json::object{{"content", read->content},
                               {"bytes", read->bytes},
                               {"modifiedMs", read->modified_ms},
                               {"exists", read->exists}};
  });
}

CommandResult cmd_memory_write(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  auto relative = args.required<std::string>("relativePath");
  if (!relative) return command_error(relative.error());
  auto content = args.required<std::string>("content");
  if (!content) return command_error(content.error());
  // Two levels: the outer value holds an error when the argument cannot be read, the inner one is
  // empty when the caller sent none.
  auto expected = args.optional<std::string>("expectedContent");
  if (!expected) return command_error(expected.error());
  return run_task("write", [&]() -> Answer {
    std::optional<std::string_view> expectation;
    // An empty string still counts as an expectation, to which memory_write gives its own meaning.
    // The view points into `expected`, which outlives the call.
    if (*expected) expectation = **expected;
    auto written = memory_files::memory_write(*workspace, *relative, *content, expectation);
    if (!written) return std::unexpected(std::move(written).error());
    return boost::json::object{{"bytes", written->bytes}, {"modifiedMs", written->modified_ms}};
  });
}

CommandResult cmd_memory_create(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  auto layer = args.required<MemoryLayer>("layer");
  if (!layer) return command_error(layer.error());
  auto name = args.optional<std::string>("name");
  if (!name) return command_error(name.error());
  return run_task("create", [&]() -> Answer {
    // A name left out is passed on as an empty one, which for the daily layer means today's date.
    auto created = memory_files::memory_create(*workspace, *layer, name->value_or(""),
                                               runtime::system_clock());
    if (!created) return std::unexpected(std::move(created).error());
    return entry_json(*created);
  });
}

CommandResult cmd_memory_rename(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  auto relative = args.required<std::string>("relativePath");
  if (!relative) return command_error(relative.error());
  auto new_name = args.required<std::string>("newName");
  if (!new_name) return command_error(new_name.error());
  return run_task("rename", [&]() -> Answer {
    auto renamed = memory_files::memory_rename(*workspace, *relative, *new_name);
    if (!renamed) return std::unexpected(std::move(renamed).error());
    return entry_json(*renamed);
  });
}

CommandResult cmd_memory_delete(CommandCall const& call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  auto relative = args.required<std::string>("relativePath");
  if (!relative) return command_error(relative.error());
  return run_task("delete", [&]() -> Answer {
    auto deleted = memory_files::delete_memory_file(*workspace, *relative);
    if (!deleted) return std::unexpected(std::move(deleted).error());
    // There is nothing to report on success, so the answer is null, also when the file was already
    // gone.
    return boost::json::value(nullptr);
  });
}

}  // namespace

std::vector<framework::Command> memory_commands() {
  return {
      framework::on_blocking_pool("cmd_memory_inventory", &cmd_memory_inventory),
      framework::on_blocking_pool("cmd_memory_read", &cmd_memory_read),
      framework::on_blocking_pool("cmd_memory_write", &cmd_memory_write),
      framework::on_blocking_pool("cmd_memory_create", &cmd_memory_create),
      framework::on_blocking_pool("cmd_memory_rename", &cmd_memory_rename),
      framework::on_blocking_pool("cmd_memory_delete", &cmd_memory_delete),
  };
}

}  // namespace quillop::workspace_files
