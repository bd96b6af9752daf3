#include "fs/file_watcher.hpp"

#include "base/os_error.hpp"
#include "fs/unique_fd.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace quillop::fs {

namespace fs = std::filesystem;
using TimePoint = DebounceQueue::TimePoint;

namespace detail {

struct WatchChannel {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<WatchBatch> queue;
  bool closed = false;

  void push(WatchBatch batch) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      queue.push_back(std::move(batch));
    }
    ready.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

namespace {

constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

struct WatchedFolder {
  fs::path path;
  bool recursive = false;
};

bool is_under(fs::path const& path, fs::path const& folder) {
  auto const [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// A folder that was removed, or replaced by a file, before it could be watched or listed:
// nothing is left there to watch.
bool is_gone(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR;
}

bool is_real_directory(fs::directory_entry const& entry) {
  std::error_code ignored;
  return entry.is_directory(ignored) && !entry.is_symlink(ignored);
}

void signal(int eventfd) {
  uint64_t const one = 1;
  // The eventfd cannot be full after a handful of writes; a lost wake-up is impossible.
  [[maybe_unused]] auto written = ::write(eventfd, &one, sizeof one);
}

void drain(int eventfd) {
  uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(eventfd, &count, sizeof count);
}

}  // namespace

struct WatcherState {
  runtime::Clock& clock;
  quillop::fs::UniqueFd const inotify_fd;
  quillop::fs::UniqueFd const wake_fd;
  // Written by the timer when a delivery falls due, and by `sync` to have the kernel's queue
  // read at once.
  quillop::fs::UniqueFd const due_fd;
  quillop::fs::UniqueFd const sync_fd;
  std::shared_ptr<WatchChannel> const channel;

  // Taken by `watch` and by the thread while it turns raw events into pending changes, so
  // that a watch descriptor is always registered before its first event is looked up.
  std::mutex mutex;
  std::unordered_map<int, WatchedFolder> folders;
  DebounceQueue pending;
  std::vector<std::string> errors;

  // The delivery timer: when the next delivery is due on the clock, or nothing while none
  // waits. A deadline set earlier than the one being waited for ends that wait.
  std::mutex timer_mutex;
  std::condition_variable_any timer_changed;
  std::optional<std::chrono::milliseconds> armed;
  std::optional<std::stop_source> timer_wait;
  // Counts the syncs the thread has answered, behind `sync_mutex`.
  std::mutex sync_mutex;
  std::condition_variable sync_answered;
  uint64_t syncs_asked = 0;
  uint64_t syncs_answered = 0;
  bool syncs_ended = false;  // the thread has ended: nothing is read any more

  std::jthread thread;
  std::jthread timer;

  WatcherState(runtime::Clock& clock, std::chrono::milliseconds debounce,
               std::optional<std::chrono::milliseconds> tick,
               std::optional<std::chrono::milliseconds> max_delay, quillop::fs::UniqueFd inotify,
               quillop::fs::UniqueFd wake, quillop::fs::UniqueFd due, quillop::fs::UniqueFd sync)
      : clock(clock),
        inotify_fd(std::move(inotify)),
        wake_fd(std::move(wake)),
        due_fd(std::move(due)),
        sync_fd(std::move(sync)),
        channel(std::make_shared<WatchChannel>()),
        pending(debounce, tick ? std::optional<std::chrono::nanoseconds>(*tick) : std::nullopt,
                max_delay ? std::optional<std::chrono::nanoseconds>(*max_delay) : std::nullopt) {}

  ~WatcherState() {
    if (thread.joinable()) {
      signal(wake_fd.get());
      thread.join();
    }
    if (timer.joinable()) {
      timer.request_stop();
      timer.join();
    }
    channel->close();
  }

  TimePoint now() const {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(clock.now()));
  }

  // Sets the timer to `next` (none: no delivery waits).
  void arm(std::optional<TimePoint> next) {
    std::optional<std::chrono::milliseconds> deadline;
    if (next) deadline = std::chrono::ceil<std::chrono::milliseconds>(next->time_since_epoch());
    std::lock_guard lock(timer_mutex);
    if (deadline == armed) return;
    if (deadline && armed && *deadline < *armed && timer_wait) timer_wait->request_stop();
    armed = deadline;
    timer_changed.notify_all();
  }

  // The timer's thread: waits on the clock for the armed deadline, then has the watcher
  // thread deliver.
  void run_timer(std::stop_token stop) {
    for (;;) {
      std::chrono::milliseconds deadline{};
      std::stop_source wait;
      {
        std::unique_lock lock(timer_mutex);
        if (!timer_changed.wait(lock, stop, [&] { return armed.has_value(); })) return;
        deadline = *armed;
        timer_wait = wait;
      }
      bool reached = false;
      {
        std::stop_callback forward(stop, [&] { wait.request_stop(); });
        reached = clock.block_until_or_stopped(deadline, wait.get_token());
      }
      if (stop.stop_requested()) return;
      {
        std::lock_guard lock(timer_mutex);
        timer_wait.reset();
        if (!reached) continue;  // an earlier deadline was set meanwhile
        if (armed == deadline) armed.reset();
      }
      signal(due_fd.get());
    }
  }

  // Requires: `mutex` held.
  std::expected<void, int> add_folder(fs::path const& path, bool recursive, uint32_t extra_flags) {
    int const wd = ::inotify_add_watch(inotify_fd.get(), path.c_str(), kChangeMask | extra_flags);
    if (wd < 0) return std::unexpected(errno);
    auto [entry, inserted] = folders.try_emplace(wd, WatchedFolder{path, recursive});
    if (!inserted) entry->second.recursive = entry->second.recursive || recursive;
    return {};
  }

  // Requires: `mutex` held. Watches every real folder below `root`; with `report_contents`
  // also reports everything found there as created (it may have appeared before the watch).
  std::expected<void, std::string> add_subfolders(fs::path const& root, bool report_contents) {
    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                          error);
    for (auto end = fs::recursive_directory_iterator(); !error && walk != end;
         walk.increment(error)) {
      fs::directory_entry const& entry = *walk;
      if (report_contents) note(entry.path(), FileEventKind::created, now());
      if (!is_real_directory(entry)) continue;
      if (auto added = add_folder(entry.path(), true, IN_ONLYDIR | IN_DONT_FOLLOW); !added) {
        if (is_gone(added.error())) {
          walk.disable_recursion_pending();
          continue;
        }
        return std::unexpected(
            fmt::format("{}: {}", entry.path().string(), base::os_error_text(added.error())));
      }
    }
    if (error && !is_gone(error.value()))
      return std::unexpected(fmt::format("{}: {}", root.string(), base::os_error_text(error)));
    return {};
  }

  // Requires: `mutex` held. Ends the watches of `folder` and everything below it.
  void forget_subtree(fs::path const& folder) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (is_under(it->second.path, folder)) {
        ::inotify_rm_watch(inotify_fd.get(), it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Requires: `mutex` held.
  void note(fs::path const& path, FileEventKind kind, TimePoint now) {
    pending.note(path, kind, now);
  }

  // Requires: `mutex` held.
  void handle(inotify_event const& raw, TimePoint now) {
    if (raw.mask & IN_Q_OVERFLOW) {
      // Formatted rather than built from the literal: g++ 12 at -O3 misreads the inlined
      // copy of a literal this long as overflowing the string's inline buffer.
      errors.push_back(fmt::format("{}", "the file event queue overflowed; some changes were not seen"));
      return;
    }
    auto const found = folders.find(raw.wd);
    // Events still queued for a watch that has already ended.
    if (found == folders.end()) return;
    if (raw.mask & IN_IGNORED) {
      folders.erase(found);
      return;
    }
    WatchedFolder const folder = found->second;
    fs::path const path = raw.len > 0 ? folder.path / raw.name : folder.path;
    bool const is_folder = (raw.mask & IN_ISDIR) != 0;

    if (raw.mask & IN_CREATE) {
      note(path, FileEventKind::created, now);
      if (is_folder && folder.recursive) watch_new_folder(path, true);
    }
    if (raw.mask & IN_MOVED_TO) {
      note(path, FileEventKind::renamed_to, now);
      if (is_folder && folder.recursive) watch_new_folder(path, false);
    }
    if (raw.mask & IN_MOVED_FROM) {
      note(path, FileEventKind::renamed_from, now);
      if (is_folder) forget_subtree(path);
    }
    if (raw.mask & IN_DELETE) note(path, FileEventKind::removed, now);
    if (raw.mask & (IN_MODIFY | IN_ATTRIB)) note(path, FileEventKind::modified, now);
    if (raw.mask & (IN_DELETE_SELF | IN_UNMOUNT)) note(folder.path, FileEventKind::removed, now);
    if (raw.mask & IN_MOVE_SELF) {
      // The folder's watch would go on reporting under a name that no longer holds it.
      note(folder.path, FileEventKind::renamed_from, now);
      forget_subtree(folder.path);
    }
  }

  // Requires: `mutex` held.
  void watch_new_folder(fs::path const& path, bool report_contents) {
    if (auto added = add_folder(path, true, IN_ONLYDIR | IN_DONT_FOLLOW); !added) {
      if (!is_gone(added.error()))
        errors.push_back(fmt::format("{}: {}", path.string(), base::os_error_text(added.error())));
      return;
    }
    if (auto walked = add_subfolders(path, report_contents); !walked)
      errors.push_back(std::move(walked).error());
  }

  // Hands out errors and the changes that are due; answers when the next delivery is.
  std::optional<TimePoint> deliver_due(TimePoint now) {
    std::vector<std::string> due_errors;
    std::vector<FileEvent> due_events;
    std::optional<TimePoint> next;
    {
      std::lock_guard lock(mutex);
      due_errors.swap(errors);
      due_events = pending.take_due(now);
      next = pending.next_delivery();
    }
    if (!due_errors.empty()) channel->push(std::unexpected(std::move(due_errors)));
    if (!due_events.empty()) channel->push(std::move(due_events));
    return next;
  }

  // Reads what the kernel has queued. False on a failure that ends the watcher.
  bool read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t const length = ::read(inotify_fd.get(), buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        int const error = errno;
        channel->push(std::unexpected(std::vector<std::string>{"reading file events failed: " +
                                                               base::os_error_text(error)}));
        return false;
      }
      TimePoint const at = now();
      std::lock_guard lock(mutex);
      for (ssize_t offset = 0; offset < length;) {
        auto const* raw = reinterpret_cast<inotify_event const*>(buffer + offset);
        handle(*raw, at);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
      }
    }
  }

  void run() {
    for (;;) {
      pollfd fds[4] = {{inotify_fd.get(), POLLIN, 0},
                       {wake_fd.get(), POLLIN, 0},
                       {due_fd.get(), POLLIN, 0},
                       {sync_fd.get(), POLLIN, 0}};
      int const ready = ::poll(fds, 4, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        int const error = errno;
        channel->push(std::unexpected(std::vector<std::string>{"waiting for file events failed: " +
                                                               base::os_error_text(error)}));
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[2].revents != 0) drain(due_fd.get());
      // The syncs asked so far: each asked before its caller's changes were read below.
      std::optional<uint64_t> syncs;
      if (fds[3].revents != 0) {
        drain(sync_fd.get());
        std::lock_guard lock(sync_mutex);
        syncs = syncs_asked;
      }
      // A sync reads the kernel's queue whether or not poll saw it fill.
      if ((fds[0].revents != 0 || syncs) && !read_events()) break;
      arm(deliver_due(now()));
      if (syncs) answer_syncs(*syncs, false);
    }
    channel->close();
    answer_syncs(std::numeric_limits<uint64_t>::max(), true);
  }

  void answer_syncs(uint64_t up_to, bool ended) {
    {
      std::lock_guard lock(sync_mutex);
      syncs_answered = std::min(up_to, syncs_asked);
      syncs_ended = syncs_ended || ended;
    }
    sync_answered.notify_all();
  }

  void sync() {
    std::unique_lock lock(sync_mutex);
    uint64_t const ticket = ++syncs_asked;
    signal(sync_fd.get());
    sync_answered.wait(lock, [&] { return syncs_answered >= ticket || syncs_ended; });
  }
};

}  // namespace detail

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchChannel> channel)
    : channel_(std::move(channel)) {}
WatchReceiver::WatchReceiver(WatchReceiver&&) noexcept = default;
WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

// Nobody reads any more: later batches are discarded instead of piling up.
WatchReceiver::~WatchReceiver() {
  if (channel_) channel_->close();
}

std::optional<WatchBatch> WatchReceiver::receive(std::stop_token stop) {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, stop, [&] { return !channel_->queue.empty() || channel_->closed; });
  if (channel_->queue.empty()) return std::nullopt;
  WatchBatch batch = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return batch;
}

std::optional<WatchBatch> WatchReceiver::receive_for(std::chrono::milliseconds patience) {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait_for(lock, patience,
                           [&] { return !channel_->queue.empty() || channel_->closed; });
  if (channel_->queue.empty()) return std::nullopt;
  WatchBatch batch = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return batch;
}

bool WatchReceiver::closed() const {
  if (!channel_) return true;
  std::lock_guard lock(channel_->mutex);
  return channel_->closed;
}

FileWatcher::FileWatcher(std::unique_ptr<detail::WatcherState> state) : state_(std::move(state)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&&) noexcept = default;
FileWatcher::~FileWatcher() = default;

std::expected<FileWatcher::Created, std::string> FileWatcher::create(
    std::chrono::milliseconds debounce, std::optional<std::chrono::milliseconds> tick,
    std::optional<std::chrono::milliseconds> max_delay, runtime::Clock& clock) {
  quillop::fs::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected("inotify_init1: " + base::os_error_text(errno));
  quillop::fs::UniqueFd events[3];
  for (auto& event : events) {
    event = quillop::fs::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event) return std::unexpected("eventfd: " + base::os_error_text(errno));
  }
  auto state = std::make_unique<detail::WatcherState>(clock, debounce, tick, max_delay,
                                                      std::move(inotify), std::move(events[0]),
                                                      std::move(events[1]), std::move(events[2]));
  try {
    state->thread = std::jthread([raw = state.get()] { raw->run(); });
    state->timer = std::jthread([raw = state.get()](std::stop_token stop) { raw->run_timer(stop); });
  } catch (std::system_error const& error) {
    return std::unexpected(std::string("cannot start the file watcher thread: ") + error.what());
  }
  ::pthread_setname_np(state->thread.native_handle(), "file-watcher");
  ::pthread_setname_np(state->timer.native_handle(), "file-watch-due");
  WatchReceiver receiver(state->channel);
  return Created{FileWatcher(std::move(state)), std::move(receiver)};
}

void FileWatcher::sync() { state_->sync(); }

std::expected<void, std::string> FileWatcher::watch(fs::path const& given, RecursiveMode mode) {
  bool const recursive = mode == RecursiveMode::recursive;
  // Reported paths are built from this one; "dir/" and "dir/." must give the same ones as "dir".
  fs::path path = given.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  std::lock_guard lock(state_->mutex);
  if (auto added = state_->add_folder(path, recursive, 0); !added)
    return std::unexpected(
        fmt::format("{}: {}", path.string(), base::os_error_text(added.error())));
  if (!recursive) return {};
  std::error_code ignored;
  if (!fs::is_directory(path, ignored)) return {};
  return state_->add_subfolders(path, false);
}

}  // namespace quillop::fs
