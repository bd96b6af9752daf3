#pragma once

// One on-disk full-text index (a folder the engine owns) over a `Schema`: open or create, the
// single writer, read-only searchers, and the translation of engine failures into texts.
//
// Writing: every change is one batch, run as one engine transaction and committed once, so
// a reader sees all of a batch or none of it; a batch that fails is cancelled whole. The
// writer is used only under its lock. A write to an index whose writer is gone (closed, or
// lost in a failed compaction) fails with the marker, so that the owner rebuilds it.
// Reading: the engine's handles are not thread-safe, so each searcher takes a read-only
// handle of its own from a pool; a pooled handle is reopened when a commit happened since it
// last looked. A handle the writer outran (the engine's "modified" failure) is reopened and
// the read retried, up to `kModifiedReadAttempts` reads in all: a busy writer can outrun the
// reopened handle too, while a reader is descheduled. The last reopen and read hold the
// writer's lock, so that one cannot be outrun.
//
// Errors are texts "<context>: <engine text>". When the engine reports damaged or missing
// index files the text starts with `kCorruptionMarker` and a blank: the sign for the caller
// to rebuild the derived index.
//
// Thread-safety: `write` and `searcher` are safe from any thread; a `Searcher` is used by one
// thread at a time. `close` requires that no other call runs.

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/query.hpp"
#include "search/schema.hpp"

namespace quillop::search::store {

// The tag in front of an error text that means "the index files are damaged or missing".
inline constexpr std::string_view kCorruptionMarker = "[search-index-corrupt]";

// Reads of one searcher call, each on a handle reopened after the writer outran the one
// before; the last of them holds the writer's lock.
inline constexpr int kModifiedReadAttempts = 8;

// Whether `error` starts with the marker.
bool is_marked(std::string_view error);

// Turns the engine failure in `error` into "<context>: <text>", with the marker in front for
// corruption, a missing index file and a table file cut short. A failure that is not the engine's is described by
// its own text. Requires: `error` holds an exception.
std::string engine_error(std::string_view context, std::exception_ptr error);

// Whether `dir` holds an index (its engine's version file is there).
bool index_exists(std::filesystem::path const& dir);

// The error contexts of opening an index.
struct OpenContexts {
  std::string_view open = "Failed to open index";
  std::string_view create = "Failed to create index";
  std::string_view writer = "Failed to create index writer";
  std::string_view reader = "Failed to create index reader";
};

struct ScoredDocument {
  std::uint32_t id = 0;
  float score = 0;
};

class Index;

// A read-only view of the index as committed when it was taken.
class Searcher {
 public:
  Searcher(Searcher&&) noexcept;
  Searcher& operator=(Searcher&&) noexcept;
  ~Searcher();

  // The best `count` documents for `query`, best first (BM25). `count` 0 answers none.
  std::expected<std::vector<ScoredDocument>, std::string> top(QueryNode const& query, std::size_t count,
                                                                std::string_view context);
  // Every document whose raw `field` holds `value`, in document order.
  std::expected<std::vector<std::uint32_t>, std::string> documents_with(std::size_t field, std::string_view value,
                                                                         std::string_view context);
  // The stored fields of document `id`.
  std::expected<StoredDocument, std::string> document(std::uint32_t id, std::string_view context);
  // The same, or none when the document is no longer there: a view the writer outran reads
  // the last commit, from which a document found before may have been deleted since.
  std::expected<std::optional<StoredDocument>, std::string> document_if_present(std::uint32_t id,
                                                                               std::string_view context);
  // The number of live documents.
  std::expected<std::uint64_t, std::string> doc_count(std::string_view context);

 private:
  friend class Index;
  struct Impl;
  explicit Searcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The changes of one write.
class Batch {
 public:
  // Removes every document whose raw `field` holds `value`.
  void delete_documents_with(std::size_t field, std::string_view value);
  // Removes document `id` (as a searcher of the last commit numbers it).
  void delete_document(std::uint32_t id);
  // Adds a document; its terms come from the schema.
  void add(StoredDocument const& document);

 private:
  friend class Index;
  struct Impl;
  explicit Batch(Impl& impl) : impl_(impl) {}
  Impl& impl_;
};

class Index {
 public:
  // Opens the index in `dir` when one is there, or creates a new one, with its writer and
  // reader. `dir` must exist.
  static std::expected<std::unique_ptr<Index>, std::string> open(std::filesystem::path dir, Schema schema,
                                                                 OpenContexts const& contexts);
  Index(Index const&) = delete;
  Index& operator=(Index const&) = delete;
  ~Index();

  // Runs `fill` and commits what it queued, as one transaction under the writer lock. When
  // `fill` fails or the engine does, nothing of the batch is kept; `fill`'s own error comes
  // back unchanged, an engine failure as `engine_error(commit_context)`.
  std::expected<void, std::string> write(std::function<std::expected<void, std::string>(Batch&)> const& fill,
                                         std::string_view commit_context);

  // A searcher over the last commit; failures as `engine_error(context)`.
  std::expected<Searcher, std::string> searcher(std::string_view context);

  // Rewrites the committed index with full blocks (the engine's compaction into a folder
  // inside `dir`, its tables then moved over the old ones), under the writer lock. Searchers
  // taken before keep reading the old tables; the pool hands out only handles of the new
  // ones. A failure before the move leaves the index as it was; one during it leaves tables
  // that do not match, which the engine reports as damage (the derived index is rebuilt).
  std::expected<void, std::string> compact(std::string_view context);

  // Releases the writer (the engine's hold on the folder) and every pooled handle.
  void close();

  Schema const& schema() const;
  std::filesystem::path const& dir() const;

  // For tests: runs after every reopen of a handle the writer outran made while the writer
  // may still commit, before the read is tried again (a writer's commits landing there
  // outrun the reopened handle too). The last reopen, under the writer's lock, runs no hook.
  void set_after_reopen_for_tests(std::function<void()> hook);

 private:
  friend class Searcher;
  struct Impl;
  explicit Index(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillop::search::store
