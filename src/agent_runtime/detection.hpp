#pragma once

// Which agent runtimes this machine has, and whether a stored session can be reopened.
//
// Detection answers one entry per runtime: the runtime built into the sidecar ("builtin",
// always installed, with the application's version) and the command-line runtime "codex"
// (found on the augmented search path and asked for its version, within a bound). Asking a
// child for its version costs up to two seconds, so answers are shared: the application's
// `RuntimeDetectionService` puts a `RuntimeDetectionGate` in front of the detection, which
// serves a detection that started less than 30 s ago, and callers that arrive while one runs
// wait for it instead of starting their own.
//
// The reopen check reads the sidecars' session list `~/.quillop/sessions.json` (without the
// configuration lock; a leading byte-order mark is skipped) and never fails: anything missing
// or malformed answers false.
#include "agent_runtime/timings.hpp"
#include "process/system_binary.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::runtime {
class Clock;
}

namespace quillop::process::system_binary {
class ToolSearchPath;
}

namespace quillop::agent_runtime {

// One detected runtime.
struct RuntimeDetectionResult {
  bool installed = false;
  std::optional<std::string> version{};
  std::optional<std::string> path{};
  friend bool operator==(RuntimeDetectionResult const&, RuntimeDetectionResult const&) = default;
};

// {"installed","version","path"} in this order; absent values are written as null.
boost::json::value to_json(RuntimeDetectionResult const& result);

// Runtime name -> its detection.
using RuntimeDetectionMap = std::map<std::string, RuntimeDetectionResult>;

// An object with one member per runtime.
boost::json::value to_json(RuntimeDetectionMap const& detected);

// How long a detection is served from the cache, counted from the start of the detection.
inline constexpr std::chrono::seconds kDetectionCacheLifetime{30};

// The cache and single flight in front of a detector. Every call blocks the calling thread
// (run it on a blocking worker): it answers a copy of a detection that started less than
// `kDetectionCacheLifetime` ago, or joins the detection under way and answers its result, or
// runs the detector itself (without the lock held) and stores what it found. A caller that
// joined a detection that ended without a result runs one itself, holding the lock, so the
// callers behind it share that one. Each path emits a "[perf]" record of trace "runtime".
//
// Thread-safety: `detect` may be called from any number of threads at once.
class RuntimeDetectionGate {
 public:
  using Detector = std::function<RuntimeDetectionMap()>;

  // Requires: `clock` outlives the gate.
  RuntimeDetectionGate(Detector detector, quillop::runtime::Clock const& clock);
  RuntimeDetectionGate(RuntimeDetectionGate const&) = delete;
  RuntimeDetectionGate& operator=(RuntimeDetectionGate const&) = delete;

  RuntimeDetectionMap detect();

 private:
  struct RuntimeDetectionState {
    // The last result with the instant (of `clock_`) at which its detection started.
    std::optional<std::pair<RuntimeDetectionMap, std::chrono::milliseconds>> last{};
    bool in_flight = false;
  };

  // A detection that ended by an exception still lets its joiners go.
  void abandon_flight();

  Detector const detector_;
  quillop::runtime::Clock const& clock_;

  std::mutex mutex_;
  std::condition_variable flight_ended_;
  RuntimeDetectionState state_;  // guarded by mutex_
};

// The detection the application serves: one gate over `run_runtime_detection` with the
// given bounds, so every holder shares its cache and its single flight. The composition root
// owns one and keeps it as managed state, where `cmd_detect_runtimes` finds it.
//
// Thread-safety: `detect` may be called from any number of threads at once.
class RuntimeDetectionService {
 public:
  // Requires: `clock` outlives the service.
  // Without `tools`, the service keeps a search path of its own.
  RuntimeDetectionService(DetectionTimings timings, quillop::runtime::Clock const& clock,
                          std::shared_ptr<process::system_binary::ToolSearchPath> tools = nullptr);
  RuntimeDetectionService(RuntimeDetectionService const&) = delete;
  RuntimeDetectionService& operator=(RuntimeDetectionService const&) = delete;

  // The gate's `detect`: blocking (run it on a blocking worker).
  RuntimeDetectionMap detect();

 private:
  // The login shell's search path, asked once per service.
  std::shared_ptr<process::system_binary::ToolSearchPath> tools_;
  RuntimeDetectionGate gate_;
};

// One uncached detection on `process::system_binary::augmented_path(tools)` under `timings`.
// Blocking (a child process of up to the version deadline; the first call on `tools` also
// asks the login shell).
RuntimeDetectionMap run_runtime_detection(DetectionTimings const& timings,
                                          process::system_binary::ToolSearchPath& tools);

// The same detection on an explicit search path (entries joined with ':').
RuntimeDetectionMap run_runtime_detection_on(std::string_view search_path,
                                             DetectionTimings const& timings);

// The first executable regular file named `name` in the entries of `search_path`, relative
// entries taken from the current folder; nothing when none is found.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view search_path);

// An installed command-line runtime at `executable`: its path as text (invalid UTF-8
// replaced) and the version it prints for "--version" (standard input and error discarded,
// the environment inherited). The version is null when the child cannot be started, exits
// unsuccessfully, prints something that is not UTF-8, or has not exited within
// `timings.version_deadline` (it is killed and reaped then).
RuntimeDetectionResult detect_cli_runtime(std::filesystem::path const& executable,
                                          DetectionTimings const& timings);

// A runtime's version from its standard output: the text trimmed of white space at both ends
// (possibly empty).
std::string detect_cli_version(std::string_view output);

// True when `agent_dir` is a valid workspace root and `sessions.json` lists an entry whose
// "id" is `session_id` and whose "agentDir" is `agent_dir`, both exactly as given.
bool can_restore_session(std::string_view session_id, std::string_view agent_dir);

}  // namespace quillop::agent_runtime
