/*
 * Finds the processes a test started by reading /proc, then inspects or kills them. our_processes
 * picks them by the data-folder marker in their environment; the sweep and the sidecar lookup
 * build on that list, and caller_secret_line goes on from the pid found to its environment.
 * Nothing is cached, so each call sees the processes of that moment.
 */
#include "integration/process_probe.hpp"

#include "support/process_session.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <thread>

namespace quillop::integration {

std::string read_proc(int pid, char const* file) {
  return test_support::read_proc_file("/proc/" + std::to_string(pid) + "/" + file);
}

// Each part must end in a NUL; text after the last one is dropped.
std::vector<std::string> split_nul(std::string const& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

bool alive(int pid) {
  auto stat = read_proc(pid, "stat");
  // The command name stands in parentheses and may contain ")" itself, so the last one counts; the
  // state letter is two characters on. Empty text means not alive.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<int> our_processes(std::filesystem::path const& home) {
  std::string marker = "QUILLOP_INSTANCE_DATA_DIR=" + (home / ".quillop").string();
  std::vector<int> pids;
  for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::stoi(name);
    for (auto const& variable : split_nul(read_proc(pid, "environ")))
      if (variable == marker && alive(pid)) pids.push_back(pid);
  }
  return pids;
}

ProcessSweep::~ProcessSweep() {
  for (int pid : our_processes(home))
    if (pid > 1) ::kill(pid, SIGKILL);
}

bool eventually(std::function<bool()> const& predicate, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A last try after the deadline, so the predicate runs even with zero patience.
  return predicate();
}

std::optional<uint16_t> port_file(TemporaryHome const& home) {
  auto text = read_text(home.data() / "sidecar.port");
  // Five digits at most keep stoi in range; a trailing newline is refused too.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return std::nullopt;
  return static_cast<uint16_t>(std::stoi(text));
}

int sidecar_pid_on(uint16_t port, std::filesystem::path const& home) {
  for (int pid : our_processes(home)) {
    auto args = split_nul(read_proc(pid, "cmdline"));
    auto at = std::find(args.begin(), args.end(), "--port");
    if (at != args.end() && at + 1 != args.end() && at[1] == std::to_string(port)) return pid;
  }
  return -1;
}

std::map<std::string, std::string> environment_of(int pid) {
  std::map<std::string, std::string> env;
  for (auto const& variable : split_nul(read_proc(pid, "environ"))) {
    auto equals = variable.find('=');
    // Splits at the first "=", so "A=b=c" gives A the value "b=c".
    if (equals != std::string::npos) env[variable.substr(0, equals)] = variable.substr(equals + 1);
  }
  return env;
}

std::string caller_secret_line(uint16_t port, std::filesystem::path const& home) {
  int const pid = sidecar_pid_on(port, home);
  if (pid <= 0) return {};
  return "X-Quillop-Caller: " + environment_of(pid)["QUILLOP_SIDECAR_CALLER_SECRET"];
}

}  // namespace quillop::integration
