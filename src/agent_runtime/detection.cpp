/*
 * Finds command-line runtimes by walking a search path, asks a found tool for its version in a
 * child process, and shares the outcome among concurrent callers. A service call goes through the
 * gate, which answers from its stored result, waits for a running detection or starts one. The
 * gate's mutex guards the stored result and the in-flight flag, and the condition variable wakes
 * the waiters once that flag is cleared. The session check at the end is independent of the gate
 * and reads the session list afresh on each call.
 */
#include "agent_runtime/detection.hpp"

#include "base/try.hpp"
#include "agent_runtime/timings.hpp"
#include "identity/data_folder.hpp"
#include "identity/app_version.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "log/perf_trace.hpp"
#include "net/proxy_config.hpp"
#include "json/json.hpp"
#include "process/run_and_capture.hpp"
#include "process/system_binary.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace quillop::agent_runtime {
namespace {

namespace fs = std::filesystem;

// A version line is short; what a child prints beyond this is drained but not kept.
constexpr size_t kMaxVersionOutput = 1024 * 1024;

double milliseconds_between(std::chrono::milliseconds start, std::chrono::milliseconds end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The count is set on the record only when one is given, so a phase without a result does not
// report a count of zero.
void emit(std::string_view phase, std::optional<double> duration_ms, std::optional<size_t> count) {
  log::perf_trace::PerfTrace record;
  record.trace = log::perf_trace::PerfTraceKind::runtime;
  record.phase = std::string(phase);
  record.duration_ms = duration_ms;
  record.status = "ok";
  if (count) record.count = *count;
  log::perf_trace::emit_perf_trace(std::move(record));
}

std::optional<std::string> ask_version(fs::path const& executable, DetectionTimings const& limits) {
  // The tool may look for updates on its way to the answer: it gets the proxy environment
  // every other child gets.
  std::vector<std::string> environment;
  net::proxy_config::apply_to_subprocess(environment);
  auto const run = process::run_and_capture({executable.native(), "--version"}, limits.version_deadline,
                                            kMaxVersionOutput, limits.version_poll,
                                            process::default_timings(), quillop::runtime::system_clock(),
                                            environment);
  // The order matters: the result is tested before it is dereferenced, and a timeout is ruled out
  // before the exit status is read.
  if (!run || run->timed_out || !run->status->success() || !text::is_valid_utf8(run->output))
    return std::nullopt;
  return detect_cli_version(run->output);
}

// stat follows symbolic links, so a link to an executable counts. The regular-file test is needed
// because folders usually carry the execute bit too.
bool is_executable_file(fs::path const& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

// A missing member or one of another type compares as false, so callers need no shape checks of
// their own.
bool is_text(boost::json::object const& entry, std::string_view key, std::string_view expected) {
  auto const* member = entry.if_contains(key);
  return member != nullptr && member->is_string() && member->get_string() == expected;
}

}  // namespace

boost::json::value to_json(RuntimeDetectionResult const& result) {
  boost::json::object object;
  object["installed"] = result.installed;
  object["version"] =
      result.version ? boost::json::value(*result.version) : boost::json::value(nullptr);
  object["path"] = result.path ? boost::json::value(*result.path) : boost::json::value(nullptr);
  return object;
}

boost::json::value to_json(RuntimeDetectionMap const& detected) {
  boost::json::object object;
  // The map is sorted by name, so "builtin" is written before "codex".
  for (auto const& [name, result] : detected) object[name] = to_json(result);
  return object;
}

RuntimeDetectionGate::RuntimeDetectionGate(Detector detector, quillop::runtime::Clock const& clock)
    : detector_(std::move(detector)), clock_(clock) {}

RuntimeDetectionMap RuntimeDetectionGate::detect() {
  // Taken before the lock, and later stored as the age of the result. A detection that starts at
  // 100 s and takes 2 s is served to calls that begin before 130 s; at exactly 130 s the
  // difference is no longer below the lifetime and a new one runs.
  auto const started = clock_.now();
  std::unique_lock lock(mutex_);
  if (state_.last && started - state_.last->second < kDetectionCacheLifetime) {
    // Copied while the lock is held, since another thread may replace the stored result as soon as
    // it is released.
    RuntimeDetectionMap copy = state_.last->first;
    lock.unlock();
    emit("detect_cache_hit", std::nullopt, copy.size());
    return copy;
  }

  if (state_.in_flight) {
    lock.unlock();
    emit("detect_join", std::nullopt, std::nullopt);
    auto const join_started = clock_.now();
    lock.lock();
    // The predicate covers both a spurious wake-up and a detection that ended while the lock was
    // released for the trace record; in the second case the wait returns at once.
    flight_ended_.wait(lock, [this] { return !state_.in_flight; });
    RuntimeDetectionMap result = state_.last ? state_.last->first : detector_();
    lock.unlock();
    emit("detect_join_done", milliseconds_between(join_started, clock_.now()), result.size());
    return result;
  }

  // Set under the same lock that found it false, so two callers cannot both become the one that
  // starts the detection.
  state_.in_flight = true;
  lock.unlock();
  emit("detect_start", std::nullopt, std::nullopt);
  auto const detection_started = clock_.now();
  RuntimeDetectionMap result;
  try {
    result = detector_();
  } catch (...) {
    // Without this the flag would stay true, and present and later joiners would wait forever.
    abandon_flight();
    throw;
  }
  emit("detect_done", milliseconds_between(detection_started, clock_.now()), result.size());
  lock.lock();
  // The result and the flag change under one lock, so a joiner that sees the flag cleared also
  // sees the new result.
  state_.last.emplace(result, started);
  state_.in_flight = false;
  lock.unlock();
  flight_ended_.notify_all();
  return result;
}

void RuntimeDetectionGate::abandon_flight() {
  {
    // Clearing the flag under the mutex keeps the notification from falling between a joiner's
    // predicate check and its sleep. The stored result is left as it was.
    std::lock_guard lock(mutex_);
    state_.in_flight = false;
  }
  flight_ended_.notify_all();
}

// The gate's closure copies the tools_ member, so tools_ has to stay declared before gate_ in the
// class: members are initialised in declaration order. The closure shares ownership of the search
// path and holds its own copy of the timings.
RuntimeDetectionService::RuntimeDetectionService(DetectionTimings timings,
                                                 quillop::runtime::Clock const& clock,
                                                 std::shared_ptr<process::system_binary::ToolSearchPath> tools)
    : tools_(tools ? std::move(tools)
                   : std::make_shared<process::system_binary::ToolSearchPath>(process::default_timings(),
                                                                              quillop::runtime::system_clock())),
      gate_([timings, tools = tools_] { return run_runtime_detection(timings, *tools); }, clock) {}

RuntimeDetectionMap RuntimeDetectionService::detect() { return gate_.detect(); }

RuntimeDetectionMap run_runtime_detection(DetectionTimings const& timings,
                                          process::system_binary::ToolSearchPath& tools) {
  return run_runtime_detection_on(process::system_binary::augmented_path(tools), timings);
}

// Both names are always present in the answer. A "codex" that is not found gets the default
// result: not installed, with neither version nor path.
RuntimeDetectionMap run_runtime_detection_on(std::string_view search_path,
                                             DetectionTimings const& timings) {
  RuntimeDetectionMap detected;
  detected["builtin"] = RuntimeDetectionResult{
      .installed = true, .version = std::string(identity::kAppVersion), .path = std::nullopt};
  auto const codex = find_executable("codex", search_path);
  detected["codex"] = codex ? detect_cli_runtime(*codex, timings) : RuntimeDetectionResult{};
  return detected;
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path) {
  while (!search_path.empty()) {
    auto const colon = search_path.find(':');
    std::string_view const entry = search_path.substr(0, colon);
    // Cuts the entry just read off the front; the last entry leaves an empty view, which ends the
    // loop. For "/a::/b" the entries are "/a", an empty one that is skipped, and "/b".
    search_path =
        colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    if (entry.empty()) continue;
    fs::path folder(entry);
    if (folder.is_relative()) {
      std::error_code error;
      fs::path const current = fs::current_path(error);
      // A relative entry cannot be resolved without the current folder, so it is skipped and the
      // search goes on.
      if (error) continue;
      folder = current / folder;
    }
    fs::path candidate = folder / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Finding the file is enough to count as installed; a failed version query only leaves the version
// null.
RuntimeDetectionResult detect_cli_runtime(fs::path const& executable,
                                          DetectionTimings const& timings) {
  return RuntimeDetectionResult{
      .installed = true,
      .version = ask_version(executable, timings),
      .path = text::decode_utf8_lossy(executable.native()),
  };
}

// No number is picked out of the line: "codex 1.2\n" becomes "codex 1.2".
std::string detect_cli_version(std::string_view output) {
  return std::string(text::trim(output));
}

bool can_restore_session(std::string_view session_id, std::string_view agent_dir) {
  // The folder is validated before any file is read, so an invalid root answers false even if the
  // list names it.
  if (!workspace_files::path_safety::validate_workspace_root(agent_dir)) return false;
  auto const data_dir = identity::quillop_data_dir();
  if (!data_dir) return false;
  auto const text = quillop::fs::read_file(*data_dir / "sessions.json");
  if (!text) return false;
  auto const document = json::parse(quillop::fs::strip_bom(*text));
  if (!document || !document->is_array()) return false;
  for (auto const& entry : document->get_array()) {
    if (!entry.is_object()) continue;
    auto const& fields = entry.get_object();
    // Both values must match within one entry. An entry with the right id but another folder does
    // not end the search.
    if (is_text(fields, "id", session_id) && is_text(fields, "agentDir", agent_dir)) return true;
  }
  return false;
}

}  // namespace quillop::agent_runtime
