#pragma once

// The full-text indexes of workspace files: one index per workspace, in a folder of its own
// under `workspaces` in `search_index`, beside a manifest that records the modification time
// and size each indexed file had. A refresh walks the workspace again, re-reads only files
// whose time or size changed, drops the documents of vanished files and commits once. An
// index is built or refreshed only on request, loaded from disk on first use, and dropped
// with its folder by invalidation. All of it is derived data: an index that fails the load
// checks is rebuilt, never repaired.
//
// Keys: a workspace is keyed by its text exactly as the caller passes it; its folder is named
// by the 64-bit FNV-1a hash of that text. The search and refresh commands pass the canonical
// root.
//
// Locks: the map lock (slot lookups, and invalidation while it empties a slot) before a
// slot's lock. A slot's lock serialises the build, refresh and index search of its
// workspace; a search never waits for it and scans the files directly instead.
//
// Every operation blocks on files and the index; run them on the blocking pool. The manager
// is shared across threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/record.hpp"
#include "search/file_scan.hpp"
#include "search/file_walk.hpp"

namespace quillop::search {

class Schema;

// 4: the analysis of the session index's version 4 (an index of 3 is rebuilt).
// 5: the analysis of the session index's version 6 (an older index is rebuilt).
// 6: the analysis of the session index's version 7 (an older index is rebuilt).
inline constexpr std::uint32_t kFileSchemaVersion = 6;
inline constexpr std::string_view kFileIndexManifestName = ".file_index_manifest.json";

// Field numbers of the file schema, in the order the fields are added.
namespace file_field {
inline constexpr std::size_t path = 0;
inline constexpr std::size_t name = 1;
inline constexpr std::size_t content = 2;
inline constexpr std::size_t ext = 3;
inline constexpr std::size_t count = 4;
}  // namespace file_field

namespace schema {
// path (raw), name (text), content (text), ext (raw); all stored.
Schema const& file_schema();
}  // namespace schema

// The time and size a file had when its document was made.
struct FileState {
  std::uint64_t mtime_ms = 0;
  std::uint64_t size = 0;
  friend bool operator==(FileState const&, FileState const&) = default;
};

using FileStates = std::map<std::string, FileState>;

struct FileIndexManifest {
  std::uint32_t schema_version = kFileSchemaVersion;
  std::string workspace;
  FileStates files;
};

json::Record<FileState> const& json_record(std::type_identity<FileState>);
json::Record<FileIndexManifest> const& json_record(std::type_identity<FileIndexManifest>);

// The open index of one workspace (engine handles and its file map).
class WorkspaceFileIndex;

namespace file_indexer {

// The folder name of workspace key `workspace`: its 64-bit FNV-1a hash as 16 lower-case
// hexadecimal digits.
std::string slot_name(std::string_view workspace);

// The manifest file's text: two-space indentation, no line end at the end.
std::string manifest_text(std::string_view workspace, FileStates const& files);

// Reads a manifest: all three keys and both keys of every file entry required, unknown keys
// ignored, a repeated key or a byte-order mark refused. The reader's error text otherwise.
std::expected<FileIndexManifest, std::string> parse_manifest(std::string_view text);

}  // namespace file_indexer

class FileIndexManager {
 public:
  // One workspace's place in the map. `index` is guarded by `lock`.
  struct Slot {
    std::mutex lock;
    std::unique_ptr<WorkspaceFileIndex> index;
  };

  // The manager over `root` (the `workspaces` folder, which need not exist yet).
  explicit FileIndexManager(std::filesystem::path root);
  ~FileIndexManager();
  FileIndexManager(FileIndexManager const&) = delete;
  FileIndexManager& operator=(FileIndexManager const&) = delete;

  std::filesystem::path const& root() const { return root_; }
  // The index folder of `workspace`.
  std::filesystem::path index_dir(std::string_view workspace) const;

  // The workspace's slot, created empty when there is none. Slots leave the map only by
  // invalidation.
  std::shared_ptr<Slot> slot_for(std::string const& workspace);

  // Makes sure the slot holds an index (loaded, or built anew) and brings it up to date with
  // the files; answers (files the walk found, files new, modified or gone). Waits for the
  // slot. A failure leaves the slot as it was (empty after a failed build, the old file map
  // after a failed commit), so the next call tries again.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> refresh_or_create(std::string const& workspace);

  // The persisted index of `workspace` in `root`; null when there is none that can be used
  // (a WARN names the reason, except when there is no index at all); an error when its
  // reader cannot be made.
  static std::expected<std::unique_ptr<WorkspaceFileIndex>, std::string> load_existing_index(
      std::filesystem::path const& root, std::string const& workspace);

  // Writes the manifest (through a temporary sibling and a rename, unflushed) and the version
  // file.
  static std::expected<void, std::string> persist_manifest(std::filesystem::path const& root,
                                                           std::string_view workspace, FileStates const& files);

  // Drops the workspace's index from memory (waiting for a refresh or search of it) and
  // deletes its folder; nothing there is success.
  std::expected<void, std::string> invalidate_index(std::string const& workspace);

  // Searches the workspace's index, or scans its files directly when the index is busy or
  // cold; a persisted index found here stays loaded (unrefreshed). Errors: "Query parse
  // error: ...", "Search error: ...", "Failed to create file index reader: ...".
  std::expected<FileSearchResult, std::string> search(std::string_view query, std::string const& workspace,
                                                      std::size_t limit, std::size_t max_matches_per_file);

 private:
  std::expected<std::unique_ptr<WorkspaceFileIndex>, std::string> build_index(std::string const& workspace);
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> refresh(WorkspaceFileIndex& index,
                                                                               std::string const& workspace);

  std::filesystem::path const root_;
  std::mutex map_lock_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // guarded by map_lock_
};

}  // namespace quillop::search
