#include "agent_runtime/detection.hpp"

#include "base/try.hpp"
#include "agent_runtime/timings.hpp"
#include "identity/data_folder.hpp"
#include "identity/app_version.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "log/perf_trace.hpp"
#include "json/json.hpp"
#include "process/spawn.hpp"
#include "process/system_binary.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>

namespace quillop::agent_runtime {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A version line is short; a child that prints more is drained but not kept.
constexpr size_t kMaxVersionOutput = 1024 * 1024;

quillop::runtime::SystemClock const system_clock{};

double milliseconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void emit(std::string_view phase, std::optional<double> duration_ms, std::optional<size_t> count) {
  log::perf_trace::PerfTrace record;
  record.trace = log::perf_trace::PerfTraceKind::runtime;
  record.phase = std::string(phase);
  record.duration_ms = duration_ms;
  record.status = "ok";
  if (count) record.count = *count;
  log::perf_trace::emit_perf_trace(std::move(record));
}

// Appends what the pipe holds now; false once it has reached its end or failed.
bool read_available(int fd, std::string& output) {
  char buffer[4096];
  while (true) {
    ssize_t const count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      if (output.size() < kMaxVersionOutput) output.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return count < 0 && errno == EAGAIN;
  }
}

std::optional<std::string> ask_version(fs::path const& executable) {
  auto spawned = process::spawn_process_group(process::SpawnOptions{
      .program = executable.native(),
      .arguments = {executable.native(), "--version"},
      .stdin_mode = process::Stdio::null,
      .stdout_mode = process::Stdio::pipe,
      .stderr_mode = process::Stdio::null,
  });
  if (!spawned) return std::nullopt;
  process::ChildTree tree = std::move(*spawned);
  quillop::fs::UniqueFd output_pipe = tree.take_stdout();
  ::fcntl(output_pipe.get(), F_SETFL, ::fcntl(output_pipe.get(), F_GETFL) | O_NONBLOCK);

  DetectionTimings const limits = detection_timings();
  auto const deadline = SteadyClock::now() + limits.version_deadline;
  std::string output;
  bool output_open = true;
  std::optional<process::ExitStatus> status;
  while (true) {
    auto checked = tree.try_wait();
    if (checked && checked->has_value()) {
      status = **checked;
      break;
    }
    if (!checked || SteadyClock::now() >= deadline) {
      (void)tree.terminate(process::Force::yes);
      (void)tree.wait();
      return std::nullopt;
    }
    // The output is read while waiting, so a child that prints much cannot fill the pipe
    // and stall until the deadline.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<SteadyClock::duration>(deadline - SteadyClock::now(), limits.version_poll));
    pollfd entries[2] = {
        {.fd = tree.pidfd(), .events = POLLIN, .revents = 0},
        {.fd = output_open ? output_pipe.get() : -1, .events = POLLIN, .revents = 0}};
    ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (output_open && entries[1].revents != 0)
      output_open = read_available(output_pipe.get(), output);
  }
  if (output_open) read_available(output_pipe.get(), output);
  if (!status->success() || !text::is_valid_utf8(output)) return std::nullopt;
  return detect_cli_version(output);
}

bool is_executable_file(fs::path const& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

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
  for (auto const& [name, result] : detected) object[name] = to_json(result);
  return object;
}

RuntimeDetectionGate::RuntimeDetectionGate(Detector detector, quillop::runtime::Clock const& clock)
    : detector_(std::move(detector)), clock_(clock) {}

RuntimeDetectionMap RuntimeDetectionGate::detect() {
  auto const started = clock_.now();
  std::unique_lock lock(mutex_);
  if (state_.last && started - state_.last->second < kDetectionCacheLifetime) {
    RuntimeDetectionMap copy = state_.last->first;
    lock.unlock();
    emit("detect_cache_hit", std::nullopt, copy.size());
    return copy;
  }

  if (state_.in_flight) {
    lock.unlock();
    emit("detect_join", std::nullopt, std::nullopt);
    auto const join_started = SteadyClock::now();
    lock.lock();
    flight_ended_.wait(lock, [this] { return !state_.in_flight; });
    RuntimeDetectionMap result = state_.last ? state_.last->first : detector_();
    lock.unlock();
    emit("detect_join_done", milliseconds_since(join_started), result.size());
    return result;
  }

  state_.in_flight = true;
  lock.unlock();
  emit("detect_start", std::nullopt, std::nullopt);
  auto const detection_started = SteadyClock::now();
  RuntimeDetectionMap result;
  try {
    result = detector_();
  } catch (...) {
    abandon_flight();
    throw;
  }
  emit("detect_done", milliseconds_since(detection_started), result.size());
  lock.lock();
  state_.last.emplace(result, started);
  state_.in_flight = false;
  lock.unlock();
  flight_ended_.notify_all();
  return result;
}

void RuntimeDetectionGate::abandon_flight() {
  {
    std::lock_guard lock(mutex_);
    state_.in_flight = false;
  }
  flight_ended_.notify_all();
}

RuntimeDetectionGate RUNTIME_DETECTION_GATE(run_runtime_detection, system_clock);

RuntimeDetectionMap detect_runtimes_blocking() {
  return RUNTIME_DETECTION_GATE.detect();
}

RuntimeDetectionMap run_runtime_detection() {
  return run_runtime_detection_on(process::system_binary::augmented_path());
}

RuntimeDetectionMap run_runtime_detection_on(std::string_view search_path) {
  RuntimeDetectionMap detected;
  detected["builtin"] = RuntimeDetectionResult{
      .installed = true, .version = std::string(identity::kAppVersion), .path = std::nullopt};
  auto const codex = find_executable("codex", search_path);
  detected["codex"] = codex ? detect_cli_runtime(*codex) : RuntimeDetectionResult{};
  return detected;
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path) {
  while (!search_path.empty()) {
    auto const colon = search_path.find(':');
    std::string_view const entry = search_path.substr(0, colon);
    search_path =
        colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    if (entry.empty()) continue;
    fs::path folder(entry);
    if (folder.is_relative()) {
      std::error_code error;
      fs::path const current = fs::current_path(error);
      if (error) continue;
      folder = current / folder;
    }
    fs::path candidate = folder / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

RuntimeDetectionResult detect_cli_runtime(fs::path const& executable) {
  return RuntimeDetectionResult{
      .installed = true,
      .version = ask_version(executable),
      .path = text::decode_utf8_lossy(executable.native()),
  };
}

std::string detect_cli_version(std::string_view output) {
  return std::string(text::trim(output));
}

bool can_restore_session(std::string_view session_id, std::string_view agent_dir) {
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
    if (is_text(fields, "id", session_id) && is_text(fields, "agentDir", agent_dir)) return true;
  }
  return false;
}

boost::asio::awaitable<quillop::session_sidecar::SessionCommandResult> cmd_can_restore_session(
    quillop::session_sidecar::SessionCall call) {
  auto args = call.args();
  QUILLOP_CO_TRY(auto session_id, args.required<std::string>("sessionId"));
  QUILLOP_CO_TRY(auto agent_dir, args.required<std::string>("agentDir"));
  // Reads the whole session list and checks the folder: off the IPC dispatch.
  auto check = call.context.runtime->spawn_blocking(
      [session_id = std::move(session_id), agent_dir = std::move(agent_dir)] {
        return can_restore_session(session_id, agent_dir);
      });
  bool restorable = false;
  try {
    restorable = co_await std::move(check);
  } catch (std::exception const&) {
    // A check that could not run restores nothing.
  }
  co_return boost::json::value(restorable);
}

boost::asio::awaitable<quillop::session_sidecar::SessionCommandResult> cmd_detect_runtimes(
    quillop::session_sidecar::SessionCall call) {
  RuntimeDetectionMap detected;
  try {
    auto work = call.context.runtime->spawn_blocking([] { return detect_runtimes_blocking(); });
    detected = co_await std::move(work);
  } catch (std::exception const&) {
    detected.clear();
  }
  co_return to_json(detected);
}

}  // namespace quillop::agent_runtime
