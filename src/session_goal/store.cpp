/*
 * Keeps all goals in one JSON file, read whole into a map keyed by session id and written back
 * whole. load refuses the entire file at the first failed check, then clears turns left in it and
 * writes the result back if there were any. persist and persist_blocking both serialize the map,
 * create the folder and call write_atomic under the lock file. persist_bytes takes finished text,
 * such as assemble makes from single goal fragments.
 */
#include "session_goal/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "fs/file_lock_async.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/timings.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quillop::session_goal {

namespace {

// The file as read: "goals" may be missing, "schemaVersion" may not.
struct StoredFile {
  std::uint32_t schema_version = 0;
  std::vector<SessionGoal> goals;
};

json::Record<StoredFile> const& json_record(std::type_identity<StoredFile>) {
  // Built once and returned by reference, so it has to be static.
  static auto const described = json::Record<StoredFile>("SessionGoalFile")
                                    .required("schemaVersion", &StoredFile::schema_version)
                                    .defaulted("goals", &StoredFile::goals);
  return described;
}

std::string display(std::filesystem::path const& path) {
  return path.string();
}

bool is_identity_text(std::string_view text) {
  return !text::is_blank(text);
}

// These pieces are the text around the fragments, so their indentation has to fit goal_fragment.
// The 1 is written out here while load compares with kSchemaVersion; the two must agree, or load
// refuses a file this code has just written.
constexpr std::string_view kFileHead = "{\n  \"schemaVersion\": 1,\n  \"goals\": [";
constexpr std::string_view kFileTail = "\n  ]\n}";
constexpr std::string_view kEmptyFile = "{\n  \"schemaVersion\": 1,\n  \"goals\": []\n}";

std::expected<void, std::string> create_folder(std::filesystem::path const& path) {
  auto const folder = path.parent_path();
  // A bare file name has no parent, so there is no folder to create.
  if (folder.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return std::unexpected("create Session Goal store directory: " + base::os_error_text(error));
  return {};
}

// The lock file lies beside the store, so the folder must exist before this is called.
std::expected<void, std::string> lock_and_write(std::filesystem::path const& path,
                                                std::string const& bytes,
                                                fs::file_lock::FileLockOptions const& options) {
  auto written = fs::file_lock::with_file_lock_blocking(
      store::lock_path(path), options, [&] { return store::write_atomic(path, bytes); });
  if (!written) return std::unexpected(written.error().text());
  return {};
}

}  // namespace

namespace store {

std::filesystem::path default_store_path() {
  auto data = identity::quillop_data_dir();
  // Without a data folder the store falls back to the working directory.
  return (data ? *data : std::filesystem::path(".")) / kStoreFileName;
}

std::filesystem::path lock_path(std::filesystem::path const& store_path) {
  auto out = store_path;
  // Appends to the file name, where the / operator would add a path component: "a/b.json" becomes
  // "a/b.json.lock".
  out += ".lock";
  return out;
}

fs::file_lock::FileLockOptions lock_options(GoalTimings const& timings) {
  return {.timeout = timings.store_lock_timeout,
          .stale_after = timings.store_lock_stale_after,
          .poll = timings.store_lock_poll};
}

// Reading takes no lock; options matter only when the recovery at the end writes the file back.
std::expected<GoalMap, std::string> load(std::filesystem::path const& path, UtcDateTime now,
                                         fs::file_lock::FileLockOptions const& options) {
  auto const shown = display(path);
  struct stat status {};
  // lstat also finds a symbolic link whose target is gone, so such a store fails at the read
  // instead of passing for an empty one. Only ENOENT means no goals yet; any other error refuses
  // the load, since an empty map returned here could later be written over existing goals.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return GoalMap{};
    return std::unexpected(fmt::format("Session Goal store cannot be inspected at {}: {}", shown,
                                       base::os_error_text(errno)));
  }
  auto bytes = fs::read_file(path);
  if (!bytes)
    return std::unexpected(fmt::format("Session Goal store cannot be read at {}: {}", shown,
                                       base::os_error_text(bytes.error())));
  // The length of the valid prefix is also the offset of the first bad byte: with 10 bytes and a
  // bad one at offset 7 it is 7, which differs from the size and goes into the message.
  auto const valid = text::valid_utf8_prefix_length(*bytes);
  if (valid != bytes->size())
    return std::unexpected(fmt::format(
        "Session Goal store is not valid UTF-8 at {}: invalid UTF-8 from byte {}", shown, valid));
  auto parsed = json::from_text<StoredFile>(fs::strip_bom(*bytes));
  if (!parsed)
    return std::unexpected(
        fmt::format("Session Goal store is invalid JSON at {}: {}", shown,
                    parsed.error().render(json::Rendering::with_path_and_position)));
  // The goals have been parsed by now, so a file of another schema whose goals do not fit the
  // record is reported as invalid JSON instead.
  if (parsed->schema_version != kSchemaVersion)
    return std::unexpected(fmt::format("Unsupported Session Goal schema {} at {} (expected {})",
                                       parsed->schema_version, shown, kSchemaVersion));
  GoalMap goals;
  goals.reserve(parsed->goals.size());
  for (auto& goal : parsed->goals) {
    // A copy, because the goal keeps its own session_id, which validate_candidate compares with
    // the key. emplace refuses a second goal for the same session, and the load then fails rather
    // than choosing one of them.
    auto key = goal.session_id;
    if (!goals.emplace(std::move(key), std::move(goal)).second)
      return std::unexpected(
          fmt::format("Session Goal store contains duplicate Session ids at {}", shown));
  }
  if (!validate_candidate(goals))
    return std::unexpected(
        fmt::format("Session Goal store contains an invalid Goal identity at {}", shown));
  // The cleared turns must reach the disk before the map is handed out. Once they have, another
  // load finds no turn and writes nothing.
  if (recover_previous_process_authority(goals, now)) {
    if (auto persisted = persist_blocking(path, goals, options); !persisted)
      return std::unexpected(
          fmt::format("Session Goal startup recovery could not be persisted at {}: {}", shown,
                      persisted.error()));
  }
  return goals;
}

std::expected<std::string, std::string> serialize(GoalMap const& goals) {
  // Validated before any text is made, so persist and persist_blocking leave the existing file
  // alone when a goal is invalid.
  if (auto valid = validate_candidate(goals); !valid)
    return std::unexpected(std::move(valid).error());
  std::vector<std::string> fragments;
  std::vector<GoalFragment> sorted;
  fragments.reserve(goals.size());
  sorted.reserve(goals.size());
  for (auto const& [session, goal] : goals) fragments.push_back(goal_fragment(goal));
  // Both loops walk the same unchanged map and so in the same order, which lets index pair each
  // goal with its own text.
  std::size_t index = 0;
  for (auto const& [session, goal] : goals) sorted.push_back({goal.id, fragments[index++]});
  return assemble(std::move(sorted));
}

std::string goal_fragment(SessionGoal const& goal) {
  std::string alone;
  alone.reserve(1024);
  json::TextEncoder encoder(alone, json::Layout::pretty);
  json::Codec<SessionGoal>::write(encoder, goal);
  // Texts carry no raw line feed (they are escaped), so every line feed starts a line that
  // moves two levels in, as the goal stands inside the list.
  std::string out = "    ";
  // The extra eighth is an estimate for the added indentation and only saves reallocations. A line
  // the encoder indents by 2 ends up indented by 6.
  out.reserve(alone.size() + alone.size() / 8);
  for (char c : alone) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string assemble(std::vector<GoalFragment> fragments) {
  // Head and tail alone would leave a line break between the brackets, so the empty list has its
  // own text.
  if (fragments.empty()) return std::string(kEmptyFile);
  // Ordered by id, so the same goals give the same bytes whatever order the map yields them in.
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](GoalFragment const& a, GoalFragment const& b) { return a.id < b.id; });
  std::size_t size = kFileHead.size() + kFileTail.size();
  // The 2 is for a comma and a line feed. The first fragment has no comma, so the sum is one byte
  // too large: fragments of 100 and 50 bytes reserve 154 and use 153.
  for (auto const& fragment : fragments) size += fragment.text.size() + 2;
  std::string out;
  out.reserve(size);
  out += kFileHead;
  bool first = true;
  for (auto const& fragment : fragments) {
    out += first ? "\n" : ",\n";
    first = false;
    out += fragment.text;
  }
  out += kFileTail;
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> persist(
    runtime::Runtime& runtime, std::filesystem::path path, GoalMap const& goals,
    fs::file_lock::FileLockOptions options) {
  // The map is turned into text before the first await, so the write itself no longer depends on
  // the caller's reference.
  auto bytes = serialize(goals);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return co_await persist_bytes(runtime, std::move(path), std::move(*bytes), options);
}

boost::asio::awaitable<std::expected<void, std::string>> persist_bytes(
    runtime::Runtime& runtime, std::filesystem::path path, std::string bytes,
    fs::file_lock::FileLockOptions options) {
  if (auto folder = create_folder(path); !folder) co_return folder;
  // Derived before path is moved into the closure below.
  auto lock = lock_path(path);
  // Named apart from the await (see runtime.hpp on g++ 12 and temporaries in co_await).
  auto write = [path = std::move(path), bytes = std::move(bytes)]() {
    return write_atomic(path, bytes);
  };
  auto work = fs::file_lock::with_file_lock(runtime, std::move(lock), options, std::move(write));
  auto written = co_await std::move(work);
  if (!written) co_return std::unexpected(written.error().text());
  co_return std::expected<void, std::string>{};
}

// The same steps as persist, for callers without a runtime such as load; the calling thread waits
// for the lock.
std::expected<void, std::string> persist_blocking(std::filesystem::path const& path,
                                                  GoalMap const& goals,
                                                  fs::file_lock::FileLockOptions const& options) {
  auto bytes = serialize(goals);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (auto folder = create_folder(path); !folder) return folder;
  return lock_and_write(path, *bytes, options);
}

std::expected<void, fs::file_lock::FileLockError> write_atomic(std::filesystem::path const& path,
                                                               std::string_view bytes) {
  auto written = fs::write_file_atomically(
      path, bytes, fs::WriteOptions{.durability = fs::Durability::file_and_folder});
  if (written) return {};
  auto const& failure = written.error();
  // The file is already in place once only the folder's flush failed.
  if (failure.step == fs::WriteStep::open_folder || failure.step == fs::WriteStep::sync_folder)
    return {};
  return std::unexpected(fs::file_lock::FileLockError::io(base::os_error_text(failure.error)));
}

// Applied both to what load has read and to what serialize is about to write. One bad goal refuses
// the whole map. Revisions start at 1, so a 0 is refused, and so is a session id such as
// "pending-7", while "my-pending-7" passes.
std::expected<void, std::string> validate_candidate(GoalMap const& goals) {
  for (auto const& [key, goal] : goals) {
    bool const valid = key == goal.session_id && is_identity_text(goal.id) &&
                       is_identity_text(goal.session_id) && is_identity_text(goal.workspace_path) &&
                       is_identity_text(goal.objective) &&
                       !goal.session_id.starts_with("pending-") && goal.revision >= 1 &&
                       goal.control_revision >= 1;
    if (!valid) return std::unexpected(std::string(kInvalidIdentity));
  }
  return {};
}

// Status and control_revision stay as they are, so an active goal is still active afterwards. Of
// two goals of which one holds a turn, only that one gets a new updated_at and revision, and the
// result is true; with no turn anywhere it is false and load skips the write.
bool recover_previous_process_authority(GoalMap& goals, UtcDateTime now) {
  bool changed = false;
  for (auto& [session, goal] : goals) {
    if (!goal.current_turn) continue;
    goal.current_turn.reset();
    goal.updated_at = now;
    goal.revision = raise(goal.revision);
    changed = true;
  }
  return changed;
}

}  // namespace store

}  // namespace quillop::session_goal
