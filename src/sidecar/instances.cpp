/*
 * Starts, stops and looks up sidecars by tab key in a registry shared under one mutex. A start
 * passes the update gate and the startup barrier, then launches a child: it is spawned and
 * recorded under the lock, waited for without the lock, and confirmed or removed under the lock
 * again. Since the record can change during that wait, each outcome first checks that key and port
 * still match. Lookups read the keyed instances first and then fall back to session activations.
 * Global sidecars get a temporary folder whose name carries the creator's pid, which lets a later
 * cleanup tell abandoned folders from those in use.
 */
#include "sidecar/instances.hpp"

#include "fs/folder_listing.hpp"
#include "log/logger.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "sidecar/blocking_wait.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/output_relays.hpp"
#include "sidecar/sidecar_command.hpp"
#include "sidecar/health.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "runtime/clock.hpp"
#include "text/utf8.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillop::sidecar::instances {

using log::LogLevel;

namespace {

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

constexpr std::string_view kGlobalFolderPrefix = "quillop-global-";
constexpr std::size_t kGlobalFolderSuffixLength = 6;  // mkdtemp's XXXXXX

// The pid of a name "quillop-global-<pid>-XXXXXX", or nothing for any other name.
std::optional<pid_t> pid_of_global_folder(std::string_view name) {
  if (!name.starts_with(kGlobalFolderPrefix)) return std::nullopt;
  name.remove_prefix(kGlobalFolderPrefix.size());
  // For "quillop-global-4321-aB3dE9" the rest is "4321-aB3dE9": the dash is at 4, the suffix has
  // six alphanumeric characters, and the result is 4321.
  auto const dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto const suffix = name.substr(dash + 1);
  if (suffix.size() != kGlobalFolderSuffixLength) return std::nullopt;
  for (char c : suffix)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  // The digits must reach exactly to the dash, so "43x1" is refused, as is a number too large for
  // pid_t. Zero and negative values must not pass, because kill() would take them as process
  // groups rather than one process.
  if (error != std::errc{} || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only tests that the pid exists. EPERM means it exists but belongs
// to someone else, so it counts as running. A pid reused by another program also counts, which
// errs towards keeping a folder.
bool pid_runs(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string url_for(uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// Requires the registry lock, which both callers hold while they walk the activations.
bool instance_with_port_runs(SidecarManager& manager, uint16_t port) {
  for (auto& [key, instance] : manager.instances)
    if (instance.port == port && instance.is_running()) return true;
  return false;
}

// One launch on the next free candidate port; `port_held` when another program turned out to
// listen there (our child is ended by then).
struct LaunchAnswer {
  LaunchAnswer(std::expected<uint16_t, StartError> answer, bool held = false)
      : port(std::move(answer)), port_held(held) {}
  LaunchAnswer(std::unexpected<StartError> error) : port(std::move(error)) {}
  LaunchAnswer(uint16_t value) : port(value) {}
  std::expected<uint16_t, StartError> port;
  bool port_held = false;
};

LaunchAnswer launch_once(SidecarServices& services, std::string const& key,
                         std::optional<std::filesystem::path> agent_dir, SidecarRole role);

}  // namespace

// The pid in the name is what remove_stale_global_agent_dirs later parses, so the pattern here and
// the parser must change together. mkdtemp replaces the six X characters in place, which is why
// the same string is the finished path on success.
std::expected<std::filesystem::path, std::string> create_global_agent_dir() {
  auto root = global_agent_dir_root();
  std::string pattern = (root / fmt::format("{}{}-XXXXXX", kGlobalFolderPrefix, ::getpid())).string();
  log(LogLevel::info,
      fmt::format("[sidecar] Creating temp agent directory: {}", debug_text(pattern)));
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::string text = fmt::format(
        "[sidecar] Failed to create temp directory {}: {}. Check permissions on TEMP directory "
        "({}). This directory "
        "is required for Global Sidecar to store runtime data.",
        debug_text(pattern), std::strerror(errno), root.string());
    log(LogLevel::error, text);
    return std::unexpected(text);
  }
  return std::filesystem::path(pattern);
}

// A relative or empty TMPDIR is ignored in favour of "/tmp", so the folder does not depend on the
// working directory.
std::filesystem::path global_agent_dir_root() {
  char const* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

// Works in two passes, first collecting names and then deleting, so the folder is not changed
// while it is being listed. Returns the number removed, which is 0 when the root cannot be opened.
int remove_stale_global_agent_dirs(std::filesystem::path const& root) {
  auto listing = fs::FolderListing::open(AT_FDCWD, root.c_str());
  if (!listing) return 0;
  std::vector<std::string> stale;
  while (auto entry = listing->next()) {
    auto pid = pid_of_global_folder(entry->name);
    // Folders of this process are skipped too, since a sidecar started by it may be using one.
    if (!pid || *pid == ::getpid() || pid_runs(*pid)) continue;
    struct stat status {};
    // The entry itself is examined, not a link's target, so a link with a matching name fails the
    // directory test below. Folders owned by another user are left alone as well.
    if (::fstatat(listing->fd(), entry->name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) continue;
    stale.emplace_back(entry->name);
  }
  int removed = 0;
  for (auto const& name : stale) {
    std::error_code failure;
    // remove_all never follows a link: one inside is removed as a link.
    std::filesystem::remove_all(root / name, failure);
    if (failure) {
      log(LogLevel::warn, fmt::format("[sidecar] Failed to remove leftover global folder {}: {}",
                                      debug_path(root / name), failure.message()));
      // One folder that cannot be removed does not stop the others; it is just not counted.
      continue;
    }
    ++removed;
    log(LogLevel::info,
        fmt::format("[sidecar] Removed leftover global folder {}", debug_path(root / name)));
  }
  return removed;
}

// Blocks the calling thread through the barrier and the health wait, so it belongs on a blocking
// worker. The global key must come without a folder, because each launch creates its own, and
// every other key must bring one. Both mismatches are refused before anything is started.
std::expected<uint16_t, StartError> start_tab_sidecar(
    SidecarServices& services, std::string const& key,
    std::optional<std::filesystem::path> agent_dir) {
  auto& clock = services.clock();
  auto const& t = services.timings();
  bool const is_global = key == kGlobalKey;
  if (is_global && agent_dir)
    return std::unexpected(StartError::agent_dir_not_allowed(key));
  if (!is_global && !agent_dir) return std::unexpected(StartError::agent_dir_missing(key));
  SidecarRole const role = is_global ? SidecarRole::global : SidecarRole::session;

  // The permit stays in scope until this function returns, so it covers every relaunch and health
  // wait, not just the first spawn.
  auto permit = services.update_gate().begin_spawn_permit();
  if (!permit) return std::unexpected(StartError::update_in_progress());
  raise_open_files_limit_once();
  // This wait comes before any launch takes the registry lock, so lookups are not held up by it.
  services.startup_barrier().wait(clock, t, t.barrier_timeout);

  // A port another program took between the check and our child's listen is left for the
  // next candidate, a few times over.
  for (int relaunch = 0;; ++relaunch) {
    auto launched = launch_once(services, key, agent_dir, role);
    // Only a held port leads to another round. If kPortHeldRelaunches were 3, rounds 0 to 3 would
    // give at most four launches, and the last one's "not ready" error would be returned.
    if (!launched.port_held || relaunch == kPortHeldRelaunches) return std::move(launched.port);
  }
}

namespace {

// Spawns and records the child in one locked block, then waits for its health unlocked. The lock
// must be released first: the liveness probe takes the same mutex from a runtime worker while this
// thread blocks on the result, so holding it would deadlock.
LaunchAnswer launch_once(SidecarServices& services, std::string const& key,
                         std::optional<std::filesystem::path> agent_dir, SidecarRole role) {
  SidecarHost const& host = services.host();
  SidecarRegistryHandle const& registry = services.registry();
  auto& clock = services.clock();
  auto const& t = services.timings();
  bool const is_global = role == SidecarRole::global;
  uint16_t port = 0;
  int group = 0;
  {
    std::unique_lock lock(registry->mutex);
    auto& manager = registry->manager;
    // An instance that already runs is reused, and its port is returned without a new health wait.
    if (auto* existing = manager.find_instance(key); existing && existing->is_running()) {
      log(LogLevel::info, fmt::format("[sidecar] Tab {} already has running instance on port {}",
                                      key, existing->port));
      return existing->port;
    }
    manager.take_instance(key);  // dropped here: a starting or exited instance is replaced

    auto node = spawn::find_node_executable(host);
    if (!node) return std::unexpected(StartError::node_not_found(spawn::diagnose_node_not_found(host)));
    auto script = spawn::find_server_script(host);
    if (!script) return std::unexpected(StartError::script_not_found());

    bool found_port = false;
    for (int attempt = 0; attempt < kPortSearchAttempts && !found_port; ++attempt) {
      port = manager.take_port_candidate();
      found_port = spawn::is_port_available(port);
    }
    if (!found_port) return std::unexpected(StartError::no_free_port());

    log(LogLevel::info, fmt::format("[sidecar] Starting for tab {} on port {}, agent_dir: {}", key,
                                    port, debug_optional_path(agent_dir)));
    SidecarCommand command;
    command.program = *node;
    append_sidecar_entrypoint_args(command, *script, port, role);
    auto caller_secret = configure_caller_secret(command, port);
    if (!caller_secret) return std::unexpected(StartError::spawn_failed(caller_secret.error()));
    auto delete_authority = configure_session_delete_authority(command, role);
    if (is_global) command.arguments.emplace_back("--no-pre-warm");
    if (is_global) {
      // Made only after Node, the script, the port and the caller secret are settled, so a failure
      // in those steps leaves no folder to remove.
      auto folder = create_global_agent_dir();
      if (!folder) return std::unexpected(StartError::agent_dir_failed(folder.error()));
      agent_dir = *folder;
    }
    command.arguments.emplace_back("--agent-dir");
    command.arguments.push_back(agent_dir->native());
    // The global folder is ours from here on: a failed start must not leave it behind.
    struct FolderGuard {
      // Empty means nothing to delete. It is set only for the global role, so a failed session
      // start never removes the agent folder its caller passed in.
      std::optional<std::filesystem::path> path;
      ~FolderGuard() {
        std::error_code ignored;
        if (path) std::filesystem::remove_all(*path, ignored);
      }
    } folder_guard{is_global ? agent_dir : std::nullopt};

    if (script->has_parent_path()) {
      command.working_directory = script->parent_path();
      log(LogLevel::info, fmt::format("[sidecar] Working directory set to: {}",
                                      debug_path(*command.working_directory)));
    }
    add_host_environment(command, host);
    // Recorded before the spawn because the child receives the number in its environment.
    uint64_t const generation = manager.record_new_generation(key);
    command.set_env("QUILLOP_SIDECAR_ID", key);
    command.set_env("QUILLOP_SIDECAR_GENERATION", std::to_string(generation));
    if (!is_global)
      if (auto runtime = host.agent_runtime_for(*agent_dir))
        command.set_env("QUILLOP_RUNTIME", *runtime);

    log(LogLevel::info,
        fmt::format("[sidecar] current_exe = {}", debug_optional_path(current_executable())));
    log(LogLevel::info, fmt::format("[sidecar] Spawning: bun={}, script={}, port={}, is_global={}",
                                    debug_path(*node), debug_path(*script), port, is_global));
    auto child = process::spawn_process_group(spawn_options(command), process::Timings{},
                                              runtime::system_clock());
    if (!child) {
      log(LogLevel::error, fmt::format("[sidecar] Failed to spawn: {}", child.error().message()));
      return std::unexpected(StartError::spawn_failed(child.error().message()));
    }
    log(LogLevel::info, fmt::format("[sidecar] Process spawned with pid: {}", child->pid()));
    // The relays take over both pipes before the exit check below, so output written by a child
    // that dies at once can still reach them.
    services.output_relays().start(RelayKind::standard_output, std::string(kKeyedStdoutPrefix),
                                   key, child->take_stdout());
    services.output_relays().start(RelayKind::standard_error, std::string(kKeyedStderrPrefix),
                                   key, child->take_stderr());
    // Only a confirmed exit counts here. When try_wait itself fails, the launch goes on and the
    // health wait decides.
    if (auto exited = child->try_wait(); exited && exited->has_value()) {
      // What follows touches only this launch's own child and folder, which no record
      // holds, so a registry changed during the pause needs no second look.
      spawn::pause_before_reporting_immediate_exit(lock, clock, t.immediate_exit_pause);
      log(LogLevel::error, fmt::format("[sidecar] Process exited immediately: {}",
                                       spawn::describe_exit_status(**exited)));
      auto status = **exited;
      { auto dropped = std::move(*child); }  // dropping the tree terminates the group
      return std::unexpected(StartError::exited_immediately(spawn::diagnose_immediate_exit(status, *node)));
    }
    // The child leads its own process group, so its pid is also the group id that the health wait
    // compares with the listener's owner.
    group = child->pid();
    SidecarInstance instance(std::move(*child), port, is_global);
    instance.agent_dir = agent_dir;
    instance.caller_secret = std::move(*caller_secret);
    instance.delete_authority = std::move(delete_authority);
    instance.started_at = clock.now();
    folder_guard.path.reset();  // the instance owns the folder now
    // Must happen before the wait, as the probe finds the child through this record. A second
    // start for the same key may now replace it, which is why the steps after the wait compare the
    // port again.
    manager.insert_instance(key, std::move(instance));
  }

  // The probe holds its own copies of the handle, key and port. It answers false once the instance
  // is stopped or replaced as well as when the process dies, so a stop also ends the wait early.
  auto probe = [registry, key, port] {
    std::lock_guard lock(registry->mutex);
    auto* instance = registry->manager.find_instance(key);
    return instance != nullptr && instance->port == port && instance->process_alive();
  };
  // A start is a blocking job (it spawned the child under the registry lock); only the wait
  // itself runs as a coroutine, on the runtime.
  auto waited = run_and_wait(services.runtime(), health::wait_for_health(clock, t, port, probe, group));
  std::expected<void, std::string> healthy;
  if (!waited) healthy = std::unexpected(std::move(waited.error()));
  if (waited && *waited == health::HealthOutcome::port_held) {
    std::lock_guard lock(registry->mutex);
    auto* instance = registry->manager.find_instance(key);
    // If this launch used port 4000 and the record now says 4001, the record belongs to a later
    // start and must not be taken out.
    if (instance == nullptr || instance->port != port) return std::unexpected(StartError::replaced(key));
    registry->manager.take_instance(key);  // ends our child, which never got the port
    // The true flag is what makes start_tab_sidecar try the next candidate; the error text is seen
    // only when no relaunch is left.
    return LaunchAnswer{std::unexpected(StartError::not_ready(
                            fmt::format("Port {} is held by another process", port))),
                        true};
  }
  if (healthy) {
    std::lock_guard lock(registry->mutex);
    // Only our own instance: a later start for the key may have replaced it meanwhile.
    auto* instance = registry->manager.find_instance(key);
    if (instance == nullptr || instance->port != port) {
      log(LogLevel::warn, fmt::format("[sidecar] Tab {} instance replaced during wait_for_health "
                                      "(port {}), skipping removal",
                                      key, port));
      return std::unexpected(StartError::replaced(key));
    }
    // Set only after the health check, so a second start for the key can reuse this instance from
    // here on instead of replacing it.
    instance->running = true;
    return port;
  }
  std::string const& error = healthy.error();
  log(LogLevel::error, "[sidecar] Health check failed: " + error);
  std::lock_guard lock(registry->mutex);
  auto* instance = registry->manager.find_instance(key);
  // The later start's instance is left in place. Unlike the success path, this one reports the
  // health error rather than "replaced", so the cause of the failure is kept.
  if (instance == nullptr || instance->port != port) {
    log(LogLevel::warn,
        fmt::format(
            "[sidecar] Tab {} instance replaced during wait_for_health (port {}), skipping removal",
            key, port));
    return std::unexpected(StartError::not_ready(error));
  }
  std::string suffix;
  // The exit state has to be read before take_instance below removes the record that owns the
  // child. The suffix separates three cases, a failed query, an exited process and one that lives
  // without listening, and goes into both the log and the returned error.
  auto exited = instance->child->try_wait();
  if (!exited)
    suffix = " | try_wait error: " + exited.error().message();
  else if (exited->has_value())
    suffix = " | process " + spawn::describe_exit_status(**exited);
  else
    suffix =
        " | process alive but not listening. Possible causes: antivirus slow-scanning bun.exe, or "
        "port conflict";
  log(LogLevel::error, "[sidecar]" + suffix);
  registry->manager.take_instance(key);
  return std::unexpected(StartError::not_ready(error + suffix));
}

}  // namespace

// The port file is also rewritten when a global sidecar was already running, because the start
// then succeeds with the existing port. A failed start leaves the file untouched.
std::expected<uint16_t, StartError> start_global_sidecar(SidecarServices& services) {
  auto port = start_tab_sidecar(services, std::string(kGlobalKey), std::nullopt);
  if (port) cleanup::write_global_port_file(*port);
  return port;
}

// Stopping a key that has no instance counts as success, so repeated stops do no harm.
std::expected<void, std::string> stop_tab_sidecar(SidecarRegistryHandle const& registry,
                                                  std::string const& key) {
  std::lock_guard lock(registry->mutex);
  auto instance = registry->manager.take_instance(key);
  if (!instance) {
    log(LogLevel::debug, "[sidecar] No instance found for tab " + key);
    return {};
  }
  log(LogLevel::info,
      fmt::format("[sidecar] Stopped instance for tab {} on port {}", key, instance->port));
  // Dropped while the lock is still held, so no new start for the key can touch the registry until
  // the old instance's destructor has returned.
  instance.reset();
  return {};
}

// A tab may have no instance of its own and still be served by a session's sidecar, so the
// activations are searched when the keyed instance is absent or not running. The result is only a
// snapshot: the sidecar may stop once the lock is released.
std::expected<std::string, std::string> get_tab_server_url(SidecarRegistryHandle const& registry,
                                                           std::string const& key) {
  std::lock_guard lock(registry->mutex);
  auto& manager = registry->manager;
  if (auto* instance = manager.find_instance(key); instance && instance->is_running())
    return url_for(instance->port);
  for (auto& [session_id, activation] : manager.session_activations) {
    if (activation.tab_id != key) continue;
    uint16_t const port = activation.port;
    auto sidecar = manager.sidecars.find(session_id);
    bool healthy = sidecar != manager.sidecars.end() && !sidecar->second.is_dead() &&
                   sidecar->second.state == SidecarState::healthy;
    // The activation's port is accepted if the session's own sidecar is healthy, or if any running
    // keyed instance uses that port.
    if (healthy || instance_with_port_runs(manager, port)) {
      log(LogLevel::info,
          fmt::format(
              "[sidecar] Tab {} using session {} sidecar on port {} (via session_activation)", key,
              session_id, port));
      return url_for(port);
    }
    // Only the first activation for the tab is considered; when its sidecar is not usable, the
    // lookup ends in the error below.
    break;
  }
  return std::unexpected("No running sidecar for tab " + key);
}

// Unlike get_tab_server_url, this stops at a keyed instance even if it is not running, and reports
// its port and folder with running set to false. An unknown key gives a default status, not an
// error.
std::expected<SidecarStatus, std::string> get_tab_sidecar_status(
    SidecarRegistryHandle const& registry, std::string const& key) {
  std::lock_guard lock(registry->mutex);
  auto& manager = registry->manager;
  if (auto* instance = manager.find_instance(key)) {
    SidecarStatus status;
    status.running = instance->is_running();
    status.port = instance->port;
    if (instance->agent_dir)
      status.agent_dir = text::decode_utf8_lossy(instance->agent_dir->native());
    return status;
  }
  for (auto& [session_id, activation] : manager.session_activations) {
    if (activation.tab_id != key) continue;
    SidecarStatus status;
    status.agent_dir = activation.workspace_path;
    status.port = activation.port;
    auto sidecar = manager.sidecars.find(session_id);
    status.running = (sidecar != manager.sidecars.end() && !sidecar->second.is_dead() &&
                      sidecar->second.state == SidecarState::healthy) ||
                     instance_with_port_runs(manager, activation.port);
    return status;
  }
  return SidecarStatus{};
}

// Reads all fields under one lock, so they describe the same instance. Nothing is returned when no
// global sidecar is registered, which differs from one that is registered but dead. During a
// start's health wait, running is false while process_alive is true, and started_at lets the
// monitor judge how long that has lasted.
std::optional<GlobalSidecarStatus> check_global_sidecar_status(
    SidecarRegistryHandle const& registry) {
  std::lock_guard lock(registry->mutex);
  auto* instance = registry->manager.find_instance(std::string(kGlobalKey));
  if (instance == nullptr) return std::nullopt;
  GlobalSidecarStatus status;
  status.port = instance->port;
  status.running = instance->is_running();
  status.started_at = instance->started_at;
  status.process_alive = instance->process_alive();
  return status;
}

}  // namespace quillop::sidecar::instances
