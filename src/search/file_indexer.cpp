/*
 * Keeps one full-text index per workspace on disk, each in a folder named by a hash of the
 * workspace text, together with a manifest of the files it covers. `refresh_or_create` loads or
 * builds the index, then compares a fresh walk of the folder with the manifest's file states and
 * rewrites the documents that differ. `search` does not build: it uses an index that is open or
 * can be loaded, and otherwise scans the files directly. A slot per workspace holds the open
 * index, and its lock must be held while that index is loaded, changed, read or closed.
 */
#include "search/file_indexer.hpp"

#include "fs/file_io.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "search/query.hpp"
#include "search/schema.hpp"
#include "search/session_index.hpp"
#include "search/store.hpp"
#include "search/timings.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

namespace quillop::search {

// An open index and the file states it was filled from. The two belong together: `refresh` decides
// from `files` what to rewrite, so the map may change only once the matching documents are
// written. Destroying the object closes the store.
class WorkspaceFileIndex {
 public:
  WorkspaceFileIndex(std::unique_ptr<store::Index> index, FileStates files)
      : index_(std::move(index)), files(std::move(files)) {}
  ~WorkspaceFileIndex() {
    if (index_) index_->close();
  }
  store::Index& index() { return *index_; }

 private:
  std::unique_ptr<store::Index> index_;

 public:
  // Every file that has a document, with the state it had then.
  FileStates files;
};

namespace schema {

// A change to these fields needs a new `kFileSchemaVersion`, which makes `load_existing_index`
// turn down folders written with the old layout. `path` is a raw field because `refresh` deletes a
// file's document by its whole path.
Schema const& file_schema() {
  static Schema const schema({
      FieldSpec{.name = "path", .kind = FieldKind::raw, .prefix = "P"},
      FieldSpec{.name = "name", .kind = FieldKind::text, .prefix = "N"},
      FieldSpec{.name = "content", .kind = FieldKind::text, .prefix = "C"},
      FieldSpec{.name = "ext", .kind = FieldKind::raw, .prefix = "E"},
  });
  return schema;
}

}  // namespace schema

json::Record<FileState> const& json_record(std::type_identity<FileState>) {
  static auto const record = json::Record<FileState>("FileState")
                                 .required("mtimeMs", &FileState::mtime_ms)
                                 .required("size", &FileState::size);
  return record;
}

// The three keys are required, so a manifest that lacks one fails to parse and the load falls back
// to a rebuild.
json::Record<FileIndexManifest> const& json_record(std::type_identity<FileIndexManifest>) {
  static auto const record = json::Record<FileIndexManifest>("FileIndexManifest")
                                 .objects_only()
                                 .required("schemaVersion", &FileIndexManifest::schema_version)
                                 .required("workspace", &FileIndexManifest::workspace)
                                 .required("files", &FileIndexManifest::files);
  return record;
}

namespace {

// What `persist_manifest` writes into the version file and `load_existing_index` compares on the
// next load.
std::string const kVersionText = std::to_string(kFileSchemaVersion);

// The engine's own text of a store error made with `context`: the file index's messages
// carry their own words in front of it, and its damage needs no marker (a failed load is
// rebuilt whatever the cause).
std::string engine_text(std::string_view error, std::string_view context) {
  // Cuts off the damage marker with one blank after it, then the context with its ": ". With the
  // context "Search error", the text "Search error: disk full" becomes "disk full". A text where
  // ": " does not follow the context stays whole, and an empty context removes the marker alone.
  std::string_view text = error;
  if (store::is_marked(text)) {
    text.remove_prefix(store::kCorruptionMarker.size());
    if (text.starts_with(' ')) text.remove_prefix(1);
  }
  if (text.starts_with(context) && text.substr(context.size()).starts_with(": "))
    text.remove_prefix(context.size() + 2);
  return std::string(text);
}

std::string system_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// The document of one walked file whose text was read.
StoredDocument file_document(file_indexer::WalkEntry const& entry, std::string content) {
  // The relative path is the document's identity: `refresh` deletes by the same text that is
  // stored here. A file name that is not UTF-8 is stored with replacement characters, and a file
  // without an extension gets an empty `ext`.
  StoredDocument document(file_field::count);
  document.set_text(file_field::path, entry.relative_path);
  document.set_text(file_field::name, text::decode_utf8_lossy(entry.absolute_path.filename().native()));
  document.set_text(file_field::content, std::move(content));
  document.set_text(file_field::ext, file_indexer::file_extension(entry.absolute_path).value_or(""));
  return document;
}

// A folder that cannot be examined counts as no folder. `build_index` then makes an empty index,
// while `refresh` leaves the existing one alone.
bool is_folder(std::string const& workspace) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(workspace), error);
}

}  // namespace

namespace file_indexer {

// A 64-bit FNV-1a hash, written as 16 hex digits with leading zeros. It names folders that outlive
// the process, so it has to give the same result in each run; a change to it would leave existing
// indexes unfound. Two workspaces could share a name, which the manifest's `workspace` check in
// `load_existing_index` catches.
std::string slot_name(std::string_view workspace) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The byte must be unsigned: a signed 0xC3 would be widened with its sign and flip the upper 56
  // bits of the hash as well.
  for (unsigned char const byte : workspace) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

std::string manifest_text(std::string_view workspace, FileStates const& files) {
  return json::to_text(FileIndexManifest{.schema_version = kFileSchemaVersion,
                                         .workspace = std::string(workspace),
                                         .files = files},
                       json::Layout::pretty);
}

// Errors in the syntax and errors in the shape both come back as a message. A byte order mark is
// refused, as `manifest_text` has no part that would add one.
std::expected<FileIndexManifest, std::string> parse_manifest(std::string_view text) {
  // Parsed as a value first so that a key repeated inside "files" is refused too.
  auto value = json::parse(text, json::ReadOptions{.byte_order_mark = json::ByteOrderMark::refuse,
                                                   .duplicate_keys = json::DuplicateKeys::refuse});
  if (!value) return std::unexpected(value.error().render(json::Rendering::message_only));
  auto manifest = json::from_value<FileIndexManifest>(*value);
  if (!manifest) return std::unexpected(manifest.error().render(json::Rendering::message_only));
  return std::move(*manifest);
}

}  // namespace file_indexer

FileIndexManager::FileIndexManager(std::filesystem::path root) : root_(std::move(root)) {}

// Defined here, where `WorkspaceFileIndex` is a complete type, because dropping the slots can
// destroy the indexes they hold.
FileIndexManager::~FileIndexManager() = default;

std::filesystem::path FileIndexManager::index_dir(std::string_view workspace) const {
  return root_ / file_indexer::slot_name(workspace);
}

// Holds the map lock just for the lookup; the caller locks the slot afterwards. The returned
// shared pointer keeps the slot and its mutex alive even if `invalidate_index` takes it out of the
// map meanwhile.
std::shared_ptr<FileIndexManager::Slot> FileIndexManager::slot_for(std::string const& workspace) {
  std::lock_guard map(map_lock_);
  auto& slot = slots_[workspace];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

// Three outcomes: an open index, a null pointer when there is none worth using (the caller then
// builds or scans), or an error when the index opens but cannot be read. The checks go from cheap
// to costly: version file, manifest, then the store itself.
std::expected<std::unique_ptr<WorkspaceFileIndex>, std::string> FileIndexManager::load_existing_index(
    std::filesystem::path const& root, std::string const& workspace) {
  auto const dir = root / file_indexer::slot_name(workspace);
  if (!store::index_exists(dir)) return nullptr;

  std::optional<std::uint32_t> stored;
  if (auto text = fs::read_file(dir / std::string(kSchemaVersionFile)))
    stored = session_indexer::parse_schema_version(*text);
  // An empty optional is unequal to any number, so a missing or unreadable version file takes this
  // road too.
  if (stored != kFileSchemaVersion) {
    auto const shown = stored ? fmt::format("Some({})", *stored) : std::string("None");
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[search] Workspace index schema version mismatch for {} (stored={}, current={}); "
                                 "rebuilding",
                                 workspace, shown, kFileSchemaVersion));
    return nullptr;
  }

  std::optional<FileIndexManifest> manifest;
  if (auto text = fs::read_file(dir / std::string(kFileIndexManifestName)))
    if (auto parsed = file_indexer::parse_manifest(*text)) manifest = std::move(*parsed);
  if (!manifest) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[search] Workspace index manifest missing or invalid for {}; rebuilding", workspace));
    return nullptr;
  }
  // The workspace text is compared because the folder name is just a hash: an index of another
  // root with the same hash must not answer for this one.
  if (manifest->schema_version != kFileSchemaVersion || manifest->workspace != workspace) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[search] Workspace index manifest mismatch for {}; rebuilding", workspace));
    return nullptr;
  }

  constexpr std::string_view open_context = "Failed to open persisted workspace index";
  constexpr std::string_view reader_context = "Failed to create file index reader";
  // Opening, creating and the writer share one context, and the reader has its own, so the error
  // text tells below which failures lead to a rebuild and which are returned.
  auto index = store::Index::open(dir, schema::file_schema(),
                                  store::OpenContexts{.open = open_context,
                                                      .create = open_context,
                                                      .writer = open_context,
                                                      .reader = reader_context});
  if (!index) {
    // Searched for anywhere in the text, not just at its start, because a damage marker may stand
    // in front of the context.
    if (index.error().find(reader_context) != std::string::npos)
      return std::unexpected(std::string(reader_context) + ": " + engine_text(index.error(), reader_context));
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[search] Failed to open persisted workspace index for {}: {}; rebuilding", workspace,
                                 engine_text(index.error(), open_context)));
    return nullptr;
  }
  // A trial reader, so an index that cannot be read is reported at load and not by a later search.
  if (auto reader = (*index)->searcher(reader_context); !reader)
    return std::unexpected(std::string(reader_context) + ": " + engine_text(reader.error(), reader_context));
  log::unified_log(log::LogLevel::info, fmt::format("[search] Loaded persisted workspace index: {} files for {}",
                                                    manifest->files.size(), workspace));
  return std::make_unique<WorkspaceFileIndex>(std::move(*index), std::move(manifest->files));
}

// Writes the manifest, then the version file. Both `build_index` and `refresh` call it after their
// documents are written, so a manifest does not run ahead of the index it describes.
std::expected<void, std::string> FileIndexManager::persist_manifest(std::filesystem::path const& root,
                                                                    std::string_view workspace,
                                                                    FileStates const& files) {
  auto const dir = root / file_indexer::slot_name(workspace);
  std::error_code created;
  std::filesystem::create_directories(dir, created);
  if (created) return std::unexpected("Failed to create file index dir: " + created.message());
  auto const bytes = file_indexer::manifest_text(workspace, files);
  // The manifest is derived data: a crash may cost it (the index is then rebuilt), so it is
  // not flushed.
  auto const suffix = fmt::format(".tmp-{}", ::getpid());
  // The process id in the suffix keeps the temporary files of two processes apart.
  auto written = fs::write_file_atomically(dir / std::string(kFileIndexManifestName), bytes,
                                           fs::WriteOptions{.durability = fs::Durability::none,
                                                            .locked_temporary_suffix = suffix});
  if (!written) {
    auto const text = written.error().error.message();
    if (written.error().step == fs::WriteStep::replace)
      return std::unexpected("Failed to replace file index manifest: " + text);
    return std::unexpected("Failed to write file index manifest temp file: " + text);
  }
  // Written last: in a folder that started empty, a stop before this point leaves no version file,
  // and the next load rebuilds.
  if (auto version = fs::write_file_atomically(dir / std::string(kSchemaVersionFile), kVersionText,
                                               fs::Durability::none);
      !version)
    return std::unexpected("Failed to write file index schema version: " + version.error().message());
  return {};
}

// Expects the caller to hold the slot lock and to have found no usable index. It opens a fresh
// store, fills it from one walk, checks that it can be read and then persists the manifest. A
// failure before that last step leaves no manifest of this build.
std::expected<std::unique_ptr<WorkspaceFileIndex>, std::string> FileIndexManager::build_index(
    std::string const& workspace) {
  auto const dir = index_dir(workspace);
  auto const clear_dir = [&dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir, ignored);
  };
  {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
  }
  // An index left here failed the load checks; creating over it would reopen it.
  if (store::index_exists(dir)) clear_dir();
  constexpr std::string_view create_context = "Failed to create file index";
  store::OpenContexts const contexts{.open = create_context,
                                     .create = create_context,
                                     .writer = "Failed to create file index writer for initial build",
                                     .reader = "Failed to create file index reader"};
  auto index = store::Index::open(dir, schema::file_schema(), contexts);
  // One more try in an emptied folder, in case leftovers there made the first one fail.
  if (!index) {
    clear_dir();
    index = store::Index::open(dir, schema::file_schema(), contexts);
  }
  if (!index) return std::unexpected(engine_text(index.error(), ""));

  FileStates files;
  if (is_folder(workspace)) {
    file_indexer::WalkResult walked;
    file_indexer::walk_dir(workspace, workspace, walked);
    auto filled = (*index)->write(
        [&](store::Batch& batch) -> std::expected<void, std::string> {
          for (auto const& [relative, entry] : walked) {
            // A file that gives no text gets neither a document nor a state, so each refresh meets
            // it as unknown and tries again.
            auto content = file_indexer::read_indexable_file(entry.absolute_path, entry.mtime_ms, entry.size);
            if (!content) continue;
            batch.add(file_document(entry, std::move(*content)));
            files.insert_or_assign(relative, FileState{.mtime_ms = entry.mtime_ms, .size = entry.size});
          }
          return {};
        },
        "commit failed");
    if (!filled) return std::unexpected(engine_text(filled.error(), ""));
    // A first build leaves its tables as the batch grew them; written afresh they take much
    // less room. A compaction that fails leaves the index as it was (or, cut short, damaged:
    // the next load fails and builds it again).
    (void)(*index)->compact("Failed to compact file index");
    ::malloc_trim(0);
  }
  if (auto reader = (*index)->searcher(contexts.reader); !reader)
    return std::unexpected(engine_text(reader.error(), ""));
  if (auto persisted = persist_manifest(root_, workspace, files); !persisted)
    return std::unexpected("Failed to persist workspace index manifest after build: " + persisted.error());
  log::unified_log(log::LogLevel::info,
                   fmt::format("[search] Indexed {} files for workspace: {}", files.size(), workspace));
  return std::make_unique<WorkspaceFileIndex>(std::move(*index), std::move(files));
}

// Compares a new walk with `index.files` and returns the total and the number of changes. The
// caller must hold the slot lock. When the workspace is no folder it returns 0 and 0 and keeps the
// documents.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> FileIndexManager::refresh(
    WorkspaceFileIndex& index, std::string const& workspace) {
  if (!is_folder(workspace)) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto const started = std::chrono::steady_clock::now();
  file_indexer::WalkResult walked;
  file_indexer::walk_dir(workspace, workspace, walked);

  FileStates next;
  // Points into `walked`, which must stay unchanged until the write has ended.
  std::vector<file_indexer::WalkEntry const*> changed;
  for (auto const& [relative, entry] : walked) {
    FileState const state{.mtime_ms = entry.mtime_ms, .size = entry.size};
    auto const known = index.files.find(relative);
    // A different time or size is enough, in either direction, so an older copy put back is
    // indexed again too.
    if (known == index.files.end() || known->second != state) changed.push_back(&entry);
    next.insert_or_assign(relative, state);
  }
  std::vector<std::string> deleted;
  for (auto const& [relative, state] : index.files)
    if (!next.contains(relative)) deleted.push_back(relative);
  // Suppose the index knows a, b and c, and the walk finds a unchanged, b edited and d new. Then
  // `changed` holds b and d, `deleted` holds c, and the result is 3 files in total and 3 changes.
  // Both numbers are taken before the write, so a file that turns out to give no text still
  // counts.
  std::uint64_t const total = next.size();
  std::uint64_t const changed_count = changed.size() + deleted.size();
  // With no difference there is nothing to write, neither documents nor a manifest.
  if (changed_count == 0) {
    index.files = std::move(next);
    return std::pair{total, std::uint64_t{0}};
  }

  auto written = index.index().write(
      [&](store::Batch& batch) -> std::expected<void, std::string> {
        // The old documents go before the new ones are added; otherwise an edited file would be in
        // the index twice. For a new file the deletion matches nothing.
        for (auto const* entry : changed) batch.delete_documents_with(file_field::path, entry->relative_path);
        for (auto const& relative : deleted) batch.delete_documents_with(file_field::path, relative);
        for (auto const* entry : changed) {
          auto content = file_indexer::read_indexable_file(entry->absolute_path, entry->mtime_ms, entry->size);
          // Without a document the file stays out of the map, so the next refresh tries again.
          if (!content) {
            next.erase(entry->relative_path);
            continue;
          }
          batch.add(file_document(*entry, std::move(*content)));
        }
        return {};
      },
      "commit failed");
  // On a failure `index.files` still holds the old states, so the next refresh finds the same
  // differences again.
  if (!written) return std::unexpected(engine_text(written.error(), ""));
  if (auto reader = index.index().searcher("reader reload failed"); !reader)
    return std::unexpected(engine_text(reader.error(), ""));
  // Taken over once the documents are written and readable. If the manifest then fails to persist,
  // the open index is current all the same. After a restart the old manifest shows those edited
  // files as changed, and they are replaced, not doubled.
  index.files = next;
  if (auto persisted = persist_manifest(root_, workspace, index.files); !persisted)
    return std::unexpected("Failed to persist workspace index manifest after refresh: " + persisted.error());
  auto const elapsed = elapsed_ms_since(started);
  log::unified_log(log::LogLevel::info,
                   fmt::format("[search] Refreshed workspace index: {} changed, {} total for {} ({}ms)", changed_count,
                               total, workspace, std::llround(elapsed)));
  return std::pair{total, changed_count};
}

// Waits for the slot, unlike `search`, so two refreshes of one workspace run one after the other.
// A failed load or build leaves the slot empty and the next call starts over.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> FileIndexManager::refresh_or_create(
    std::string const& workspace) {
  auto slot = slot_for(workspace);
  std::lock_guard held(slot->lock);
  if (!slot->index) {
    auto loaded = load_existing_index(root_, workspace);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (*loaded) {
      slot->index = std::move(*loaded);
    } else {
      auto built = build_index(workspace);
      if (!built) return std::unexpected(std::move(built.error()));
      slot->index = std::move(*built);
    }
  }
  // Runs after a fresh build too, which picks up files that changed while the build was reading.
  return refresh(*slot->index, workspace);
}

// Closes the open index first and removes its folder second. A workspace without either is a
// success.
std::expected<void, std::string> FileIndexManager::invalidate_index(std::string const& workspace) {
  {
    std::lock_guard map(map_lock_);
    auto found = slots_.find(workspace);
    if (found != slots_.end()) {
      // Keeps the slot alive after the erase. It is declared before `held`, so the mutex is
      // unlocked before the slot that contains it can be destroyed. Taking the slot lock waits for
      // a running search or refresh to finish.
      auto slot = std::move(found->second);
      slots_.erase(found);
      std::lock_guard held(slot->lock);
      slot->index.reset();
    }
  }
  auto const dir = index_dir(workspace);
  struct stat status{};
  // `lstat` looks at the entry itself: a link in the folder's place is removed as a link, and what
  // it points to stays.
  if (::lstat(dir.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("Failed to stat workspace file index dir: " + system_text(errno));
  }
  std::error_code error;
  if (S_ISDIR(status.st_mode)) {
    std::filesystem::remove_all(dir, error);
    if (error) return std::unexpected("Failed to remove workspace file index dir: " + error.message());
  } else {
    std::filesystem::remove(dir, error);
    if (error) return std::unexpected("Failed to remove workspace file index path: " + error.message());
  }
  return {};
}

// Answers from the index when it can be had at once, else by a direct scan. The start time is
// passed on to the scan, so its reported time can include the failed attempt.
std::expected<FileSearchResult, std::string> FileIndexManager::search(std::string_view query,
                                                                      std::string const& workspace, std::size_t limit,
                                                                      std::size_t max_matches_per_file) {
  auto const started = std::chrono::steady_clock::now();
  auto slot = slot_for(workspace);
  // Tries the lock without waiting, so a long build or refresh does not hold up a search. Once
  // taken, it is kept to the end, and the index cannot be closed while it is read.
  std::unique_lock held(slot->lock, std::try_to_lock);
  if (!held.owns_lock()) {
    log::unified_log(log::LogLevel::info,
                     fmt::format("[search] Workspace index busy for {}; using direct scan fallback", workspace));
    return file_indexer::direct_search_workspace_files(query, workspace, limit, max_matches_per_file, started);
  }
  if (!slot->index) {
    auto loaded = load_existing_index(root_, workspace);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) {
      log::unified_log(log::LogLevel::info,
                       fmt::format("[search] No warm workspace index for {}; using direct scan fallback", workspace));
      return file_indexer::direct_search_workspace_files(query, workspace, limit, max_matches_per_file, started);
    }
    slot->index = std::move(*loaded);
  }

  // A match in the name weighs twice as much as one in the content. Parsing comes before the limit
  // test, so a query that cannot be parsed is an error even with a limit of 0.
  auto parsed = parse_query(query, schema::file_schema(), {DefaultField{"name", 2.0}, DefaultField{"content", 1.0}});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  FileSearchResult result;
  if (limit > 0) {
    auto searcher = slot->index->index().searcher("Search error");
    if (!searcher) return std::unexpected(engine_text(searcher.error(), ""));
    auto found = searcher->top(*parsed, limit, "Search error");
    if (!found) return std::unexpected(engine_text(found.error(), ""));
    auto const wanted = file_indexer::file_match_query(query);
    for (auto const& scored : *found) {
      auto document = searcher->document(scored.id, "Doc retrieval error");
      if (!document) continue;
      auto lines = file_indexer::find_matching_lines(document->text(file_field::content), wanted.terms,
                                                     max_matches_per_file);
      auto const name = document->text(file_field::name);
      auto const path = document->text(file_field::path);
      // A hit of the engine is dropped when neither a line, the name, the path nor the extension
      // bears it out. The result can therefore hold fewer hits than `limit`.
      if (lines.empty() && !file_indexer::name_matches(wanted, name) &&
          !file_indexer::exact_field_matches(wanted, path, document->text(file_field::ext)))
        continue;
      result.total_matches += lines.size();
      // A file found by its name alone shows 1 match with no lines but adds nothing to the total.
      // With one such file and another with 3 matching lines, the counts are 1 and 3 and
      // `total_matches` is 3.
      auto const count = lines.empty() ? std::uint64_t{1} : lines.size();
      result.hits.push_back(FileSearchHit{.path = std::string(path),
                                          .name = std::string(name),
                                          .match_count = count,
                                          .matches = std::move(lines)});
    }
  }
  // Counts the hits returned, not all files that match: `limit` has already cut the list.
  result.total_files = result.hits.size();
  result.query_time_ms = elapsed_ms_since(started);
  return result;
}

}  // namespace quillop::search
