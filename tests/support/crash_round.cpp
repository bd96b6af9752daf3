/*
 * Forks a child to do the work and watches it from the parent through two descriptors: a pipe with
 * one byte per finished step, and a source of file events that decides when to kill.
 */
#include "support/crash_round.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillop::test_support {

FolderEvents::FolderEvents(std::filesystem::path const& folder, std::uint32_t mask)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), mask) < 0) ADD_FAILURE() << "inotify watch of " << folder;
}

FolderEvents::~FolderEvents() {
  if (fd_ >= 0) ::close(fd_);
}

FileEvents FolderEvents::events() const {
  int const fd = fd_;
  return FileEvents{.fd = fd, .drain = [fd] {
                      int seen = 0;
                      // Aligned because the bytes are read in place as `inotify_event` records.
                      alignas(inotify_event) char buffer[16384];
                      for (;;) {
                        ssize_t const n = ::read(fd, buffer, sizeof buffer);
                        // The descriptor is non-blocking, so an empty queue ends the loop instead
                        // of stalling it.
                        if (n <= 0) return seen;
                        for (char const* at = buffer; at < buffer + n;) {
                          ++seen;
                          // Records vary in size: each header is followed by `len` bytes of name.
                          at += sizeof(inotify_event) + reinterpret_cast<inotify_event const*>(at)->len;
                        }
                      }
                    }};
}

int run_crash_round(std::function<void(int report)> const& work, FileEvents const& events,
                    std::optional<int> kill_after) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe";
  pid_t const child = ::fork();
  // The child makes its end of the pipe blocking, so a report waits for room rather than being
  // lost.
  if (child == 0) {
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
    work(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  int reported = 0;
  int seen = 0;
  bool ended = false;
  auto read_reports = [&] {
    char bytes[512];
    for (;;) {
      ssize_t const n = ::read(fds[0], bytes, sizeof bytes);
      if (n > 0) {
        reported += static_cast<int>(n);
        continue;
      }
      if (n == 0) ended = true;
      return;
    }
  };
  while (!ended && (!kill_after || seen < *kill_after)) {
    pollfd waits[2] = {{fds[0], POLLIN, 0}, {events.fd, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    // One drain may return several events, so `seen` can pass `kill_after`.
    seen += events.drain();
    read_reports();
  }
  if (kill_after) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Bytes written just before the kill are still in the pipe and count as reported.
  read_reports();
  ::close(fds[0]);
  if (kill_after) {
    // A child that finished before the kill keeps its exit status 0, which is accepted.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child failed before the kill, status " << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  return reported;
}

}  // namespace quillop::test_support
