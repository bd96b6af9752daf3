#pragma once
// The spill store: where a relayed response body too large to travel inside one IPC answer
// goes instead. A body is read chunk by chunk; it stays in memory while it is small and moves
// into "<id>.part" in the refs folder once it passes the inline limit. At the end the part
// file is forced to disk and published under its second name "<id>" (a hard link, which
// never overwrites), then its metadata goes the same way as "<id>.meta.json", and the ".part"
// names are removed. A body is never left published without its metadata.
//
// One byte budget (1 GiB) bounds the bytes of spills in progress plus the bytes of files
// whose removal failed (the debt). Such files are queued in groups and retried, with a
// doubling back-off, when a later spill starts. Until the start-up inventory has removed what
// an earlier run left half-written, no spill may start; inline bodies keep working.
//
// File work (creating, writing, syncing, linking, removing) runs on the runtime's blocking
// pool; the inventory's listing and `measure_remaining_debt` run on the calling task.
//
// Thread-safety: `ProxySpillManager` may be shared by any number of tasks (one async mutex
// guards its state); a `SpillState` is its reader's own.
#include "fs/unique_fd.hpp"
#include "net/timings.hpp"
#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillop::runtime {
class Clock;
class Runtime;
}  // namespace quillop::runtime

namespace quillop::net::proxy_spill {

inline constexpr std::uint64_t kSpillBudget = 1ull << 30;
inline constexpr std::size_t kPreviewBytes = 8192;
inline constexpr std::int64_t kRefLifetimeMs = 3'600'000;

// Files whose removal failed so far, with when they are retried next.
struct OrphanGroup {
  std::vector<std::filesystem::path> paths;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds retry_at{0};  // on the manager's clock
  std::uint32_t attempt = 1;
};

struct BudgetState {
  std::deque<OrphanGroup> orphans;
  std::uint64_t reserved = 0;
  std::uint64_t debt = 0;
  bool inventory_complete = false;
};

// The one store of a process (managed state of the application). Requires: the runtime and
// the clock outlive it.
class ProxySpillManager : public std::enable_shared_from_this<ProxySpillManager> {
 public:
  ProxySpillManager(std::filesystem::path refs_dir, runtime::Runtime& runtime,
                    runtime::Clock& clock, Timings timings = {},
                    std::uint64_t budget = kSpillBudget);

  std::filesystem::path const& refs_dir() const { return refs_dir_; }
  std::uint64_t budget() const { return budget_; }
  runtime::Runtime& runtime() const { return runtime_; }
  runtime::Clock& clock() const { return clock_; }
  Timings const& timings() const { return timings_; }

  // Grants `bytes` while reserved + debt + bytes stays within the budget.
  boost::asio::awaitable<std::expected<void, std::string>> reserve(std::uint64_t bytes);
  // Returns a spill's reservation; a group of leftovers becomes debt (logged at warn).
  boost::asio::awaitable<void> finish(std::uint64_t reserved, std::optional<OrphanGroup> group);
  // Creates the refs folder, refuses while the inventory is incomplete, retries leftovers.
  boost::asio::awaitable<std::expected<void, std::string>> prepare_spill();
  // Retries up to 16 due leftover groups, holding the state lock throughout.
  boost::asio::awaitable<void> retry_orphans();
  // The start-up inventory: removes bodies without metadata and ".part" files of hex ids,
  // queues what cannot be removed as debt, and opens the store for spills. Answers the number
  // of files removed. A failure leaves the store closed for the run.
  boost::asio::awaitable<std::expected<std::uint64_t, std::string>> recover_startup_orphans();

  // A copy of the state, for tests and diagnostics.
  boost::asio::awaitable<BudgetState> snapshot();
  // Marks the inventory done without running it (tests that start from an empty folder).
  boost::asio::awaitable<void> mark_inventory_complete();

 private:
  std::filesystem::path const refs_dir_;
  runtime::Runtime& runtime_;
  runtime::Clock& clock_;
  Timings const timings_;
  std::uint64_t const budget_;
  runtime::Mutex mutex_;
  BudgetState state_;  // guarded by mutex_
};

// The limits the relay chooses for one body.
struct BodyLimits {
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_inline_bytes = 0;
  bool spill_allowed = false;
};

struct SpilledBody {
  std::string ref_url;
  std::string mimetype;
  std::uint64_t size_bytes = 0;
  friend bool operator==(SpilledBody const&, SpilledBody const&) = default;
};

using InlineBody = std::string;
using StreamedBody = std::variant<InlineBody, SpilledBody>;

// One spill in progress. Dropped before its end (its reader abandoned), it cleans up as
// `fail_spill` does, on a task of the manager's runtime.
class SpillState {
 public:
  SpillState(std::shared_ptr<ProxySpillManager> manager, std::string id,
             std::shared_ptr<fs::UniqueFd> file);
  SpillState(SpillState&&) noexcept;
  SpillState& operator=(SpillState&&) = delete;
  SpillState(SpillState const&) = delete;
  ~SpillState();

  std::string id;
  std::filesystem::path part_path, body_path, meta_part_path, meta_path;
  std::vector<std::filesystem::path> created;
  // The part file until the commit closes it; shared with a write still running on the
  // blocking pool, so an abandoned reader can never see its descriptor reused.
  std::shared_ptr<fs::UniqueFd> file;
  std::uint64_t reserved = 0;
  // Set once `finish_spill` or `fail_spill` has run.
  bool settled = false;

  void close_file() { file.reset(); }
  ProxySpillManager& manager() const { return *manager_; }

 private:
  std::shared_ptr<ProxySpillManager> manager_;
};

using IdSource = std::function<std::string()>;

// A random version-4 UUID as 32 lowercase hexadecimal digits.
std::string random_spill_id();

boost::asio::awaitable<std::expected<SpillState, std::string>> init_spill_with(
    std::shared_ptr<ProxySpillManager> manager, IdSource ids);
boost::asio::awaitable<std::expected<SpillState, std::string>> init_spill(
    std::shared_ptr<ProxySpillManager> manager);
boost::asio::awaitable<std::expected<void, std::string>> write_reserved(SpillState& spill,
                                                                        std::string bytes);
// The commit: body, then metadata, each forced to disk and published without overwriting.
boost::asio::awaitable<std::expected<SpilledBody, std::string>> finish_spill(
    SpillState& spill, std::uint64_t total, std::string content_type, std::string preview,
    std::string request_url);
// Removes what the spill created, queues leftovers as debt, returns the reservation, and
// answers `message`.
boost::asio::awaitable<std::string> fail_spill(SpillState& spill, std::string message);

struct RemainingPaths {
  std::vector<std::filesystem::path> paths;
  std::uint64_t bytes = 0;
};
// Removes each path in order on the blocking pool; not-found counts as gone.
boost::asio::awaitable<RemainingPaths> remove_paths(runtime::Runtime& runtime,
                                                    std::vector<std::filesystem::path> paths,
                                                    std::uint64_t bytes);
// The bytes `paths` occupy, counting a file once per identity and not at all when it is a
// second name of a published body or metadata file; nothing when a file cannot be examined.
std::optional<std::uint64_t> measure_remaining_debt(
    std::vector<std::filesystem::path> const& paths);

// "scheme://host[:port]" of `url`, IPv6 hosts in brackets; nothing without a host.
std::optional<std::string> origin_of(std::string_view url);

// One read of the body: the next chunk, nothing at the end, or the reader's error text.
using NextChunk =
    std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>()>;

// Reads a whole body from `next` into an inline buffer or a spill (see the header comment).
boost::asio::awaitable<std::expected<StreamedBody, std::string>> stream_response_body(
    NextChunk next, BodyLimits limits, std::string content_type, std::string request_url,
    std::shared_ptr<ProxySpillManager> manager, bool spill_from_start, IdSource ids = {});

}  // namespace quillop::net::proxy_spill
