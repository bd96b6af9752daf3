#include "process/system_binary.hpp"

#include "identity/data_folder.hpp"
#include "process/spawn.hpp"
#include "process/timings.hpp"
#include "text/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quillop::process::system_binary {
namespace {

using Clock = std::chrono::steady_clock;

// A profile that prints more than this is not telling us its PATH.
constexpr size_t kMaxShellOutput = 4 * 1024 * 1024;

std::optional<std::string> environment_text(char const* name) {
  char const* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

void split_into(std::vector<std::string>& entries, std::string_view text, bool deduplicate) {
  while (true) {
    auto const colon = text.find(':');
    std::string piece(text.substr(0, colon));
    if (deduplicate) {
      push_path_string(entries, std::move(piece));
    } else if (!piece.empty()) {
      entries.push_back(std::move(piece));
    }
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
}

bool read_available(int fd, std::string& output) {
  char buffer[4096];
  while (true) {
    ssize_t const count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      if (output.size() < kMaxShellOutput) output.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // 0 is the end of the stream; EAGAIN means nothing more for now.
    return count == 0;
  }
}

}  // namespace

void push_path_string(std::vector<std::string>& entries, std::string entry) {
  if (entry.empty()) return;
  if (std::find(entries.begin(), entries.end(), entry) != entries.end()) return;
  entries.push_back(std::move(entry));
}

void push_path_part(std::vector<std::string>& entries, std::filesystem::path const& folder) {
  push_path_string(entries, text::decode_utf8_lossy(folder.native()));
}

std::string build_search_path(SearchPathSources const& sources) {
  std::vector<std::string> entries;
  if (sources.inherited_path) split_into(entries, *sources.inherited_path, false);
  if (sources.executable && sources.executable->has_parent_path()) {
    auto const folder = sources.executable->parent_path();
    if (folder.has_parent_path() && folder.parent_path() != folder)
      push_path_part(entries, folder.parent_path() / "Resources" / "nodejs" / "bin");
    push_path_part(entries, folder / "nodejs" / "bin");
  }
  for (char const* fixed : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                            "/usr/local/sbin", "/usr/bin", "/bin"}) {
    push_path_string(entries, fixed);
  }
  if (sources.home) {
    auto const data_folder = identity::data_folder_in(*sources.home);
    push_path_part(entries, data_folder / "npm-global" / "bin");
    push_path_part(entries, data_folder / "bin");
    push_path_part(entries, *sources.home / ".local" / "bin");
    push_path_part(entries, *sources.home / ".bun" / "bin");
  }
  if (sources.login_shell_path) split_into(entries, *sources.login_shell_path, true);

  std::string joined;
  for (auto const& entry : entries) {
    // A ':' inside an entry cannot be represented in a search path.
    if (entry.find(':') != std::string::npos) return {};
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

std::string augmented_path() {
  return build_search_path(SearchPathSources{
      .inherited_path = environment_text("PATH"),
      .executable = running_executable(),
      .home = identity::home_folder(),
      .login_shell_path = detect_shell_path(),
  });
}

std::optional<std::string> detect_shell_path() {
  static std::optional<std::string> const cached = ask_login_shell(login_shell_program());
  return cached;
}

std::string login_shell_program() {
  if (auto shell = environment_text("SHELL")) return *shell;
  // Linux desktops do not always export SHELL to programs they start; the password database
  // names the user's shell.
  long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_shell != nullptr && *found->pw_shell != '\0' &&
      text::is_valid_utf8(found->pw_shell)) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

std::optional<std::string> ask_login_shell(std::string const& shell) {
  if (shell.empty()) return std::nullopt;
  std::string const marker = "__QUILLOP_PATH_" + std::to_string(::getpid()) + "__";
  std::string const command = "echo \"" + marker + "${PATH}" + marker + "\"";
  auto spawned = spawn_process_group(SpawnOptions{
      .program = shell,
      .arguments = {shell, "-i", "-l", "-c", command},
      .stdin_mode = Stdio::null,
      .stdout_mode = Stdio::pipe,
      .stderr_mode = Stdio::null,
  });
  if (!spawned) return std::nullopt;
  ChildTree tree = std::move(*spawned);
  fs::UniqueFd output_pipe = tree.take_stdout();
  ::fcntl(output_pipe.get(), F_SETFL, ::fcntl(output_pipe.get(), F_GETFL) | O_NONBLOCK);

  Timings const limits = timings();
  auto const deadline = Clock::now() + limits.login_shell_deadline;
  std::string output;
  bool output_open = true;
  std::optional<ExitStatus> status;
  while (true) {
    auto checked = tree.try_wait();
    if (checked && checked->has_value()) {
      status = **checked;
      break;
    }
    if (!checked || Clock::now() >= deadline) {
      (void)tree.terminate(Force::yes);
      (void)tree.wait();
      return std::nullopt;
    }
    // The pipe is read while waiting, so that a talkative profile cannot fill it and stall.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(deadline - Clock::now(), limits.login_shell_poll));
    pollfd entries[2] = {
        {.fd = tree.pidfd(), .events = POLLIN, .revents = 0},
        {.fd = output_open ? output_pipe.get() : -1, .events = POLLIN, .revents = 0}};
    ::poll(entries, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (output_open && entries[1].revents != 0)
      output_open = !read_available(output_pipe.get(), output);
  }
  // The shell has exited, so everything it wrote is already in the pipe.
  if (output_open) read_available(output_pipe.get(), output);
  if (!status->success()) return std::nullopt;

  std::string const text = text::decode_utf8_lossy(output);
  auto const first = text.find(marker);
  if (first == std::string::npos) return std::nullopt;
  auto const begin = first + marker.size();
  auto const second = text.find(marker, begin);
  if (second == std::string::npos) return std::nullopt;
  std::string answer = text.substr(begin, second - begin);
  if (answer.size() <= 10) return std::nullopt;
  return answer;
}

}  // namespace quillop::process::system_binary
