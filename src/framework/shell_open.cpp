#include "framework/shell_open.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "fs/unique_fd.hpp"
#include "process/spawn.hpp"
#include "process/timings.hpp"
#include "runtime/clock.hpp"

namespace quillop::framework {

// Reaps the openers: sleeps in poll on every opener's pidfd and its own wake-up descriptor,
// and drops each tree whose leader has exited (the drop reaps it).
class ShellOpen::Waiter {
 public:
  Waiter() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid()) {
      wake_error_ = errno;
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "quillop-open");
      run(stop);
    });
  }
  // Openers still running stay running (see `watch`): their group is the user's now.
  ~Waiter() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake();
    thread_.join();
  }
  Waiter(Waiter const&) = delete;
  Waiter& operator=(Waiter const&) = delete;

  // Zero, or the error that kept the waiter from starting.
  int start_error() const { return wake_error_; }

  // Takes over `child`; it is reaped once it exits and never signalled.
  void watch(process::ChildTree child) {
    child.mark_terminated();
    {
      std::lock_guard lock(mutex_);
      children_.push_back(std::move(child));
    }
    wake();
  }

 private:
  void wake() {
    std::uint64_t const one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void run(std::stop_token const& stop) {
    std::vector<pollfd> watched;
    while (!stop.stop_requested()) {
      watched.assign(1, pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0});
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](process::ChildTree& child) {
          auto status = child.try_wait();
          return !status || status->has_value();
        });
        for (auto const& child : children_)
          watched.push_back(pollfd{.fd = child.pidfd(), .events = POLLIN, .revents = 0});
      }
      if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
      std::uint64_t count = 0;
      while (::read(wake_.get(), &count, sizeof count) > 0) {
      }
    }
  }

  fs::UniqueFd wake_;
  int wake_error_ = 0;
  std::mutex mutex_;
  std::vector<process::ChildTree> children_;  // guarded by mutex_
  std::jthread thread_;                       // last: stopped before the members above go
};

ShellOpen::ShellOpen(std::string program, process::Timings timings, runtime::Clock& clock)
    : program_(std::move(program)), timings_(timings), clock_(clock) {}

ShellOpen::~ShellOpen() = default;

std::expected<void, std::string> ShellOpen::open(std::string const& target) const {
  if (target.empty()) return std::unexpected(std::string("nothing to open"));
  Waiter* waiter = nullptr;
  {
    std::lock_guard lock(waiter_mutex_);
    if (!waiter_ || waiter_->start_error() != 0) waiter_ = std::make_unique<Waiter>();
    waiter = waiter_.get();
  }
  if (waiter->start_error() != 0)
    return std::unexpected(base::os_error_text(waiter->start_error()));
  process::SpawnOptions options{.program = program_,
                                .arguments = {program_, target},
                                .stdin_mode = process::Stdio::inherit,
                                .stdout_mode = process::Stdio::inherit,
                                .stderr_mode = process::Stdio::inherit};
  auto child = process::spawn_process_group(options, timings_, clock_);
  if (!child) return std::unexpected(base::os_error_text(child.error()));
  waiter->watch(std::move(*child));
  return {};
}

}  // namespace quillop::framework
