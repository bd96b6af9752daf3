#pragma once

// The thought store: every thought in memory, each in its own Markdown file under the
// "thoughts" folder of the data folder, one folder per month of creation
// ("thoughts/2023-11/<id>.md"). It is opened once at start-up, loads every file it can read,
// and then answers lists and applies three changes: create a thought, link a task to it,
// unlink a task from it. Nothing edits a thought's text; "archived" comes only from a file.
//
// One asynchronous read-write lock guards the map of entries (a thought and the file it
// lives in; later rewrites go to that same file). A list holds the read lock from its copy
// to its cut. Link and unlink hold the write lock from the lookup until the entry is
// replaced, the file write included (on the blocking pool, the guard moved there), so a list
// never shows a change whose file is not yet written and a cancelled caller leaves map and
// file in step. A creation writes its new file before it takes the lock.
//
// A file write goes through "<id>.md.tmp", flushed, renamed over "<id>.md"; a failed write
// leaves the old file and the map as they were.
//
// Thread-safety: every member may be called from any task of the runtime at once; `open`
// blocks and runs once, before the store is shared. The store's lock is never held together
// with a task-store lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "thought/thought.hpp"

namespace quillop::runtime {
class Clock;
class Runtime;
class RwLock;
}  // namespace quillop::runtime

namespace quillop::thought {

enum class ThoughtArchiveFilter { active, archived, all };

// "active", "archived", "all"; any other text is refused naming the three.
json::Enum<ThoughtArchiveFilter> const& json_enum(std::type_identity<ThoughtArchiveFilter>);

// Which thoughts a list answers; every member absent (or null) by default. Unknown keys are
// ignored, a key given twice is refused.
struct ThoughtListFilter {
  std::optional<std::string> tag = {};                // compared to each tag, both lower-cased
  std::optional<std::string> query = {};              // a substring of the lower-cased content
  std::optional<std::uint64_t> limit = {};            // at most this many, newest first
  std::optional<ThoughtArchiveFilter> archived = {};  // absent: active thoughts only
};
json::Record<ThoughtListFilter> const& json_record(std::type_identity<ThoughtListFilter>);

// The body of a creation: "content" required, "images" empty when absent; other keys ignored.
struct ThoughtCreateInput {
  std::string content;
  std::vector<std::string> images;
};
json::Record<ThoughtCreateInput> const& json_record(std::type_identity<ThoughtCreateInput>);

// What the store runs on. Both must outlive the store.
struct ThoughtStoreContext {
  runtime::Runtime* runtime = nullptr;  // the blocking pool its file writes run on
  runtime::Clock* clock = nullptr;      // what stamps createdAt and updatedAt (system time)
};

class ThoughtStore : public std::enable_shared_from_this<ThoughtStore> {
 public:
  // Creates `root` and loads every "<month>/<name>.md" in it (skipping, with a warning line
  // each, files it cannot read or parse; other files and folders are ignored). Never fails:
  // an uncreatable or unlistable `root` gives an empty store. Blocking.
  static std::shared_ptr<ThoughtStore> open(std::filesystem::path root,
                                            ThoughtStoreContext context);

  ThoughtStore(ThoughtStore const&) = delete;
  ThoughtStore& operator=(ThoughtStore const&) = delete;
  ~ThoughtStore();

  std::filesystem::path const& root() const { return root_; }

  // The file a new `thought` is written to: root / its month folder / "<id>.md".
  std::filesystem::path file_path_for(Thought const& thought) const;

  // Replaces the file at `path` with `text` through its sibling "<name>.tmp": the parent
  // folders made, the temporary written and flushed, then renamed over `path` (the folder is
  // not flushed). A failure leaves the old file and no temporary; its text is one of
  // "Failed to create thought dir: ", "open thought tmp: ", "write thought tmp: ",
  // "sync thought tmp: ", "Failed to rename thought file: ", then the system's text.
  // Requires: `path` ends in ".md". Blocking.
  static std::expected<void, std::string> write_atomic(std::filesystem::path const& path,
                                                       std::string_view text);

  // Makes a thought of `content` (its tags parsed from it) and `images`, writes its file and
  // then adds it. On a write failure the error text, and nothing is added.
  boost::asio::awaitable<std::expected<Thought, std::string>> create(
      std::string content, std::vector<std::string> images);

  // Copies of the thoughts `filter` keeps, newest `updatedAt` first (stable), cut to its
  // limit. Cannot fail.
  boost::asio::awaitable<std::vector<Thought>> list(ThoughtListFilter filter);

  // Appends `task_id` to the thought's task ids, stamps it and rewrites its file; answers the
  // thought as it now is. A task id already listed answers the thought unchanged, nothing
  // written. Errors: "Thought not found: <id>", or the write's text (the thought stays as it
  // was).
  boost::asio::awaitable<std::expected<Thought, std::string>> link_task(std::string thought_id,
                                                                        std::string task_id);

  // Removes every occurrence of `task_id` from the thought's task ids, stamps it and rewrites
  // its file. An unknown thought, or one that does not list the task, is success with
  // nothing written. Error: the write's text (the thought stays as it was).
  boost::asio::awaitable<std::expected<void, std::string>> unlink_task(std::string thought_id,
                                                                       std::string task_id);

  // The clock's system time in milliseconds since the Unix epoch.
  std::int64_t now_ms() const;

  struct Entry {
    Thought thought;
    std::filesystem::path path;  // the file the thought was loaded from or first written to
  };

 private:
  ThoughtStore(std::filesystem::path root, ThoughtStoreContext context);
  void load();

  // Constant after construction.
  std::filesystem::path const root_;
  ThoughtStoreContext const context_;
  std::shared_ptr<runtime::RwLock> const lock_;

  std::unordered_map<std::string, Entry> entries_;  // guarded by lock_
};

// The process's one thought store, published by the builder during start-up before any
// reader exists (the first published stays). Answers false when one was already published.
bool publish_thought_store(std::shared_ptr<ThoughtStore> store);
// The published store, or none before it was published.
std::shared_ptr<ThoughtStore> published_thought_store();

}  // namespace quillop::thought
