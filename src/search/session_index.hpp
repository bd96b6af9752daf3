#pragma once

// The session index: its schema, the open state, and the handle the program holds. All of it
// is derived data (from `sessions.json` and the session files): a schema change wipes the
// folder, and damage the engine reports is answered by deleting and rebuilding it.
//
// The operations on sessions (full pass, reindex, delete, search) run their bodies on the
// state through `SessionIndex::with_recovery`, which rebuilds a damaged index and runs the
// body again on the new one. The full pass itself is handed in as `Refill`.
//
// Locks: the slot lock (`std::shared_mutex`; shared for every operation, exclusive only to
// replace the state) before the writer lock inside the state's index. A standard mutex is
// never poisoned, so the texts for poisoned locks cannot occur.

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "search/schema.hpp"
#include "search/session_rows.hpp"
#include "search/store.hpp"

namespace quillop::search {

// Field numbers of the session schema, in the order the fields are added.
namespace session_field {
inline constexpr std::size_t session_id = 0;
inline constexpr std::size_t message_id = 1;
inline constexpr std::size_t agent_dir = 2;
inline constexpr std::size_t role = 3;
inline constexpr std::size_t title = 4;
inline constexpr std::size_t content = 5;
inline constexpr std::size_t timestamp = 6;
inline constexpr std::size_t last_active_at = 7;
inline constexpr std::size_t source = 8;
inline constexpr std::size_t message_count = 9;
inline constexpr std::size_t count = 10;
}  // namespace session_field

// 4: compounds kept whole and in parts, Han runs as bigrams (an index of 3 is rebuilt).
// 5: a message document holds a run of a session's messages (an older index is rebuilt).
// 6: words glued by any punctuation (an apostrophe, a comma between digits) kept in parts too.
// 7: each part of such a word lower-cased on its own (a final sigma as typed alone).
inline constexpr std::uint32_t kSessionSchemaVersion = 7;
inline constexpr std::string_view kSchemaVersionFile = ".schema_version";

Schema const& session_schema();

// The open index of one folder.
class SessionIndexState {
 public:
  // Creates `dir` if needed, wipes an index of another schema version, opens or creates the
  // index and writes the version file. Errors: "Failed to create session index dir: ...",
  // and the engine texts of "Failed to open session index", "Failed to create session
  // index", "Failed to create index writer", "Failed to create index reader".
  static std::expected<std::unique_ptr<SessionIndexState>, std::string> open(std::filesystem::path const& dir);

  store::Index& index() { return *index_; }
  std::filesystem::path const& dir() const { return dir_; }
  // Releases the writer and the readers.
  void close() { index_->close(); }

 private:
  SessionIndexState(std::filesystem::path dir, std::unique_ptr<store::Index> index)
      : dir_(std::move(dir)), index_(std::move(index)) {}
  std::filesystem::path dir_;
  std::unique_ptr<store::Index> index_;
};

namespace session_indexer {

// "<context>: <engine text>", with the corruption marker in front when the index files are
// damaged or missing (store::engine_error).
std::string engine_error(std::string_view context, std::exception_ptr error);

// Deletes what is at `path` (a folder with everything in it, or a file or link); nothing
// there is success. Errors: "Failed to inspect corrupt session index: ", "Failed to remove
// corrupt session index: ", "Failed to remove corrupt session index path: " with the
// system's text.
std::expected<void, std::string> reset_session_index_dir(std::filesystem::path const& path);

// The stored schema version: the trimmed text as an unsigned 32-bit decimal, one leading
// "+" allowed; none otherwise.
std::optional<std::uint32_t> parse_schema_version(std::string_view text);

}  // namespace session_indexer

class SessionIndex {
 public:
  // Indexes every visible session of `sessions.json` in `data_dir` that has no title
  // document in `state` yet; answers the number of sessions newly indexed.
  using Refill = std::function<std::expected<std::uint64_t, std::string>(SessionIndexState& state,
                                                                         std::filesystem::path const& data_dir)>;

  // Opens the state in `index_dir`; a marked failure is logged (WARN), the folder reset and
  // opened once more. `refill` fills a rebuilt index.
  static std::expected<std::shared_ptr<SessionIndex>, std::string> create(std::filesystem::path index_dir,
                                                                          std::filesystem::path data_dir,
                                                                          Refill refill);

  // Runs `op` on the state; when it fails with the corruption marker (or no state is
  // installed), rebuilds the index under the exclusive slot lock (WARN "[search] Session
  // index corruption detected during <label>; rebuilding derived index", reset, reopen,
  // refill when `sessions.json` exists) and runs `op` once more.
  template <class T>
  std::expected<T, std::string> with_recovery(std::string_view label,
                                              std::function<std::expected<T, std::string>(SessionIndexState&)> const& op) {
    if constexpr (std::is_void_v<T>) {
      return recover(label, op);
    } else {
      std::optional<T> value;
      auto outcome = recover(label, [&](SessionIndexState& state) -> std::expected<void, std::string> {
        auto result = op(state);
        if (!result) return std::unexpected(std::move(result.error()));
        value = std::move(*result);
        return {};
      });
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      return std::move(*value);
    }
  }

  // The full pass under the recovery rule ("initial indexing").
  std::expected<std::uint64_t, std::string> index_all_sessions();

  // Title and message documents together; "session index recovery is pending" while no
  // state is installed. Never rebuilds.
  std::expected<std::uint64_t, std::string> doc_count();

  std::filesystem::path const& index_dir() const { return index_dir_; }
  std::filesystem::path const& data_dir() const { return data_dir_; }
  // The parsed `sessions.json` the searches share.
  SessionRows& session_rows() { return session_rows_; }

 private:
  SessionIndex(std::filesystem::path index_dir, std::filesystem::path data_dir, Refill refill,
               std::unique_ptr<SessionIndexState> state)
      : index_dir_(std::move(index_dir)), data_dir_(std::move(data_dir)), refill_(std::move(refill)),
        slot_(std::move(state)) {}

  std::expected<void, std::string> recover(std::string_view label,
                                           std::function<std::expected<void, std::string>(SessionIndexState&)> const& op);

  std::filesystem::path index_dir_;
  std::filesystem::path data_dir_;
  Refill refill_;
  std::shared_mutex slot_mutex_;
  std::unique_ptr<SessionIndexState> slot_;
  SessionRows session_rows_;
};

}  // namespace quillop::search
