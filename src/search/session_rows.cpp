/*
 * Loads the sessions array and serves it as a shared, read-only snapshot with an index by id. Each
 * request takes the lock, stats the file and returns the kept snapshot if identity and folder
 * match. Otherwise it reads and parses again, then stats a second time to decide whether the
 * result may be kept for later calls.
 */
#include "search/session_rows.hpp"

#include "base/os_error.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"

#include <sys/stat.h>

#include <ctime>

namespace quillop::search {

namespace {

std::int64_t nanoseconds(struct timespec const& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::expected<boost::json::array, std::string> read_sessions_json(std::filesystem::path const& data_dir) {
  auto text = quillop::fs::read_file(data_dir / "sessions.json");
  if (!text) return std::unexpected("Failed to read sessions.json: " + base::os_error_text(text.error()));
  auto parsed = json::parse(quillop::fs::strip_bom(*text));
  if (!parsed) return std::unexpected("Failed to parse sessions.json: " + parsed.error().render(json::Rendering::with_position));
  if (!parsed->is_array()) return std::unexpected(std::string("Failed to parse sessions.json: expected a JSON array"));
  return std::move(parsed->as_array());
}

std::optional<SessionRows::Identity> SessionRows::identity_of(std::filesystem::path const& file) {
  struct stat status{};
  // Any stat failure gives no identity, which rules out both reusing and keeping a snapshot.
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  return Identity{.device = static_cast<std::uint64_t>(status.st_dev),
                  .inode = static_cast<std::uint64_t>(status.st_ino),
                  .size = static_cast<std::int64_t>(status.st_size),
                  .modified_ns = nanoseconds(status.st_mtim),
                  .changed_ns = nanoseconds(status.st_ctim)};
}

std::expected<std::shared_ptr<SessionRows::Snapshot const>, std::string> SessionRows::current(
    std::filesystem::path const& data_dir) {
  std::lock_guard lock(mutex_);
  auto const file = data_dir / "sessions.json";
  // Taken before the read: a version changed after it has a newer time than this.
  auto const read_started_ns = std::chrono::nanoseconds(clock_->system_now()).count();
  auto const before = identity_of(file);
  if (before && identity_ && *before == *identity_ && data_dir == data_dir_ && snapshot_) return snapshot_;

  // Dropped before the read, so a failed read leaves no old rows behind; callers still holding the
  // previous snapshot keep it alive.
  identity_.reset();
  snapshot_.reset();
  auto rows = read_sessions_json(data_dir);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->rows = std::move(*rows);
  // The index points into `rows`, so the array must be in its final place first and never change
  // afterwards. Rows without a string id stay in `rows` only; for a repeated id, `try_emplace`
  // keeps the first.
  for (auto const& row : snapshot->rows) {
    auto const* object = row.if_object();
    auto const* id = object ? object->if_contains("id") : nullptr;
    if (id != nullptr && id->is_string()) snapshot->by_id.try_emplace(std::string(id->get_string()), &row);
  }
  // Kept only when the file did not change while it was read and its last change lies well
  // before the read, so that no later write can share its identity.
  auto const after = identity_of(file);
  // With a read begun at 10 s the limit is 8 s: times of 7.9 s pass, exactly 8 s does not.
  auto const settled_before_ns = read_started_ns - std::chrono::nanoseconds(kSettledAge).count();
  if (before && after && *before == *after && after->modified_ns < settled_before_ns &&
      after->changed_ns < settled_before_ns) {
    identity_ = after;
    data_dir_ = data_dir;
    snapshot_ = snapshot;
  }
  // An unsettled version is still returned, and the next call parses again.
  return snapshot;
}

}  // namespace quillop::search
