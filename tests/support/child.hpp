#pragma once

// Child processes for the lock tests: a live process that waits to be killed, a pid that is
// known to be dead, and a Node.js process running a module script.

#include <string>

#include <sys/types.h>

namespace quillop::test_support {

// A forked child that sleeps until the object ends it (SIGKILL, then reaped).
class SleepingChild {
 public:
  SleepingChild();
  ~SleepingChild();
  SleepingChild(SleepingChild const&) = delete;
  SleepingChild& operator=(SleepingChild const&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The pid of a child that has exited and been reaped.
pid_t dead_pid();

// Runs `node --input-type=module -e script` (the node on PATH) and waits for it; returns
// its exit status, or -1 when it could not be started.
int run_node_module_script(std::string const& script);

// Starts the same without waiting; returns the pid (-1 on failure). Reap with `wait_for_exit`.
pid_t start_node_module_script(std::string const& script);
int wait_for_exit(pid_t pid);

}  // namespace quillop::test_support
