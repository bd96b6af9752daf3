#include "process/spawn.hpp"

#include "process/instance_marker.hpp"

#include "base/try.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

extern char** environ;

namespace quillop::process {
namespace {

std::error_code error_from(int number) {
  return std::error_code(number, std::system_category());
}

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// "KEY=value" sets KEY; a bare "KEY" removes it.
void put_entry(std::vector<std::string>& environment, std::string entry) {
  auto const name = entry_name(entry);
  std::erase_if(environment,
                [&](std::string const& existing) { return entry_name(existing) == name; });
  if (entry.find('=') != std::string::npos) environment.push_back(std::move(entry));
}

// The most a pipe's capacity is raised to for a prefill: the system's default ceiling for
// unprivileged processes.
constexpr std::size_t kLargestPrefillPipe = 1 << 20;

// Puts as much of `bytes` into the pipe's write end as it takes without blocking; answers how
// much that was. Nothing reads the pipe yet, so a full pipe ends the prefill.
std::size_t prefill(int write_end, std::string_view bytes) {
  if (bytes.empty()) return 0;
  int const capacity = ::fcntl(write_end, F_GETPIPE_SZ);
  if (capacity >= 0 && static_cast<std::size_t>(capacity) < bytes.size())
    (void)::fcntl(write_end, F_SETPIPE_SZ,
                  static_cast<int>(std::min(bytes.size(), kLargestPrefillPipe)));
  int const flags = ::fcntl(write_end, F_GETFL);
  ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t const count = ::write(write_end, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    break;
  }
  ::fcntl(write_end, F_SETFL, flags);
  return written;
}

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(SpawnSetup const&) = delete;
  SpawnSetup& operator=(SpawnSetup const&) = delete;
};

class ContainmentCategory final : public std::error_category {
 public:
  char const* name() const noexcept override { return "containment"; }
  std::string message(int value) const override {
    return "the system refuses a PID namespace: " + std::system_category().message(value);
  }
};

// The first fields of the kernel's clone3 argument record, in its layout.
struct CloneArguments {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t child_tid = 0;
  std::uint64_t parent_tid = 0;
  std::uint64_t exit_signal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stack_size = 0;
  std::uint64_t tls = 0;
};

// What a contained start reports on its error pipe before it gives up: which step failed
// and its errno. The pipe closes without a word once the program has been executed.
enum class StartStep : int { namespace_setup = 1, start_program = 2 };
struct StartReport {
  StartStep step;
  int error;
};

// Everything the contained child needs, made before the clone: after it, the child may only
// make system calls (another thread of this process may hold a lock of the allocator).
struct ContainedStart {
  char const* program = nullptr;
  bool search = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  char const* working_directory = nullptr;
  std::array<int, 3> child_ends{-1, -1, -1};  // a pipe end for each stream, or -1
  std::array<Stdio, 3> modes{};
  int report_fd = -1;  // the error pipe's write end, close-on-exec
  int status_fd = -1;  // the status pipe's write end
  char uid_map[64] = {};
  char gid_map[64] = {};
};

void report_and_exit(int fd, StartStep step, int error) {
  StartReport const report{step, error};
  (void)!::write(fd, &report, sizeof report);
  ::_exit(127);
}

bool write_whole_file(char const* path, char const* text) {
  int const fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto const length = static_cast<ssize_t>(std::strlen(text));
  bool const written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
  ::close(fd);
  return written;
}

void default_signals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    (void)::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes every descriptor from `from` on except `kept`.
void close_from_except(int from, int kept) {
  if (kept >= from) {
    if (kept > from) (void)::close_range(static_cast<unsigned>(from), static_cast<unsigned>(kept - 1), 0);
    (void)::close_range(static_cast<unsigned>(kept + 1), ~0U, 0);
  } else {
    (void)::close_range(static_cast<unsigned>(from), ~0U, 0);
  }
}

// The program, as the init's child: its streams, folder and signals, then the exec.
[[noreturn]] void start_program(ContainedStart const& start) {
  for (int stream = 0; stream < 3; ++stream) {
    auto const index = static_cast<std::size_t>(stream);
    int source = -1;
    if (start.modes[index] == Stdio::pipe) {
      source = start.child_ends[index];
    } else if (start.modes[index] == Stdio::null) {
      source = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) report_and_exit(start.report_fd, StartStep::start_program, errno);
    }
    if (source >= 0 && ::dup2(source, stream) < 0)
      report_and_exit(start.report_fd, StartStep::start_program, errno);
  }
  if (start.working_directory != nullptr && ::chdir(start.working_directory) != 0)
    report_and_exit(start.report_fd, StartStep::start_program, errno);
  close_from_except(3, start.report_fd);
  default_signals();
  if (start.search) ::execvpe(start.program, start.argv, start.envp);
  else ::execve(start.program, start.argv, start.envp);
  report_and_exit(start.report_fd, StartStep::start_program, errno);
  ::_exit(127);
}

// The namespace's first process. Its own group is the one the caller signals; the program
// is started in it. It reaps every child, and once the program has ended it writes the
// program's status and exits, which ends every other process of the namespace.
[[noreturn]] void run_init(ContainedStart const& start) {
  (void)::setpgid(0, 0);
  if (!write_whole_file("/proc/self/uid_map", start.uid_map) ||
      !write_whole_file("/proc/self/setgroups", "deny") ||
      !write_whole_file("/proc/self/gid_map", start.gid_map))
    report_and_exit(start.report_fd, StartStep::namespace_setup, errno);
  pid_t const program = ::_Fork();
  if (program < 0) report_and_exit(start.report_fd, StartStep::start_program, errno);
  if (program == 0) start_program(start);
  // A namespace's first process takes no signal it has no handler for, SIGKILL aside: a
  // group SIGTERM reaches the program and leaves the init to follow it.
  default_signals();
  close_from_except(0, start.status_fd);
  while (true) {
    int status = 0;
    pid_t const ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) ::_exit(127);
    if (ended != program) continue;
    (void)!::write(start.status_fd, &status, sizeof status);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

bool is_refusal(int error) {
  return error == EPERM || error == EINVAL || error == ENOSPC || error == EUSERS ||
         error == ENOSYS || error == EACCES;
}

// Starts the child in a PID namespace of its own (see `spawn_contained`). The parent's pipe
// ends and prefill are the caller's; `start` names the child's ends, and on success its
// `status_fd` is the status report's read end, the caller's to own.
std::expected<ChildProcess, std::error_code> start_contained(ContainedStart& start) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(error_from(errno));
  fs::UniqueFd report_read(report[0]);
  fs::UniqueFd report_write(report[1]);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return std::unexpected(error_from(errno));
  fs::UniqueFd status_read(status[0]);
  fs::UniqueFd status_write(status[1]);
  start.report_fd = report_write.get();
  start.status_fd = status_write.get();
  std::snprintf(start.uid_map, sizeof start.uid_map, "%u %u 1\n", ::geteuid(), ::geteuid());
  std::snprintf(start.gid_map, sizeof start.gid_map, "%u %u 1\n", ::getegid(), ::getegid());

  int pidfd = -1;
  CloneArguments arguments;
  arguments.flags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_PIDFD;
  arguments.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  arguments.exit_signal = SIGCHLD;
  long const cloned = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (cloned < 0) {
    int const failure = errno;
    return std::unexpected(is_refusal(failure) ? std::error_code(failure, containment_category())
                                               : error_from(failure));
  }
  if (cloned == 0) run_init(start);

  auto const pid = static_cast<pid_t>(cloned);
  fs::UniqueFd owned_pidfd(pidfd);
  report_write.reset();
  status_write.reset();
  StartReport failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t const count = ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got,
                                 sizeof failure - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got == sizeof failure) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    // A namespace the system made but would not let us map is refused all the same.
    if (failure.step == StartStep::namespace_setup)
      return std::unexpected(std::error_code(failure.error, containment_category()));
    return std::unexpected(error_from(failure.error));
  }
  ChildProcess child;
  child.pid = pid;
  child.pidfd = std::move(owned_pidfd);
  // Kept by the caller as the status report's read end.
  start.status_fd = status_read.release();
  return child;
}

}  // namespace

std::error_category const& containment_category() {
  static ContainmentCategory const category;
  return category;
}

std::vector<std::string> child_environment(std::vector<std::string> base,
                                           std::vector<std::string> const& extra,
                                           InstanceMarker marker) {
  for (auto const& entry : extra) put_entry(base, entry);
  if (marker == InstanceMarker::added) put_entry(base, instance_marker_entry());
  return base;
}

namespace {

// What both kinds of start make before the child exists: its argument vector and
// environment, and the pipes of its streams (the input prefilled).
struct PreparedChild {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<Stdio, 3> modes{};
  // Parent ends are kept; the child ends are closed once the child has its copies.
  std::array<fs::UniqueFd, 3> parent_ends;
  std::array<fs::UniqueFd, 3> child_ends;
  std::size_t prefilled = 0;
  bool search = false;
};

std::expected<std::unique_ptr<PreparedChild>, std::error_code> prepare(SpawnOptions const& options) {
  auto prepared = std::make_unique<PreparedChild>();
  std::vector<std::string> base;
  if (options.environment) {
    base = *options.environment;
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      base.emplace_back(*entry);
  }
  prepared->environment =
      child_environment(std::move(base), options.extra_environment, options.instance_marker);
  prepared->arguments =
      options.arguments.empty() ? std::vector<std::string>{options.program} : options.arguments;
  for (auto const& argument : prepared->arguments)
    prepared->argv.push_back(const_cast<char*>(argument.c_str()));
  prepared->argv.push_back(nullptr);
  for (auto const& entry : prepared->environment)
    prepared->envp.push_back(const_cast<char*>(entry.c_str()));
  prepared->envp.push_back(nullptr);
  prepared->search = options.program.find('/') == std::string::npos;

  prepared->modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  // A child on a terminal has the terminal as its three streams.
  if (options.controlling_terminal) prepared->modes = {Stdio::inherit, Stdio::inherit, Stdio::inherit};
  for (std::size_t stream = 0; stream < 3; ++stream) {
    if (prepared->modes[stream] != Stdio::pipe) continue;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(error_from(errno));
    bool const child_reads = stream == 0;
    prepared->parent_ends[stream].reset(child_reads ? ends[1] : ends[0]);
    prepared->child_ends[stream].reset(child_reads ? ends[0] : ends[1]);
  }
  if (prepared->modes[0] == Stdio::pipe)
    prepared->prefilled = prefill(prepared->parent_ends[0].get(), options.stdin_prefill);
  return prepared;
}

// The started child's handle, with the parent's pipe ends.
ChildProcess handle_of(PreparedChild& prepared, pid_t pid, fs::UniqueFd pidfd) {
  for (auto& end : prepared.child_ends) end.reset();
  ChildProcess child;
  child.pid = pid;
  child.pidfd = std::move(pidfd);
  child.stdin_pipe = std::move(prepared.parent_ends[0]);
  child.stdout_pipe = std::move(prepared.parent_ends[1]);
  child.stderr_pipe = std::move(prepared.parent_ends[2]);
  child.stdin_prefilled = prepared.prefilled;
  return child;
}

}  // namespace

std::expected<ChildTree, std::error_code> spawn_process_group(SpawnOptions const& options,
                                                              Timings const& timings,
                                                              runtime::Clock& clock) {
  QUILLOP_TRY(auto prepared, prepare(options));

  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  if (options.controlling_terminal) {
    // Not together with SETPGROUP: setpgid on a session leader fails with EPERM. The child's
    // session id is its pid, which is also its group id, so group signals reach it as before.
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Opened after the setsid and without O_NOCTTY: the first terminal a session leader opens
    // becomes its controlling terminal.
    posix_spawn_file_actions_addopen(&setup.actions, 0, options.controlling_terminal->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  } else {
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    for (int stream = 0; stream < 3; ++stream) {
      auto const index = static_cast<std::size_t>(stream);
      if (prepared->modes[index] == Stdio::null)
        posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
      if (prepared->modes[index] == Stdio::pipe)
        posix_spawn_file_actions_adddup2(&setup.actions, prepared->child_ends[index].get(), stream);
    }
  }
  // Every other descriptor of this process stays out of the child, whether or not it was
  // opened close-on-exec: a socket or pipe another thread opens meanwhile (an accepted bridge
  // client, a library's wake-up pair) would otherwise let the child read or write it, and keep
  // its peer from ever seeing the end.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());

  pid_t pid = 0;
  int const spawned =
      prepared->search ? ::posix_spawnp(&pid, options.program.c_str(), &setup.actions,
                                        &setup.attributes, prepared->argv.data(), prepared->envp.data())
                       : ::posix_spawn(&pid, options.program.c_str(), &setup.actions,
                                       &setup.attributes, prepared->argv.data(), prepared->envp.data());
  if (spawned != 0) return std::unexpected(error_from(spawned));

  // The child is not reaped before we wait for it, so its id cannot have been reused yet.
  // Through syscall(): this glibc's <sys/pidfd.h> declares pidfd_open without C linkage.
  int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int const failure = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(error_from(failure));
  }
  return ChildTree(handle_of(*prepared, pid, fs::UniqueFd(pidfd)), timings, clock);
}

std::expected<ContainedChild, std::error_code> spawn_contained(SpawnOptions const& options,
                                                               Timings const& timings,
                                                               runtime::Clock& clock) {
  if (options.controlling_terminal) return std::unexpected(error_from(EINVAL));
  QUILLOP_TRY(auto prepared, prepare(options));
  ContainedStart start;
  start.program = options.program.c_str();
  start.search = prepared->search;
  start.argv = prepared->argv.data();
  start.envp = prepared->envp.data();
  start.working_directory = options.working_directory ? options.working_directory->c_str() : nullptr;
  start.modes = prepared->modes;
  for (std::size_t stream = 0; stream < 3; ++stream)
    start.child_ends[stream] = prepared->child_ends[stream] ? prepared->child_ends[stream].get() : -1;
  QUILLOP_TRY(auto started, start_contained(start));
  fs::UniqueFd status_report(start.status_fd);
  auto const pid = started.pid;
  return ContainedChild{
      .tree = ChildTree(handle_of(*prepared, pid, std::move(started.pidfd)), timings, clock),
      .status_report = std::move(status_report)};
}

std::optional<ExitStatus> reported_exit_status(fs::UniqueFd const& status_report) {
  if (!status_report) return std::nullopt;
  int status = 0;
  ssize_t const count = ::read(status_report.get(), &status, sizeof status);
  if (count != static_cast<ssize_t>(sizeof status)) return std::nullopt;
  if (WIFEXITED(status)) return ExitStatus{ExitStatus::Kind::exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status))
    return ExitStatus{ExitStatus::Kind::signaled, WTERMSIG(status), WCOREDUMP(status) != 0};
  return std::nullopt;
}

}  // namespace quillop::process
