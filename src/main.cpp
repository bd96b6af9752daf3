#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

// Until the application shell exists the executable only announces itself and waits for an
// exit request (SIGINT or SIGTERM), then exits cleanly.
int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::fprintf(stderr, "quillop: started\n");
  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "quillop: exit requested (signal %d)\n", received);
  return EXIT_SUCCESS;
}
