/*
 * Keeps the thoughts in a map by id, each with the path of its file, and answers listings from
 * memory alone. open fills the map from disk before anyone else holds the store. Each change
 * writes the file first, on the runtime's blocking pool, and touches the map only when that
 * succeeded, so a failed write leaves the old entry in place. lock_ guards the map, while a
 * separate mutex guards the process-wide pointer to the published store.
 */
#include "thought/thought_store.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "fs/file_io.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "text/case_mapping.hpp"
#include "text/debug_escape.hpp"
#include "text/utf8.hpp"

namespace quillop::thought {

namespace {

namespace stdfs = std::filesystem;

// Covers only the pointer below; the contents of the store it points to are guarded by the store's
// own lock.
std::mutex published_mutex;
std::shared_ptr<ThoughtStore> published;  // guarded by published_mutex

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// comparison.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full lower-casing; ASCII text, by far the most common, is lowered without a round through
// the case-mapping library (for ASCII both give the same bytes).
std::string lower_for_match(std::string_view text) {
  return is_ascii(text) ? text::to_ascii_lower(text) : text::to_lower(text);
}

// ["a", "b"]: the tags as the created line shows them.
std::string debug_list(std::vector<std::string> const& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quote_debug(items[i]);
  }
  return out + "]";
}

// Gives the text that write_atomic puts before the system's error. The folder steps share the
// message of the replace step.
std::string_view write_step_prefix(fs::WriteStep step) {
  switch (step) {
    case fs::WriteStep::create_temporary:
      return "open thought tmp: ";
    case fs::WriteStep::write_temporary:
      return "write thought tmp: ";
    case fs::WriteStep::sync_temporary:
      return "sync thought tmp: ";
    case fs::WriteStep::replace:
    case fs::WriteStep::open_folder:
    case fs::WriteStep::sync_folder:
      return "Failed to rename thought file: ";
  }
  // Reached only by a value that no case names. Leaving out a default label lets compilers warn
  // when a new step is not handled.
  return "write thought tmp: ";
}

}  // namespace

json::Enum<ThoughtArchiveFilter> const& json_enum(std::type_identity<ThoughtArchiveFilter>) {
  static auto const spelling = json::Enum<ThoughtArchiveFilter>(
      "ThoughtArchiveFilter", {{ThoughtArchiveFilter::active, "active"},
                               {ThoughtArchiveFilter::archived, "archived"},
                               {ThoughtArchiveFilter::all, "all"}});
  return spelling;
}

json::Record<ThoughtListFilter> const& json_record(std::type_identity<ThoughtListFilter>) {
  static auto const record = json::Record<ThoughtListFilter>("ThoughtListFilter")
                                 .optional("tag", &ThoughtListFilter::tag)
                                 .optional("query", &ThoughtListFilter::query)
                                 .optional("limit", &ThoughtListFilter::limit)
                                 .optional("archived", &ThoughtListFilter::archived);
  return record;
}

json::Record<ThoughtCreateInput> const& json_record(std::type_identity<ThoughtCreateInput>) {
  static auto const record = json::Record<ThoughtCreateInput>("ThoughtCreateInput")
                                 .required("content", &ThoughtCreateInput::content)
                                 .defaulted("images", &ThoughtCreateInput::images);
  return record;
}

// The lock sits behind a shared pointer because link_task and unlink_task hand it to write_owned,
// whose guard moves into a pool job.
ThoughtStore::ThoughtStore(std::filesystem::path root, ThoughtStoreContext context)
    : root_(std::move(root)), context_(context), lock_(std::make_shared<runtime::RwLock>()) {}

ThoughtStore::~ThoughtStore() = default;

std::shared_ptr<ThoughtStore> ThoughtStore::open(std::filesystem::path root,
                                                 ThoughtStoreContext context) {
  // The store has to be owned by a shared pointer, because link_task and unlink_task call
  // shared_from_this on it.
  std::shared_ptr<ThoughtStore> store(new ThoughtStore(std::move(root), context));
  // Runs without the lock, as no other code has the pointer yet.
  store->load();
  return store;
}

// Reads the files exactly one folder below the root, on the calling thread. No failure reaches the
// caller: a root that cannot be read gives an empty store, an unreadable month folder is passed
// over, and a bad file is logged and skipped.
void ThoughtStore::load() {
  std::error_code error;
  stdfs::create_directories(root_, error);
  if (error)
    log::unified_log(log::LogLevel::warn,
                     "[thought] failed to ensure root dir: " + base::os_error_text(error));

  error.clear();
  stdfs::directory_iterator months(root_, error);
  if (error) {
    log::unified_log(log::LogLevel::debug, "[thought] no thoughts dir yet; starting empty");
    return;
  }
  for (; months != stdfs::directory_iterator(); months.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!months->is_directory(entry_error) || entry_error) continue;
    stdfs::directory_iterator files(months->path(), entry_error);
    if (entry_error) continue;
    for (; files != stdfs::directory_iterator(); files.increment(entry_error)) {
      if (entry_error) break;
      std::error_code file_error;
      auto const& path = files->path();
      // The extension test also passes over a temporary left behind by an interrupted write, since
      // the extension of "<id>.md.tmp" is ".tmp".
      if (!files->is_regular_file(file_error) || file_error || path.extension() != ".md") continue;
      auto skip = [&path](std::string_view reason) {
        log::unified_log(log::LogLevel::warn, fmt::format("[thought] skipped malformed file {}: {}",
                                                          path.string(), reason));
      };
      auto bytes = fs::read_file(path);
      if (!bytes) {
        skip(base::os_error_text(bytes.error()));
        continue;
      }
      if (!text::is_valid_utf8(*bytes)) {
        skip("stream did not contain valid UTF-8");
        continue;
      }
      auto parsed = parse_thought_file(*bytes);
      if (!parsed) {
        skip(parsed.error());
        continue;
      }
      // Copied before the call below, which moves the whole parsed thought into the entry.
      auto id = parsed->id;
      // The key is the id inside the file, not the file's name. When two files carry the same id,
      // the one visited later wins, and directory order is unspecified. The path is kept as found,
      // so later changes go back to that file even if its folder does not match the creation
      // month.
      entries_.insert_or_assign(std::move(id), Entry{.thought = std::move(*parsed), .path = path});
    }
  }
  log::unified_log(log::LogLevel::info,
                   fmt::format("[thought] loaded {} thought(s) from disk", entries_.size()));
}

// Gives, for a createdAt of 1700000000000, root/2023-11/<id>.md. Only create asks for it; changes
// to an existing thought use the path stored in its entry.
std::filesystem::path ThoughtStore::file_path_for(Thought const& thought) const {
  return root_ / month_folder_name(thought.created_at, now_ms()) / (thought.id + ".md");
}

std::expected<void, std::string> ThoughtStore::write_atomic(std::filesystem::path const& path,
                                                            std::string_view text) {
  // The month folder is made on demand, so the first thought of a month needs no preparation; an
  // existing folder is not an error.
  if (path.has_parent_path()) {
    std::error_code error;
    stdfs::create_directories(path.parent_path(), error);
    if (error)
      return std::unexpected("Failed to create thought dir: " + base::os_error_text(error));
  }
  // The temporary's name is fixed ("<id>.md.tmp"): the store's write lock keeps two writers
  // of one thought apart, and one left by a crash is replaced by the next write.
  auto written = fs::write_file_atomically(
      path, text,
      fs::WriteOptions{.durability = fs::Durability::file, .locked_temporary_suffix = ".tmp"});
  if (!written)
    return std::unexpected(std::string(write_step_prefix(written.error().step)) +
                           base::os_error_text(written.error().error));
  return {};
}

boost::asio::awaitable<std::expected<Thought, std::string>> ThoughtStore::create(
    std::string content, std::vector<std::string> images) {
  auto thought = Thought::make(std::move(content), std::move(images), now_ms());
  auto path = file_path_for(thought);
  // The text is built here, before the job starts, and the path is copied because the map entry
  // needs it afterwards.
  auto work = context_.runtime->spawn_blocking(
      [path, text = serialize_thought(thought)] { return write_atomic(path, text); });
  auto written = co_await std::move(work);
  if (!written) co_return std::unexpected(std::move(written).error());

  // The lock is taken only after the file is written, so readers are not held up by the disk. The
  // thought is not in the map until then, and its id is freshly made, so no other change can reach
  // it meanwhile.
  auto guard = co_await lock_->write();
  entries_.insert_or_assign(thought.id, Entry{.thought = thought, .path = std::move(path)});
  log::unified_log(log::LogLevel::info,
                   "[thought] created id=" + thought.id + " tags=" + debug_list(thought.tags));
  guard.unlock();
  co_return thought;
}

boost::asio::awaitable<std::vector<Thought>> ThoughtStore::list(ThoughtListFilter filter) {
  // The filter's texts are lowered once, outside the loop; the tags and contents they are compared
  // with are lowered for each thought.
  auto const tag = filter.tag ? std::optional(lower_for_match(*filter.tag)) : std::nullopt;
  auto const query = filter.query ? std::optional(lower_for_match(*filter.query)) : std::nullopt;
  auto const archive = filter.archived.value_or(ThoughtArchiveFilter::active);

  auto guard = co_await lock_->read();
  // Filtering before copying gives the same answer as copying first, without copying the
  // thoughts that are dropped.
  std::vector<Thought const*> kept;
  kept.reserve(entries_.size());
  for (auto const& [id, entry] : entries_) {
    auto const& thought = entry.thought;
    if (archive == ThoughtArchiveFilter::active && thought.archived) continue;
    if (archive == ThoughtArchiveFilter::archived && !thought.archived) continue;
    // A tag has to match as a whole, apart from case, while the query may occur anywhere in the
    // content: "wor" misses the tag "work" but finds it as a query in the text.
    if (tag && std::none_of(thought.tags.begin(), thought.tags.end(),
                            [&](std::string const& own) { return lower_for_match(own) == *tag; }))
      continue;
    if (query && lower_for_match(thought.content).find(*query) == std::string::npos) continue;
    // The pointer leads into entries_, so it is good only while the read guard is held; the
    // thoughts are copied out before the coroutine returns.
    kept.push_back(&thought);
  }
  // Newest change first; thoughts with equal times keep the order in which the map gave them.
  std::stable_sort(kept.begin(), kept.end(), [](Thought const* a, Thought const* b) {
    return a->updated_at > b->updated_at;
  });
  // Applied after sorting, so the most recently updated thoughts remain: a limit of 2 on five
  // leaves the first two, and 0 leaves none. The comparison comes before the cast, so the cast
  // value never exceeds the number kept.
  if (filter.limit && kept.size() >= *filter.limit)
    kept.resize(static_cast<std::size_t>(*filter.limit));

  std::vector<Thought> out;
  out.reserve(kept.size());
  for (auto const* thought : kept) out.push_back(*thought);
  co_return out;
}

boost::asio::awaitable<std::expected<Thought, std::string>> ThoughtStore::link_task(
    std::string thought_id, std::string task_id) {
  auto guard = co_await runtime::RwLock::write_owned(lock_);
  auto found = entries_.find(thought_id);
  if (found == entries_.end()) co_return std::unexpected("Thought not found: " + thought_id);
  auto const& current = found->second.thought;
  auto const& linked = current.converted_task_ids;
  // Linking a task twice succeeds without a write and leaves updated_at as it was.
  if (std::find(linked.begin(), linked.end(), task_id) != linked.end()) co_return current;

  // The change is made on a copy, so the map still holds the old thought if the write fails.
  auto changed = current;
  changed.converted_task_ids.push_back(std::move(task_id));
  changed.updated_at = now_ms();
  // The write and the swap run with the guard on the pool: a caller that gives up waiting
  // cannot leave the map ahead of, or behind, the file.
  auto work = context_.runtime->spawn_blocking(
      [self = shared_from_this(), guard = std::move(guard), path = found->second.path,
       changed = std::move(changed)]() -> std::expected<Thought, std::string> {
        if (auto written = write_atomic(path, serialize_thought(changed)); !written)
          return std::unexpected(std::move(written).error());
        // The guard has been held since the lookup, so the entry is still there. Only the thought
        // is replaced, and the entry keeps its path; self keeps the store alive until the job
        // ends.
        self->entries_.at(changed.id).thought = changed;
        return changed;
      });
  co_return co_await std::move(work);
}

boost::asio::awaitable<std::expected<void, std::string>> ThoughtStore::unlink_task(
    std::string thought_id, std::string task_id) {
  auto guard = co_await runtime::RwLock::write_owned(lock_);
  auto found = entries_.find(thought_id);
  // An unknown thought counts as success here, unlike in link_task, because there is nothing left
  // to unlink.
  if (found == entries_.end()) co_return std::expected<void, std::string>();
  auto changed = found->second.thought;
  auto& linked = changed.converted_task_ids;
  // Removes every occurrence, which matters for a list read from a file that names a task twice.
  // When none is found, neither the file nor updated_at changes.
  auto const removed = std::erase(linked, task_id);
  if (removed == 0) co_return std::expected<void, std::string>();
  changed.updated_at = now_ms();
  auto work = context_.runtime->spawn_blocking(
      [self = shared_from_this(), guard = std::move(guard), path = found->second.path,
       changed = std::move(changed)]() -> std::expected<void, std::string> {
        if (auto written = write_atomic(path, serialize_thought(changed)); !written)
          return std::unexpected(std::move(written).error());
        self->entries_.at(changed.id).thought = changed;
        return {};
      });
  co_return co_await std::move(work);
}

std::int64_t ThoughtStore::now_ms() const {
  // A context without a clock falls back to the system clock.
  auto& clock = context_.clock ? *context_.clock : runtime::system_clock();
  return clock.system_now().count();
}

bool publish_thought_store(std::shared_ptr<ThoughtStore> store) {
  std::lock_guard lock(published_mutex);
  // The first store published stays for the life of the process; a later call changes nothing and
  // returns false.
  if (published) return false;
  published = std::move(store);
  return true;
}

// Returns null until a store is published. The caller gets its own share of ownership, so the
// store can be used after the mutex is released.
std::shared_ptr<ThoughtStore> published_thought_store() {
  std::lock_guard lock(published_mutex);
  return published;
}

}  // namespace quillop::thought
