/*
 * Derives a normalised runtime identity from parsed configuration or session data, and compares
 * such an identity with what a sidecar reports. The file readers only load a document and hand it
 * to the matching "_in" function, which holds the lookup rules and can be used without a file.
 * Their results are built by RuntimeIdentity::make, so the class invariants hold whatever the
 * files contain. The drift check reduces both sides to labels through source_label before
 * comparing them.
 */
#include "agent_runtime/runtime_identity.hpp"

#include "identity/data_folder.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "log/logger.hpp"
#include "workspace_files/workspace_path.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"

#include <boost/json.hpp>


namespace quillop::agent_runtime::runtime_identity {

namespace {

constexpr std::string_view kCodexRuntime = "codex";

// Null means that the value is not an object or lacks the key. A member whose JSON value is null
// still gives a non-null pointer, so callers check the type as well.
boost::json::value const* member(boost::json::value const& value, std::string_view key) {
  auto const* object = value.if_object();
  if (object == nullptr) return nullptr;
  return object->if_contains(key);
}

// Answers a copy, so the text does not depend on the parsed document staying alive. A member of
// another type counts as missing.
std::optional<std::string> text_member(boost::json::value const& value, std::string_view key) {
  auto const* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

bool text_member_is(boost::json::value const& value, std::string_view key,
                    std::string_view expected) {
  auto found = text_member(value, key);
  return found && *found == expected;
}

// Only the JSON boolean counts; the text "true" or the number 1 is false.
bool bool_member_is_true(boost::json::value const& value, std::string_view key) {
  auto const* found = member(value, key);
  return found != nullptr && found->is_bool() && found->as_bool();
}

// The parsed file of the data folder, or nothing for every kind of miss.
std::optional<boost::json::value> read_data_file(std::string_view name) {
  // The folder is looked up and the file read on each call, with nothing cached, so an edited file
  // takes effect at the next call.
  auto dir = identity::quillop_data_dir();
  if (!dir) return std::nullopt;
  auto const whole = quillop::fs::read_file(*dir / name);
  if (!whole) return std::nullopt;
  auto parsed = json::parse(quillop::fs::strip_bom(*whole));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

RuntimeIdentity RuntimeIdentity::make(std::optional<std::string> runtime,
                                      std::optional<std::string> source) {
  // Tested before the runtime is looked at, so ("builtin", "managed-provider") becomes "codex"
  // with the managed source.
  if (source && *source == kManagedProviderSource)
    return RuntimeIdentity(std::string(kCodexRuntime), std::string(kManagedProviderSource));
  std::string name =
      runtime && !runtime->empty() ? std::move(*runtime) : std::string(kBuiltinRuntime);
  if (name == kBuiltinRuntime) return RuntimeIdentity(std::move(name), std::nullopt);
  // The passed source is dropped here: ("codex", "other") and ("codex", nothing) give equal
  // identities.
  return RuntimeIdentity(std::move(name), std::string(kSystemCliSource));
}

std::string_view source_label(std::optional<std::string_view> runtime,
                              std::optional<std::string_view> source) {
  // Here the runtime is tested first, the reverse of make: ("builtin", "managed-provider") is
  // labelled "builtin". The views returned refer to constants, not to the arguments, so they may
  // outlive them.
  if (!runtime || runtime->empty() || *runtime == kBuiltinRuntime) return kBuiltinRuntime;
  if (source && *source == kManagedProviderSource) return kManagedProviderSource;
  return kSystemCliSource;
}

std::string_view source_label(RuntimeIdentity const& identity) {
  return source_label(std::string_view(identity.runtime()), identity.runtime_source());
}

std::optional<std::string> default_runtime_from_cfg(boost::json::value const& config) {
  if (text_member_is(config, "defaultRuntime", kCodexRuntime)) return std::string(kCodexRuntime);
  return std::nullopt;
}

// Missing or wrongly typed members of the gate, the install and the sign-in all answer false. The
// disabled list is the exception: if it is absent or not an array, nothing counts as disabled, and
// entries that are not text are ignored.
bool managed_codex_provider_ready(boost::json::value const& config) {
  if (!bool_member_is_true(config, "managedCodexProviderDevGate")) return false;
  auto const* install = member(config, "managedCodexRuntimeInstall");
  if (install == nullptr || !bool_member_is_true(*install, "usable")) return false;
  if (auto const* disabled = member(config, "disabledProviderIds");
      disabled != nullptr && disabled->is_array()) {
    for (auto const& id : disabled->as_array())
      if (id.is_string() && id.as_string() == "codex-sub") return false;
  }
  auto const* auth = member(config, "managedCodexAuth");
  if (auth == nullptr || !text_member_is(*auth, "status", "valid")) return false;
  auto method = text_member(*auth, "authMethod");
  return method && (*method == "access-token" || *method == "chatgpt");
}

std::optional<RuntimeIdentity> agent_runtime_identity_in(boost::json::value const& config,
                                                         std::string_view workspace) {
  auto const* agents = member(config, "agents");
  if (agents == nullptr || !agents->is_array()) return std::nullopt;
  // Normalised once before the loop; each agent's folder goes through the same function, so
  // different spellings that normalise alike still match.
  std::string const wanted =
      workspace_files::normalize_workspace_path_identity(text::decode_utf8_lossy(workspace));
  for (auto const& agent : agents->as_array()) {
    // An entry without a text folder ends the search, not only that entry.
    auto path = text_member(agent, "workspacePath");
    if (!path) return std::nullopt;
    // The first agent whose folder matches decides the answer; each path below this line returns.
    if (workspace_files::normalize_workspace_path_identity(*path) != wanted) continue;

    // If the managed provider is chosen but not ready, the agent is not rejected: its own runtime
    // is tried next, then the configured default.
    if (text_member_is(agent, "providerId", "codex-sub") && managed_codex_provider_ready(config))
      return RuntimeIdentity::make(std::string(kCodexRuntime), std::string(kManagedProviderSource));
    // A runtime of "builtin" is treated like an absent one and falls through to the default. An
    // empty text does enter this branch, and make turns it into "builtin".
    if (auto runtime = text_member(agent, "runtime"); runtime && *runtime != kBuiltinRuntime) {
      std::optional<std::string> source;
      if (auto const* runtime_config = member(agent, "runtimeConfig"))
        source = text_member(*runtime_config, "source");
      return RuntimeIdentity::make(std::move(runtime), std::move(source));
    }
    if (default_runtime_from_cfg(config))
      return RuntimeIdentity::make(std::string(kCodexRuntime), std::nullopt);
    // An agent without a runtime of its own and without a "codex" default gives nothing, not a
    // "builtin" identity, so callers cannot tell it from an unlisted workspace.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RuntimeIdentity> session_runtime_identity_in(boost::json::value const& sessions,
                                                           std::string_view session_id) {
  auto const* entries = sessions.if_array();
  if (entries == nullptr) return std::nullopt;
  for (auto const& entry : *entries) {
    auto id = text_member(entry, "id");
    // An entry without a text id is passed over and the search continues, unlike in the agent
    // lookup above.
    if (!id || *id != session_id) continue;
    // A listed session without a recorded runtime gives the "builtin" identity, while an unlisted
    // session gives nothing.
    return RuntimeIdentity::make(text_member(entry, "runtime"),
                                 text_member(entry, "runtimeSource"));
  }
  return std::nullopt;
}

std::optional<RuntimeIdentity> resolve_agent_runtime_identity_from_config(
    std::string_view workspace) {
  auto config = read_data_file("config.json");
  if (!config) return std::nullopt;
  return agent_runtime_identity_in(*config, workspace);
}

std::optional<std::string> resolve_agent_runtime_from_config(std::string_view workspace) {
  auto identity = resolve_agent_runtime_identity_from_config(workspace);
  // Nothing is passed on as nothing; it is not replaced by "builtin" here.
  if (!identity) return std::nullopt;
  return identity->runtime();
}

std::optional<RuntimeIdentity> resolve_session_runtime_identity_full(std::string_view session_id) {
  auto sessions = read_data_file("sessions.json");
  if (!sessions) return std::nullopt;
  return session_runtime_identity_in(*sessions, session_id);
}

// The site goes only into the message and has no influence on the verdict.
std::expected<void, std::string> validate_sidecar_runtime_invariant(
    std::string_view session_id, RuntimeIdentity const& expected,
    std::optional<std::string_view> sidecar_runtime,
    std::optional<std::string_view> sidecar_runtime_source, std::string_view site) {
  std::string_view const running =
      sidecar_runtime && !sidecar_runtime->empty() ? *sidecar_runtime : kBuiltinRuntime;
  // Labels are compared because a sidecar's raw source may be absent. A "codex" sidecar without a
  // source is labelled "system-cli": it passes against a "system-cli" identity and is rejected
  // against a "managed-provider" one, although the runtime names are equal.
  std::string_view const running_label = source_label(running, sidecar_runtime_source);
  std::string_view const expected_label = source_label(expected);
  if (running == expected.runtime() && running_label == expected_label) return {};
  std::string text = "session=" + std::string(session_id) + " site=" + std::string(site) +
                     " sidecar_runtime=" + std::string(running) +
                     " sidecar_runtime_source=" + std::string(running_label) +
                     " expected_runtime=" + expected.runtime() +
                     " expected_runtime_source=" + std::string(expected_label);
  // Logged before the return, because the same text is then moved into the error.
  log::unified_log(log::LogLevel::error,
                      "[sidecar][runtime-drift-on-reuse] " + text + " \u2014 rejecting reuse");
  return std::unexpected(std::move(text));
}

}  // namespace quillop::agent_runtime::runtime_identity
