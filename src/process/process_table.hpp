#pragma once

// The process table as the clean-up sees it: a snapshot source and a way to send SIGKILL.
// The system's implementation reads `/proc` (platform/proc_process_table.hpp); tests pass an
// in-memory table so that they never scan or signal the machine's real processes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillop::process {

// One process as a snapshot saw it. Texts are as the system gave them (not normalized); an
// unreadable field is empty or absent.
struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<uint32_t> parent;
  std::string name;
  std::vector<std::string> arguments;
  std::optional<std::string> executable;
  // The value of the instance-marker variable in the process's initial environment; absent
  // when the variable is not there or the environment cannot be read (another user's process).
  std::optional<std::string> instance_marker;
  // The process has exited and waits for its parent to reap it: it runs no more.
  bool zombie = false;
};

// Shared by every thread that cleans up; implementations are safe for concurrent calls.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process of the machine that can be seen.
  virtual std::vector<ProcessInfo> snapshot() = 0;

  // Only the given processes, in the given order (duplicates kept); those that no longer
  // exist are left out.
  virtual std::vector<ProcessInfo> refresh(std::span<uint32_t const> pids) = 0;

  // Sends SIGKILL; true when the system accepted it.
  virtual bool send_kill(uint32_t pid) = 0;

  // This program's own process id, which no clean-up ever selects.
  virtual uint32_t self_pid() const = 0;
};

}  // namespace quillop::process
