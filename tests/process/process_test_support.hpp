#pragma once

// Small fixtures for the process tests: a temporary HOME (so children carry a marker of a
// data folder nobody else uses), a manual clock with small timings, and helpers to write
// scripts, to wait for real processes and to reap the test's own descendants.

#include "process/termination.hpp"
#include "process/timings.hpp"
#include "runtime/clock.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace quillop::process::testing {

// Sets HOME (and optionally other variables) for the test's lifetime.
using test_support::ScopedVariable;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillop-process-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TemporaryFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TemporaryFolder(TemporaryFolder const&) = delete;
  TemporaryFolder& operator=(TemporaryFolder const&) = delete;
  std::filesystem::path const& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Bounds on a test's manual clock: a grace of 100 ms after the leader, 1 s in all, looks every
// 10 ms; a kill pass of 60 ms looking every 5 ms; a login shell given 300 ms.
inline Timings small_timings() {
  using std::chrono::milliseconds;
  return Timings{
      .leader_exit_grace = milliseconds(100),
      .termination_grace = milliseconds(1000),
      .termination_poll = milliseconds(10),
      .kill_pass_deadline = milliseconds(60),
      .kill_pass_poll = milliseconds(5),
      .login_shell_deadline = milliseconds(300),
      .login_shell_poll = milliseconds(10),
  };
}

// How long a test waits, in real time, for something a real process or a thread of the code
// under test does. Only a fault makes a wait run out.
inline constexpr std::chrono::milliseconds kPatience{10'000};

// Waits until `done()` answers true, for at most `kPatience` of real time.
template <typename Predicate>
bool eventually(Predicate done) {
  auto const deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A manual clock that also knows how many threads sleep on it and are not due yet. A thread
// that `advance` releases leaves that count at once, before it even wakes, so a test that
// waits for the count to come back knows the thread has taken its next step.
// Thread-safety: every member may be called from any thread at once.
class ParkingClock final : public runtime::Clock {
 public:
  std::chrono::milliseconds now() const override {
    std::lock_guard lock(mutex_);
    return manual_.now();
  }
  std::chrono::milliseconds system_now() const override { return manual_.system_now(); }
  boost::asio::awaitable<void> sleep_until(std::chrono::milliseconds deadline) override {
    return manual_.sleep_until(deadline);
  }
  void block_until(std::chrono::milliseconds deadline) override {
    {
      std::lock_guard lock(mutex_);
      if (manual_.now() >= deadline) return;
      deadlines_.insert(deadline);
    }
    manual_.block_until(deadline);
  }

  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    manual_.advance(step);
    deadlines_.erase(deadlines_.begin(), deadlines_.upper_bound(manual_.now()));
  }
  // Threads blocked on the clock whose deadline lies ahead.
  std::size_t parked() const {
    std::lock_guard lock(mutex_);
    return deadlines_.size();
  }

 private:
  mutable std::mutex mutex_;
  runtime::ManualClock manual_;
  std::multiset<std::chrono::milliseconds> deadlines_;  // guarded by mutex_
};

// A temporary HOME, a manual clock and small timings for one test. Terminations still pending
// at the end are driven to their end on the clock before it goes away.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : home_variable_("HOME", home_.path().string()) {}
  ~ProcessTest() override {
    // Each look of a watcher parked on the clock ends in SIGKILL once the grace has passed.
    eventually([&] {
      if (pending_tree_terminations() == 0) return true;
      if (clock_.parked() > 0) clock_.advance(clock_span(timings_.termination_grace));
      return false;
    });
  }

  std::filesystem::path const& home() const { return home_.path(); }

  // Waits until every pending termination's watcher sleeps on the clock: what the watchers do
  // at the current instant is done then. False when they never got there.
  bool watchers_parked() {
    return eventually([&] {
      auto const pending = pending_tree_terminations();
      return pending == 0 || clock_.parked() >= pending;
    });
  }

  // Moves the clock by `step` once the watchers are parked.
  bool advance_parked(std::chrono::milliseconds step) {
    if (!watchers_parked()) return false;
    clock_.advance(step);
    return true;
  }

  ParkingClock clock_;
  Timings const timings_ = small_timings();

  // Writes an executable script.
  std::filesystem::path write_script(std::string const& name, std::string const& body) {
    auto const path = home_.path() / name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  TemporaryFolder home_;
  ScopedVariable home_variable_;
};

// Orphans of this test's children are reparented to the test process, so the test can reap
// them by id instead of leaving them to init.
inline void become_child_subreaper() {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// Waits (bounded) until `pid`, a child of this process, has ended, and reaps it. Answers its
// wait status, or nothing when it did not end within `bound`.
inline std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int status = 0;
    pid_t const reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads from `fd` up to the first line feed, waiting at most `bound` in all. Answers what was
// read, without the line feed, or nothing on time-out or end of stream before a line feed.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  while (true) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    ssize_t const count = ::read(fd, &c, 1);
    if (count == 0) return std::nullopt;
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (c == '\n') return line;
    line += c;
  }
}

// Reads `fd` to its end.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t const count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// Whether `pid` is running: present in /proc and not a zombie.
inline bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  auto const close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

}  // namespace quillop::process::testing
