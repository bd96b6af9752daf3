#pragma once

// Small fixtures for the process tests: a temporary HOME (so children carry a marker of a
// data folder nobody else uses), a scaled timing set, and helpers to write scripts and to
// reap the test's own descendants.

#include "process/timings.hpp"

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
#include <optional>
#include <string>
#include <thread>

namespace quillop::process::testing {

// Sets HOME (and optionally other variables) for the test's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(char const* name, std::optional<std::string> value) : name_(name) {
    if (char const* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(ScopedVariable const&) = delete;
  ScopedVariable& operator=(ScopedVariable const&) = delete;

 private:
  char const* name_;
  std::optional<std::string> old_;
};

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

// A temporary HOME and a timing scale for one test.
class ProcessTest : public ::testing::Test {
 protected:
  explicit ProcessTest(double scale = 1.0) : home_variable_("HOME", home_.path().string()) {
    set_timing_scale(scale);
  }
  ~ProcessTest() override { set_timing_scale(1.0); }

  std::filesystem::path const& home() const { return home_.path(); }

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
