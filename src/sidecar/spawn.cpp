/*
 * Searches the file system for the Node.js binary and the server script, and puts launch failures
 * into words. Each search walks its places in a fixed order, answers the first hit and logs it; an
 * empty answer is the caller's cue to ask for a diagnosis or report the miss. The exit
 * descriptions build on one another, from a raw wait status through `ExitStatus` to the final
 * text. The list of crashed runtimes is the only shared state and has its own mutex.
 */
#include "sidecar/spawn.hpp"

#include "log/logger.hpp"
#include "process/system_binary.hpp"
#include "runtime/clock.hpp"
#include "sidecar/timings.hpp"
#include "sidecar/types.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <vector>

namespace quillop::sidecar::spawn {

using log::LogLevel;

namespace {

void log(LogLevel level, std::string message) {
  log::unified_log(level, std::move(message));
}

// Follows symbolic links and accepts anything that exists, a folder too. Any failure of `stat`,
// such as a folder that may not be entered, counts as missing.
bool path_exists(std::filesystem::path const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The regular-file test is needed because folders usually carry the execute bit too and would pass
// `access` alone.
bool is_executable_file(std::filesystem::path const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Guards `crashed_node_paths`; hold it for every access to the list.
std::mutex crashed_mutex;
std::vector<std::filesystem::path> crashed_node_paths;

// Uses the macOS numbering, where 10 is SIGBUS. Other numbers answer "unknown", which stays
// readable because the caller prints the number beside the name.
std::string_view signal_name(int signal) {
  switch (signal) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 3:
      return "SIGQUIT";
    case 4:
      return "SIGILL";
    case 6:
      return "SIGABRT";
    case 8:
      return "SIGFPE";
    case 9:
      return "SIGKILL";
    case 10:
      return "SIGBUS";
    case 11:
      return "SIGSEGV";
    case 15:
      return "SIGTERM";
    default:
      return "unknown";
  }
}

}  // namespace

std::filesystem::path node_path_in_resources(std::filesystem::path const& resources) {
  return resources / "nodejs" / "bin" / "node";
}

// Compares the paths as written, without resolving links or "..", so an entry matches only the
// same spelling.
bool is_node_crashed(std::filesystem::path const& path) {
  std::lock_guard lock(crashed_mutex);
  for (auto const& entry : crashed_node_paths)
    if (entry == path) return true;
  return false;
}

std::optional<std::filesystem::path> find_node_executable(SidecarHost const& host) {
  auto resources = host.resource_dir();
  if (resources) {
    log(LogLevel::info, fmt::format("[sidecar] resource_dir resolved to: {}", resources->string()));
    auto bundled = node_path_in_resources(*resources);
    if (path_exists(bundled)) {
      // A listed runtime does not end the search; it goes on with the places relative to the
      // executable.
      if (is_node_crashed(bundled)) {
        log(LogLevel::warn, fmt::format("Skipping crashed bundled node: {}", bundled.string()));
      } else {
        log(LogLevel::info, fmt::format("Using bundled node: {}", bundled.string()));
        return bundled;
      }
    }
  } else {
    log(LogLevel::warn,
        fmt::format("[sidecar] resource_dir() failed: {}, will try exe-relative fallback",
                    resources.error()));
  }
  if (auto exe = current_executable()) {
    log(LogLevel::info, fmt::format("[sidecar] current_exe: {}", exe->string()));
    if (exe->has_parent_path()) {
      auto folder = exe->parent_path();
      // For an executable in Contents/MacOS, `base` is Contents: the first candidate lies under
      // Contents/Resources/nodejs, the second under Contents/MacOS/nodejs. An executable directly
      // in the root folder uses that folder for both.
      auto base = folder.has_parent_path() ? folder.parent_path() : folder;
      for (auto const& candidate :
           {base / "Resources" / "nodejs" / "bin" / "node", folder / "nodejs" / "bin" / "node"}) {
        if (path_exists(candidate)) {
          log(LogLevel::info,
              fmt::format("Using bundled node (exe-relative): {}", candidate.string()));
          return candidate;
        }
      }
    }
  }
  auto search_path = process::system_binary::augmented_path(host.tool_search_path());
  size_t start = 0;
  // With "a:b" the entries start at 0 and 2, then `start` becomes 4, past the size of 3, and the
  // loop ends. The last entry has no colon, so `end` must be set to the size: npos + 1 would wrap
  // to 0 and search forever.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string entry = search_path.substr(start, end - start);
    // An empty entry, as in "a::b", traditionally means the current folder; skipping it keeps the
    // search independent of the working directory.
    if (!entry.empty()) {
      auto candidate = std::filesystem::path(entry) / "node";
      if (is_executable_file(candidate)) {
        log(LogLevel::info, fmt::format("Using system node: {}", candidate.string()));
        return candidate;
      }
    }
    start = end + 1;
  }
  log(LogLevel::error,
      "[sidecar] Node executable not found in any location. Checked: resource_dir, exe-relative, "
      "PATH");
  return std::nullopt;
}

// There is no fallback beside the executable here: without a resource folder the answer is
// nothing. A legacy hit ends in ".ts", which makes `append_sidecar_entrypoint_args` add the
// loader.
std::optional<std::filesystem::path> find_server_script(SidecarHost const& host) {
  auto resources = host.resource_dir();
  if (!resources) {
    log(LogLevel::warn,
        fmt::format("[sidecar] resource_dir() failed for script search: {}", resources.error()));
  } else {
    auto bundled = *resources / "server-dist.js";
    if (path_exists(bundled)) {
      log(LogLevel::info,
          fmt::format("Using bundled server script (bundled): {}", bundled.string()));
      return bundled;
    }
    auto legacy = *resources / "server" / "index.ts";
    if (path_exists(legacy)) {
      log(LogLevel::info, fmt::format("Using bundled server script (legacy): {}", legacy.string()));
      return legacy;
    }
  }
  log(LogLevel::error, "[sidecar] Server script not found in any location");
  return std::nullopt;
}

// Looks at the folders afresh, so the text describes the moment of the call and not of the failed
// search. The resource folder or its error is listed in either case, so the details are never
// empty.
std::string diagnose_node_not_found(SidecarHost const& host) {
  std::vector<std::string> details;
  if (auto resources = host.resource_dir()) {
    details.push_back("resource_dir: " + resources->string());
    auto bundled = node_path_in_resources(*resources);
    if (!path_exists(bundled))
      details.push_back("bundled Node.js missing at " + bundled.string() +
                        " — build scripts may not have run scripts/setup/download_nodejs.sh");
  } else {
    details.push_back("resource_dir() failed: " + resources.error());
  }
  if (auto exe = current_executable()) details.push_back("current_exe: " + exe->string());
  std::string text =
      "Node.js runtime not found. " + fmt::format("{}", fmt::join(details, "; ")) +
      " | Possible causes: (1) Bundled Node not downloaded — run scripts/setup/download_nodejs.sh. "
      "(2) Antivirus quarantined node.exe on Windows — check Windows Security > Protection "
      "History. "
      "(3) Installation is corrupted — try reinstalling. Workaround: install Node.js manually from "
      "https://nodejs.org (v20+).";
  log(LogLevel::error, "[sidecar] " + text);
  return text;
}

// `value` is an exit code or a signal number depending on `kind`. Signals 10 and 11 add the
// memory-fault note; signal 9 gives just "terminated by signal 9 (SIGKILL)".
std::string describe_exit_status(process::ExitStatus status) {
  if (status.kind == process::ExitStatus::Kind::exited)
    return fmt::format("exited with code {}", status.value);
  std::string note;
  if (status.value == 10 || status.value == 11)
    note =
        " — memory fault inside the Node runtime; recurring occurrences point at a defective "
        "runtime build or "
        "failing machine RAM (check OS crash reports, e.g. ~/Library/Logs/DiagnosticReports)";
  return fmt::format("terminated by signal {} ({}){}", status.value, signal_name(status.value),
                     note);
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status))
    return describe_exit_status({process::ExitStatus::Kind::exited, WEXITSTATUS(wait_status)});
  // The low seven bits hold the signal, and 0x7f there marks a child that did not end. This must
  // be tested first, or it would read as signal 127. The mask also drops the core-dump bit: 0x8b
  // gives signal 11.
  if ((wait_status & 0x7f) == 0x7f) return "exited with unknown status";
  return describe_exit_status({process::ExitStatus::Kind::signaled, wait_status & 0x7f});
}

std::string diagnose_immediate_exit(process::ExitStatus status, std::filesystem::path const& node) {
  std::string text = fmt::format("Node process exited immediately: {}. node_path: {}",
                                 describe_exit_status(status), debug_path(node));
  log(LogLevel::error, "[sidecar] " + text);
  return text;
}

// References and iterators into the registry taken before the call may be stale afterwards, so
// look the entry up again.
void pause_before_reporting_immediate_exit(std::unique_lock<std::mutex>& registry_lock,
                                           runtime::Clock& clock, std::chrono::nanoseconds pause) {
  registry_lock.unlock();
  clock.block_for(runtime::clock_span(pause));
  registry_lock.lock();
}

// The socket is closed before the answer is given, so the port is not reserved and another process
// may take it before the sidecar binds. Failing to create a socket also answers false.
bool is_port_available(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Address reuse lets a port count as free while old connections on it are still in TIME_WAIT, as
  // after a recent stop.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `listen` is part of the test because, with address reuse, a bind can succeed where listening
  // is then refused.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

}  // namespace quillop::sidecar::spawn
