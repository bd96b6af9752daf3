#pragma once

// One detector child from its start to its end, without judging what it answered.
//
// The child is the executable with its arguments (no shell), started in the given folder in
// a PID namespace of its own where the system allows it (so that whatever it starts, also a
// process that left its group, ends with it; see `process::Containment`), and always as the
// leader of a process group of its own, with an environment built from nothing: the
// allow-listed variables of this process, the fixed variables (PATH is the tool search
// path), then the user's proxy for general requests, and the data-folder marker every child
// of this program carries. Its three standard streams are pipes served by three named
// threads ("detector-stdout", "detector-stderr", "detector-stdin"): the request is written
// and the input closed, standard output is kept up to a cap, standard error's last bytes.
// As much of the request as the input pipe holds is put into it before the child starts, so
// a detector that answers without reading it is not failed for the input it did not take.
//
// The child is looked at every `Timings::child_poll` (a wait on its pidfd, so its exit is
// seen at once). A cancel, output beyond the cap or the time-out ends it: SIGTERM to the
// group, `Timings::termination_grace` to exit, then SIGKILL to the group. A child that ended
// on its own has what it left in its group terminated. The call returns only after the
// leader has ended, the threads have been joined and every graceful group termination of
// the process has settled (except after a failed status poll, which starts none).
//
// Blocks for the child's whole life: run it on the blocking pool.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/child_tree.hpp"
#include "process/spawn.hpp"
#include "task_trigger/timings.hpp"

namespace quillop::runtime {
class Clock;
}
namespace quillop::process::system_binary {
class ToolSearchPath;
}
namespace quillop::sidecar::shutdown {
class UpdateGate;
}

namespace quillop::task_trigger {

// The most standard output a detector may print, and how much of standard error is kept.
inline constexpr std::size_t kDetectorStdoutCap = 262144;
inline constexpr std::size_t kDetectorStderrTail = 65536;

// The variables a detector inherits from this process, in this order, each only when set.
inline constexpr std::array<std::string_view, 28> kDetectorInheritedVariables{
    "HOME",         "USER",        "LOGNAME",       "USERPROFILE",  "USERNAME",
    "TMPDIR",       "TEMP",        "TMP",           "SystemRoot",   "SYSTEMROOT",
    "WINDIR",       "ComSpec",     "COMSPEC",       "PATHEXT",      "APPDATA",
    "LOCALAPPDATA", "PROGRAMDATA", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS",
    "HTTP_PROXY",   "HTTPS_PROXY", "ALL_PROXY",     "NO_PROXY",     "http_proxy",
    "https_proxy",  "all_proxy",   "no_proxy"};

// Whether detectors are started in a PID namespace of their own. The first start the system
// refuses one logs "[task-trigger] detectors run without process containment: <reason>"
// once, and every later start goes straight to the process group alone. Thread-safe.
class DetectorContainment {
 public:
  process::Containment wanted() const;
  // Records a refusal; the first one is logged.
  void refused(std::string_view reason);

 private:
  std::atomic<bool> refused_{false};
};

// The process's containment record, made on first use and never destroyed.
DetectorContainment& process_detector_containment();

// What the child runs with. Every reference outlives the call.
struct DetectorProcessContext {
  runtime::Clock& clock;  // the time-out, the polls, the grace and the duration
  Timings timings;
  sidecar::shutdown::UpdateGate& update_gate;  // a spawn permit is held around the start
  process::system_binary::ToolSearchPath& tool_search_path;  // the child's PATH
  // Whether to try a PID namespace; the process's record when none is given.
  DetectorContainment* containment = nullptr;
};

struct DetectorLaunch {
  std::filesystem::path executable;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::string input;  // written to standard input as it is, then the input is closed
  std::chrono::milliseconds timeout{30'000};
  std::shared_ptr<std::atomic<bool> const> cancel_requested;  // never null
};

// Why the child was ended from here.
enum class DetectorStop { none, canceled, timed_out, overflowed };

// How a child that was started ended.
struct DetectorProcessEnd {
  DetectorStop stop = DetectorStop::none;
  // How the leader ended; nothing when no status could be read (a reaped or lost leader).
  std::optional<process::ExitStatus> status;
  // At most `kDetectorStdoutCap` bytes, empty when the reader failed.
  std::string stdout_bytes;
  // More than the cap arrived (also when the child then ended on its own).
  bool stdout_overflowed = false;
  // The last bytes of standard error as text (ill-formed UTF-8 replaced); nothing when it
  // was empty or could not be read.
  std::optional<std::string> stderr_tail;
  // Why the request could not be written, when it could not.
  std::optional<std::string> stdin_error;
  // Why the leader's status could not be polled, when it could not; the group was killed.
  std::optional<std::string> wait_error;
  // From the call to the end, on the context's clock.
  std::int64_t duration_ms = 0;
};

// Why a child was never started.
struct DetectorStartFailure {
  enum class Kind {
    cwd_invalid,    // `detail` is the folder
    spawn_blocked,  // `detail` is the update gate's refusal
    spawn_failed,   // `detail` is the system's error
  };
  Kind kind = Kind::spawn_failed;
  std::string detail;
  // 0, except for a refused spawn permit: the time until the refusal.
  std::int64_t duration_ms = 0;
};

// Runs one detector child; see the header comment. Throws std::system_error when one of the
// stream threads cannot be started: the child's group is then terminated gracefully and the
// threads that did start are joined first.
std::expected<DetectorProcessEnd, DetectorStartFailure> run_detector_process(
    DetectorProcessContext const& context, DetectorLaunch const& launch);

// The environment of a detector before the proxy variables: the inherited variables, then
// PATH = `search_path`, LANG and LC_ALL = "en_US.UTF-8", PYTHONUTF8 = "1" and
// PYTHONIOENCODING = "utf-8". "KEY=value" entries.
std::vector<std::string> detector_environment(std::string const& search_path);

}  // namespace quillop::task_trigger
