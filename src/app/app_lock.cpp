/*
 * Finds out at launch whether an earlier run left its lock behind, and notes at exit how this run
 * ended. Acquiring reads the old process id, ends that process if the probe recognises it, and
 * then writes this process's id; releasing later compares the file with that same id. The exit
 * record is a separate file that acquiring and releasing do not touch. Functions that take a
 * folder do the work, and their short forms look up the data folder and leave the disk alone when
 * there is none.
 */
#include "app/app_lock.hpp"

#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "process/proc_process_table.hpp"
#include "process/process_cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace quillop::app::app_lock {
namespace {

std::optional<std::string> read_text(std::filesystem::path const& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string_view trim(std::string_view text) {
  // The cast matters: std::isspace is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads the environment the process was started with, a run of NAME=value entries separated by NUL
// bytes. Returns nothing if it cannot be read or the name is absent.
std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name) {
  auto environ_text = read_text(fmt::format("/proc/{}/environ", pid));
  if (!environ_text) return std::nullopt;
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto entry = rest.substr(0, end);
    // The size test keeps the index in range, and requiring "=" right after the name stops HOME
    // from matching an entry such as HOMEPAGE=x.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> lock_file_path() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / "app.lock";
}

char const* lock_acquire_result_name(LockAcquireResult result) {
  switch (result) {
    case LockAcquireResult::FreshLaunch: return "FreshLaunch";
    case LockAcquireResult::ReplacedRunning: return "ReplacedRunning";
    case LockAcquireResult::CrashRecovery: return "CrashRecovery";
  }
  // Reached only by a value outside the enumeration; every named result returns above.
  return "FreshLaunch";
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checking for digits first rejects a second sign, a lone "+" and trailing text. " +42\n" gives
  // 42, while "++42" and "42x" give nothing.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // 4294967296 consists of digits but overflows 32 bits, so from_chars reports an error and no id
  // is returned.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

InstanceProbe instance_probe_for(std::filesystem::path const& data_folder) {
  // The parent of the data folder is taken as the home folder and captured as its own string, so
  // the probe does not depend on the path argument staying alive.
  return [home = data_folder.parent_path().string()](std::uint32_t pid) {
    if (!process::process_cleanup::is_quillop_pid(process::system_process_table(), pid)) return false;
    // An instance of another data folder is never ours to end, even when a reused process
    // id makes its id appear in our lock file.
    auto its_home = environment_value(pid, "HOME");
    // The comparison is exact text. An unreadable environment or a HOME spelled differently counts
    // as another instance, which leaves that process running.
    return its_home && *its_home == home;
  };
}

LockAcquireResult acquire_lock_in(std::filesystem::path const& data_folder, InstanceProbe const& probe,
                                  std::chrono::milliseconds settle) {
  auto path = data_folder / "app.lock";
  std::error_code ec;
  // An error here is not handled separately: if the folder is still missing, the write below fails
  // and is logged.
  std::filesystem::create_directories(data_folder, ec);
  auto outcome = LockAcquireResult::FreshLaunch;
  if (auto text = read_text(path)) {
    // Any readable lock file counts as a crash at first, even one with no valid id, because an
    // orderly exit removes it. Only sending a kill below changes this to ReplacedRunning.
    outcome = LockAcquireResult::CrashRecovery;
    auto pid = parse_lock_pid(*text);
    // Process ids are reused, so an old lock can name this very process, which must not kill
    // itself.
    auto self = static_cast<std::uint32_t>(::getpid());
    // Ids 0 and above INT_MAX would address process groups, not a process.
    if (pid && *pid != 0 && *pid <= static_cast<std::uint32_t>(INT_MAX) && *pid != self &&
        ::kill(static_cast<pid_t>(*pid), 0) == 0 && probe && probe(*pid)) {
      log::unified_log(log::LogLevel::warn, fmt::format("[app-lock] Killing stale Quillop instance (PID {}) before acquiring lock", *pid));
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      // SIGKILL is sent without waiting for the target to end, so the pause gives it time to
      // disappear before the lock is rewritten.
      std::this_thread::sleep_for(settle);
      outcome = LockAcquireResult::ReplacedRunning;
    }
  }
  auto self_text = std::to_string(::getpid());
  // Nothing is flushed: after a crash the file may name the earlier run, which only changes
  // the next launch's "prior".
  auto written = fs::write_file_atomically(path, self_text, fs::Durability::none);
  if (!written)
    log::unified_log(log::LogLevel::error, fmt::format("[app-lock] Failed to write lock file: {}", written.error().message()));
  else
    log::unified_log(log::LogLevel::info, fmt::format("[app-lock] Lock acquired (PID {}, prior={})", self_text, lock_acquire_result_name(outcome)));
  return outcome;
}

LockAcquireResult acquire_lock() {
  auto data = identity::quillop_data_dir();
  if (!data) return LockAcquireResult::FreshLaunch;
  return acquire_lock_in(*data, instance_probe_for(*data));
}

void release_lock_in(std::filesystem::path const& data_folder) {
  auto path = data_folder / "app.lock";
  auto text = read_text(path);
  if (!text) return;
  auto self_text = std::to_string(::getpid());
  // If another process has since written its own id, the file is its lock and must stay.
  if (trim(*text) != self_text) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  log::unified_log(log::LogLevel::info, fmt::format("[app-lock] Lock released (PID {})", self_text));
}

void release_lock() {
  if (auto data = identity::quillop_data_dir()) release_lock_in(*data);
}

void record_clean_exit_in(std::filesystem::path const& data_folder, ExitKind kind) {
  auto path = data_folder / "last-exit.json";
  auto warn = [](std::string_view error) {
    log::unified_log(log::LogLevel::warn, fmt::format("[app-lock] Failed to record clean-exit marker: {}", error));
  };
  if (kind == ExitKind::restart) {
    // A record that does not exist is already the wanted state, so ENOENT is not a failure.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) warn(std::strerror(errno));
    return;
  }
  // A restart has returned above, so false here stands for a cut-off exit.
  bool const clean = kind == ExitKind::normal;
  std::string_view const record = clean ? R"({"clean":true})" : R"({"clean":false})";
  // The marker's bytes are flushed before it is renamed into place; the folder is not.
  if (auto written = fs::write_file_atomically(path, record, fs::Durability::file); !written)
    return warn(written.error().message());
  log::unified_log(log::LogLevel::info,
                   clean ? "[app-lock] Clean-exit marker recorded" : "[app-lock] Unclean-exit marker recorded");
}

void record_clean_exit(ExitKind kind) {
  if (auto data = identity::quillop_data_dir()) record_clean_exit_in(*data, kind);
}

}  // namespace quillop::app::app_lock
