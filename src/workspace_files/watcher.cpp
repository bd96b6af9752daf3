/*
 * Runs one shared watch per workspace root and turns its batches of file changes into events. A
 * start reduces the root to an event key, then either raises the count of the entry under that key
 * or builds a file watcher and a delivery thread for it. The thread pulls batches from the
 * watcher's channel and calls the emitter until a stop is requested. Tokens lead back to the key,
 * and returning the last one removes the entry under the locks but destroys it after they are
 * released.
 */
#include "workspace_files/watcher.hpp"

#include "base/os_error.hpp"
#include "framework/events.hpp"
#include "log/logger.hpp"
#include "text/siphash.hpp"
#include "workspace_files/path_safety.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillop::workspace_files {

namespace watcher {

std::string event_key_for_workspace(std::string_view root_text) {
  std::string bytes(root_text);
  bytes.push_back('\xff');
  return text::hex16(text::siphash13(0, 0, bytes));
}

void watch_thread_loop(NextBatch const& next, ChangeEmitter const& emit,
                       std::string const& event_name, std::string const& root_text) {
  // Two layers are unwrapped here: an empty optional ends the loop, while a batch holding errors
  // is only logged and the loop goes on.
  while (auto batch = next()) {
    if (!batch->has_value()) {
      for (auto const& error : batch->error())
        log::unified_log(log::LogLevel::warn, "[workspace_files::watcher] event error: " + error);
      continue;
    }
    // The changes themselves are not looked at: one batch, one emission.
    std::expected<void, std::string> sent =
        framework::EventHub::is_valid_event_name(event_name)
            ? emit(event_name, root_text)
            : std::unexpected(fmt::format("invalid event name `{}`", event_name));
    if (!sent)
      log::unified_log(log::LogLevel::warn, fmt::format("[workspace_files::watcher] emit failed for {}: {}",
                                                        event_name, sent.error()));
  }
}

std::optional<std::uint64_t> parse_token(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char const c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Checked before the shift, which would push the top four bits out. Sixteen significant digits
    // fit and a seventeenth is refused, while leading zeros leave the value at 0 and can go on at
    // any length.
    if (value >> 60 != 0) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace watcher

namespace {

// The kernel keeps 15 bytes of a thread's name: "ws-watcher:" leaves room for 4 key digits.
std::string thread_name(std::string const& event_key) {
  return "ws-watcher:" + event_key.substr(0, 4);
}

// Rounds up so that a wait is never cut short, and never returns zero: 1.2 ms becomes 2 ms and 0
// becomes 1 ms.
std::chrono::milliseconds at_least_a_millisecond(std::chrono::nanoseconds wait) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::milliseconds(1));
}

}  // namespace

// One running watch. The thread is declared first so that it is joined last, after the file
// watcher whose channel it reads has been dropped.
struct WorkspaceWatchers::WatcherEntry {
  std::jthread thread;
  std::optional<fs::FileWatcher> debouncer;
  unsigned ref_count = 1;

  WatcherEntry() = default;
  WatcherEntry(WatcherEntry const&) = delete;
  WatcherEntry& operator=(WatcherEntry const&) = delete;
  // A batch already queued is dropped rather than emitted after the stop was asked for.
  ~WatcherEntry() {
    // The stop request must come before the join, or the loop would have no signal to end on. The
    // joinable test covers an entry dropped before its thread was started, as when the watch
    // fails.
    thread.request_stop();
    debouncer.reset();
    if (thread.joinable()) thread.join();
  }
};

WorkspaceWatchers::WorkspaceWatchers(Timings timings, ChangeEmitter emit, runtime::Clock& clock)
    : timings_(timings), emit_(std::move(emit)), clock_(clock) {}

WorkspaceWatchers::~WorkspaceWatchers() { stop_all(); }

std::expected<WatchHandle, std::string> WorkspaceWatchers::start(std::string_view workspace) {
  auto root = path_safety::validate_workspace_root(workspace);
  if (!root) return std::unexpected(root.error());
  // Taken from the validated root rather than the caller's text, so different spellings that
  // resolve to one root get the same key and share a watch.
  std::string const root_text = root->string();
  std::string const event_key = watcher::event_key_for_workspace(root_text);
  // Drawn before any lock: numbers are unique, and a start that fails still uses its number.
  std::uint64_t const number = next_token_.fetch_add(1);
  WatchHandle handle{.token = text::hex16(number), .event_key = event_key};

  std::lock_guard watchers_lock(watchers_mutex_);
  std::lock_guard tokens_lock(tokens_mutex_);
  // Joining needs no new watcher or thread: a second start raises the count from 1 to 2 and
  // returns its own token with the same event key.
  if (auto found = watchers_.find(event_key); found != watchers_.end()) {
    ++found->second->ref_count;
    tokens_.emplace(number, event_key);
    return handle;
  }

  auto created = fs::FileWatcher::create(at_least_a_millisecond(timings_.watch_debounce),
                                         at_least_a_millisecond(timings_.watch_tick()),
                                         std::nullopt, clock_);
  if (!created) return std::unexpected("create debouncer failed: " + created.error());
  auto entry = std::make_unique<WatcherEntry>();
  entry->debouncer.emplace(std::move(created->watcher));
  if (auto watched = entry->debouncer->watch(*root, fs::RecursiveMode::recursive); !watched)
    return std::unexpected("watch workspace failed: " + watched.error());

  std::string event_name = std::string(watcher::kEventPrefix) + event_key;
  try {
    // The thread owns the receiver and copies of the emitter and both texts, so it never touches
    // the registry or its locks. The inner lambda may capture by reference because the loop runs
    // inside this call.
    entry->thread = std::jthread(
        [receiver = std::move(created->receiver), emit = emit_, event_name,
         root_text](std::stop_token stop) mutable {
          watcher::NextBatch next = [&]() -> std::optional<fs::WatchBatch> {
            auto batch = receiver.receive(stop);
            // Asked again after receiving, since a stop may arrive while a batch is being handed
            // over.
            if (stop.stop_requested()) return std::nullopt;
            return batch;
          };
          watcher::watch_thread_loop(next, emit, event_name, root_text);
        });
  } catch (std::system_error const& error) {
    return std::unexpected("spawn watcher thread failed: " + base::os_error_text(error.code()));
  }
  ::pthread_setname_np(entry->thread.native_handle(), thread_name(event_key).c_str());

  log::unified_log(log::LogLevel::info,
                   fmt::format("[workspace_files::watcher] started for {} (event_key={}, token={})",
                               root_text, event_key, handle.token));
  // Registered only once every step that can fail has succeeded, so the early returns above leave
  // both maps untouched.
  watchers_.emplace(event_key, std::move(entry));
  tokens_.emplace(number, event_key);
  return handle;
}

void WorkspaceWatchers::stop(std::string_view token) {
  auto const number = watcher::parse_token(token);
  if (!number) return;
  std::unique_ptr<WatcherEntry> ended;
  {
    std::lock_guard watchers_lock(watchers_mutex_);
    std::lock_guard tokens_lock(tokens_mutex_);
    auto const held = tokens_.find(*number);
    if (held == tokens_.end()) return;
    // Moved out before the erase, which destroys the stored string; the key is still needed for
    // the lookup and the log line.
    std::string const event_key = std::move(held->second);
    tokens_.erase(held);
    auto const found = watchers_.find(event_key);
    if (found == watchers_.end()) return;
    // With two tokens out, the first stop lowers the count to 1 and returns; the second falls
    // through and ends the watch.
    if (found->second->ref_count >= 2) {
      --found->second->ref_count;
      return;
    }
    ended = std::move(found->second);
    watchers_.erase(found);
    log::unified_log(log::LogLevel::info,
                     fmt::format("[workspace_files::watcher] stopped (event_key={}, token={})",
                                 event_key, token));
  }
  // Joined outside the registry's locks: the thread may be in the middle of an emission.
  ended.reset();
}

void WorkspaceWatchers::stop_all() {
  // Declared outside the locked block so that the entries are destroyed, and their threads joined,
  // after both locks are released.
  std::map<std::string, std::unique_ptr<WatcherEntry>> ended;
  {
    std::lock_guard watchers_lock(watchers_mutex_);
    std::lock_guard tokens_lock(tokens_mutex_);
    ended.swap(watchers_);
    tokens_.clear();
  }
}

std::size_t WorkspaceWatchers::watch_count() const {
  std::lock_guard lock(watchers_mutex_);
  return watchers_.size();
}

void WorkspaceWatchers::sync() {
  // Held throughout so that no entry is destroyed while it is being synced; starts and stops wait
  // meanwhile.
  std::lock_guard lock(watchers_mutex_);
  for (auto& [key, entry] : watchers_)
    if (entry->debouncer) entry->debouncer->sync();
}

}  // namespace quillop::workspace_files
