#include "process/spawn.hpp"

#include "process/instance_marker.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <algorithm>
#include <array>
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

}  // namespace

std::vector<std::string> child_environment(std::vector<std::string> base,
                                           std::vector<std::string> const& extra) {
  for (auto const& entry : extra) put_entry(base, entry);
  put_entry(base, instance_marker_entry());
  return base;
}

std::expected<ChildTree, std::error_code> spawn_process_group(SpawnOptions const& options,
                                                              Timings const& timings,
                                                              runtime::Clock& clock) {
  std::vector<std::string> base;
  if (options.environment) {
    base = *options.environment;
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      base.emplace_back(*entry);
  }
  std::vector<std::string> const environment =
      child_environment(std::move(base), options.extra_environment);
  std::vector<std::string> const arguments =
      options.arguments.empty() ? std::vector<std::string>{options.program} : options.arguments;

  std::vector<char*> argv;
  for (auto const& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto const& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Parent ends are kept; the child ends are closed here once the child has its copies.
  std::array<fs::UniqueFd, 3> parent_ends;
  std::array<fs::UniqueFd, 3> child_ends;
  std::array<Stdio, 3> const modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[static_cast<size_t>(stream)]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(error_from(errno));
        bool const child_reads = stream == 0;
        parent_ends[static_cast<size_t>(stream)].reset(child_reads ? ends[1] : ends[0]);
        child_ends[static_cast<size_t>(stream)].reset(child_reads ? ends[0] : ends[1]);
        posix_spawn_file_actions_adddup2(&setup.actions,
                                         child_ends[static_cast<size_t>(stream)].get(), stream);
        break;
      }
    }
  }
  std::size_t const prefilled =
      modes[0] == Stdio::pipe ? prefill(parent_ends[0].get(), options.stdin_prefill) : 0;
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());

  pid_t pid = 0;
  bool const search = options.program.find('/') == std::string::npos;
  int const spawned = search ? ::posix_spawnp(&pid, options.program.c_str(), &setup.actions,
                                              &setup.attributes, argv.data(), envp.data())
                             : ::posix_spawn(&pid, options.program.c_str(), &setup.actions,
                                             &setup.attributes, argv.data(), envp.data());
  if (spawned != 0) return std::unexpected(error_from(spawned));
  for (auto& end : child_ends) end.reset();

  ChildProcess child;
  child.pid = pid;
  child.stdin_pipe = std::move(parent_ends[0]);
  child.stdout_pipe = std::move(parent_ends[1]);
  child.stderr_pipe = std::move(parent_ends[2]);
  child.stdin_prefilled = prefilled;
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
  child.pidfd.reset(pidfd);
  return ChildTree(std::move(child), timings, clock);
}

}  // namespace quillop::process
