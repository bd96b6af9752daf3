#pragma once
// Why a sidecar start failed: the global, tab-keyed and legacy starts and the session ensure
// answer one of these. Callers that act on the kind of failure (the management API maps kinds
// to statuses) read `kind`; everything that shows the failure (the IPC commands, log lines,
// wrapped texts) uses `text()`, which is the error text these starts have always answered.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace quillop::sidecar {

// How many port candidates a start tries before it gives up.
inline constexpr int kPortSearchAttempts = 200;
// How many times a start moves on to a fresh port after another process answered on the one
// its child was given.
inline constexpr int kPortHeldRelaunches = 5;

struct StartError {
  enum class Kind : std::uint8_t {
    services_unavailable,   // the sidecar services or the session state are not set up
    update_in_progress,     // an update shutdown holds the update gate
    agent_dir_not_allowed,  // the global key came with an agent folder (subject: the key)
    agent_dir_missing,      // any other key came without one (subject: the key)
    no_previous_agent_dir,  // a legacy restart found no folder to restart with
    node_not_found,         // detail: the diagnosis of the search
    script_not_found,       // no server script in any place looked at
    no_free_port,           // every candidate of the port search was taken
    agent_dir_failed,       // the global role's own folder; detail: the whole failure text
    spawn_failed,           // the process could not be started; detail: the spawn error
    exited_immediately,     // detail: the diagnosis of the exit
    not_ready,              // the health or readiness wait failed; detail: the whole failure
    replaced,               // a newer start for the tab took its key (subject: the key)
    replaced_before_ready,  // the session's record left or changed before it became ready
    still_starting,         // a joined session start did not become ready
    attempts_exceeded,      // the session's generations kept changing; detail: the count
    task_failed,            // the session ensure's blocking task failed; detail: why
  };

  Kind kind = Kind::services_unavailable;
  std::string subject;  // the tab key or session id, where the text names one
  uint16_t port = 0;    // the port, where the text names one
  std::string detail;   // the cause's own text, where the kind has one

  static StartError services_unavailable();
  static StartError update_in_progress();
  static StartError agent_dir_not_allowed(std::string key);
  static StartError agent_dir_missing(std::string key);
  static StartError no_previous_agent_dir();
  static StartError node_not_found(std::string diagnosis);
  static StartError script_not_found();
  static StartError no_free_port();
  static StartError agent_dir_failed(std::string text);
  static StartError spawn_failed(std::string message);
  static StartError exited_immediately(std::string diagnosis);
  static StartError not_ready(std::string failure);
  static StartError replaced(std::string key);
  static StartError replaced_before_ready(std::string session_id, uint16_t port);
  static StartError still_starting(std::string session_id, uint16_t port);
  static StartError attempts_exceeded(std::string session_id, uint32_t attempts);
  static StartError task_failed(std::string description);

  // The text the system answers for this failure.
  std::string text() const;

  friend bool operator==(StartError const&, StartError const&) = default;
};

// The enumerator's name ("not_ready"), for logs and test messages.
std::string_view kind_name(StartError::Kind kind);

// Writes `text()`, so a test can stream the error of a failed start.
std::ostream& operator<<(std::ostream& out, StartError const& error);

}  // namespace quillop::sidecar
