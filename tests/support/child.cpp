/*
 * Starts, reaps and reports on child processes, so that tests can hold a pid whose state they
 * know. The Node.js helpers build on each other: one spawns, one waits, and the combined one does
 * both.
 */
#include "support/child.hpp"

#include <csignal>
#include <cstdlib>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillop::test_support {

SleepingChild::SleepingChild() : pid_(::fork()) {
  if (pid_ == 0) {
    while (true) ::pause();
  }
  if (pid_ < 0) std::abort();
}

SleepingChild::~SleepingChild() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

pid_t dead_pid() {
  pid_t const pid = ::fork();
  // `_exit` skips the exit handlers and buffered output inherited from the test process.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

pid_t start_node_module_script(std::string const& script) {
  std::string program = "node";
  std::string input_type = "--input-type=module";
  std::string eval = "-e";
  std::string body = script;
  char* argv[] = {program.data(), input_type.data(), eval.data(), body.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "node", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_node_module_script(std::string const& script) {
  pid_t const pid = start_node_module_script(script);
  return pid < 0 ? -1 : wait_for_exit(pid);
}

}  // namespace quillop::test_support
