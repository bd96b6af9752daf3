#pragma once

// The rules a task's request must meet before it is stored, shared by creation, the
// migration of legacy cron tasks and the update. Pure text work: nothing here consults the
// file system or the store.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::task_store {

// The longest task name, in Unicode scalar values of the trimmed name.
inline constexpr std::size_t max_task_name_chars = 120;

// The trimmed name must not be empty ("task name is empty") nor longer than 120 characters
// ("task name exceeds 120 chars"). The stored name keeps its surrounding white space.
std::expected<void, std::string> validate_task_name(std::string_view name);

// The workspace path trimmed of white space: "workspacePath is empty" when nothing is
// left, "workspacePath must be absolute: {trimmed}" when it does not begin with "/". The
// path is not resolved: "." and ".." parts and symbolic links stay.
std::expected<std::string, std::string> canonicalize_workspace_path(std::string_view path);

// A provider override runs on the built-in runtime unless the request names one: a present
// provider id (even blank) without a runtime sets the runtime to "builtin".
void pin_runtime_for_provider_id(std::optional<std::string> const& provider_id,
                                 std::optional<std::string>& runtime);

// A provider id needs a model, and the external "codex" runtime manages its own provider, so
// it refuses one. Presence counts, not content: an empty text is present.
std::expected<void, std::string> validate_task_provider_routing(
    std::optional<std::string> const& provider_id, std::optional<std::string> const& model,
    std::optional<std::string> const& runtime);

// True when `kind`, trimmed, is one of the system-managed kinds ("memory_gardener",
// "memory_molt", "memory_auto_update_batch").
bool is_system_managed_kind(std::string_view kind);

// The managed kind to store: unset when absent or blank, the trimmed kind when it is a
// system-managed one, else "unsupported managedKind: {trimmed}".
std::expected<std::optional<std::string>, std::string> normalize_managed_kind(
    std::optional<std::string> const& managed_kind);

}  // namespace quillop::task_store
