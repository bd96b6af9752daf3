/*
 * Assembles a sidecar launch as plain data and turns it into the options for the process starter;
 * nothing here starts a process. The helpers append arguments and environment changes to a
 * `SidecarCommand`, and `spawn_options` then copies the result, so every change must be made
 * before that call. The child's environment has two layers: this process's own without the launch
 * contract's variables, and the command's changes kept beside it. Raising the open-files limit
 * stands apart, since it alters this process and not the command.
 */
#include "sidecar/sidecar_command.hpp"

#include "log/logger.hpp"
#include "time/uuid.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>
#include <array>
#include <mutex>

// POSIX leaves this declaration to the program, so it is made here at global scope, outside the
// namespace.
extern char** environ;

namespace quillop::sidecar {

using log::LogLevel;

namespace {

// Variables of the launch contract that are set per launch; an inherited value must never
// leak into a sidecar (a session sidecar must not see a delete authority, for one).
constexpr std::array<std::string_view, 9> kContractVariables{
    "QUILLOP_SESSION_DELETE_AUTHORITY=", "QUILLOP_SIDECAR_CALLER_SECRET=", "QUILLOP_SIDECAR_ID=",
    "QUILLOP_SIDECAR_GENERATION=",       "QUILLOP_MANAGEMENT_PORT=",       "QUILLOP_MANAGEMENT_TOKEN=",
    "QUILLOP_RUNTIME=",                  "QUILLOP_RUNTIME_SOURCE=",        "QUILLOP_REMOTE_AUTHORITY="};

}  // namespace

// Entries come in the two forms of `environment_changes`. The first '=' splits, so "A=b=c" sets A
// to "b=c"; a bare "A" becomes a removal, and an empty entry is dropped.
void add_host_environment(SidecarCommand& command, SidecarHost const& host) {
  std::vector<std::string> service_environment;
  host.add_service_environment(service_environment);
  for (auto const& entry : service_environment) {
    auto equals = entry.find('=');
    if (equals != std::string::npos)
      command.set_env(entry.substr(0, equals), entry.substr(equals + 1));
    else if (!entry.empty())
      command.unset_env(entry);
  }
  // Read after the service entries, so a real port replaces one they may have set. A missing or
  // zero port leaves before the token is looked at.
  auto management = host.management_port();
  if (!management || *management == 0) return;
  command.set_env("QUILLOP_MANAGEMENT_PORT", std::to_string(*management));
  // The token goes only beside a port: without one it would name no server.
  if (auto token = host.management_token(); token && !token->empty())
    command.set_env("QUILLOP_MANAGEMENT_TOKEN", *token);
}

// The program appears twice: as the file to run and as the child's argument 0. `command.arguments`
// therefore must not contain it.
process::SpawnOptions spawn_options(SidecarCommand const& command) {
  process::SpawnOptions options;
  options.program = command.program.native();
  options.arguments.push_back(command.program.native());
  options.arguments.insert(options.arguments.end(), command.arguments.begin(),
                           command.arguments.end());
  options.environment = inherited_sidecar_environment();
  options.extra_environment = command.environment_changes;
  options.working_directory = command.working_directory;
  // The two pipes need a reader for as long as the child lives: a full pipe blocks the writer.
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  return options;
}

// The prefixes end in '=', so only whole names match: "QUILLOP_RUNTIME=" does not drop a variable
// called QUILLOP_RUNTIME_X. A null `environ` gives an empty list.
std::vector<std::string> inherited_sidecar_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool contract = false;
    for (auto prefix : kContractVariables) contract |= text.starts_with(prefix);
    if (!contract) entries.emplace_back(text);
  }
  return entries;
}

// Both earlier forms of the key go first, which leaves one entry per key: after removing A and
// then setting it to 1, only "A=1" remains. The '=' in the prefix keeps "AB=2" untouched.
void SidecarCommand::set_env(std::string_view key, std::string_view value) {
  std::string prefix = std::string(key) + "=";
  std::erase_if(environment_changes,
                [&](std::string const& entry) { return entry.starts_with(prefix) || entry == key; });
  environment_changes.push_back(prefix + std::string(value));
}

// The bare key has to stay in the list. Erasing the entries alone would let an inherited value
// through.
void SidecarCommand::unset_env(std::string_view key) {
  std::string prefix = std::string(key) + "=";
  std::erase_if(environment_changes,
                [&](std::string const& entry) { return entry.starts_with(prefix) || entry == key; });
  environment_changes.emplace_back(key);
}

// Looks at the changes only, never at the inherited environment. A removed variable answers
// nothing, one set to "" answers an empty string.
std::optional<std::string> SidecarCommand::env(std::string_view key) const {
  std::string prefix = std::string(key) + "=";
  for (auto it = environment_changes.rbegin(); it != environment_changes.rend(); ++it)
    if (it->starts_with(prefix)) return it->substr(prefix.size());
  return std::nullopt;
}

void append_sidecar_entrypoint_args(SidecarCommand& command, std::filesystem::path const& script,
                                    uint16_t port, SidecarRole role) {
  // Only the last suffix counts: "index.ts" gets the loader, "server-dist.js" does not, and a file
  // named just ".ts" has no suffix. Node reads its own options before the script, so the loader
  // must be added first.
  auto name = script.filename().native();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "ts") {
    command.arguments.emplace_back("--import");
    command.arguments.emplace_back("tsx/esm");
  }
  command.arguments.push_back(script.native());
  command.arguments.emplace_back("--port");
  command.arguments.push_back(std::to_string(port));
  // `SIDECAR_PROCESS_PATTERNS` holds the same text to recognise sidecars, so the two must change
  // together.
  command.arguments.emplace_back(kSidecarMarkerArgument);
  command.arguments.emplace_back("--sidecar-role");
  command.arguments.emplace_back(role == SidecarRole::session ? "session" : "global");
}

std::optional<std::string> configure_session_delete_authority(SidecarCommand& command,
                                                              SidecarRole role) {
  if (role == SidecarRole::session) return std::nullopt;
  std::string token = time::Uuid::random_v4().to_string();
  command.set_env("QUILLOP_SESSION_DELETE_AUTHORITY", token);
  return token;
}

std::expected<net::CallerSecret, std::string> configure_caller_secret(SidecarCommand& command,
                                                                     uint16_t port) {
  auto secret = net::CallerSecret::issue(port);
  // Set only on success; a failure leaves the command unchanged and passes on to the caller.
  if (secret) command.set_env(net::kCallerSecretVariable, secret->value());
  return secret;
}

// A hard limit of 4096 gives 4096, 1048576 gives 65536. The target never exceeds the hard limit,
// so no privilege is needed to reach it.
uint64_t open_files_target(uint64_t hard, bool hard_unlimited) {
  constexpr uint64_t cap = 65536;
  return hard_unlimited ? cap : std::min(hard, cap);
}

// Child processes inherit the limit when they are created, so this must run before the first
// launch that needs it. A failed attempt counts as done and is not repeated.
void raise_open_files_limit_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log::unified_log(LogLevel::warn, "[sidecar] Failed to get current file descriptor limit");
      return;
    }
    uint64_t const soft = limit.rlim_cur;
    uint64_t const hard = limit.rlim_max;
    uint64_t const target = open_files_target(hard, limit.rlim_max == RLIM_INFINITY);
    bool const soft_unlimited = limit.rlim_cur == RLIM_INFINITY;
    // The limit is only ever raised: 256 becomes the target, 100000 stays. Copying `limit` keeps
    // the hard value, which an unprivileged process could not raise again once lowered.
    if (!soft_unlimited && soft < target) {
      rlimit raised = limit;
      raised.rlim_cur = target;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        log::unified_log(
            LogLevel::info,
            fmt::format("[sidecar] Increased file descriptor limit: {} -> {} (hard limit: {})",
                        soft, target, hard));
      else
        log::unified_log(
            LogLevel::warn,
            fmt::format(
                "[sidecar] Failed to increase file descriptor limit (current: {}, target: {})",
                soft, target));
      return;
    }
    log::unified_log(
        LogLevel::info,
        fmt::format("[sidecar] File descriptor limit already sufficient: {} (hard: {})", soft,
                    hard));
  });
}

}  // namespace quillop::sidecar
