/*
 * Brings a session index folder to a usable state and replaces the index when it is damaged.
 * Opening a state compares the folder's stored version with the current one, empties the folder on
 * a mismatch, opens the engine's index and then writes the version file. The program's handle
 * keeps one such state in `slot_`: operations run on it under the shared lock, and a rebuild swaps
 * it under the exclusive one. Only an error carrying the store's corruption marker leads to a
 * rebuild; other errors go back to the caller.
 */
#include "search/session_index.hpp"

#include "fs/file_io.hpp"
#include "log/logger.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

namespace quillop::search {

namespace {

// The engine's part of the index folder; our own files (the version file, the offsets)
// live beside it and go with it on a wipe.
store::OpenContexts const kSessionOpenContexts{
    .open = "Failed to open session index",
    .create = "Failed to create session index",
    .writer = "Failed to create index writer",
    .reader = "Failed to create index reader",
};

std::string version_text(std::optional<std::uint32_t> version) {
  return version ? fmt::format("Some({})", *version) : std::string("None");
}

// Every entry of `dir`, each as a file first and otherwise as a folder; failures ignored.
void empty_folder(std::filesystem::path const& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return;
  // Collected first, so that nothing is deleted while the folder is still being walked.
  std::vector<std::filesystem::path> paths;
  for (auto const& entry : entries) paths.push_back(entry.path());
  for (auto const& path : paths) {
    std::error_code remove_ec;
    // `remove` takes files, links (not their targets) and empty folders; a folder with contents
    // fails here and falls to `remove_all`.
    if (std::filesystem::remove(path, remove_ec) && !remove_ec) continue;
    std::filesystem::remove_all(path, remove_ec);
  }
}

}  // namespace

// The list order must match the numbers in `session_field`, because documents are stored and read
// by field number.
Schema const& session_schema() {
  static Schema const schema({
      {.name = "session_id", .kind = FieldKind::raw, .prefix = "Q"},
      {.name = "message_id", .kind = FieldKind::raw, .prefix = "XM"},
      {.name = "agent_dir", .kind = FieldKind::raw, .prefix = "XA"},
      {.name = "role", .kind = FieldKind::raw, .prefix = "XR"},
      {.name = "title", .kind = FieldKind::text, .prefix = "S"},
      // The bulk of the terms: without a prefix each of them takes two bytes less room.
      {.name = "content", .kind = FieldKind::text, .prefix = ""},
      {.name = "timestamp", .kind = FieldKind::raw, .prefix = "XT"},
      {.name = "last_active_at", .kind = FieldKind::raw, .prefix = "XL"},
      {.name = "source", .kind = FieldKind::raw, .prefix = "XS"},
      {.name = "message_count", .kind = FieldKind::stored, .prefix = ""},
  });
  return schema;
}

namespace session_indexer {

std::string engine_error(std::string_view context, std::exception_ptr error) {
  return store::engine_error(context, std::move(error));
}

std::optional<std::uint32_t> parse_schema_version(std::string_view text) {
  std::string_view digits = text::trim(text);
  // Only one sign goes: "+7" reads as 7, while "++7" keeps a plus that the digit check refuses.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits alone may still not fit: 4294967296 is one past the 32-bit range and reads as none, not
  // as a wrapped 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::expected<void, std::string> reset_session_index_dir(std::filesystem::path const& path) {
  std::error_code ec;
  // Looks at the link itself: a link to a folder is then no directory, and only the link is
  // removed below, not what it points to.
  auto const status = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(fmt::format("Failed to inspect corrupt session index: {}", ec.message()));
  }
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (status.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(fmt::format("Failed to remove corrupt session index: {}", ec.message()));
    return {};
  }
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(fmt::format("Failed to remove corrupt session index path: {}", ec.message()));
  return {};
}

}  // namespace session_indexer

std::expected<std::unique_ptr<SessionIndexState>, std::string> SessionIndexState::open(std::filesystem::path const& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create session index dir: {}", ec.message()));
  // create_directories answers no error when a file stands where the folder should be.
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(fmt::format("Failed to create session index dir: {}",
                                       std::make_error_code(std::errc::file_exists).message()));

  auto const version_path = dir / std::string(kSchemaVersionFile);
  std::optional<std::uint32_t> stored;
  if (auto text = fs::read_file(version_path)) stored = session_indexer::parse_schema_version(*text);
  // An absent or unreadable version counts as a mismatch, but only where an index exists; a new
  // folder goes straight on to creation.
  if (stored != kSessionSchemaVersion && store::index_exists(dir)) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[search] Session index schema version mismatch (stored={}, current={}), rebuilding",
                                 version_text(stored), kSessionSchemaVersion));
    // The offsets must go with the index: a leftover offset would make the next reindex of a
    // session append only its newer lines to an index that lacks the earlier ones.
    empty_folder(dir);
  }

  // Comes before the version file is written, so a failed open does not stamp the folder with the
  // current version.
  auto index = store::Index::open(dir, session_schema(), kSessionOpenContexts);
  if (!index) return std::unexpected(std::move(index.error()));
  // Derived data: a lost version file only costs a rebuild at the next start.
  (void)fs::write_file_atomically(version_path, fmt::format("{}", kSessionSchemaVersion), fs::Durability::file_and_folder);
  return std::unique_ptr<SessionIndexState>(new SessionIndexState(dir, std::move(*index)));
}

std::expected<std::shared_ptr<SessionIndex>, std::string> SessionIndex::create(std::filesystem::path index_dir,
                                                                               std::filesystem::path data_dir,
                                                                               Refill refill) {
  auto state = SessionIndexState::open(index_dir);
  // One reset and one more try; a second failure, marked or not, is returned.
  if (!state && store::is_marked(state.error())) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[search] Session index is corrupt during open; rebuilding derived index: {}", state.error()));
    if (auto reset = session_indexer::reset_session_index_dir(index_dir); !reset) return std::unexpected(std::move(reset.error()));
    // Empty: the start-up pass fills it.
    state = SessionIndexState::open(index_dir);
  }
  if (!state) return std::unexpected(std::move(state.error()));
  return std::shared_ptr<SessionIndex>(
      new SessionIndex(std::move(index_dir), std::move(data_dir), std::move(refill), std::move(*state)));
}

// `op` can run up to three times: under the shared lock, again under the exclusive one, and on the
// rebuilt index. It must therefore bear repeating, and must not call back into this handle's
// locking methods, as the slot lock is not recursive.
std::expected<void, std::string> SessionIndex::recover(
    std::string_view label, std::function<std::expected<void, std::string>(SessionIndexState&)> const& op) {
  {
    std::shared_lock lock(slot_mutex_);
    // An empty slot, left by a rebuild that failed midway, poses as corruption and so takes the
    // same path.
    std::expected<void, std::string> first = slot_ ? op(*slot_) : std::unexpected(std::string(store::kCorruptionMarker));
    if (first || !store::is_marked(first.error())) return first;
  }
  // A shared lock cannot be upgraded, so it was released first; in that gap another thread may
  // have acted.
  std::unique_lock lock(slot_mutex_);
  if (slot_) {
    // Another caller may have rebuilt the index meanwhile.
    auto again = op(*slot_);
    if (again || !store::is_marked(again.error())) return again;
  }
  log::unified_log(log::LogLevel::warn,
                   fmt::format("[search] Session index corruption detected during {}; rebuilding derived index", label));
  if (slot_) {
    slot_->close();
    slot_.reset();
  }
  // From here until the new state is installed the slot is empty: an early return leaves it so,
  // and the next operation tries the rebuild again.
  if (auto reset = session_indexer::reset_session_index_dir(index_dir_); !reset) return reset;
  auto state = SessionIndexState::open(index_dir_);
  if (!state) return std::unexpected(std::move(state.error()));
  // Stays empty when there is no `sessions.json` to fill from, which is not an error, unlike a
  // refill that ran and failed.
  std::optional<std::expected<std::uint64_t, std::string>> refilled;
  std::error_code ec;
  (void)std::filesystem::status(data_dir_ / "sessions.json", ec);
  if (!ec) {
    if (refill_) refilled = refill_(**state, data_dir_);
    else refilled = std::unexpected(std::string("session indexing is not available"));
  }
  // Installed even when the refill failed: this caller gets the error, later operations find an
  // open index.
  slot_ = std::move(*state);
  if (refilled && !*refilled) return std::unexpected(std::move(refilled->error()));
  return op(*slot_);
}

// After a rebuild the recovery has already run the refill, so the repeated pass counts only
// sessions that one did not index, often 0.
std::expected<std::uint64_t, std::string> SessionIndex::index_all_sessions() {
  return with_recovery<std::uint64_t>("initial indexing", [this](SessionIndexState& state) -> std::expected<std::uint64_t, std::string> {
    if (!refill_) return std::unexpected(std::string("session indexing is not available"));
    return refill_(state, data_dir_);
  });
}

std::expected<std::uint64_t, std::string> SessionIndex::doc_count() {
  std::shared_lock lock(slot_mutex_);
  if (!slot_) return std::unexpected(std::string("session index recovery is pending"));
  auto searcher = slot_->index().searcher("Failed to count documents");
  if (!searcher) return std::unexpected(std::move(searcher.error()));
  return searcher->doc_count("Failed to count documents");
}

}  // namespace quillop::search
