#include "fs/file_lock.hpp"

#include "fs/file_io.hpp"
#include "log/logger.hpp"
#include "base/os_error.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillop::fs::file_lock {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxStartMs = 9'007'199'254'740'992ULL;  // 2^53
constexpr std::int64_t kMaxPid = 2'147'483'647;
// Start times are derived from whole-second boot times and clock ticks, so two readings
// of one process may differ by up to a second; beyond this the pid belongs to another
// process.
constexpr std::chrono::milliseconds kStartTimeTolerance{2000};

std::uint64_t wall_clock_ms() {
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\f\r";
  auto const first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  auto const last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> read_small_file(fs::path const& path) {
  auto content = quillop::fs::read_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> boot_time_seconds() {
  auto const stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) return parse_digits(trim_ascii(std::string_view(line).substr(6)));
  }
  return std::nullopt;
}

void remove_folder(fs::path const& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A lock folder as the lock routine leaves it holds its owner file alone, just read back as
// ours: two calls take it away, where a walk of the folder costs eight. Anything else inside
// is walked as before.
void remove_lock_folder(fs::path const& path) {
  (void)::unlink((path / "owner").c_str());
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
  remove_folder(path);
}

std::uint64_t age_ms(struct stat const& info) {
  auto const mtime_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
  auto const now = static_cast<std::int64_t>(wall_clock_ms());
  return now > mtime_ms ? static_cast<std::uint64_t>(now - mtime_ms) : 0;
}

enum class OwnerState { alive, dead, reused };

struct OwnerCheck {
  OwnerState state;
  std::uint64_t live_start_ms = 0;
};

OwnerCheck check_owner(OwnerToken const& owner) {
  if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return {OwnerState::dead};
  // Our own pid is judged against the start time we wrote, not a fresh reading.
  auto const live_start = owner.pid == ::getpid() ? std::optional(our_start_time_ms()) : process_start_time_ms(owner.pid);
  if (!live_start) return {OwnerState::alive};
  auto const difference = *live_start > owner.start_ms ? *live_start - owner.start_ms : owner.start_ms - *live_start;
  if (difference > static_cast<std::uint64_t>(kStartTimeTolerance.count())) return {OwnerState::reused, *live_start};
  return {OwnerState::alive};
}

}  // namespace

FileLockError::FileLockError(Kind kind, std::filesystem::path lock_path, std::chrono::milliseconds timeout,
                             std::string io_error)
    : kind_(kind), lock_path_(std::move(lock_path)), timeout_(timeout), io_error_(std::move(io_error)) {}

FileLockError FileLockError::busy(std::filesystem::path lock_path, std::chrono::milliseconds timeout) {
  return FileLockError(Kind::busy, std::move(lock_path), timeout, {});
}

FileLockError FileLockError::io(std::string error) {
  return FileLockError(Kind::io, {}, std::chrono::milliseconds(0), std::move(error));
}

std::string FileLockError::text() const {
  if (kind_ == Kind::busy) {
    return fmt::format("[file-lock] File busy: could not acquire lock {} within {}ms; retry", lock_path_.string(),
                       timeout_.count());
  }
  return "[file-lock] I/O error: " + io_error_;
}

std::optional<OwnerToken> parse_owner_token(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  std::string_view const kind = text.substr(0, 4);
  if ((kind != "vesk" && kind != "node") || text[4] != ':') return std::nullopt;
  std::string_view const rest = text.substr(5);
  auto const colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto const pid = parse_digits(rest.substr(0, colon));
  auto const start = parse_digits(rest.substr(colon + 1));
  if (!pid || !start || *pid < 1 || *pid > static_cast<std::uint64_t>(kMaxPid) || *start >= kMaxStartMs)
    return std::nullopt;
  return OwnerToken{.kind = std::string(kind), .pid = static_cast<pid_t>(*pid), .start_ms = *start};
}

std::optional<std::uint64_t> process_start_time_ms(pid_t pid) {
  auto const stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses; fields follow the last ')'.
  auto const close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // After the name: state is field 3, start time field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  auto const ticks = parse_digits(field);
  auto const boot = boot_time_seconds();
  long const ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || ticks_per_second <= 0) return std::nullopt;
  return *boot * 1000 + *ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second);
}

std::uint64_t our_start_time_ms() {
  // Kept per pid: a forked child inherits the parent's reading, and an owner token naming
  // the parent's start beside the child's pid reads to every other participant as a reused
  // pid, which breaks the child's live lock. The start is stored before its pid; threads
  // that race here compute the same value.
  static std::atomic<pid_t> cached_pid{0};
  static std::atomic<std::uint64_t> cached_start{0};
  pid_t const pid = ::getpid();
  if (cached_pid.load(std::memory_order_acquire) == pid) return cached_start.load(std::memory_order_relaxed);
  auto const from_proc = process_start_time_ms(pid);
  std::uint64_t const start = from_proc && *from_proc < kMaxStartMs ? *from_proc : wall_clock_ms();
  cached_start.store(start, std::memory_order_relaxed);
  cached_pid.store(pid, std::memory_order_release);
  return start;
}

std::string our_owner_token() {
  return fmt::format("vesk:{}:{}", ::getpid(), our_start_time_ms());
}

bool try_break_stale_lock(std::filesystem::path const& lock_path, std::chrono::milliseconds stale_after) {
  struct stat info {};
  // The entry itself, not what a link there points at: a dangling link would otherwise read
  // as a lock already gone, to be retried at once until the time-out, on every attempt ever
  // after. As the entry, it is a lock without a valid owner, broken past the stale age.
  if (::lstat(lock_path.c_str(), &info) != 0) return true;
  std::uint64_t const age = age_ms(info);
  auto const content = read_small_file(lock_path / "owner");
  std::string_view const owner_text = content ? trim_ascii(*content) : std::string_view{};

  if (auto const owner = parse_owner_token(owner_text)) {
    auto const check = check_owner(*owner);
    switch (check.state) {
      case OwnerState::alive:
        return false;
      case OwnerState::dead:
        log::unified_log(log::LogLevel::warn,
                            fmt::format("[file-lock] Breaking orphaned lock {} immediately (dead pid={} age={}ms)",
                                        lock_path.string(), owner->pid, age));
        return break_lock_safely(lock_path);
      case OwnerState::reused:
        log::unified_log(log::LogLevel::warn,
                            fmt::format("[file-lock] Breaking orphaned lock {} immediately (pid={} reused: owner "
                                        "started at {}ms, live process at {}ms, age={}ms)",
                                        lock_path.string(), owner->pid, owner->start_ms, check.live_start_ms, age));
        return break_lock_safely(lock_path);
    }
  }
  if (age <= static_cast<std::uint64_t>(stale_after.count())) return false;
  log::unified_log(log::LogLevel::warn,
                      fmt::format("[file-lock] Breaking stale lock {} (age={}ms owner={})", lock_path.string(), age,
                                  owner_text.empty() ? std::string_view("unknown") : owner_text));
  return break_lock_safely(lock_path);
}

bool break_lock_safely(std::filesystem::path const& lock_path) {
  auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto const sub_second_ns =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  auto const nonce = static_cast<std::uint32_t>(sub_second_ns) ^ static_cast<std::uint32_t>(::getpid());
  std::string name = lock_path.filename().string();
  if (name.empty()) name = "lock";
  fs::path const aside =
      lock_path.parent_path() / fmt::format("{}.stale-{}-{}-{:08x}", name, ::getpid(), wall_clock_ms(), nonce);
  if (::rename(lock_path.c_str(), aside.c_str()) == 0) {
    remove_folder(aside);
    return true;
  }
  return errno == ENOENT;
}

HeldLock::HeldLock(HeldLock&& other) noexcept : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

HeldLock::~HeldLock() {
  if (held_) release();
}

void HeldLock::release() {
  held_ = false;
  auto const content = read_small_file(path_ / "owner");
  if (!content) {
    remove_folder(path_);
    return;
  }
  std::string_view const owner = trim_ascii(*content);
  if (owner == our_owner_token()) {
    remove_lock_folder(path_);
    return;
  }
  log::unified_log(log::LogLevel::warn,
                      fmt::format("[file-lock] our lock at {} was broken as stale; not deleting current holder's "
                                  "lock (owner={})",
                                  path_.string(), owner));
}

std::expected<HeldLock, FileLockError> acquire_blocking(std::filesystem::path const& lock_path,
                                                        FileLockOptions const& options) {
  if (auto const parent = lock_path.parent_path(); !parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(FileLockError::io(base::os_error_text(error)));
  }
  std::string const token = our_owner_token() + "\n";
  auto const started = std::chrono::steady_clock::now();
  while (true) {
    if (::mkdir(lock_path.c_str(), 0777) == 0) {
      int const fd = ::open((lock_path / "owner").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) {
        // A short or failed write leaves the lock held without a valid owner; the stale
        // rule covers that case.
        (void)!::write(fd, token.data(), token.size());
        ::close(fd);
      }
      return HeldLock(lock_path);
    }
    if (errno != EEXIST) return std::unexpected(FileLockError::io(base::os_error_text(errno)));
    bool const retry_now = try_break_stale_lock(lock_path, options.stale_after);
    auto const elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= options.timeout) return std::unexpected(FileLockError::busy(lock_path, options.timeout));
    if (!retry_now) std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace quillop::fs::file_lock
