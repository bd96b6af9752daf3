/*
 * Decides whether the process was started as a command-line tool and, if so, runs the bundled
 * script under the bundled Node.js as a child. The run method finds both files beneath the
 * install's resource folder, reads the port file, has build_script_launch assemble arguments and
 * variables, merges these into the inherited environment, spawns the child and waits for it. A
 * missing resource or a failed spawn gives status 1 with a message, while a missing or malformed
 * port is not an error.
 */
#include "identity/data_folder.hpp"
#include "app/cli.hpp"

#include "app/app_lock.hpp"
#include "fs/file_io.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

extern char** environ;

namespace quillop::app::cli {
namespace {

// Keep the size equal to the number of words: a shorter list would compile and leave empty entries
// at the end, which an empty argument would match.
constexpr std::array<std::string_view, 24> words = {
    "-h",      "mcp",     "cron",    "goal",    "task",     "wiki",     "tool",     "model",
    "agent",   "skill",   "space",   "vision",  "config",   "status",   "reload",   "widget",
    "--help",  "runtime", "version", "thought", "session",  "diagnose", "cc-plugin",
    "--quillop-cli-bootstrap",
};
constexpr std::string_view bootstrap_word = "--quillop-cli-bootstrap";

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  // The kernel's link names the running binary whatever the working directory or argv[0] says.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> find_resource(std::filesystem::path const& relative) {
  auto executable = own_executable();
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  auto path = resource_base(*executable) / "Resources" / relative;
  std::error_code ec;
  // The entry itself is checked without following it, so a link counts as present whatever it
  // points to.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  return path;
}

std::optional<std::string> read_port() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  auto text = fs::read_file(*data / "sidecar.port");
  if (!text) return std::nullopt;
  return parse_port_text(*text);
}

void write_error(std::string_view text) {
  auto ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace

bool is_cli_mode(std::span<std::string const> arguments) {
  return std::ranges::any_of(arguments, [](std::string const& argument) {
    return std::ranges::find(words, std::string_view(argument)) != words.end();
  });
}

std::filesystem::path resource_base(std::filesystem::path const& executable) {
  // For /opt/quillop/bin/app this gives /opt/quillop. For /app the folder is the root, which is
  // its own parent, so the root itself is returned.
  auto folder = executable.parent_path();
  if (!folder.has_parent_path() || folder.parent_path() == folder) return folder;
  return folder.parent_path();
}

std::optional<std::string> parse_port_text(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // from_chars accepts no leading plus, so it is cut off for the check only: " +8080\n" is
  // returned as "+8080". The digit test refuses "-1", and the 16-bit target refuses "65536" as out
  // of range.
  auto digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::string(text);
}

ScriptLaunch build_script_launch(std::filesystem::path const& node, std::filesystem::path const& script,
                                 std::span<std::string const> arguments, std::optional<std::string> const& port) {
  ScriptLaunch launch{node, {script.string()}, {}};
  for (auto const& argument : arguments)
    if (argument != bootstrap_word) launch.arguments.push_back(argument);
  // Without a port no override is made, so a QUILLOP_PORT already in the environment passes
  // through unchanged.
  if (port) launch.environment.emplace_back("QUILLOP_PORT", *port);
  launch.environment.emplace_back("NO_PROXY", std::string(loopback_no_proxy));
  launch.environment.emplace_back("no_proxy", std::string(loopback_no_proxy));
  return launch;
}

int run(std::span<std::string const> arguments) {
  auto node = find_resource("nodejs/bin/node");
  if (!node) {
    write_error("Error: Cannot find bundled Node.js runtime.\n");
    return 1;
  }
  auto script = find_resource("cli/quillop.js");
  if (!script) {
    write_error("Error: CLI bundle not found in the install resources (cli/quillop.js).\n");
    return 1;
  }
  auto launch = build_script_launch(*node, *script, arguments, read_port());

  // The inherited environment, with the launch's variables replacing any of the same name.
  std::map<std::string, std::string> overrides(launch.environment.begin(), launch.environment.end());
  std::vector<std::string> environment_text;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    // An entry without an equals sign is taken whole as its name, since find then returns npos.
    auto name = text.substr(0, text.find('='));
    if (!overrides.contains(std::string(name))) environment_text.emplace_back(text);
  }
  for (auto const& [name, value] : overrides) environment_text.push_back(name + "=" + value);
  // These pointers lead into the strings of environment_text, so that vector must not grow or
  // change until the spawn is done. The same holds for argv and launch.arguments.
  std::vector<char*> envp;
  for (auto& entry : environment_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = launch.program.string();
  std::vector<char*> argv{program.data()};
  for (auto& argument : launch.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The script owns the terminal while it runs: Ctrl-C is its to handle, and this process
  // waits for its verdict instead of dying first.
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  // An ignored signal stays ignored across exec, so the child would inherit the SIG_IGN set just
  // above and be deaf to Ctrl-C. The attribute puts these signals back to their default action in
  // the child alone.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so this value goes to
  // strerror below.
  int error = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  if (error == 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  // Restored only after the child has ended, so a Ctrl-C meant for the script cannot end this
  // process first.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  if (error != 0) {
    write_error(std::string("Error: Failed to execute CLI: ") + std::strerror(error) + "\n");
    return 1;
  }
  // A script that exits with 3 gives 3. One killed by a signal has no exit code and gives 1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

}  // namespace quillop::app::cli
