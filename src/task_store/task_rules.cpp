/*
 * Checks and normalises single fields of a task request, each function standing alone and keeping
 * no state. Refusals come back as text; only pin_runtime_for_provider_id changes its argument in
 * place.
 */
#include "task_store/task_rules.hpp"

#include <array>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quillop::task_store {

namespace {

constexpr std::array<std::string_view, 3> system_managed_kinds = {
    "memory_gardener",
    "memory_molt",
    "memory_auto_update_batch",
};

}  // namespace

std::expected<void, std::string> validate_task_name(std::string_view name) {
  auto const trimmed = text::trim(name);
  if (trimmed.empty()) return std::unexpected(std::string("task name is empty"));
  // Counts characters, not bytes: 120 characters of three bytes each take 360 bytes and still
  // pass.
  if (text::count_chars(trimmed) > max_task_name_chars) {
    return std::unexpected(std::string("task name exceeds 120 chars"));
  }
  return {};
}

std::expected<std::string, std::string> canonicalize_workspace_path(std::string_view path) {
  auto const trimmed = text::trim(path);
  if (trimmed.empty()) return std::unexpected(std::string("workspacePath is empty"));
  // The empty case has returned already, so front() has a character to read. "~/work" is refused,
  // as no home folder is expanded.
  if (trimmed.front() != '/') {
    return std::unexpected("workspacePath must be absolute: " + std::string(trimmed));
  }
  return std::string(trimmed);
}

void pin_runtime_for_provider_id(std::optional<std::string> const& provider_id,
                                 std::optional<std::string>& runtime) {
  // A runtime that was named stays, even "codex", which validate_task_provider_routing then
  // refuses.
  if (provider_id && !runtime) runtime = "builtin";
}

std::expected<void, std::string> validate_task_provider_routing(
    std::optional<std::string> const& provider_id, std::optional<std::string> const& model,
    std::optional<std::string> const& runtime) {
  // The pairing is one-way: a model without a provider passes. When both rules are broken, this
  // message wins.
  if (provider_id && !model) {
    return std::unexpected(std::string(
        "providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model"));
  }
  if (provider_id && runtime && *runtime == "codex") {
    return std::unexpected(
        "外部 runtime '" + *runtime +
        "' 自管 provider — 不允许同时指定 providerId（请在该 runtime 自身的设置中切换 provider）");
  }
  return {};
}

bool is_system_managed_kind(std::string_view kind) {
  auto const trimmed = text::trim(kind);
  for (auto const known : system_managed_kinds) {
    // Case counts: " memory_molt " matches, "Memory_Molt" does not.
    if (trimmed == known) return true;
  }
  return false;
}

std::expected<std::optional<std::string>, std::string> normalize_managed_kind(
    std::optional<std::string> const& managed_kind) {
  if (!managed_kind) return std::optional<std::string>{};
  auto const trimmed = text::trim(*managed_kind);
  if (trimmed.empty()) return std::optional<std::string>{};
  // Stores the trimmed text, so a later exact comparison with a listed kind still holds.
  if (is_system_managed_kind(trimmed)) return std::optional<std::string>(std::string(trimmed));
  return std::unexpected("unsupported managedKind: " + std::string(trimmed));
}

}  // namespace quillop::task_store
