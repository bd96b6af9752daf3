/*
 * Takes a response body chunk by chunk and keeps it in memory or, when it grows too large, writes
 * it to a file in the refs folder and answers with a URL for it. stream_response_body drives this:
 * it claims names through init_spill_with, writes through write_reserved, and ends in finish_spill
 * or fail_spill. The shared ProxySpillManager holds the byte budget behind one mutex: bytes are
 * reserved before they are written, and files that cannot be deleted become debt that still
 * occupies the budget. Before a spill is accepted, the startup inventory has to be complete,
 * through recover_startup_orphans or mark_inventory_complete.
 */
#include "net/proxy_spill.hpp"

#include "base/os_error.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "text/base64.hpp"
#include "time/uuid.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <system_error>

namespace quillop::net::proxy_spill {
namespace {

using base::os_error_text;
using log::LogLevel;
namespace fsys = std::filesystem;

// The last error text of init_spill_with spells this number out ("collided 8 times"), so the two
// have to change together.
constexpr int kCollisionAttempts = 8;
// Bounds the work that one new spill does on old leftovers, since retry_orphans holds the
// manager's mutex the whole time.
constexpr std::size_t kGroupsPerRetry = 16;

// Stops at the largest value instead of wrapping round, so a huge debt cannot turn into a small
// one and free budget by accident.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Stops at zero: 5 - 7 gives 0, not a number near 2^64 that would block every later reservation.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Accepts lower-case digits only, both length bounds included. New ids are tested with 32 and 32,
// names found on disk with 8 to 32. Because slashes and dots fail the test, an id that passes is a
// plain file name inside the refs folder.
bool is_hex_id(std::string_view text, std::size_t min_length, std::size_t max_length) {
  if (text.size() < min_length || text.size() > max_length) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads errno at the moment of the call, so it has to come directly after the failed system call,
// before anything else can overwrite the value.
std::string errno_text() {
  return os_error_text(errno);
}

// Writes all of `bytes`; a write that takes nothing is an error.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  // The kernel may take only part of the data: of 10 bytes with 4 accepted, the loop goes on with
  // the remaining 6. An interrupted call is repeated with the same bytes, and empty input succeeds
  // without any call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// O_EXCL makes creation the claim itself: of two callers wanting one name, only one gets a
// descriptor. The error is the plain number rather than text, because init_spill_with has to tell
// EEXIST, a collision, from real failures. The caller owns the descriptor.
std::expected<int, int> create_exclusive(fsys::path const& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// ENOENT: free; 0: taken; anything else: the error number.
int probe_entry(fsys::path const& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as taken;
  // stat would report it as ENOENT.
  if (::lstat(path.c_str(), &info) == 0) return 0;
  return errno;
}

// Gives the places that create or renew debt one line format, so their log lines can be searched
// and compared by the same keys.
std::string remaining_debt_log(char const* what, std::size_t paths, std::uint64_t bytes,
                               std::uint32_t attempt, std::int64_t retry_ms) {
  return fmt::format("[proxy] {} paths={} bytes={} attempt={} retry_ms={}", what, paths, bytes,
                     attempt, retry_ms);
}

}  // namespace

// ---- the manager ----------------------------------------------------------------------

ProxySpillManager::ProxySpillManager(fsys::path refs_dir, runtime::Runtime& runtime,
                                     runtime::Clock& clock, Timings timings, std::uint64_t budget)
    : refs_dir_(std::move(refs_dir)),
      runtime_(runtime),
      clock_(clock),
      timings_(timings),
      budget_(budget) {}

// Grants bytes against the budget, which reservations and debt share. Every grant has to come back
// through finish. With a budget of 100, 60 reserved and 30 in debt, a request for 10 passes and
// one for 11 fails. A refusal changes nothing.
boost::asio::awaitable<std::expected<void, std::string>> ProxySpillManager::reserve(
    std::uint64_t bytes) {
  auto guard = co_await mutex_.lock();
  std::uint64_t in_use = state_.reserved + state_.debt;
  // Both sums are tested for wrap-around first; a wrapped sum would look small and slip past the
  // budget test below.
  if (in_use < state_.reserved || in_use + bytes < in_use)
    co_return std::unexpected(std::string("[proxy] spill budget overflow"));
  if (in_use + bytes > budget_)
    co_return std::unexpected(
        fmt::format("[proxy] spill budget exceeded: requested {} bytes with {} of {} bytes in use",
                    bytes, in_use, budget_));
  state_.reserved += bytes;
  co_return std::expected<void, std::string>{};
}

// Ends a spill's accounting. Returning the reservation and booking the leftover files as debt
// happen under one lock, so no other spill can be granted those bytes in between. Without a group
// the reservation is simply released.
boost::asio::awaitable<void> ProxySpillManager::finish(std::uint64_t reserved,
                                                       std::optional<OrphanGroup> group) {
  auto guard = co_await mutex_.lock();
  state_.reserved = saturating_sub(state_.reserved, reserved);
  if (!group) co_return;
  auto const now = clock_.now();
  auto const retry_ms = group->retry_at > now ? (group->retry_at - now).count() : 0;
  log::unified_log(LogLevel::warn,
                   remaining_debt_log("spill cleanup became debt", group->paths.size(),
                                      group->bytes, group->attempt, retry_ms));
  // The bytes are added before the group is moved into the queue, as the move hands its contents
  // over.
  state_.debt = saturating_add(state_.debt, group->bytes);
  state_.orphans.push_back(std::move(*group));
}

// The gate before each new spill: the folder must exist, the startup inventory must be complete,
// and due leftovers get another deletion attempt first, which may free budget for the spill about
// to begin. Folder creation runs on the blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> ProxySpillManager::prepare_spill() {
  auto make_folder = [dir = refs_dir_]() -> std::expected<void, std::string> {
    std::error_code error;
    fsys::create_directories(dir, error);
    if (error) return std::unexpected(os_error_text(error));
    return {};
  };
  auto make_folder_job = runtime_.spawn_blocking(std::move(make_folder));
  auto made = co_await std::move(make_folder_job);
  if (!made)
    co_return std::unexpected(
        fmt::format("[proxy] failed to create refs directory: {}", made.error()));
  {
    // The guard lives in a block of its own because retry_orphans takes the same mutex; it has to
    // be released before that call.
    auto guard = co_await mutex_.lock();
    if (!state_.inventory_complete)
      co_return std::unexpected(
          std::string("[proxy] startup ref inventory is incomplete; refusing new spill"));
  }
  co_await retry_orphans();
  co_return std::expected<void, std::string>{};
}

// Goes once through the front of the orphan queue and tries due groups again. The mutex stays held
// across the deletions, so reservations wait until the pass ends and nobody sees a group that is
// missing from the queue but still counted in the debt.
boost::asio::awaitable<void> ProxySpillManager::retry_orphans() {
  auto guard = co_await mutex_.lock();
  auto const now = clock_.now();
  // Fixed before the loop, since groups that are not due or still blocked go to the back of the
  // same queue. Each is therefore visited at most once per pass, and the rotation lets groups
  // beyond the first 16 have their turn later.
  std::size_t const rounds = std::min(kGroupsPerRetry, state_.orphans.size());
  for (std::size_t i = 0; i < rounds; ++i) {
    OrphanGroup group = std::move(state_.orphans.front());
    state_.orphans.pop_front();
    if (now < group.retry_at) {
      state_.orphans.push_back(std::move(group));
      continue;
    }
    auto removal = remove_paths(runtime_, group.paths, group.bytes);
    RemainingPaths remaining = co_await std::move(removal);
    if (remaining.paths.empty()) {
      state_.debt = saturating_sub(state_.debt, group.bytes);
      continue;
    }
    // A group starts with attempt 1, so its first blocked retry makes it 2 and gives one doubling:
    // twice orphan_first_retry, then four times, up to 512 times after nine doublings. The cap on
    // doublings keeps the shift in range, and orphan_max_retry limits the result further. The
    // counter stops at its maximum, because wrapping to 0 would break the subtraction.
    if (group.attempt < std::numeric_limits<std::uint32_t>::max()) ++group.attempt;
    auto const doublings = std::min<std::uint32_t>(group.attempt - 1, 9);
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(timings_.orphan_first_retry *
                                                                       (1u << doublings));
    delay = std::min(
        delay, std::chrono::duration_cast<std::chrono::milliseconds>(timings_.orphan_max_retry));
    group.retry_at = now + delay;
    // Replaces the group's old share with what is left: a debt of 500 with a group of 300, of
    // which 100 remain, becomes 300. group.bytes must still hold the old value here and is updated
    // after.
    state_.debt = saturating_add(saturating_sub(state_.debt, group.bytes), remaining.bytes);
    group.paths = std::move(remaining.paths);
    group.bytes = remaining.bytes;
    log::unified_log(LogLevel::warn,
                     remaining_debt_log("orphan cleanup still blocked", group.paths.size(),
                                        group.bytes, group.attempt, delay.count()));
    state_.orphans.push_back(std::move(group));
  }
}

// Removes what an interrupted run left behind and answers how many names went. On a scan or
// measuring error the inventory stays incomplete, so prepare_spill keeps refusing and a later call
// can try again. Once complete, further calls answer 0 at once, which matters because a scan
// during normal work would take the files of running spills for leftovers.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>>
ProxySpillManager::recover_startup_orphans() {
  auto guard = co_await mutex_.lock();
  if (state_.inventory_complete) co_return std::uint64_t{0};
  std::error_code error;
  fsys::directory_iterator entries(refs_dir_, error);
  if (error) {
    // A folder that does not exist holds no leftovers, so the inventory counts as complete.
    if (error == std::errc::no_such_file_or_directory) {
      state_.inventory_complete = true;
      co_return std::uint64_t{0};
    }
    co_return std::unexpected(fmt::format("[proxy] failed to scan refs directory {}: {}",
                                          refs_dir_.string(), os_error_text(error)));
  }
  std::vector<std::string> names;
  for (auto it = fsys::begin(entries); it != fsys::end(entries); it.increment(error)) {
    if (error) break;
    names.push_back(it->path().filename().string());
  }
  // Tested again after the loop, because a failed increment can end the loop before the test
  // inside it runs. Acting on a partial list could take a published body for an orphan, its
  // metadata name being absent from the list.
  if (error)
    co_return std::unexpected(fmt::format("[proxy] failed to enumerate refs directory {}: {}",
                                          refs_dir_.string(), os_error_text(error)));
  // A body counts as published only when its metadata name is listed too, as finish_spill links
  // the metadata last. Both kinds of ".part" file are unfinished work or spare second names, so
  // they go in any case. The ".meta.json.part" test precedes the ".part" test because such names
  // satisfy both; 15 and 5 are the lengths of the two suffixes.
  std::set<std::string> const listed(names.begin(), names.end());
  std::vector<fsys::path> candidates;
  for (auto const& name : names) {
    bool candidate = false;
    if (is_hex_id(name, 8, 32))
      candidate = !listed.contains(name + ".meta.json");
    else if (name.ends_with(".meta.json.part"))
      candidate = is_hex_id(std::string_view(name).substr(0, name.size() - 15), 8, 32);
    else if (name.ends_with(".part"))
      candidate = is_hex_id(std::string_view(name).substr(0, name.size() - 5), 8, 32);
    if (candidate) candidates.push_back(refs_dir_ / name);
  }
  std::uint64_t scan_total = 0;
  for (auto const& path : candidates) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
      co_return std::unexpected(fmt::format("[proxy] failed to measure incomplete ref {}: {}",
                                            path.string(), errno_text()));
    // Adds up names, not files: a body and its ".part" name for the same file count twice. The
    // total serves only as the fallback when the leftovers cannot be measured.
    scan_total = saturating_add(scan_total, static_cast<std::uint64_t>(info.st_size));
  }
  auto const count = candidates.size();
  auto removal = remove_paths(runtime_, candidates, scan_total);
  RemainingPaths remaining = co_await std::move(removal);
  std::uint64_t const removed = saturating_sub(count, remaining.paths.size());
  if (!remaining.paths.empty()) {
    auto bytes = measure_remaining_debt(remaining.paths).value_or(scan_total);
    log::unified_log(LogLevel::warn, remaining_debt_log("startup orphan cleanup blocked",
                                                        remaining.paths.size(), bytes, 1, 1000));
    state_.debt = saturating_add(state_.debt, bytes);
    auto const first_retry =
        std::chrono::duration_cast<std::chrono::milliseconds>(timings_.orphan_first_retry);
    state_.orphans.push_back(
        OrphanGroup{std::move(remaining.paths), bytes, clock_.now() + first_retry, 1});
  }
  // Set even when some files could not be deleted: they are now in the queue and in the debt, so
  // the budget accounts for them.
  state_.inventory_complete = true;
  co_return removed;
}

// The copy is made under the lock, so its reservation, debt and orphan list belong to the same
// moment.
boost::asio::awaitable<BudgetState> ProxySpillManager::snapshot() {
  auto guard = co_await mutex_.lock();
  co_return state_;
}

// Opens the gate in prepare_spill without a scan; a later recover_startup_orphans then returns 0
// without looking at the folder.
boost::asio::awaitable<void> ProxySpillManager::mark_inventory_complete() {
  auto guard = co_await mutex_.lock();
  state_.inventory_complete = true;
}

// ---- one spill -------------------------------------------------------------------------

SpillState::SpillState(std::shared_ptr<ProxySpillManager> manager, std::string spill_id,
                       std::shared_ptr<fs::UniqueFd> part_file)
    : id(std::move(spill_id)), file(std::move(part_file)), manager_(std::move(manager)) {
  // Reads the manager through the member, since the parameter has already been moved from. The
  // part file exists by now, as init_spill_with created it, so it is entered in `created` at once;
  // the other three names are not claimed yet.
  auto const& dir = manager_->refs_dir();
  part_path = dir / (id + ".part");
  body_path = dir / id;
  meta_part_path = dir / (id + ".meta.json.part");
  meta_path = dir / (id + ".meta.json");
  created.push_back(part_path);
}

// Leaves the source marked as settled, so that its destructor starts no cleanup. Without this,
// moving a spill would delete the files the new owner is still writing.
SpillState::SpillState(SpillState&& other) noexcept
    : id(std::move(other.id)),
      part_path(std::move(other.part_path)),
      body_path(std::move(other.body_path)),
      meta_part_path(std::move(other.meta_part_path)),
      meta_path(std::move(other.meta_path)),
      created(std::move(other.created)),
      file(std::move(other.file)),
      reserved(other.reserved),
      settled(std::exchange(other.settled, true)),
      manager_(std::move(other.manager_)) {}

SpillState::~SpillState() {
  if (settled || !manager_) return;
  // An abandoned reader: clean up as a failure would, on a task of its own, since nothing
  // here may wait.
  auto orphan = std::make_shared<SpillState>(std::move(*this));
  // The lambda captures nothing and takes the spill as a parameter: a parameter is kept in the
  // coroutine's own frame, whereas a capture would die with this destructor. fail_spill marks the
  // spill as settled first, so destroying it afterwards does not start another round.
  auto cleanup = [](std::shared_ptr<SpillState> spill) -> boost::asio::awaitable<void> {
    co_await fail_spill(*spill, "abandoned");
  };
  // Fetched before the pointer is moved into the task, after which `orphan` is empty.
  auto& runtime = orphan->manager_->runtime();
  runtime.spawn(cleanup(std::move(orphan))).detach();
}

// The text has to be exactly 32 lower-case hex digits; init_spill_with turns down anything else, a
// form with hyphens included.
std::string random_spill_id() {
  return time::Uuid::random_v4().to_simple_string();
}

// Claims an id whose four names are all free and answers a spill that owns the open part file. A
// collision leads to a new id, up to the limit; a malformed id or any other file error ends the
// attempt at once, since another id would not cure it.
boost::asio::awaitable<std::expected<SpillState, std::string>> init_spill_with(
    std::shared_ptr<ProxySpillManager> manager, IdSource ids) {
  auto prepared = co_await manager->prepare_spill();
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  auto& runtime = manager->runtime();
  for (int attempt = 0; attempt < kCollisionAttempts; ++attempt) {
    std::string id = ids();
    if (!is_hex_id(id, 32, 32))
      co_return std::unexpected(std::string("[proxy] ref id source returned a non-32-hex id"));
    auto const dir = manager->refs_dir();
    // The claim and the checks of the three other names, on the pool; answers the open part
    // file, nothing for a collision, or the error text.
    auto claim = [dir, id]() -> std::expected<std::optional<int>, std::string> {
      auto const part = dir / (id + ".part");
      auto fd = create_exclusive(part);
      if (!fd) {
        if (fd.error() == EEXIST) return std::optional<int>{};
        return std::unexpected(fmt::format("[proxy] failed to claim spill part {}: {}",
                                           part.string(), os_error_text(fd.error())));
      }
      // Looking at the final names now finds a clash before the body is streamed rather than at
      // the link step. On a clash the part file just created is closed and deleted again, so a
      // rejected id leaves nothing behind.
      for (auto const& other :
           {dir / id, dir / (id + ".meta.json.part"), dir / (id + ".meta.json")}) {
        int probe = probe_entry(other);
        if (probe == ENOENT) continue;
        ::close(*fd);
        ::unlink(part.c_str());
        if (probe == 0) return std::optional<int>{};
        return std::unexpected(fmt::format("[proxy] failed to inspect spill target {}: {}",
                                           other.string(), os_error_text(probe)));
      }
      return std::optional<int>(*fd);
    };
    auto claim_job = runtime.spawn_blocking(std::move(claim));
    auto claimed = co_await std::move(claim_job);
    if (!claimed) co_return std::unexpected(std::move(claimed).error());
    if (!*claimed) continue;
    co_return SpillState(manager, std::move(id), std::make_shared<fs::UniqueFd>(**claimed));
  }
  co_return std::unexpected(std::string("[proxy] ref commit collided 8 times"));
}

boost::asio::awaitable<std::expected<SpillState, std::string>> init_spill(
    std::shared_ptr<ProxySpillManager> manager) {
  co_return co_await init_spill_with(std::move(manager), &random_spill_id);
}

// Reserves first and writes second, so the bytes on disk do not exceed what the budget has
// granted. After an error the caller has to run fail_spill; this function does not clean up.
boost::asio::awaitable<std::expected<void, std::string>> write_reserved(SpillState& spill,
                                                                        std::string bytes) {
  auto& manager = spill.manager();
  auto granted = co_await manager.reserve(bytes.size());
  if (!granted) co_return std::unexpected(std::move(granted).error());
  // Counted before the write starts, so a failed or partial write is still covered when fail_spill
  // returns the reservation.
  spill.reserved += bytes.size();
  // The job holds its own share of the descriptor and owns the bytes. If the waiting reader is
  // abandoned, the write still has an open file and valid memory until it ends.
  auto write = [file = spill.file, bytes = std::move(bytes)]() {
    return write_all(file->get(), bytes);
  };
  auto write_job = manager.runtime().spawn_blocking(std::move(write));
  auto written = co_await std::move(write_job);
  if (!written)
    co_return std::unexpected(
        fmt::format("[proxy] failed to write spill body: {}", written.error()));
  co_return std::expected<void, std::string>{};
}

// Publishes in a fixed order: body synced and linked, metadata written, synced and linked, part
// names removed. The metadata link is the commit. If the program stops before it, the next startup
// scan finds a body without metadata and removes it; after it, no step here can report failure.
// Each failing step cleans up through fail_spill itself, so callers must not do so again.
boost::asio::awaitable<std::expected<SpilledBody, std::string>> finish_spill(
    SpillState& spill, std::uint64_t total, std::string content_type, std::string preview,
    std::string request_url) {
  auto& manager = spill.manager();
  auto& runtime = manager.runtime();
  // Body: sync (a write went straight to the descriptor, so there is nothing to flush), close,
  // publish by a second name that never overwrites.
  auto publish_body = [file = std::move(spill.file), part = spill.part_path,
                       body = spill.body_path]() mutable -> std::expected<void, std::string> {
    if (::fdatasync(file->get()) != 0)
      return std::unexpected(fmt::format("[proxy] failed to sync spill body: {}", errno_text()));
    file.reset();
    if (::link(part.c_str(), body.c_str()) != 0)
      return std::unexpected(
          fmt::format("[proxy] failed to expose spill body without clobber: {}", errno_text()));
    return {};
  };
  auto publish_body_job = runtime.spawn_blocking(std::move(publish_body));
  auto body_published = co_await std::move(publish_body_job);
  if (!body_published) {
    auto failure_1 = co_await fail_spill(spill, body_published.error());
    co_return std::unexpected(std::move(failure_1));
  }
  // Entered only after the link succeeded. If the name had belonged to someone else, listing it
  // earlier would make fail_spill delete a foreign file.
  spill.created.push_back(spill.body_path);

  std::string mimetype =
      content_type.empty() ? "application/octet-stream" : std::move(content_type);
  auto const now_ms = manager.clock().system_now().count();
  // A system clock before the epoch counts as 0, because the conversion to an unsigned number
  // would otherwise give an enormous expiry time.
  std::uint64_t const commit_ms = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  boost::json::object meta;
  meta["expiresAt"] = saturating_add(commit_ms, kRefLifetimeMs);
  meta["id"] = spill.id;
  meta["kind"] = "ref";
  meta["mimetype"] = mimetype;
  meta["preview"] = text::base64_encode(preview);
  meta["sizeBytes"] = total;
  std::string text = boost::json::serialize(meta);

  // The metadata is charged to the budget like the body, so a full budget can still fail a spill
  // whose body is already linked; fail_spill then removes both body names.
  auto granted = co_await manager.reserve(text.size());
  if (!granted) {
    auto failure_2 = co_await fail_spill(spill, granted.error());
    co_return std::unexpected(std::move(failure_2));
  }
  spill.reserved += text.size();

  auto claim_meta = [path = spill.meta_part_path]() -> std::expected<int, std::string> {
    auto fd = create_exclusive(path);
    if (!fd)
      return std::unexpected(
          fmt::format("[proxy] failed to claim ref metadata part: {}", os_error_text(fd.error())));
    return *fd;
  };
  auto claim_meta_job = runtime.spawn_blocking(std::move(claim_meta));
  auto meta_fd = co_await std::move(claim_meta_job);
  if (!meta_fd) {
    auto failure_3 = co_await fail_spill(spill, meta_fd.error());
    co_return std::unexpected(std::move(failure_3));
  }
  spill.created.push_back(spill.meta_part_path);

  auto publish_meta = [file = std::make_shared<fs::UniqueFd>(*meta_fd), text,
                       part = spill.meta_part_path,
                       path = spill.meta_path]() mutable -> std::expected<void, std::string> {
    if (auto written = write_all(file->get(), text); !written)
      return std::unexpected(
          fmt::format("[proxy] failed to write ref metadata: {}", written.error()));
    if (::fdatasync(file->get()) != 0)
      return std::unexpected(fmt::format("[proxy] failed to sync ref metadata: {}", errno_text()));
    file.reset();
    if (::link(part.c_str(), path.c_str()) != 0)
      return std::unexpected(
          fmt::format("[proxy] failed to expose ref metadata without clobber: {}", errno_text()));
    return {};
  };
  auto publish_meta_job = runtime.spawn_blocking(std::move(publish_meta));
  auto meta_published = co_await std::move(publish_meta_job);
  if (!meta_published) {
    auto failure_4 = co_await fail_spill(spill, meta_published.error());
    co_return std::unexpected(std::move(failure_4));
  }

  // Both ".part" names are second names of published files now: what cannot go stays and
  // is not debt.
  auto tidy = remove_paths(runtime, {spill.part_path, spill.meta_part_path}, 0);
  co_await std::move(tidy);
  // From here the destructor must leave the files alone, as they are published. The whole
  // reservation goes back, body and metadata: the budget limits spills in progress and debt, not
  // finished refs.
  spill.settled = true;
  co_await manager.finish(spill.reserved, std::nullopt);
  auto origin = origin_of(request_url).value_or("http://127.0.0.1");
  co_return SpilledBody{origin + "/refs/" + spill.id, std::move(mimetype), total};
}

// Undoes an unsettled spill and hands the message back, so callers can return it as their error.
// Names that cannot be deleted become an orphan group with attempt 1. If 3000 bytes were reserved
// and only the part file of 2000 stays, finish releases 3000 and books 2000 as debt.
boost::asio::awaitable<std::string> fail_spill(SpillState& spill, std::string message) {
  // Set before the first wait, so that a spill destroyed during the cleanup does not start a
  // second one from its destructor.
  spill.settled = true;
  spill.close_file();
  auto& manager = spill.manager();
  auto removal = remove_paths(manager.runtime(), spill.created, spill.reserved);
  RemainingPaths remaining = co_await std::move(removal);
  std::optional<OrphanGroup> group;
  if (!remaining.paths.empty()) {
    auto const first_retry =
        std::chrono::duration_cast<std::chrono::milliseconds>(manager.timings().orphan_first_retry);
    group = OrphanGroup{std::move(remaining.paths), remaining.bytes,
                        manager.clock().now() + first_retry, 1};
  }
  co_await manager.finish(spill.reserved, std::move(group));
  co_return message;
}

// Deletes on the blocking pool and answers the names that stayed. A name that is already gone
// counts as removed, so repeating a cleanup does no harm. `bytes` is used only when something
// stayed and its size cannot be determined.
boost::asio::awaitable<RemainingPaths> remove_paths(runtime::Runtime& runtime,
                                                    std::vector<fsys::path> paths,
                                                    std::uint64_t bytes) {
  auto removal = [paths = std::move(paths)]() {
    std::vector<fsys::path> kept;
    for (auto const& path : paths)
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) kept.push_back(path);
    return kept;
  };
  auto removal_job = runtime.spawn_blocking(std::move(removal));
  auto kept = co_await std::move(removal_job);
  if (kept.empty()) co_return RemainingPaths{};
  auto measured = measure_remaining_debt(kept);
  co_return RemainingPaths{std::move(kept), measured.value_or(bytes)};
}

// Measures the disk space that leftover names really hold. Names are grouped by device and inode,
// so a part file and a body linked to the same 1000 bytes count as 1000, not 2000. If the metadata
// is present too, the file is a published ref and counts as 0. Any path that cannot be examined, a
// missing one included, gives no answer, and the callers fall back to their own figure.
std::optional<std::uint64_t> measure_remaining_debt(std::vector<fsys::path> const& paths) {
  struct Identity {
    std::uint64_t size = 0;
    bool published = false;
  };
  std::map<std::pair<dev_t, ino_t>, Identity> groups;
  // 1: present with the same identity; 0: absent or another file; -1: cannot tell.
  auto same_file = [](fsys::path const& path, struct stat const& as) -> int {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : -1;
    return info.st_dev == as.st_dev && info.st_ino == as.st_ino ? 1 : 0;
  };
  auto exists = [](fsys::path const& path) -> int {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
  };
  for (auto const& path : paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    bool const identified = ::fstat(fd, &opened) == 0;
    ::close(fd);
    if (!identified) return std::nullopt;
    bool published = false;
    std::string const name = path.filename().string();
    if (path.has_parent_path()) {
      std::optional<std::pair<fsys::path, fsys::path>> names;
      auto const parent = path.parent_path();
      if (name.ends_with(".meta.json.part")) {
        auto stem = name.substr(0, name.size() - 15);
        // The first name is the published twin of this part file, the second its partner. Both
        // must exist, and the twin must be the same inode, before the part counts as a mere second
        // name.
        if (is_hex_id(stem, 8, 32)) names.emplace(parent / (stem + ".meta.json"), parent / stem);
      } else if (name.ends_with(".part")) {
        auto stem = name.substr(0, name.size() - 5);
        if (is_hex_id(stem, 8, 32)) names.emplace(parent / stem, parent / (stem + ".meta.json"));
      }
      if (names) {
        int first = exists(names->first);
        int second = exists(names->second);
        if (first < 0 || second < 0) return std::nullopt;
        if (first == 1 && second == 1) {
          int same = same_file(names->first, opened);
          if (same < 0) return std::nullopt;
          published = same == 1;
        }
      }
    }
    auto& group = groups[{opened.st_dev, opened.st_ino}];
    group.size = std::max(group.size, static_cast<std::uint64_t>(info.st_size));
    // One name that proves publication is enough for the whole group, whatever the order of the
    // paths.
    group.published = group.published || published;
  }
  std::uint64_t total = 0;
  for (auto const& [_, group] : groups)
    if (!group.published) total = saturating_add(total, group.size);
  return total;
}

// Keeps only scheme, host and port; user data, path and query are dropped. Answers nothing for
// text that is not an absolute URI or has no host, where finish_spill uses its local default.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host(parsed->encoded_host_address());
  if (host.empty()) return std::nullopt;
  std::string origin = std::string(parsed->scheme()) + "://";
  // The parser gives an IPv6 address without brackets, but a port after it would be ambiguous, so
  // they are put back. The test for a leading bracket prevents doubling them.
  bool const bracket =
      parsed->host_type() == boost::urls::host_type::ipv6 && !host.starts_with('[');
  // Appended piece by piece: g++ 12 at -O3 warns falsely on `"[" + host + "]"` and the like.
  if (bracket) origin += '[';
  origin += host;
  if (bracket) origin += ']';
  if (parsed->has_port()) {
    origin += ':';
    origin += parsed->port();
  }
  return origin;
}


// Answers either the body itself or the reference to its file. Where spilling is not allowed, the
// body stays in memory up to max_total_bytes. A spill started from the beginning is published even
// if the body turns out empty. If this coroutine is destroyed midway, the spill's destructor takes
// over the cleanup.
boost::asio::awaitable<std::expected<StreamedBody, std::string>> stream_response_body(
    NextChunk next, BodyLimits limits, std::string content_type, std::string request_url,
    std::shared_ptr<ProxySpillManager> manager, bool spill_from_start, IdSource ids) {
  if (!ids) ids = &random_spill_id;
  std::uint64_t total = 0;
  std::string inline_body;
  std::string preview;
  std::optional<SpillState> spill;
  if (spill_from_start && limits.spill_allowed) {
    auto started = co_await init_spill_with(manager, ids);
    if (!started) co_return std::unexpected(std::move(started).error());
    spill.emplace(std::move(*started));
  }
  // Refers to the local `spill` and is awaited at once each time. Without a spill there is nothing
  // to undo and the message passes through unchanged.
  auto failed = [&spill](std::string message) -> boost::asio::awaitable<std::string> {
    if (!spill) co_return message;
    co_return co_await fail_spill(*spill, std::move(message));
  };
  while (true) {
    auto chunk = co_await next();
    if (!chunk) {
      auto message = fmt::format("[proxy] upstream stream error: {}", chunk.error());
      {
        auto failure_5 = co_await failed(std::move(message));
        co_return std::unexpected(std::move(failure_5));
      }
    }
    // No chunk means the end of the body, while an empty chunk is only skipped.
    if (!*chunk) break;
    std::string bytes = std::move(**chunk);
    if (bytes.empty()) continue;
    std::uint64_t const n = bytes.size();
    // Tested before the chunk is kept or written, with wrap-around of the sum caught first. A body
    // of exactly the limit passes.
    if (total + n < total || total + n > limits.max_total_bytes) {
      auto message =
          fmt::format("[proxy] response body exceeds {} byte limit", limits.max_total_bytes);
      {
        auto failure_6 = co_await failed(std::move(message));
        co_return std::unexpected(std::move(failure_6));
      }
    }
    total += n;
    if (preview.size() < kPreviewBytes)
      preview.append(bytes, 0, std::min<std::size_t>(bytes.size(), kPreviewBytes - preview.size()));
    if (!spill) {
      // With an inline limit of 10 and 8 bytes held, a chunk of 2 stays in memory; a chunk of 3
      // starts the spill. The 8 held bytes are written first and the chunk follows below, which
      // keeps the body in order. If the very first chunk is too large, the head is empty and
      // writes nothing.
      if (limits.spill_allowed && saturating_add(inline_body.size(), n) > limits.max_inline_bytes) {
        auto started = co_await init_spill_with(manager, ids);
        if (!started) co_return std::unexpected(std::move(started).error());
        spill.emplace(std::move(*started));
        auto head = write_reserved(*spill, std::exchange(inline_body, {}));
        auto written = co_await std::move(head);
        if (!written) {
          auto failure_7 = co_await failed(std::move(written).error());
          co_return std::unexpected(std::move(failure_7));
        }
      } else {
        inline_body += bytes;
        continue;
      }
    }
    auto write = write_reserved(*spill, std::move(bytes));
    auto written = co_await std::move(write);
    if (!written) {
      auto failure_8 = co_await failed(std::move(written).error());
      co_return std::unexpected(std::move(failure_8));
    }
  }
  if (!spill) co_return StreamedBody(std::move(inline_body));
  auto commit = finish_spill(*spill, total, std::move(content_type), std::move(preview),
                             std::move(request_url));
  auto committed = co_await std::move(commit);
  // No call to `failed` here: finish_spill has already cleaned up and returned the reservation,
  // and a second fail_spill would release the same bytes twice.
  if (!committed) co_return std::unexpected(std::move(committed).error());
  co_return StreamedBody(std::move(*committed));
}

}  // namespace quillop::net::proxy_spill
