/*
 * Gives a test its own X server and session bus, apart from the desktop it is run from. Start-up
 * spawns Xvfb, then dbus-daemon, each with a pipe on descriptor 3, and waits for the one line in
 * which each reports its display number or address. Those two answers are kept in the session and
 * handed out as environment variables. Tools run against the display with their standard output
 * collected in a file. Destroying the session ends the bus first, then the X server.
 */
#include "gtk/display_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

extern char** environ;

namespace quillop::gtk_test {
namespace {

// Generous: a loaded machine may take long to bring a server up; a fault still ends the wait.
constexpr auto kStartPatience = std::chrono::seconds(60);

// Builds the null-terminated array that posix_spawnp expects. The pointers borrow from `strings`,
// which must stay alive and unchanged until the spawn returns.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Spawns `argv` with the pipe's write end as descriptor 3; -1 on failure.
pid_t spawn_with_descriptor(std::vector<std::string> argv, int write_end, std::vector<std::string> environment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made at 3 has no close-on-exec mark, so it survives into the child, while the pipe's
  // read end closes at exec.
  posix_spawn_file_actions_adddup2(&actions, write_end, 3);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null, 0);
  posix_spawn_file_actions_adddup2(&actions, null, 1);
  posix_spawn_file_actions_adddup2(&actions, null, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a terminal's signals meant for the test leave it alone.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id.
  posix_spawnattr_setpgroup(&attributes, 0);
  auto args = pointers(argv);
  auto envp = pointers(environment);
  pid_t pid = -1;
  // The error comes back as the return value, and `pid` counts only when that is 0.
  int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null);
  return error == 0 ? pid : -1;
}

// The first line the child writes on the pipe, within the patience.
std::string read_line(int read_end) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poller{read_end, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left is rounded down to 0, so the wait is raised to 1 to keep this
    // from spinning. A timeout or an interrupting signal goes back to the deadline check.
    if (::poll(&poller, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    char buffer[256];
    auto got = ::read(read_end, buffer, sizeof buffer);
    // End of file means the child went away without a full line. It shows only if the caller has
    // closed its own write end first; otherwise a dead child would cost the whole patience.
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
    // A line may arrive in pieces: "9" and then "9\n" give "99". Text without a newline is never
    // returned.
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return {};
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    // The children must not reach the display or bus of the surrounding desktop, nor load
    // libraries preloaded into the test.
    if (text.starts_with("DISPLAY=") || text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("LD_PRELOAD="))
      continue;
    out.emplace_back(text);
  }
  return out;
}

void end_child(pid_t pid) {
  // kill() takes 0 and negative values as process groups, so a failed spawn's -1 must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 500 rounds of 10 ms allow about five seconds for a clean exit before SIGKILL.
  for (int waited = 0; waited < 500; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::unique_ptr<DisplaySession> DisplaySession::start(std::filesystem::path const& folder) {
  // Owned from the outset, so an early return also ends an Xvfb that is already running.
  std::unique_ptr<DisplaySession> session(new DisplaySession());
  session->folder_ = folder;
  std::filesystem::create_directories(folder);

  int display_pipe[2];
  if (::pipe2(display_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for Xvfb";
    return nullptr;
  }
  // With -displayfd the server picks a free display itself and writes its number to descriptor 3,
  // so parallel runs do not compete for one number.
  session->xvfb_ = spawn_with_descriptor({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                          "-noreset"},
                                         display_pipe[1], inherited_environment());
  ::close(display_pipe[1]);
  auto number = session->xvfb_ > 0 ? read_line(display_pipe[0]) : std::string();
  ::close(display_pipe[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not report a display";
    return nullptr;
  }
  session->display_ = ":" + number;

  auto config = folder / "session-bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << folder.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int bus_pipe[2];
  if (::pipe2(bus_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for dbus-daemon";
    return nullptr;
  }
  // --nofork keeps the daemon under the spawned pid, the one the destructor signals and waits for.
  session->bus_ = spawn_with_descriptor({"dbus-daemon", "--config-file=" + config.string(), "--print-address=3", "--nofork"},
                                        bus_pipe[1], inherited_environment());
  ::close(bus_pipe[1]);
  session->bus_address_ = session->bus_ > 0 ? read_line(bus_pipe[0]) : std::string();
  ::close(bus_pipe[0]);
  if (session->bus_address_.empty()) {
    ADD_FAILURE() << "dbus-daemon did not report its address";
    return nullptr;
  }
  return session;
}

DisplaySession::~DisplaySession() {
  end_child(bus_);
  end_child(xvfb_);
}

// A non-empty `bus_address` takes the place of the session's own bus. Nothing is set here; the
// caller applies the pairs.
std::vector<std::pair<std::string, std::string>> DisplaySession::environment(std::string const& bus_address) const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address.empty() ? bus_address_ : bus_address},
          {"NO_AT_BRIDGE", "1"}};
}

// Blocks until the tool ends, without a time limit. `argv` needs at least the program's name. The
// tool gets the display but no bus address.
std::string DisplaySession::run_tool(std::vector<std::string> const& argv, int* exit_code) const {
  auto environment = inherited_environment();
  environment.push_back("DISPLAY=" + display_);
  auto output = folder_ / "tool-output";
  // A file, unlike a pipe, cannot fill up and stall the tool while this waits for it. Each run
  // truncates the same file, so runs of one session must not overlap.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  auto args = argv;
  auto arg_pointers = pointers(args);
  auto envp = pointers(environment);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  int status = -1;
  if (error == 0) ::waitpid(pid, &status, 0);
  // -1 stands for a tool that could not be spawned or was ended by a signal.
  if (exit_code) *exit_code = error == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(output, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace quillop::gtk_test
