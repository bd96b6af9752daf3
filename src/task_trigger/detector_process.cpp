#include "task_trigger/detector_process.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "log/logger.hpp"
#include "net/proxy_config.hpp"
#include "process/spawn.hpp"
#include "process/system_binary.hpp"
#include "process/termination.hpp"
#include "runtime/clock.hpp"
#include "sidecar/shutdown.hpp"
#include "task_trigger/detector_streams.hpp"
#include "text/utf8.hpp"

namespace quillop::task_trigger {
namespace {

using process::ChildTree;
using process::ExitStatus;
using process::Force;

constexpr std::string_view kStdinFailure = "Failed to write Detector stdin: ";

bool is_no_child(std::error_code const& error) {
  return error == std::errc::no_child_process;
}

// The three stream threads of one child and what they leave behind. Finishing raises the
// stop (a pipe some process outside the group still holds must not keep a thread) and joins
// every thread that was started; the destructor finishes too, so an unwinding run never
// leaves a thread running.
class StreamThreads {
 public:
  explicit StreamThreads(PipeStop stop) : stop_(std::move(stop)) {}
  StreamThreads(StreamThreads const&) = delete;
  StreamThreads& operator=(StreamThreads const&) = delete;
  ~StreamThreads() { finish(); }

  // Starts the stdout reader, the stderr reader and the stdin writer, in this order. Throws
  // std::system_error when a thread cannot be started.
  void start(ChildTree& tree, std::string_view input) {
    int const stop_fd = stop_.fd();
    stdout_thread_ = std::thread([this, pipe = tree.take_stdout(), stop_fd]() mutable {
      name_thread("detector-stdout");
      try {
        stdout_bytes_ = read_bounded(std::move(pipe), kDetectorStdoutCap, &overflow_, stop_fd);
      } catch (...) {
        stdout_bytes_.clear();
      }
    });
    stderr_thread_ = std::thread([this, pipe = tree.take_stderr(), stop_fd]() mutable {
      name_thread("detector-stderr");
      try {
        stderr_bytes_ = read_tail(std::move(pipe), kDetectorStderrTail, stop_fd);
      } catch (...) {
        stderr_bytes_.reset();
      }
    });
    stdin_thread_ = std::thread([this, pipe = tree.take_stdin(), input, stop_fd]() mutable {
      name_thread("detector-stdin");
      auto written = write_input(std::move(pipe), input, stop_fd);
      if (written) return;
      std::string const reason = written.error() == std::errc::operation_canceled
                                     ? std::string("the detector ended before it read its input")
                                     : base::os_error_text(written.error());
      std::lock_guard lock(stdin_error_mutex_);
      stdin_error_ = std::string(kStdinFailure) + reason;
    });
  }

  void finish() {
    stop_.raise();
    for (auto* thread : {&stdin_thread_, &stdout_thread_, &stderr_thread_})
      if (thread->joinable()) thread->join();
  }

  bool overflowed() const { return overflow_.load(); }

  // After `finish`.
  std::string take_stdout() { return std::move(stdout_bytes_); }
  std::optional<std::string> stderr_tail() const {
    if (!stderr_bytes_ || stderr_bytes_->empty()) return std::nullopt;
    return text::decode_utf8_lossy(*stderr_bytes_);
  }
  std::optional<std::string> stdin_error() {
    std::lock_guard lock(stdin_error_mutex_);
    return stdin_error_;
  }

 private:
  static void name_thread(char const* name) { ::pthread_setname_np(::pthread_self(), name); }

  PipeStop stop_;
  std::atomic<bool> overflow_{false};
  // Written by their thread, read after it was joined.
  std::string stdout_bytes_;
  std::optional<std::string> stderr_bytes_ = std::string();
  std::mutex stdin_error_mutex_;
  std::optional<std::string> stdin_error_;  // guarded by stdin_error_mutex_
  // Declared last: joined (by `finish`) before the members above go.
  std::thread stdout_thread_;
  std::thread stderr_thread_;
  std::thread stdin_thread_;
};

// After a graceful termination: waits up to the grace for the leader. True once it ended
// (with its status, when one could be read). The termination watcher may reap the leader
// first; the poll then finds no child, which means it ended too.
bool leader_ended_within_grace(ChildTree& tree, std::chrono::milliseconds grace,
                               std::optional<ExitStatus>& status) {
  auto waited = tree.wait_for(grace);
  if (waited && waited->has_value()) {
    status = **waited;
    return true;
  }
  return !waited && tree.terminated() && is_no_child(waited.error());
}

}  // namespace

process::Containment DetectorContainment::wanted() const {
  return refused_.load() ? process::Containment::group : process::Containment::pid_namespace;
}

void DetectorContainment::refused(std::string_view reason) {
  if (refused_.exchange(true)) return;
  log::unified_log(log::LogLevel::warn,
                   fmt::format("[task-trigger] detectors run without process containment: {}", reason));
}

DetectorContainment& process_detector_containment() {
  static auto* containment = new DetectorContainment;
  return *containment;
}

std::vector<std::string> detector_environment(std::string const& search_path) {
  std::vector<std::string> environment;
  for (auto const name : kDetectorInheritedVariables) {
    std::string const key(name);
    if (char const* value = std::getenv(key.c_str())) environment.push_back(key + "=" + value);
  }
  environment.push_back("PATH=" + search_path);
  environment.emplace_back("LANG=en_US.UTF-8");
  environment.emplace_back("LC_ALL=en_US.UTF-8");
  environment.emplace_back("PYTHONUTF8=1");
  environment.emplace_back("PYTHONIOENCODING=utf-8");
  return environment;
}

std::expected<DetectorProcessEnd, DetectorStartFailure> run_detector_process(
    DetectorProcessContext const& context, DetectorLaunch const& launch) {
  auto& clock = context.clock;
  auto const started = clock.now();
  auto const elapsed_ms = [&] { return (clock.now() - started).count(); };

  std::error_code folder_error;
  if (!std::filesystem::is_directory(launch.cwd, folder_error))
    return std::unexpected(
        DetectorStartFailure{DetectorStartFailure::Kind::cwd_invalid, launch.cwd.string(), 0});

  std::vector<std::string> arguments{launch.executable.native()};
  arguments.insert(arguments.end(), launch.args.begin(), launch.args.end());
  process::SpawnOptions options{
      .program = launch.executable.native(),
      .arguments = std::move(arguments),
      .environment =
          detector_environment(process::system_binary::augmented_path(context.tool_search_path)),
      .working_directory = launch.cwd,
      .stdin_mode = process::Stdio::pipe,
      .stdout_mode = process::Stdio::pipe,
      .stderr_mode = process::Stdio::pipe,
      // In the pipe before the child starts: a detector that answers without reading its
      // request is judged by its answer, not by how soon the writer thread ran.
      .stdin_prefill = launch.input,
  };
  net::proxy_config::apply_to_subprocess(options.extra_environment);

  auto stop = PipeStop::create();
  if (!stop)
    return std::unexpected(DetectorStartFailure{DetectorStartFailure::Kind::spawn_failed,
                                                base::os_error_text(stop.error()), 0});

  std::optional<ChildTree> tree;
  // Contained: where the namespace's init reports the detector's own status.
  fs::UniqueFd status_report;
  {
    // Held for the start alone: an update shutdown waits for starts, not for detectors.
    auto permit = context.update_gate.begin_spawn_permit();
    if (!permit)
      return std::unexpected(DetectorStartFailure{DetectorStartFailure::Kind::spawn_blocked,
                                                  permit.error(), elapsed_ms()});
    auto& containment =
        context.containment != nullptr ? *context.containment : process_detector_containment();
    std::optional<std::error_code> failed;
    if (containment.wanted() == process::Containment::pid_namespace) {
      auto contained = process::spawn_contained(options, context.timings.group_termination, clock);
      if (contained) {
        tree.emplace(std::move(contained->tree));
        status_report = std::move(contained->status_report);
      } else if (contained.error().category() == process::containment_category()) {
        containment.refused(contained.error().message());
      } else {
        failed = contained.error();
      }
    }
    if (!tree && !failed) {
      auto spawned = process::spawn_process_group(options, context.timings.group_termination, clock);
      if (spawned) tree.emplace(std::move(*spawned));
      else failed = spawned.error();
    }
    if (failed)
      return std::unexpected(DetectorStartFailure{DetectorStartFailure::Kind::spawn_failed,
                                                  base::os_error_text(*failed), 0});
  }

  // Declared after the tree: an unwinding run joins the threads before the dropped tree
  // terminates the group.
  StreamThreads streams(std::move(*stop));
  streams.start(*tree, std::string_view(launch.input).substr(tree->stdin_prefilled()));

  DetectorProcessEnd end;
  std::optional<std::error_code> poll_error;
  while (true) {
    auto polled = tree->try_wait();
    if (!polled) {
      poll_error = polled.error();
      break;
    }
    if (polled->has_value()) {
      end.status = **polled;
      break;
    }
    if (launch.cancel_requested->load()) {
      end.stop = DetectorStop::canceled;
      break;
    }
    if (streams.overflowed()) {
      end.stop = DetectorStop::overflowed;
      break;
    }
    if (clock.now() - started >= launch.timeout) {
      end.stop = DetectorStop::timed_out;
      break;
    }
    // An exit ends the wait early; its result is read at the top of the next pass.
    (void)tree->wait_for(context.timings.child_poll);
  }

  if (poll_error) {
    // No graceful termination was started, so there is nothing to settle.
    (void)tree->terminate(Force::yes);
    (void)tree->wait();
    streams.finish();
    end.wait_error = base::os_error_text(*poll_error);
    end.stderr_tail = streams.stderr_tail();
    end.stdin_error = streams.stdin_error();
    end.stdout_overflowed = streams.overflowed();
    end.duration_ms = elapsed_ms();
    return end;
  }

  if (end.stop != DetectorStop::none) {
    (void)tree->terminate(Force::no);
    if (!leader_ended_within_grace(*tree, context.timings.termination_grace, end.status)) {
      // The group is signalled only while its leader is known not to be reaped: once the
      // watcher reaped it, the id may belong to another process.
      (void)tree->terminate(Force::yes);
      if (auto waited = tree->wait()) end.status = *waited;
    }
  }

  // The leader has ended here; when it was a namespace's init, the status that counts is the
  // detector's, which the init reported before it exited.
  if (end.status) {
    if (auto reported = process::reported_exit_status(status_report)) end.status = reported;
  }

  // Dropping the tree reaps the leader and, for a child that ended on its own, terminates
  // whatever it left in its group (nothing when the group is already gone).
  tree.reset();
  process::settle_pending_tree_terminations();
  streams.finish();

  end.stdout_overflowed = streams.overflowed();
  end.stdout_bytes = streams.take_stdout();
  end.stderr_tail = streams.stderr_tail();
  end.stdin_error = streams.stdin_error();
  end.duration_ms = elapsed_ms();
  return end;
}

}  // namespace quillop::task_trigger
