#include "task_trigger/detector_streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace quillop::task_trigger {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The successive reads of one pipe: each answers what the pipe brings, 0 at its end or
// after a read error. Once the stop is raised the pipe is read without waiting until it
// holds nothing more.
class PipeChunks {
 public:
  PipeChunks(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  std::size_t next(char* buffer, std::size_t size) {
    while (true) {
      if (!draining_ && stop_fd_ >= 0) {
        pollfd entries[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                             {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
        if (::poll(entries, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return 0;
        }
        if (entries[0].revents == 0) {
          draining_ = true;
          set_nonblocking(fd_);
        }
      }
      ssize_t const count = ::read(fd_, buffer, size);
      if (count > 0) return static_cast<std::size_t>(count);
      if (count < 0 && errno == EINTR) continue;
      // The end, a read error, or (draining) nothing more right now.
      return 0;
    }
  }

 private:
  int const fd_;
  int const stop_fd_;
  bool draining_ = false;
};

// The last `limit` bytes of everything pushed, oldest first.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit) : ring_(limit, '\0') {}

  void push(char const* data, std::size_t size) {
    std::size_t const limit = ring_.size();
    if (limit == 0) return;
    if (size >= limit) {
      std::memcpy(ring_.data(), data + (size - limit), limit);
      head_ = 0;
      filled_ = limit;
      return;
    }
    std::size_t const tail = (head_ + filled_) % limit;
    std::size_t const first = std::min(size, limit - tail);
    std::memcpy(ring_.data() + tail, data, first);
    std::memcpy(ring_.data(), data + first, size - first);
    std::size_t const total = filled_ + size;
    if (total > limit) {
      head_ = (head_ + (total - limit)) % limit;
      filled_ = limit;
    } else {
      filled_ = total;
    }
  }

  std::string text() const {
    std::string out;
    out.reserve(filled_);
    std::size_t const first = std::min(filled_, ring_.size() - head_);
    out.append(ring_, head_, first);
    out.append(ring_, 0, filled_ - first);
    return out;
  }

 private:
  std::string ring_;
  std::size_t head_ = 0;
  std::size_t filled_ = 0;
};

// Blocks SIGPIPE on the calling thread for its lifetime: a write to a pipe whose reader is
// gone then fails with EPIPE instead of ending the process. A SIGPIPE such a write left
// pending is taken before the mask is restored, so it is never delivered.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlocked() {
    timespec const no_wait{};
    while (::sigtimedwait(&pipe_, nullptr, &no_wait) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(SigpipeBlocked const&) = delete;
  SigpipeBlocked& operator=(SigpipeBlocked const&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

}  // namespace

std::expected<PipeStop, std::error_code> PipeStop::create() {
  int const fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  return PipeStop(fs::UniqueFd(fd));
}

void PipeStop::raise() const {
  std::uint64_t const one = 1;
  // The counter stays readable once raised; a full counter is raised already.
  (void)!::write(fd_.get(), &one, sizeof one);
}

std::string read_bounded(fs::UniqueFd pipe, std::size_t limit, std::atomic<bool>* overflow,
                         int stop_fd) {
  std::string output;
  char buffer[kDetectorReadChunk];
  PipeChunks chunks(pipe.get(), stop_fd);
  while (std::size_t const count = chunks.next(buffer, sizeof buffer)) {
    std::size_t const room = limit - output.size();
    if (count > room) {
      output.append(buffer, room);
      if (overflow != nullptr) overflow->store(true);
      break;
    }
    output.append(buffer, count);
  }
  return output;
}

std::string read_tail(fs::UniqueFd pipe, std::size_t limit, int stop_fd) {
  TailBuffer tail(limit);
  char buffer[kDetectorReadChunk];
  PipeChunks chunks(pipe.get(), stop_fd);
  while (std::size_t const count = chunks.next(buffer, sizeof buffer)) tail.push(buffer, count);
  return tail.text();
}

std::expected<void, std::error_code> write_input(fs::UniqueFd pipe, std::string_view input,
                                                 int stop_fd) {
  SigpipeBlocked const blocked;
  set_nonblocking(pipe.get());
  while (!input.empty()) {
    ssize_t const written = ::write(pipe.get(), input.data(), input.size());
    if (written > 0) {
      input.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(last_error());
    pollfd entries[2] = {{.fd = pipe.get(), .events = POLLOUT, .revents = 0},
                         {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    if (::poll(entries, stop_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
      return std::unexpected(last_error());
    if (entries[0].revents == 0 && entries[1].revents != 0)
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  return {};
}

std::optional<std::string> exit_signal(process::ExitStatus status) {
  if (status.kind != process::ExitStatus::Kind::signaled) return std::nullopt;
  return std::to_string(status.value);
}

std::string exit_status_text(process::ExitStatus status) {
  if (status.kind == process::ExitStatus::Kind::exited)
    return fmt::format("exit status: {}", status.value);
  std::string text = fmt::format("signal: {}", status.value);
  if (char const* name = ::sigabbrev_np(status.value)) text += fmt::format(" (SIG{})", name);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

std::optional<std::string> utf8_fault_text(std::string_view bytes) { return text::utf8_fault_text(bytes); }

}  // namespace quillop::task_trigger
