/*
 * Gathers what the process and the machine know about tool folders and folds it into one ordered
 * list, joined with ':'. `augmented_path` does the gathering and hands the result to
 * `build_search_path` as plain values. A lookup reads the list from left to right, so the order of
 * the pushes decides which copy of a tool wins, and a later duplicate never moves an earlier
 * entry. The one thing kept between calls is the login shell's answer in `ToolSearchPath`.
 */
#include "process/system_binary.hpp"

#include "identity/data_folder.hpp"
#include "process/run_and_capture.hpp"
#include "runtime/clock.hpp"
#include "text/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quillop::process::system_binary {
namespace {

// A profile that prints more than this is not telling us its PATH.
constexpr size_t kMaxShellOutput = 4 * 1024 * 1024;

std::optional<std::string> environment_text(char const* name) {
  char const* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> running_executable() {
  // The error-code overload does not throw, so without a readable /proc link the executable's
  // folders are merely omitted.
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

// Empty pieces are dropped in both modes, since a search path reads an empty entry as the current
// directory: "/a::/b:" yields "/a" and "/b".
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

}  // namespace

// Compares exact text, so "/usr/bin" and "/usr/bin/" count as two entries.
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
  // Repeats within the inherited PATH stay as they are; every later source is checked against
  // them.
  if (sources.inherited_path) split_into(entries, *sources.inherited_path, false);
  if (sources.executable && sources.executable->has_parent_path()) {
    auto const folder = sources.executable->parent_path();
    // For /opt/app/bin/tool this adds /opt/app/Resources/nodejs/bin, then /opt/app/bin/nodejs/bin
    // below. The root is its own parent, so the inequality skips the first for an executable
    // directly in "/".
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
  // Split pieces cannot hold a ':', so only entries derived from the executable or the home folder
  // can empty the whole result.
  for (auto const& entry : entries) {
    // A ':' inside an entry cannot be represented in a search path.
    if (entry.find(':') != std::string::npos) return {};
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

ToolSearchPath::ToolSearchPath(Timings const& timings, runtime::Clock& clock)
    : timings_(timings), clock_(clock) {}

std::optional<std::string> ToolSearchPath::detect_shell_path() {
  // A nothing answer is a normal return and uses up the flag; an exception would leave it unset,
  // and the next caller would ask again.
  std::call_once(asked_, [this] { answer_ = ask_login_shell(login_shell_program(), timings_, clock_); });
  return answer_;
}

std::string augmented_path(ToolSearchPath& tools) {
  return build_search_path(SearchPathSources{
      .inherited_path = environment_text("PATH"),
      .executable = running_executable(),
      .home = identity::home_folder(),
      .login_shell_path = tools.detect_shell_path(),
  });
}

std::string login_shell_program() {
  if (auto shell = environment_text("SHELL")) return *shell;
  // Linux desktops do not always export SHELL to programs they start; the password database
  // names the user's shell.
  long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion. The entry's strings point into this buffer, so the
  // shell name is copied out before returning.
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

std::optional<std::string> ask_login_shell(std::string const& shell, Timings const& timings,
                                           runtime::Clock& clock) {
  if (shell.empty()) return std::nullopt;
  std::string const marker = "__QUILLOP_PATH_" + std::to_string(::getpid()) + "__";
  // The braces end the variable name; without them the marker's leading underscores would join it.
  // For process 42 the shell prints __QUILLOP_PATH_42__, the PATH, then the same marker again, so
  // profile output before or after is ignored.
  std::string const command = "echo \"" + marker + "${PATH}" + marker + "\"";
  auto const run = run_and_capture({shell, "-i", "-l", "-c", command}, timings.login_shell_deadline,
                                   kMaxShellOutput, timings.login_shell_poll, timings, clock);
  // The status is dereferenced only once a failed start and a timeout are ruled out.
  if (!run || run->timed_out || !run->status->success()) return std::nullopt;

  std::string const text = text::decode_utf8_lossy(run->output);
  auto const first = text.find(marker);
  if (first == std::string::npos) return std::nullopt;
  auto const begin = first + marker.size();
  // Searching from `begin` keeps the first marker from matching itself.
  auto const second = text.find(marker, begin);
  if (second == std::string::npos) return std::nullopt;
  std::string answer = text.substr(begin, second - begin);
  // "/bin:/sbin" has exactly 10 bytes and is refused; "/usr/bin:/bin" has 13 and passes.
  if (answer.size() <= 10) return std::nullopt;
  return answer;
}

}  // namespace quillop::process::system_binary
