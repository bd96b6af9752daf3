#include "app/app_builder.hpp"
#include "app/cli.hpp"
#include "base/allocator.hpp"
#include "framework/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

// One executable, two roles: with a command-line word among its arguments it only runs the
// agent command-line script; otherwise it is the desktop application.
int main(int argc, char** argv) {
  // Read before anything can replace the tree: after an update the link names the old file,
  // while this path names the new one.
  std::string executable = "/proc/self/exe";
  char resolved[PATH_MAX];
  if (ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof resolved); length > 0 &&
      static_cast<std::size_t>(length) < sizeof resolved)
    executable.assign(resolved, static_cast<std::size_t>(length));
  quillop::base::return_large_buffers_to_the_system();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (quillop::app::cli::is_cli_mode(arguments)) return quillop::app::cli::run(arguments);

  // Blocked before any thread exists, so that every thread inherits the mask and the exit
  // signals reach only the thread that waits for them.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int code = quillop::app::run(arguments);
  if (code == quillop::framework::restart_exit_code) {
    // A restart starts the executable at the same path again with the same arguments, the
    // installed update when there is one.
    pthread_sigmask(SIG_UNBLOCK, &exit_signals, nullptr);
    execv(executable.c_str(), argv);
    std::perror("quillop: restart failed");
    return 1;
  }
  return code;
}
