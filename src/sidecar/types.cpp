/*
 * Implements the lifetime, liveness checks and text forms of the sidecar records. Both process
 * records hold their child in an optional and ask it for an exit status without waiting for it to
 * end; the answer is remembered in `state` or `running`, which never turns back to alive here.
 * Their destructors log, request a graceful termination and then destroy the tree. The remaining
 * functions turn records into JSON or debug notation.
 */
#include "sidecar/types.hpp"

#include "log/logger.hpp"
#include "text/debug_escape.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

namespace quillop::sidecar {

namespace {

std::string_view owner_kind_name(SidecarOwner::Kind kind) {
  switch (kind) {
    case SidecarOwner::Kind::tab:
      return "Tab";
    case SidecarOwner::Kind::task:
      return "Task";
    case SidecarOwner::Kind::goal:
      return "Goal";
    case SidecarOwner::Kind::background_completion:
      return "BackgroundCompletion";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "Tab";
}

// A failed graceful termination is left to the tree's own destruction, which tries again.
void terminate_gracefully(std::optional<process::ChildTree>& child) {
  if (!child || child->terminated()) return;
  (void)child->terminate(process::Force::no);
}

}  // namespace

std::string SidecarOwner::debug() const {
  return fmt::format("{}({})", owner_kind_name(kind), text::quote_debug(id));
}

// Owners with the same id but different kinds get different hashes, since the kind adds 0 to 3;
// equality still compares both fields.
size_t SidecarOwnerHash::operator()(SidecarOwner const& owner) const {
  return std::hash<std::string>{}(owner.id) * 31 + static_cast<size_t>(owner.kind);
}

std::string_view debug_name(SidecarState state) {
  switch (state) {
    case SidecarState::starting:
      return "Starting";
    case SidecarState::healthy:
      return "Healthy";
    case SidecarState::dead:
      return "Dead";
  }
  return "Dead";
}

SessionSidecar::SessionSidecar(std::string session_id_, std::filesystem::path agent_dir_,
                               process::ChildTree child_, uint16_t port_)
    : session_id(std::move(session_id_)),
      agent_dir(std::move(agent_dir_)),
      child(std::move(child_)),
      port(port_) {}

SessionSidecar::~SessionSidecar() {
  // A moved-from instance keeps an engaged optional around a moved-from tree (pid 0).
  if (!child || child->pid() == 0) return;
  log::unified_log(
      log::LogLevel::info,
      fmt::format("[sidecar] Drop: killing SessionSidecar for session {} on port {} (state: {})",
                  session_id, port, debug_name(state)));
  // The graceful request must precede the reset, which destroys the tree.
  terminate_gracefully(child);
  child.reset();
}

bool SessionSidecar::is_dead() {
  // Dead is final: once it is recorded, the process is not asked again.
  if (state == SidecarState::dead) return true;
  // Without a child, the default value holds an empty status, which alone would read as still
  // running; the `!child` test below turns that case into dead.
  auto status = child ? child->try_wait()
                      : std::expected<std::optional<process::ExitStatus>, std::error_code>{};
  if (!child || !status || status->has_value()) {
    state = SidecarState::dead;
    return true;
  }
  return false;
}

SidecarInstance::SidecarInstance(process::ChildTree child_, uint16_t port_, bool is_global_)
    : child(std::move(child_)), port(port_), is_global(is_global_) {}

SidecarInstance::~SidecarInstance() {
  // A moved-from instance keeps an engaged optional around a moved-from tree (pid 0).
  if (!child || child->pid() == 0) return;
  log::unified_log(log::LogLevel::info,
                      fmt::format("[sidecar] Drop: killing process on port {}", port));
  terminate_gracefully(child);
  // Destroyed before the folder is removed, not with the members afterwards, so the process is
  // dealt with first.
  child.reset();
  // A folder set on any other instance stays on disk.
  if (is_global && agent_dir) {
    log::unified_log(
        log::LogLevel::info,
        fmt::format("[sidecar] Cleaning up temp directory: {}", debug_path(*agent_dir)));
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(*agent_dir, ignored);
  }
}

bool SidecarInstance::process_alive() {
  if (!child) return false;
  auto status = child->try_wait();
  // Alive means the query succeeded and returned no exit status; a failed query gives false.
  return status && !status->has_value();
}

bool SidecarInstance::is_running() {
  // A cleared flag answers at once, so a record whose `running` was never set reports false even
  // while its process lives.
  if (!running) return false;
  if (!process_alive()) running = false;
  return running;
}

boost::json::value to_json(SidecarStatus const& status) {
  boost::json::object object;
  // The object keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  object["running"] = status.running;
  object["port"] = status.port;
  object["agent_dir"] = status.agent_dir;
  return object;
}

boost::json::value serialize(SessionActivation const& activation) {
  boost::json::object object;
  object["session_id"] = activation.session_id;
  object["tab_id"] =
      activation.tab_id ? boost::json::value(*activation.tab_id) : boost::json::value(nullptr);
  object["task_id"] =
      activation.task_id ? boost::json::value(*activation.task_id) : boost::json::value(nullptr);
  object["port"] = activation.port;
  object["workspace_path"] = activation.workspace_path;
  object["is_cron_task"] = activation.is_cron_task;
  return object;
}

std::string debug_text(std::string_view text) {
  return text::quote_debug(text);
}

std::string debug_path(std::filesystem::path const& path) {
  return text::quote_debug(path.native());
}

std::string debug_optional(std::optional<std::string> const& text) {
  // An empty text still gets the `Some` wrapper, which keeps it distinct from an absent one.
  return text ? fmt::format("Some({})", text::quote_debug(*text)) : std::string("None");
}

std::string debug_optional_path(std::optional<std::filesystem::path> const& path) {
  return path ? fmt::format("Some({})", debug_path(*path)) : std::string("None");
}

}  // namespace quillop::sidecar
