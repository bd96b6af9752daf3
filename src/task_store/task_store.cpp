#include "task_store/task_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "fs/file_io.hpp"
#include "fs/fsync.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "task_store/recovery.hpp"
#include "task_store/store_commit.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quillop::task_store {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

std::string errno_text() {
  return base::os_error_text(errno);
}

// Closes the descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(FdCloser const&) = delete;
  FdCloser& operator=(FdCloser const&) = delete;
  ~FdCloser() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct LoadResult {
  TaskMap tasks;
  std::optional<std::string> damage;  // why the file cannot be trusted
  bool found = false;                 // the file existed and was read to its end
};

std::string line_reason(std::filesystem::path const& path, std::size_t line,
                        std::string_view what) {
  return fmt::format("{} line {} {}", path.string(), line, what);
}

// One line of the file, without its "\n" (and "\r"): skipped when blank, else one task.
std::optional<std::string> take_line(std::filesystem::path const& path, std::size_t number,
                                     std::string_view line, TaskMap& tasks) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!text::is_valid_utf8(line))
    return line_reason(path, number, "I/O error: stream did not hold valid UTF-8");
  if (text::trim(line).empty()) return std::nullopt;
  auto task = Task::deserialize(line);
  if (!task)
    return line_reason(path, number,
                       "malformed: " + task.error().render(json::Rendering::with_position));
  auto id = task->id;
  if (!tasks.emplace(std::move(id), std::make_shared<Task const>(std::move(*task))).second)
    return line_reason(path, number, "duplicates an earlier task id");
  return std::nullopt;
}

LoadResult load_tasks(std::filesystem::path const& path) {
  LoadResult result;
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) result.damage = "read " + path.string() + ": " + errno_text();
    return result;
  }
  FdCloser closer(fd);
  std::array<char, kReadBufferBytes> buffer{};
  std::string pending;
  std::size_t line = 1;
  for (;;) {
    ssize_t const got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.damage = line_reason(path, line, "I/O error: " + errno_text());
      return result;
    }
    if (got == 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1, ++line) {
      if (auto damage = take_line(path, line, std::string_view(pending).substr(start, end - start),
                                  result.tasks)) {
        result.damage = std::move(damage);
        return result;
      }
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    if (auto damage = take_line(path, line, pending, result.tasks)) {
      result.damage = std::move(damage);
      return result;
    }
  }
  result.found = true;
  return result;
}

// Gathers bytes into whole chunks before writing them. A write per line would cost the page
// cache a partly filled page at every line's end, and gathering the whole file first would
// fault in a fresh buffer as large as the file on every rewrite.
class ChunkedWriter {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  explicit ChunkedWriter(int fd) : fd_(fd) { chunk_.reserve(kChunkBytes); }

  bool put(std::string_view bytes) {
    while (!bytes.empty()) {
      auto const take = std::min(kChunkBytes - chunk_.size(), bytes.size());
      chunk_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (chunk_.size() == kChunkBytes && !flush()) return false;
    }
    return true;
  }

  bool flush() {
    if (!fs::write_all(fd_, chunk_)) return false;
    chunk_.clear();
    return true;
  }

 private:
  int fd_;
  std::string chunk_;
};

}  // namespace

std::int64_t now_ms(runtime::Clock const* clock) {
  if (clock) return clock->system_now().count();
  // Whole milliseconds, truncated, like every other stamp of the system.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t now_ms(TaskStore const& store) {
  return now_ms(store.context().clock);
}

void emit_task_event(TaskStore const& store, std::string_view name,
                     boost::json::value const& payload) {
  if (auto const& neighbours = store.context().neighbours) neighbours->emit_event(name, payload);
}

TaskStore::TaskStore(std::filesystem::path tasks_path, std::filesystem::path docs_root,
                     std::optional<std::string> read_only_reason, TaskMap tasks,
                     StoreContext context)
    : tasks_path_(std::move(tasks_path)),
      docs_root_(std::move(docs_root)),
      read_only_reason_(std::move(read_only_reason)),
      context_(std::move(context)),
      tasks_(std::move(tasks)) {}

std::shared_ptr<TaskStore> TaskStore::open(std::filesystem::path const& data_folder,
                                           StoreContext context) {
  auto tasks_path = data_folder / "tasks.jsonl";
  auto docs_root = data_folder / "tasks";
  if (tasks_path.has_parent_path()) {
    // The open below decides what a folder that cannot be made means.
    std::error_code ignored;
    std::filesystem::create_directories(tasks_path.parent_path(), ignored);
  }
  if (!context.neighbours) context.neighbours = idle_neighbours();
  auto loaded = load_tasks(tasks_path);
  if (loaded.damage) {
    log::unified_log(log::LogLevel::error,
                     "[task] store is corrupt and will remain read-only: " + *loaded.damage);
    loaded.tasks.clear();
  } else if (loaded.found) {
    log::unified_log(log::LogLevel::info,
                     fmt::format("[task] loaded {} task(s) from disk", loaded.tasks.size()));
  }
  std::shared_ptr<TaskStore> store(new TaskStore(std::move(tasks_path), std::move(docs_root),
                                                 std::move(loaded.damage), std::move(loaded.tasks),
                                                 std::move(context)));
  // Nobody else can reach the store yet: the recovery works on its map directly.
  if (!store->read_only_reason_) run_startup_recovery(*store, store->tasks_);
  clean_up_trigger_states(*store);
  return store;
}

std::expected<void, std::string> TaskStore::ensure_writable() const {
  if (read_only_reason_)
    return std::unexpected("Task store is read-only because startup validation failed: " +
                           *read_only_reason_);
  return {};
}

std::expected<void, std::string> TaskStore::persist_locked(TaskMap const& tasks) const {
  if (tasks_path_.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(tasks_path_.parent_path(), error);
    if (error) return std::unexpected("Failed to create tasks dir: " + base::os_error_text(error));
  }
  auto temporary = tasks_path_;
  temporary.replace_extension("jsonl.tmp");
  int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("Failed to open tasks tmp: " + errno_text());
  FdCloser closer(fd);
  auto const fail = [&](std::string prefix) -> std::expected<void, std::string> {
    auto reason = errno_text();
    closer.close();
    (void)::unlink(temporary.c_str());
    return std::unexpected(std::move(prefix) + reason);
  };

  // A task keeps its line while its object is unchanged; the lines of tasks that are gone
  // go too. A line stays right for its object even when this rewrite fails.
  struct Ordered {
    std::int64_t created_at;
    std::string const* line;
  };
  std::vector<Ordered> ordered;
  ordered.reserve(tasks.size());
  for (auto const& [id, task] : tasks) {
    auto& written = written_lines_[id];
    if (written.task != task) {
      written.line = task->to_json_text();
      written.task = task;
    }
    ordered.push_back({task->created_at, &written.line});
  }
  if (written_lines_.size() > tasks.size())
    std::erase_if(written_lines_, [&](auto const& entry) { return !tasks.contains(entry.first); });
  std::ranges::stable_sort(ordered, {}, &Ordered::created_at);
  // The bytes are those of a line and a "\n" per task.
  ChunkedWriter writer(fd);
  for (auto const& [created_at, line] : ordered)
    if (!writer.put(*line) || !writer.put("\n")) return fail("write task line: ");
  if (!writer.flush()) return fail("write task line: ");
  if (fs::fsync_retrying(fd) != 0) return fail("sync tasks tmp: ");
  closer.close();

  if (::rename(temporary.c_str(), tasks_path_.c_str()) != 0) {
    auto const reason = errno_text();
    (void)::unlink(temporary.c_str());
    return std::unexpected("rename tasks.jsonl: " + reason);
  }
  // The rename itself is durable once the folder is flushed; a failure here changes nothing
  // about the file, which already holds the new content.
  if (tasks_path_.has_parent_path())
    (void)fs::fsync_path_blocking(tasks_path_.parent_path().string(), fs::FsyncTarget::directory);
  log::unified_log(log::LogLevel::debug,
                   fmt::format("[task] atomically persisted {} tasks", tasks.size()));
  return {};
}

}  // namespace quillop::task_store
