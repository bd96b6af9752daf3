/*
 * Selects processes by marker, command-line text and folder, then kills the selection with its
 * descendants and waits for it to vanish. The read-only search and the kill pass both go through
 * `scan`, which takes one snapshot, normalizes patterns and roots once and asks
 * `process_match_reason` about each process that carries the scope's marker. The kill pass goes on
 * to build a parent-to-child map from that same snapshot, grows the matches into a kill set,
 * signals it and polls the table until the set is gone or the deadline arrives. Matching works on
 * normalized text, while the reported matches keep the original letter case.
 */
#include "process/process_cleanup.hpp"

#include "process/proc_process_table.hpp"
#include "process/instance_marker.hpp"
#include "runtime/clock.hpp"
#include "text/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace quillop::process::process_cleanup {
namespace {

// The blanks between arguments are not quoted, so an argument that itself holds a blank cannot be
// told from two arguments afterwards. The result serves matching and reports, not starting the
// command again.
std::string joined_arguments(ProcessInfo const& info) {
  std::string cmd;
  for (size_t index = 0; index < info.arguments.size(); ++index) {
    if (index > 0) cmd += ' ';
    cmd += text::decode_utf8_lossy(info.arguments[index]);
  }
  return cmd;
}

std::optional<std::string> lossy_executable(ProcessInfo const& info) {
  if (!info.executable) return std::nullopt;
  return text::decode_utf8_lossy(*info.executable);
}

ProcessMatch match_of(ProcessInfo const& info, std::string reason) {
  return ProcessMatch{.pid = info.pid,
                      .name = text::decode_utf8_lossy(info.name),
                      .reason = std::move(reason),
                      .cmd = joined_arguments(info),
                      .exe = lossy_executable(info)};
}

// Needs `offset` above 0, since U8_PREV steps back from it before reading. Malformed UTF-8 gives a
// negative value, which `is_white_space` turns down.
UChar32 code_point_before(std::string_view text, size_t offset) {
  auto const* data = reinterpret_cast<uint8_t const*>(text.data());
  int32_t index = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_PREV(data, 0, index, c);
  return c;
}

// Needs `offset` below the size of the text, because U8_NEXT reads at least one byte there.
UChar32 code_point_at(std::string_view text, size_t offset) {
  auto const* data = reinterpret_cast<uint8_t const*>(text.data());
  int32_t index = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(data, index, static_cast<int32_t>(text.size()), c);
  return c;
}

bool is_white_space(UChar32 c) {
  return c >= 0 && u_isUWhiteSpace(c);
}

// Looks for `root` as a whole path, so a longer name that merely begins with it does not count.
// With root "/opt/foo" and command "/opt/foobar /opt/foo", the hit at 0 fails because 'b' follows
// it; the search resumes at 8 and the hit at 12 succeeds, with a blank before it and the end of
// the text after it. `root` must not be empty, or the search position would not advance.
bool references_root(std::string_view cmd, std::string_view root) {
  size_t from = 0;
  while (true) {
    size_t const at = cmd.find(root, from);
    if (at == std::string_view::npos) return false;
    size_t const end = at + root.size();
    bool left = at == 0;
    if (!left) {
      UChar32 const c = code_point_before(cmd, at);
      // The '=' admits option values such as "--dir=/opt/foo". It is accepted on the left side
      // only.
      left = is_white_space(c) || c == '"' || c == '\'' || c == '/' || c == '=';
    }
    bool right = end == cmd.size();
    if (!right) {
      UChar32 const c = code_point_at(cmd, end);
      right = is_white_space(c) || c == '/' || c == '"' || c == '\'';
    }
    if (left && right) return true;
    from = end;
  }
}

// An unset or empty HOME gives no value. A HOME of "/" gives an empty string, because the trailing
// slash is stripped, and `is_refused_root` then skips its home checks.
std::optional<std::string> normalized_home() {
  char const* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return normalize_path_boundary(text::decode_utf8_lossy(home));
}

std::vector<std::string> normalized_patterns(std::span<PatternRow const> patterns) {
  std::vector<std::string> normalized;
  for (auto const& row : patterns) normalized.push_back(normalize(row.substring));
  return normalized;
}

// Refused roots are dropped here without a report, so the matching code sees only absolute,
// non-empty roots without a trailing slash.
std::vector<std::string> normalized_roots(std::span<std::filesystem::path const> roots) {
  auto const home = normalized_home();
  std::vector<std::string> normalized;
  for (auto const& root : roots) {
    std::string text = normalize_path_boundary(text::decode_utf8_lossy(root.native()));
    if (text.empty() || is_refused_root(text, home)) continue;
    normalized.push_back(std::move(text));
  }
  return normalized;
}

// An absent marker compares unequal to any string, so a process whose environment could not be
// read is left alone. The test for an empty scope marker is still needed: a process may carry the
// variable with an empty value, which would otherwise compare equal.
bool belongs_to(Scope const& scope, ProcessInfo const& info) {
  return !scope.instance_marker.empty() && info.instance_marker == scope.instance_marker;
}

// The snapshot travels with its matches so that the kill pass looks for descendants in the same
// view of the machine that produced the matches.
struct ScanResult {
  std::vector<ProcessInfo> snapshot;
  std::vector<ProcessMatch> matches;
};

ScanResult scan(Scope const& scope, std::span<PatternRow const> patterns,
                std::span<std::filesystem::path const> roots) {
  ScanResult result;
  result.snapshot = scope.table.snapshot();
  uint32_t const self = scope.table.self_pid();
  auto const wanted_patterns = normalized_patterns(patterns);
  auto const wanted_roots = normalized_roots(roots);
  for (auto const& info : result.snapshot) {
    // Ownership is settled before any text is compared, so no pattern or root, however broad, can
    // select this program or a process without the marker.
    if (info.pid == self || !belongs_to(scope, info)) continue;
    std::string const cmd = joined_arguments(info);
    // With neither an executable nor arguments there is nothing to match on; the name alone does
    // not select a process.
    if (!info.executable && cmd.empty()) continue;
    std::optional<std::string> exe;
    if (info.executable) exe = normalize_path_boundary(text::decode_utf8_lossy(*info.executable));
    auto reason = process_match_reason(normalize(cmd), exe, wanted_patterns, wanted_roots);
    if (reason) result.matches.push_back(match_of(info, std::move(*reason)));
  }
  return result;
}

// The character after the folder must be a slash: "/opt/app" holds "/opt/app/bin" but not
// "/opt/application", which has 'l' at index 8. The size comparison comes first to keep that index
// in range.
bool path_is_within(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

std::string ProcessMatch::describe() const {
  return "pid=" + std::to_string(pid) + " name=" + name + " reason=" + reason +
         " exe=" + exe.value_or("<unknown-exe>");
}

Scope this_instance() {
  return Scope{.table = process::system_process_table(),
               .instance_marker = instance_marker_value()};
}

// Pure ASCII text takes the short path without ICU. Both paths must agree on ASCII letters, since
// a plain pattern may be compared with a command line that went through the other one.
std::string normalize(std::string_view text) {
  bool const ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string result(text);
    for (char& c : result) {
      if (c == '\\')
        c = '/';
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  std::string slashed(text);
  // Replacing single bytes is sound in UTF-8, where a byte below 0x80 never occurs inside a longer
  // sequence.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  auto unicode = icu::UnicodeString::fromUTF8(slashed);
  // The root locale keeps the result independent of the user's language; under Turkish rules, for
  // one, 'I' would not become 'i'.
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

std::string normalize_path_boundary(std::string_view text) {
  if (text.size() >= 4 && (text.starts_with("\\\\?\\") || text.starts_with("//?/")))
    text.remove_prefix(4);
  // Slashes are trimmed after normalizing, so trailing backslashes go too: "\\?\C:\App\" loses its
  // prefix, becomes "c:/app/" and ends as "c:/app". A text of slashes alone ends up empty.
  std::string result = normalize(text);
  while (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

bool is_refused_root(std::string_view root, std::optional<std::string_view> home) {
  if (!root.starts_with('/')) return true;
  // Counting slashes counts components only because trailing ones are already gone: "/opt" has one
  // and is refused, "/opt/app" has two and goes on to the next checks.
  if (std::count(root.begin(), root.end(), '/') < 2) return true;
  static constexpr std::array<std::string_view, 22> kSharedFolders{
      "/usr/bin",           "/usr/sbin",      "/usr/lib",         "/usr/lib64",
      "/usr/lib32",         "/usr/libexec",   "/usr/share",       "/usr/games",
      "/usr/include",       "/usr/src",       "/usr/local",       "/usr/local/bin",
      "/usr/local/sbin",    "/usr/local/lib", "/usr/local/share", "/usr/local/libexec",
      "/snap/bin",          "/var/lib",       "/opt/homebrew",    "/opt/homebrew/bin",
      "/opt/homebrew/sbin", "/var/tmp"};
  // The comparison is exact, so a program's own folder below a shared one, such as "/usr/lib/app",
  // is not refused here.
  if (std::find(kSharedFolders.begin(), kSharedFolders.end(), root) != kSharedFolders.end())
    return true;
  if (home && !home->empty()) {
    // The home folder and every folder above it hold everything the user runs.
    if (path_is_within(*home, root)) return true;
    std::string const home_text(*home);
    for (std::string_view shared : {"/bin", "/.local", "/.local/bin", "/.bun/bin"}) {
      if (root == home_text + std::string(shared)) return true;
    }
  }
  return false;
}

std::optional<std::string> process_match_reason(std::string_view cmd,
                                                std::optional<std::string_view> exe,
                                                std::span<std::string const> patterns,
                                                std::span<std::string const> roots) {
  for (auto const& pattern : patterns) {
    if (cmd.find(pattern) != std::string_view::npos) return "cmd contains '" + pattern + "'";
  }
  for (auto const& root : roots) {
    // An unknown executable skips only this test; the command line can still name the root.
    if (exe && path_is_within(*exe, root)) return "exe under '" + root + "'";
    if (references_root(cmd, root)) return "cmd references '" + root + "'";
  }
  return std::nullopt;
}

std::vector<ProcessMatch> find_matching_processes_with_roots(
    Scope const& scope, std::span<PatternRow const> patterns,
    std::span<std::filesystem::path const> roots) {
  return scan(scope, patterns, roots).matches;
}

KillReport kill_stale_processes_with_roots(Scope const& scope, std::span<PatternRow const> patterns,
                                           std::span<std::filesystem::path const> roots,
                                           Timings const& timings, runtime::Clock& clock) {
  // Taken before the scan, so the time the scan needs counts against the deadline.
  auto const started = clock.now();
  KillReport report;
  ScanResult scanned = scan(scope, patterns, roots);
  uint32_t const self = scope.table.self_pid();

  // The pointers refer to elements of `scanned.snapshot`, which must stay alive and unchanged
  // while this map is in use.
  std::unordered_map<uint32_t, std::vector<ProcessInfo const*>> children;
  std::unordered_set<uint32_t> listed;
  for (auto const& info : scanned.snapshot) {
    listed.insert(info.pid);
    if (info.parent) children[*info.parent].push_back(&info);
  }

  std::vector<uint32_t> kill_set;
  std::unordered_set<uint32_t> chosen;
  for (auto const& match : scanned.matches) {
    if (chosen.insert(match.pid).second) kill_set.push_back(match.pid);
  }
  // Counted before descendants join the set. If 10 and its child 11 both match and 11 has a child
  // 12, the set is 10, 11, 12 with two roots and one descendant.
  report.roots = kill_set.size();
  std::vector<uint32_t> stack = kill_set;
  while (!stack.empty()) {
    uint32_t const parent = stack.back();
    stack.pop_back();
    auto found = children.find(parent);
    if (found == children.end()) continue;
    for (ProcessInfo const* child : found->second) {
      // A child that another instance started carries that instance's marker: not ours.
      bool const foreign =
          child->instance_marker && *child->instance_marker != scope.instance_marker;
      // A skipped child is not pushed either, so the walk does not pass through it to its own
      // children. A child without any marker is not foreign and is taken. `chosen` also ends the
      // walk should parent ids form a loop.
      if (child->pid == self || foreign || !chosen.insert(child->pid).second) continue;
      kill_set.push_back(child->pid);
      stack.push_back(child->pid);
    }
  }
  if (kill_set.empty()) {
    report.elapsed = clock.now() - started;
    return report;
  }
  // The whole set is fixed before the first signal, because the children of a killed process get a
  // new parent and could no longer be found through the old one.
  for (uint32_t const pid : kill_set) {
    if (listed.contains(pid) && scope.table.send_kill(pid)) ++report.killed;
  }
  report.descendants = kill_set.size() - report.roots;

  auto const deadline = started + clock_span(timings.kill_pass_deadline);
  while (true) {
    std::vector<uint32_t> alive;
    for (auto const& info : scope.table.refresh(kill_set)) {
      // A zombie has ended already and only awaits its parent, so waiting for it would use up the
      // deadline for nothing.
      if (!info.zombie) alive.push_back(info.pid);
    }
    if (alive.empty()) break;
    auto const now = clock.now();
    // Checked after the look at the table, so even a scan that outlasted the deadline is followed
    // by one look.
    if (now >= deadline) {
      report.residual_pids = std::move(alive);
      break;
    }
    // The last look falls on the deadline itself, not on the poll after it.
    clock.block_until(std::min(deadline, now + clock_span(timings.kill_pass_poll)));
  }
  report.residual = report.residual_pids.size();
  report.elapsed = clock.now() - started;
  return report;
}

std::vector<ProcessMatch> find_live_processes_by_pid(ProcessTable& table,
                                                     std::span<uint32_t const> pids) {
  std::vector<ProcessMatch> matches;
  if (pids.empty()) return matches;
  for (auto const& info : table.refresh(pids)) {
    if (!info.zombie) matches.push_back(match_of(info, "residual descendant after kill"));
  }
  return matches;
}

bool is_quillop_pid(ProcessTable& table, uint32_t pid) {
  uint32_t const ids[] = {pid};
  auto const found = table.refresh(ids);
  if (found.empty() || found.front().zombie) return false;
  // The executable is searched as a whole path, so a folder name can satisfy the test as well as
  // the file name.
  std::string text = text::decode_utf8_lossy(found.front().executable.value_or(found.front().name));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("quillop") != std::string::npos;
}

}  // namespace quillop::process::process_cleanup
