#pragma once

// Finding and ending this instance's leftover helper processes: sidecars and the processes
// they started, selected by command-line substrings (pattern rows) and by folders (roots:
// the executable lies inside, or the command line names it as a whole path), compared on
// normalized text so that case and the kind of path separator do not matter.
//
// Only processes of this instance are ever selected: a process must carry this instance's
// data-folder marker in its initial environment (instance_marker.hpp), whatever it matched.
// The user's own tools, other instances' sidecars and other users' processes do not carry
// it. Folders shared by many programs (system folders, the home folder and its parents) are
// refused as roots.
//
// Nothing here logs; callers log what the matches and reports say. The functions block (a
// kill pass up to its deadline after the scan, on the clock it is given) and may run on any
// thread; no state is kept between calls.

#include "process/process_table.hpp"
#include "process/timings.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::runtime {
class Clock;
}

namespace quillop::process::process_cleanup {

// One row of a process table: a label naming the kind of process, and the command-line
// substring that selects it. Only the substring takes part in matching.
struct PatternRow {
  std::string_view label;
  std::string_view substring;
};

// One process found by a scan.
struct ProcessMatch {
  uint32_t pid = 0;
  std::string name;
  std::string reason;
  // The arguments joined with single blanks, not normalized; empty when unknown.
  std::string cmd;
  std::optional<std::string> exe;

  // "pid=… name=… reason=… exe=…", with "<unknown-exe>" for an unknown executable.
  std::string describe() const;
};

// The outcome of one kill pass.
struct KillReport {
  std::vector<uint32_t> residual_pids;
  // From the start of the pass to its end, on the pass's clock.
  std::chrono::nanoseconds elapsed{0};
  uint64_t roots = 0;        // processes that matched a pattern or a root
  uint64_t descendants = 0;  // further processes ended because they descend from a match
  uint64_t killed = 0;       // SIGKILL signals the system accepted
  uint64_t residual = 0;     // residual_pids.size()
};

// Where a scan looks and whose processes it may select.
struct Scope {
  ProcessTable& table;
  // The marker value a process must carry; an empty marker selects nothing.
  std::string instance_marker;
};

// The machine's process table and this instance's marker.
Scope this_instance();

// Backslashes become '/', everything else is lower-cased (full Unicode mapping).
std::string normalize(std::string_view text);

// Drops a leading verbatim prefix ("\\?\" or "//?/"), normalizes, removes trailing '/'.
std::string normalize_path_boundary(std::string_view text);

// Whether a normalized root is refused: not absolute, fewer than two components, a folder
// shared by many programs (/usr/bin, /usr/local/bin, …), or the home folder, a parent of it,
// or one of its shared tool folders. `home` is the normalized home folder, if known.
bool is_refused_root(std::string_view normalized_root, std::optional<std::string_view> home);

// The reason of the first match: patterns in order ("cmd contains '…'"), then each root, by
// executable ("exe under '…'") and then by a whole-path reference in the command line
// ("cmd references '…'"). `cmd`, `exe`, `patterns` and `roots` are normalized.
std::optional<std::string> process_match_reason(std::string_view cmd,
                                                std::optional<std::string_view> exe,
                                                std::span<std::string const> patterns,
                                                std::span<std::string const> roots);

// One scan, no signals. The order follows the snapshot.
std::vector<ProcessMatch> find_matching_processes_with_roots(
    Scope const& scope, std::span<PatternRow const> patterns,
    std::span<std::filesystem::path const> roots);

// One scan, then SIGKILL to every match and all its descendants (never this process, never a
// descendant that carries another instance's marker), then a wait of up to
// `Timings::kill_pass_deadline` on `clock` from the start of the pass, looking again every
// `Timings::kill_pass_poll`. Survivors are reported, not signalled again.
KillReport kill_stale_processes_with_roots(Scope const& scope, std::span<PatternRow const> patterns,
                                           std::span<std::filesystem::path const> roots,
                                           Timings const& timings, runtime::Clock& clock);

// Which of the given processes still run, in the given order (duplicates kept), each with
// the reason "residual descendant after kill". An empty list takes no snapshot.
std::vector<ProcessMatch> find_live_processes_by_pid(ProcessTable& table,
                                                     std::span<uint32_t const> pids);

// Whether the process runs and its executable (or, when unknown, its name) contains
// "quillop" in any ASCII letter case.
bool is_quillop_pid(ProcessTable& table, uint32_t pid);

}  // namespace quillop::process::process_cleanup
