#pragma once

// The process table read from `/proc`, the Linux stand-in for `ps`. Per process it reads
// `stat` (name, parent, state), `cmdline`, the `exe` link and, from `environ`, only the value
// of the instance-marker variable. Processes of other users yield what the system lets us
// read: usually no executable and no environment.

#include "process/process_table.hpp"

#include <string>

namespace quillop::process {

class ProcProcessTable final : public process::ProcessTable {
 public:
  // `proc_root` is "/proc" except in tests of the parser.
  explicit ProcProcessTable(std::string proc_root = "/proc");

  std::vector<process::ProcessInfo> snapshot() override;
  std::vector<process::ProcessInfo> refresh(std::span<uint32_t const> pids) override;
  bool send_kill(uint32_t pid) override;
  uint32_t self_pid() const override;

 private:
  std::string const proc_root_;
};

// The process-wide `/proc` table.
process::ProcessTable& system_process_table();

}  // namespace quillop::process
