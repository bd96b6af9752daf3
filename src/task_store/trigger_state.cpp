#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {

std::expected<std::filesystem::path, std::string> TaskStore::trigger_state_path(
    std::string_view task_id) const {
  if (auto checked = validate_safe_id(task_id, "taskId"); !checked)
    return std::unexpected(checked.error());
  auto path = docs_root_ / std::string(task_id) / "trigger-state.json";
  // The id check already keeps the path inside; this guards against a change of that rule.
  auto const relative = path.lexically_relative(docs_root_);
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(std::string("trigger state path escaped Task artifact root"));
  return path;
}

std::expected<void, std::string> TaskStore::remove_trigger_state_file(
    std::string_view task_id) const {
  auto path = trigger_state_path(task_id);
  if (!path) return std::unexpected(path.error());
  int const error = ::unlink(path->c_str()) == 0 ? 0 : errno;
  if (error != 0 && error != ENOENT)
    return std::unexpected("remove " + path->string() + ": " + base::os_error_text(error));
  return {};
}

}  // namespace quillop::task_store
