/*
 * Builds one error value for each way a sidecar start can fail and turns it into text. The
 * factories all pass through `make`, which stores what they know in the slots `subject`, `port`
 * and `detail`; `text` later picks the slots by `kind`. A factory and its case in `text` therefore
 * have to agree on which slot holds what. `kind_name` depends on the kind alone, and the stream
 * operator prints the same words as `text`.
 */
#include "sidecar/start_error.hpp"

#include <fmt/format.h>

#include <ostream>

namespace quillop::sidecar {

namespace {

// Slots a kind does not use stay empty or 0. `subject` and `detail` are both strings, so the
// compiler does not notice a swap; factories that only have a detail pass {} and 0 to step over
// the first two.
StartError make(StartError::Kind kind, std::string subject = {}, uint16_t port = 0,
                std::string detail = {}) {
  return StartError{.kind = kind, .subject = std::move(subject), .port = port, .detail = std::move(detail)};
}

}  // namespace

using Kind = StartError::Kind;

StartError StartError::services_unavailable() { return make(Kind::services_unavailable); }
StartError StartError::update_in_progress() { return make(Kind::update_in_progress); }
// The key goes in the subject slot, which `text` sets in single quotes.
StartError StartError::agent_dir_not_allowed(std::string key) {
  return make(Kind::agent_dir_not_allowed, std::move(key));
}
StartError StartError::agent_dir_missing(std::string key) {
  return make(Kind::agent_dir_missing, std::move(key));
}
StartError StartError::no_previous_agent_dir() { return make(Kind::no_previous_agent_dir); }
// The diagnosis is the whole message and `text` returns it unchanged, so it must read as a
// complete explanation.
StartError StartError::node_not_found(std::string diagnosis) {
  return make(Kind::node_not_found, {}, 0, std::move(diagnosis));
}
StartError StartError::script_not_found() { return make(Kind::script_not_found); }
StartError StartError::no_free_port() { return make(Kind::no_free_port); }
StartError StartError::agent_dir_failed(std::string text) {
  return make(Kind::agent_dir_failed, {}, 0, std::move(text));
}
// `text` puts "Failed to spawn sidecar: " in front, so the message should carry the bare reason
// only.
StartError StartError::spawn_failed(std::string message) {
  return make(Kind::spawn_failed, {}, 0, std::move(message));
}
StartError StartError::exited_immediately(std::string diagnosis) {
  return make(Kind::exited_immediately, {}, 0, std::move(diagnosis));
}
StartError StartError::not_ready(std::string failure) {
  return make(Kind::not_ready, {}, 0, std::move(failure));
}
StartError StartError::replaced(std::string key) { return make(Kind::replaced, std::move(key)); }
// Both values are needed by `text`: session "s" on port 4000 reads "Session s sidecar on port 4000
// was removed or replaced before it became ready".
StartError StartError::replaced_before_ready(std::string session_id, uint16_t port) {
  return make(Kind::replaced_before_ready, std::move(session_id), port);
}
StartError StartError::still_starting(std::string session_id, uint16_t port) {
  return make(Kind::still_starting, std::move(session_id), port);
}
// There is no slot for a count, so it travels as decimal text in `detail`; the 0 only fills the
// unused port. With 5 attempts the message says "exceeded 5 attempts".
StartError StartError::attempts_exceeded(std::string session_id, uint32_t attempts) {
  return make(Kind::attempts_exceeded, std::move(session_id), 0, std::to_string(attempts));
}
StartError StartError::task_failed(std::string description) {
  return make(Kind::task_failed, {}, 0, std::move(description));
}

// The switch has no default, which lets a compiler with switch warnings point out a kind that was
// added without a text.
std::string StartError::text() const {
  switch (kind) {
    case Kind::services_unavailable:
      return "sidecar services are not available";
    case Kind::update_in_progress:
      // A bare code, equal to the one `UpdateGate::begin_spawn_permit` fails with. Rewording it
      // here would make the two differ.
      return "UPDATE_SHUTDOWN_IN_PROGRESS";
    case Kind::agent_dir_not_allowed:
      return "Global Sidecar '" + subject + "' must not receive an agent directory";
    case Kind::agent_dir_missing:
      return "Session Sidecar '" + subject + "' requires an agent directory";
    case Kind::no_previous_agent_dir:
      return "No previous agent_dir to restart with";
    case Kind::script_not_found:
      return "Server script not found";
    case Kind::no_free_port:
      // The count comes from the constant and not from the error, so it follows a change of the
      // search limit by itself.
      return fmt::format("No available port found after {} attempts", kPortSearchAttempts);
    case Kind::spawn_failed:
      return "Failed to spawn sidecar: " + detail;
    // These four kinds carry finished text and differ only in `kind`; use `kind_name` to tell them
    // apart.
    case Kind::node_not_found:
    case Kind::agent_dir_failed:
    case Kind::exited_immediately:
    case Kind::not_ready:
      return detail;
    case Kind::replaced:
      return fmt::format("Sidecar for tab {} was replaced by a newer start", subject);
    case Kind::replaced_before_ready:
      return fmt::format(
          "Session {} sidecar on port {} was removed or replaced before it became ready", subject,
          port);
    case Kind::still_starting:
      return fmt::format("Session {} sidecar on port {} is still starting", subject, port);
    case Kind::attempts_exceeded:
      return fmt::format(
          "Session {} ensure exceeded {} attempts (sidecar generation churn not settling)",
          subject, detail);
    case Kind::task_failed:
      return "ensure_session_sidecar blocking task failed: " + detail;
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return detail;
}

// Each name repeats its enumerator's spelling, so a renamed or new kind needs its line here as
// well. Unlike `text`, the answer never contains keys, ports or details, and it views a string
// literal, so it stays valid after the error is gone.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::services_unavailable: return "services_unavailable";
    case Kind::update_in_progress: return "update_in_progress";
    case Kind::agent_dir_not_allowed: return "agent_dir_not_allowed";
    case Kind::agent_dir_missing: return "agent_dir_missing";
    case Kind::no_previous_agent_dir: return "no_previous_agent_dir";
    case Kind::node_not_found: return "node_not_found";
    case Kind::script_not_found: return "script_not_found";
    case Kind::no_free_port: return "no_free_port";
    case Kind::agent_dir_failed: return "agent_dir_failed";
    case Kind::spawn_failed: return "spawn_failed";
    case Kind::exited_immediately: return "exited_immediately";
    case Kind::not_ready: return "not_ready";
    case Kind::replaced: return "replaced";
    case Kind::replaced_before_ready: return "replaced_before_ready";
    case Kind::still_starting: return "still_starting";
    case Kind::attempts_exceeded: return "attempts_exceeded";
    case Kind::task_failed: return "task_failed";
  }
  return "unknown";
}

// The kind's name is not printed; write `kind_name` separately where it matters.
std::ostream& operator<<(std::ostream& out, StartError const& error) { return out << error.text(); }

}  // namespace quillop::sidecar
