#pragma once
// The records of the sidecar registry: why a session sidecar is kept alive, the session and
// tab-keyed sidecar processes, their status as the interface sees it, and which tab and task
// show a session. Destroying a process record terminates its process group (see the
// destructors); records are move-only for that reason.
//
// Not shared across threads on their own: they live inside `SidecarManager`, behind the
// registry lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include "net/caller_secret.hpp"
#include "process/child_tree.hpp"

namespace boost::json {
class value;
}

namespace quillop::sidecar {

// Why a session sidecar stays alive. Every kind carries one text id; the kind's order is
// its tag (0 to 3).
struct SidecarOwner {
  enum class Kind : uint8_t { tab = 0, task = 1, goal = 2, background_completion = 3 };
  Kind kind = Kind::tab;
  std::string id;

  static SidecarOwner tab(std::string id) { return {Kind::tab, std::move(id)}; }
  static SidecarOwner task(std::string id) { return {Kind::task, std::move(id)}; }
  static SidecarOwner goal(std::string id) { return {Kind::goal, std::move(id)}; }
  static SidecarOwner background_completion(std::string id) {
    return {Kind::background_completion, std::move(id)};
  }
  // Every kind but `tab` keeps a session alive without a tab.
  bool is_persistent() const { return kind != Kind::tab; }
  // `Tab("x")`, `Task("x")`, ... with the id quoted and escaped.
  std::string debug() const;
  friend bool operator==(SidecarOwner const&, SidecarOwner const&) = default;
};

struct SidecarOwnerHash {
  size_t operator()(SidecarOwner const& owner) const;
};

using OwnerSet = std::unordered_set<SidecarOwner, SidecarOwnerHash>;

enum class SidecarState : uint8_t { starting = 0, healthy = 1, dead = 2 };
// "Starting", "Healthy", "Dead".
std::string_view debug_name(SidecarState state);

// A moment on the sidecar services' clock (`runtime::Clock::now`): steady milliseconds.
using MonotonicInstant = std::chrono::milliseconds;

// The sidecar process of one chat session, registered under its session id.
class SessionSidecar {
 public:
  SessionSidecar(std::string session_id, std::filesystem::path agent_dir, process::ChildTree child,
                 uint16_t port);
  SessionSidecar(SessionSidecar&&) noexcept = default;
  SessionSidecar& operator=(SessionSidecar&&) noexcept = default;
  // Logs the drop and starts a graceful termination of the group unless already done.
  ~SessionSidecar();

  // True once the process has exited (or cannot be asked); then the state becomes `dead`.
  bool is_dead();

  std::string session_id;
  std::filesystem::path agent_dir;
  std::optional<std::string> runtime;
  std::optional<std::string> runtime_source;
  // Set by the spawner from its clock when it registers the record.
  MonotonicInstant started_at{};
  OwnerSet owners;
  std::optional<process::ChildTree> child;
  uint16_t port = 0;
  // Goes with every request to `port` while the record lives; never logged.
  net::CallerSecret caller_secret;
  SidecarState state = SidecarState::starting;
};

// A tab-keyed sidecar: one per chat tab, the global one ("__global__") and the legacy one
// ("__legacy__").
class SidecarInstance {
 public:
  SidecarInstance(process::ChildTree child, uint16_t port, bool is_global);
  SidecarInstance(SidecarInstance&&) noexcept = default;
  SidecarInstance& operator=(SidecarInstance&&) noexcept = default;
  // Logs the drop, terminates the group, and removes the global instance's own folder.
  ~SidecarInstance();

  // True while `running` is set and the process has not exited; clears `running` on exit.
  bool is_running();
  // Whether the process is alive, without touching `running` (an error counts as exited).
  bool process_alive();

  std::optional<std::filesystem::path> agent_dir;
  // Only the global instance has one; never logged.
  std::optional<std::string> delete_authority;
  // Set by the spawner from its clock when it registers the record.
  MonotonicInstant started_at{};
  std::optional<process::ChildTree> child;
  uint16_t port = 0;
  // Goes with every request to `port` while the record lives; never logged.
  net::CallerSecret caller_secret;
  bool running = false;
  bool is_global = false;
};

// What the status commands answer: {"running","port","agent_dir"} in this order.
struct SidecarStatus {
  bool running = false;
  uint16_t port = 0;
  std::string agent_dir;
  friend bool operator==(SidecarStatus const&, SidecarStatus const&) = default;
};
boost::json::value to_json(SidecarStatus const& status);

// Which tab and task show a session, and where its sidecar listens.
struct SessionActivation {
  std::string session_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> task_id;
  uint16_t port = 0;
  std::string workspace_path;
  bool is_cron_task = false;
  friend bool operator==(SessionActivation const&, SessionActivation const&) = default;
};
// {"session_id","tab_id","task_id","port","workspace_path","is_cron_task"}, absent ids null.
boost::json::value serialize(SessionActivation const& activation);

// The debug notation of log lines: a quoted, escaped text; an optional as `None` or
// `Some("...")`; a path as its quoted text.
std::string debug_text(std::string_view text);
std::string debug_path(std::filesystem::path const& path);
std::string debug_optional(std::optional<std::string> const& text);
std::string debug_optional_path(std::optional<std::filesystem::path> const& path);

}  // namespace quillop::sidecar
