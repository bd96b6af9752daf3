#pragma once

// The goal store: every session goal of the user in one file, "session_goals.json" in the
// data folder, read once per process (when the goal manager is built) and rewritten whole
// after every change, atomically and under the lock directory "session_goals.json.lock"
// that other processes following the protocol take too.
//
// The file, byte for byte: a 2-space indented object with "schemaVersion" 1 first and
// "goals" second, the goals sorted by id (byte order, stable) in their stored form, an empty
// list as "[]", non-ASCII unescaped, no byte-order mark and no final line feed. Reading skips
// a leading byte-order mark, ignores unknown keys and refuses anything but schema 1.
//
// A load also withdraws the turn authority a previous process left on its goals (no sidecar
// of that process survives) and writes that back before the goals are used. A load that
// fails leaves the file exactly as it was: the manager then holds the load text and refuses
// every read and change for the run.
//
// Thread-safety: free functions over values; the manager serialises the writes of this
// process, the lock directory those of every process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/file_lock.hpp"
#include "session_goal/types.hpp"

namespace quillop::runtime {
class Runtime;
}  // namespace quillop::runtime

namespace quillop::session_goal {

struct GoalTimings;

// Session id -> that session's goal: a session has at most one stored goal.
using GoalMap = std::unordered_map<std::string, SessionGoal>;

namespace store {

inline constexpr std::string_view kStoreFileName = "session_goals.json";
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::string_view kInvalidIdentity =
    "Session Goal store contains an invalid Goal identity";

// "session_goals.json" in the data folder ("." when no home folder is known).
std::filesystem::path default_store_path();
// The sibling lock directory "<path>.lock".
std::filesystem::path lock_path(std::filesystem::path const& store_path);
// The lock directory's time-out, stale age and poll interval from `timings`.
fs::file_lock::FileLockOptions lock_options(GoalTimings const& timings);

// Reads the store at `path`. A missing file is an empty store and writes nothing. Goals left
// with a current turn lose it (revision + 1, `updatedAt` = `now`), and the changed map is
// written back with `persist_blocking` before it is returned. The error is one of the load
// texts ("Session Goal store is invalid JSON at <path>: <error>", "Unsupported Session Goal
// schema <n> at <path> (expected 1)", ...); the file is never touched then. Blocking.
std::expected<GoalMap, std::string> load(std::filesystem::path const& path, UtcDateTime now,
                                         fs::file_lock::FileLockOptions const& options);

// The file's bytes, after `validate_candidate`; its bare text on failure.
std::expected<std::string, std::string> serialize(GoalMap const& goals);

// One goal of the file: its id (the sort key) and its stored form as it stands inside the
// list (indented two levels, no separator).
struct GoalFragment {
  std::string_view id;
  std::string_view text;
};
// The stored form of `goal` as it stands inside the file's list. Writers that keep the
// fragments of unchanged goals rewrite the file without encoding those again.
std::string goal_fragment(SessionGoal const& goal);
// The file from the fragments of every goal (sorted here by id, stably). Requires: the goals
// they stand for pass `validate_candidate`.
std::string assemble(std::vector<GoalFragment> fragments);

// Serialises on the caller's task, then creates the folder, takes the lock directory and
// writes atomically on `runtime`'s blocking pool. The error is the serializer's text,
// "create Session Goal store directory: <error>" or the lock protocol's text (busy, or
// "[file-lock] I/O error: <error>", a failed blocking task included).
boost::asio::awaitable<std::expected<void, std::string>> persist(
    runtime::Runtime& runtime, std::filesystem::path path, GoalMap const& goals,
    fs::file_lock::FileLockOptions options);
// The same with bytes already serialised (the manager serialises before it hands the write on).
boost::asio::awaitable<std::expected<void, std::string>> persist_bytes(
    runtime::Runtime& runtime, std::filesystem::path path, std::string bytes,
    fs::file_lock::FileLockOptions options);
// The same on the calling thread. Blocking.
std::expected<void, std::string> persist_blocking(std::filesystem::path const& path,
                                                  GoalMap const& goals,
                                                  fs::file_lock::FileLockOptions const& options);

// Replaces the file with `bytes` through a flushed temporary sibling, then flushes the folder
// (a failure of that last flush is not one of the write). Runs inside the lock. A failure
// leaves the previous file untouched and no temporary behind. Blocking.
std::expected<void, fs::file_lock::FileLockError> write_atomic(std::filesystem::path const& path,
                                                               std::string_view bytes);

// Every key equals its goal's session id; id, session id, workspace path and objective each
// hold a character that is not white space; the session id does not begin with "pending-";
// both revisions are at least 1. Else `kInvalidIdentity`.
std::expected<void, std::string> validate_candidate(GoalMap const& goals);

// Clears every current turn (revision + 1 saturating, `updatedAt` = `now`); whether any goal
// changed.
bool recover_previous_process_authority(GoalMap& goals, UtcDateTime now);

}  // namespace store

}  // namespace quillop::session_goal
