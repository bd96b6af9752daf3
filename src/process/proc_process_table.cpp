/*
 * Describes processes from the files under a proc folder and can kill one by its id. A snapshot
 * walks the numeric folder names and a refresh takes the ids it is given; both build each
 * description with the same reader, which insists on `stat` and treats the other files as
 * optional. The folder is a constructor parameter, but killing and the own pid concern the running
 * system whatever that folder is.
 */
#include "process/proc_process_table.hpp"

#include "fs/file_io.hpp"
#include "process/instance_marker.hpp"

#include <dirent.h>
#include <unistd.h>
#include <csignal>

#include <charconv>
#include <climits>
#include <optional>
#include <string_view>

namespace quillop::process {
namespace {

std::optional<std::string> read_whole_file(std::string const& path) {
  auto content = fs::read_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The whole text must be a decimal number other than 0, so "self", "12a" and "0" are refused. A
// parent id of 0 thus comes out as no parent.
std::optional<uint32_t> parse_pid(std::string_view text) {
  uint32_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// NUL-separated fields; a trailing NUL ends the last one.
std::vector<std::string> split_nul(std::string_view data) {
  // "ls", NUL, "-l", NUL gives two parts. Two NULs in a row give an empty part, which keeps empty
  // arguments in their place.
  std::vector<std::string> parts;
  while (!data.empty()) {
    auto const end = data.find('\0');
    parts.emplace_back(data.substr(0, end));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return parts;
}

// The '=' belongs to the prefix, so a variable whose name merely begins the same way does not
// match. The first match wins, and a variable set to nothing gives an empty string, unlike an
// absent one.
std::optional<std::string> marker_from_environ(std::string_view data) {
  std::string prefix(process::kInstanceMarkerVariable);
  prefix += '=';
  while (!data.empty()) {
    auto const end = data.find('\0');
    auto const entry = data.substr(0, end);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<process::ProcessInfo> read_process(std::string const& proc_root, uint32_t pid) {
  std::string const base = proc_root + "/" + std::to_string(pid) + "/";
  auto stat = read_whole_file(base + "stat");
  if (!stat) return std::nullopt;
  // "pid (name) S ppid ...": the name may itself hold parentheses, so the last ')' ends it.
  auto const open = stat->find('(');
  auto const close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  process::ProcessInfo info;
  info.pid = pid;
  info.name = stat->substr(open + 1, close - open - 1);
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (!rest.empty()) {
    // The state letter directly follows the name: Z is a zombie, X a dead process, and both are
    // reported as zombies.
    info.zombie = rest.front() == 'Z' || rest.front() == 'X';
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    info.parent = parse_pid(rest.substr(0, rest.find(' ')));
  }
  // From here on a failed read only leaves its field at the default, so an unreadable environment
  // looks the same as one without the marker.
  if (auto cmdline = read_whole_file(base + "cmdline")) info.arguments = split_nul(*cmdline);
  char target[PATH_MAX];
  // readlink writes no terminating NUL, hence the string is built from the length.
  ssize_t const length = ::readlink((base + "exe").c_str(), target, sizeof target);
  if (length > 0) info.executable = std::string(target, static_cast<size_t>(length));
  if (auto environment = read_whole_file(base + "environ"))
    info.instance_marker = marker_from_environ(*environment);
  return info;
}

}  // namespace

ProcProcessTable::ProcProcessTable(std::string proc_root) : proc_root_(std::move(proc_root)) {}

std::vector<process::ProcessInfo> ProcProcessTable::snapshot() {
  std::vector<process::ProcessInfo> processes;
  DIR* directory = ::opendir(proc_root_.c_str());
  // A folder that cannot be opened gives an empty list, with no separate sign of the failure.
  if (directory == nullptr) return processes;
  while (dirent* entry = ::readdir(directory)) {
    auto const pid = parse_pid(entry->d_name);
    if (!pid) continue;
    // A process that exits while it is read is simply left out.
    if (auto info = read_process(proc_root_, *pid)) processes.push_back(std::move(*info));
  }
  ::closedir(directory);
  return processes;
}

// Processes that can no longer be read are left out, so the result may be shorter than `pids`;
// match entries by pid, not by position.
std::vector<process::ProcessInfo> ProcProcessTable::refresh(std::span<uint32_t const> pids) {
  std::vector<process::ProcessInfo> processes;
  for (uint32_t const pid : pids) {
    if (auto info = read_process(proc_root_, pid)) processes.push_back(std::move(*info));
  }
  return processes;
}

bool ProcProcessTable::send_kill(uint32_t pid) {
  // 0 and values beyond pid_t would address a group or every process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // True means that the signal was accepted, not that the process has already ended.
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

uint32_t ProcProcessTable::self_pid() const {
  return static_cast<uint32_t>(::getpid());
}

// One table shared by all callers, created on the first call and kept until the program ends.
process::ProcessTable& system_process_table() {
  static ProcProcessTable table;
  return table;
}

}  // namespace quillop::process
