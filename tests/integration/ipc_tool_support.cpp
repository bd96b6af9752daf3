/*
 * Runs the bridge client as a child process whose output goes to files in the test's home, then
 * turns those files into results or event frames. A request passes through `start_ipc_tool`, which
 * spawns it, and `finish_ipc_tool`, which polls, reaps and reads, so several can be started before
 * the first is collected. The event tap shares the same spawn but leaves its child running, and
 * its readers parse the growing file afresh on each call. Whoever holds a pid has to wait on it,
 * or the ended child stays a zombie.
 */
#include "integration/ipc_tool.hpp"

#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

namespace quillop::integration {

namespace {

std::string program_path() {
  return (std::filesystem::path(QUILLOP_APP_DIR) / "bin" / "quillop-ipc").string();
}

// A file that cannot be opened reads as an empty string, the same as an empty one.
std::string file_text(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Spawns the tool with its standard output and error into files; -1 when it cannot start.
pid_t spawn_tool(std::filesystem::path const& home, std::vector<std::string> arguments,
                 std::filesystem::path const& out, std::filesystem::path const& err) {
  std::string program = program_path();
  // The pointers borrow from `program` and `arguments`, which must stay alive and unchanged until
  // the spawn has returned.
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string home_variable = "HOME=" + home.string();
  // HOME is the whole environment of the child; nothing set for the test process, PATH included,
  // reaches it.
  std::vector<char*> envp{home_variable.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // `posix_spawn` returns its error number instead of setting `errno`, and `pid` has a meaning
  // only when that number is 0.
  int const error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

}  // namespace

IpcToolChild start_ipc_tool(std::filesystem::path const& home, std::string const& command,
                            std::string const& args, std::string const& tag) {
  IpcToolChild child{.pid = -1, .out = home / (tag + ".out"), .err = home / (tag + ".err")};
  // `args` travels as one argument with no shell between, so JSON needs no quoting.
  child.pid = spawn_tool(home, {command, args}, child.out, child.err);
  return child;
}

IpcToolRun finish_ipc_tool(IpcToolChild const& child, std::chrono::milliseconds patience) {
  IpcToolRun run;
  // Also keeps -1 away from `waitpid` and `kill`, where it would stand for any child or for every
  // process.
  if (child.pid <= 0) return run;
  int status = 0;
  auto const deadline = std::chrono::steady_clock::now() + patience;
  pid_t waited = 0;
  // `waitpid` gives 0 while the child runs, its pid once it has ended and -1 on an error. It is
  // asked before the clock is, so even a patience of zero gets one look.
  while ((waited = ::waitpid(child.pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waited == 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    return run;
  }
  // A child ended by a signal keeps exit code -1, but unlike one that ran out of patience it still
  // has its output read.
  if (waited == child.pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = file_text(child.out);
  run.err = file_text(child.err);
  return run;
}

IpcToolRun run_ipc_tool(std::filesystem::path const& home, std::string const& command,
                        std::string const& args, std::string const& tag) {
  return finish_ipc_tool(start_ipc_tool(home, command, args, tag));
}

// `file_` is built from the member `home_`, since the parameter has been moved from by then; this
// needs `home_` declared before `file_`.
IpcEventTap::IpcEventTap(std::filesystem::path home)
    : home_(std::move(home)), file_(home_ / "events.jsonl") {}

IpcEventTap::~IpcEventTap() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool IpcEventTap::start() {
  pid_ = spawn_tool(home_, {"--events"}, file_, home_ / "events.err");
  return pid_ > 0;
}

bool IpcEventTap::start_and_wait(BridgeClient& client) {
  if (!start()) return false;
  // Each attempt sends another marker, so `frames()` may later hold several of them ahead of the
  // events a test cares about.
  return eventually([&] {
    client.call("cmd_record_renderer_boot_event",
                {{"stage", "native-init-script"}, {"windowLabel", "main"}, {"detail", "tap-ready"}});
    for (auto const& frame : frames())
      if (boost::json::serialize(frame).find("tap-ready") != std::string::npos) return true;
    return false;
  });
}

std::vector<boost::json::object> IpcEventTap::frames() const {
  std::vector<boost::json::object> out;
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) {
    // The tap may be in the middle of writing the last line. Such a fragment fails to parse and is
    // skipped; a later call reads it whole.
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (!ec && value.is_object()) out.push_back(value.as_object());
  }
  return out;
}

std::vector<boost::json::value> IpcEventTap::payload_values(std::string const& name) const {
  std::vector<boost::json::value> out;
  for (auto const& frame : frames()) {
    auto const* event = frame.if_contains("event");
    // A frame whose `event` is not a string compares unequal and is passed over, while a matching
    // frame must carry `payload`, because `at` throws without it.
    if (event && *event == name.c_str()) out.push_back(frame.at("payload"));
  }
  return out;
}

std::vector<std::string> IpcEventTap::payloads(std::string const& name) const {
  std::vector<std::string> out;
  for (auto const& payload : payload_values(name)) out.push_back(boost::json::serialize(payload));
  return out;
}

}  // namespace quillop::integration
