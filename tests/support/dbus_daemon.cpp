/*
 * Runs a private dbus-daemon for a test and learns its address from the line it prints on standard
 * output, which is redirected into a pipe. Pass the result to `stop_dbus_daemon` to end and reap
 * the process.
 */
#include "support/dbus_daemon.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace quillop::test_support {

DbusDaemon start_dbus_daemon(std::filesystem::path const& config) {
  DbusDaemon daemon;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return daemon;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 loses the close-on-exec flag, so it alone survives into the
  // daemon.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string config_arg = "--config-file=" + config.string();
  char const* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
  int spawned = posix_spawnp(&daemon.pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy open, a daemon that died early would never show up as end of file.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    daemon.pid = -1;
    ADD_FAILURE() << "dbus-daemon could not start: " << std::strerror(spawned);
    return daemon;
  }
  // The address comes at once on a healthy machine; the bound only ends a hang.
  std::string line;
  char c = 0;
  pollfd ready{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
  while (poll(&ready, 1, 60'000) == 1 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  if (line.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
  daemon.address = line;
  return daemon;
}

void stop_dbus_daemon(DbusDaemon& daemon) {
  // A pid of -1 passed to `kill` would signal every process the user may signal.
  if (daemon.pid <= 0) return;
  kill(daemon.pid, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the daemon is reaped.
  while (waitpid(daemon.pid, &status, 0) < 0 && errno == EINTR) {
  }
  daemon.pid = -1;
}

}  // namespace quillop::test_support
