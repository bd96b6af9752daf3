#include "search/store.hpp"

#include "search/analyzer.hpp"

#include <fmt/format.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace quillop::search::store {

namespace {

// The file whose presence says a folder holds an index of the engine's glass format.
constexpr char const* kVersionFile = "iamglass";

bool names_missing_file(Xapian::Error const& error) {
  // Opening a table file that is gone: an opening error with the system's "no such file".
  std::string_view const type = error.get_type();
  if (type == "DatabaseNotFoundError") return true;
  if (type != "DatabaseOpeningError") return false;
  char const* cause = error.get_error_string();
  return cause != nullptr && std::strcmp(cause, std::strerror(ENOENT)) == 0;
}

// A table file cut short (a torn or truncated write): the engine reports a plain database
// error for the block past the end, though the index is as damaged as a corrupt one.
bool names_truncated_table(Xapian::Error const& error) {
  return std::string_view(error.get_type()) == "DatabaseError" && error.get_msg().starts_with("EOF reading block");
}

std::string describe(Xapian::Error const& error) {
  std::string text = error.get_description();
  if (names_missing_file(error)) text += " (FileDoesNotExist)";
  return text;
}

Xapian::Query to_engine(QueryNode const& node, Schema const& schema) {
  auto scaled = [&](Xapian::Query query) {
    return node.boost == 1.0 ? query : Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, query, node.boost);
  };
  auto children = [&](Xapian::Query::op op) {
    std::vector<Xapian::Query> parts;
    parts.reserve(node.children.size());
    for (auto const& child : node.children) parts.push_back(to_engine(child, schema));
    return Xapian::Query(op, parts.begin(), parts.end());
  };
  switch (node.kind) {
    case QueryNode::Kind::nothing: return Xapian::Query::MatchNothing;
    case QueryNode::Kind::term:
      if (node.tokens.empty()) return Xapian::Query::MatchNothing;
      return scaled(Xapian::Query(field_term(schema.field(node.field), node.tokens.front())));
    case QueryNode::Kind::prefix:
      if (node.tokens.empty()) return Xapian::Query::MatchNothing;
      return scaled(Xapian::Query(Xapian::Query::OP_WILDCARD, field_term(schema.field(node.field), node.tokens.front())));
    case QueryNode::Kind::phrase: {
      std::vector<Xapian::Query> terms;
      for (auto const& token : node.tokens) terms.emplace_back(field_term(schema.field(node.field), token));
      return scaled(Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), node.tokens.size()));
    }
    case QueryNode::Kind::any_of: return children(Xapian::Query::OP_OR);
    case QueryNode::Kind::all_of: return children(Xapian::Query::OP_AND);
    case QueryNode::Kind::but_not: return children(Xapian::Query::OP_AND_NOT);
    case QueryNode::Kind::maybe: return children(Xapian::Query::OP_AND_MAYBE);
  }
  return Xapian::Query::MatchNothing;
}

Xapian::Document to_engine(StoredDocument const& stored, Schema const& schema) {
  Xapian::Document document;
  document.set_data(stored.encode());
  for (std::size_t i = 0; i < schema.fields().size() && i < stored.size(); ++i) {
    auto const& def = schema.field(i);
    if (!stored.has(i)) continue;
    if (def.kind == FieldKind::raw) {
      for (auto const value : stored.texts(i)) document.add_boolean_term(field_term(def, value));
    } else if (def.kind == FieldKind::text) {
      // Each item starts two positions past the previous item's last token: the gap keeps a
      // phrase from matching the end of one message and the start of the next.
      Xapian::termpos base = 0;
      for (auto const item : stored.texts(i)) {
        Xapian::termpos last = 0;
        for (auto const& posting : analyzer::index_terms(item)) {
          document.add_posting(field_term(def, posting.term), base + posting.position);
          last = std::max<Xapian::termpos>(last, posting.position);
        }
        base += last + 1;
      }
    }
  }
  return document;
}

}  // namespace

bool is_marked(std::string_view error) { return error.starts_with(kCorruptionMarker); }

std::string engine_error(std::string_view context, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (Xapian::DatabaseCorruptError const& e) {
    return fmt::format("{} {}: {}", kCorruptionMarker, context, describe(e));
  } catch (Xapian::Error const& e) {
    if (names_missing_file(e) || names_truncated_table(e))
      return fmt::format("{} {}: {}", kCorruptionMarker, context, describe(e));
    return fmt::format("{}: {}", context, describe(e));
  } catch (std::exception const& e) {
    return fmt::format("{}: {}", context, e.what());
  } catch (...) {
    return fmt::format("{}: unknown failure", context);
  }
}

bool index_exists(std::filesystem::path const& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / kVersionFile, ec);
}

// A read-only handle and the commit count it last saw.
struct PooledReader {
  Xapian::Database db;
  std::uint64_t seen = 0;
  std::uint64_t generation = 0;  // the compaction count when it was opened
};

struct Index::Impl {
  Impl(std::filesystem::path dir_in, Schema schema_in) : dir(std::move(dir_in)), schema(std::move(schema_in)) {}

  std::filesystem::path dir;
  Schema schema;

  std::mutex writer_mutex;
  std::optional<Xapian::WritableDatabase> writer;  // under writer_mutex
  std::atomic<std::uint64_t> commits = 0;
  std::function<void()> after_reopen;  // set by tests before any searcher runs

  std::mutex pool_mutex;
  std::vector<PooledReader> pool;  // under pool_mutex
  bool closed = false;             // under pool_mutex
  std::uint64_t generation = 0;    // under pool_mutex; handles of older ones are not pooled

  // A handle from the pool, reopened when a commit happened since it last looked; a new one
  // when the pool is empty.
  PooledReader take_reader() {
    std::uint64_t const now = commits.load();
    std::optional<PooledReader> reader;
    std::uint64_t current = 0;
    {
      std::lock_guard lock(pool_mutex);
      if (closed) throw Xapian::DatabaseClosedError("the index is closed");
      current = generation;
      if (!pool.empty()) {
        reader = std::move(pool.back());
        pool.pop_back();
      }
    }
    if (!reader) return PooledReader{Xapian::Database(dir.string(), Xapian::DB_BACKEND_GLASS), now, current};
    if (reader->seen != now) {
      reader->db.reopen();
      reader->seen = now;
    }
    return std::move(*reader);
  }

  void give_back(PooledReader reader) {
    std::lock_guard lock(pool_mutex);
    if (!closed && reader.generation == generation) pool.push_back(std::move(reader));
  }
};

struct Searcher::Impl {
  std::shared_ptr<Index::Impl> owner;
  std::optional<PooledReader> reader;
  bool broken = false;

  ~Impl() {
    if (reader && !broken) owner->give_back(std::move(*reader));
  }

  // Runs `read` on the handle; a handle the writer outran is reopened and the read tried
  // again, up to `kModifiedReadAttempts` reads. A writer committing without pause can outrun
  // every one of them while this thread is descheduled, so the last reopen and read hold the
  // writer's lock: no commit lands between them, and the read cannot be outrun. Any other
  // engine failure becomes the context's text, and the handle is not pooled again.
  template <class F>
  auto guarded(std::string_view context, F&& read) -> std::expected<decltype(read(reader->db)), std::string> {
    for (int attempt = 1;; ++attempt) {
      try {
        return read(reader->db);
      } catch (Xapian::DatabaseModifiedError const&) {
        if (attempt + 1 < kModifiedReadAttempts) {
          try {
            reader->db.reopen();
            reader->seen = owner->commits.load();
            if (owner->after_reopen) owner->after_reopen();
            continue;
          } catch (...) {
            broken = true;
            return std::unexpected(engine_error(context, std::current_exception()));
          }
        }
        return read_with_the_writer_held(context, read);
      } catch (...) {
        broken = true;
        return std::unexpected(engine_error(context, std::current_exception()));
      }
    }
  }

  // The last attempt: every commit, and a compaction too, holds this lock, so the handle
  // reopened under it reads the last commit undisturbed. No caller reads from inside a
  // batch, which holds it as well.
  template <class F>
  auto read_with_the_writer_held(std::string_view context, F& read)
      -> std::expected<decltype(read(reader->db)), std::string> {
    std::lock_guard lock(owner->writer_mutex);
    try {
      reader->db.reopen();
      reader->seen = owner->commits.load();
      return read(reader->db);
    } catch (...) {
      broken = true;
      return std::unexpected(engine_error(context, std::current_exception()));
    }
  }
};

Searcher::Searcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Searcher::Searcher(Searcher&&) noexcept = default;
Searcher& Searcher::operator=(Searcher&&) noexcept = default;
Searcher::~Searcher() = default;

std::expected<std::vector<ScoredDocument>, std::string> Searcher::top(QueryNode const& query, std::size_t count,
                                                                      std::string_view context) {
  if (count == 0) return std::vector<ScoredDocument>{};
  auto const engine_query = to_engine(query, impl_->owner->schema);
  return impl_->guarded(context, [&](Xapian::Database& db) {
    Xapian::Enquire enquire(db);
    enquire.set_query(engine_query);
    auto const capped = static_cast<Xapian::doccount>(std::min<std::size_t>(count, db.get_doccount()));
    Xapian::MSet matches = enquire.get_mset(0, capped);
    std::vector<ScoredDocument> out;
    out.reserve(matches.size());
    for (auto it = matches.begin(); it != matches.end(); ++it)
      out.push_back({.id = *it, .score = static_cast<float>(it.get_weight())});
    return out;
  });
}

std::expected<std::vector<std::uint32_t>, std::string> Searcher::documents_with(std::size_t field, std::string_view value,
                                                                                std::string_view context) {
  std::string const term = field_term(impl_->owner->schema.field(field), value);
  return impl_->guarded(context, [&](Xapian::Database& db) {
    std::vector<std::uint32_t> out;
    for (auto it = db.postlist_begin(term); it != db.postlist_end(term); ++it) out.push_back(*it);
    return out;
  });
}

namespace {

// A stored record read back; one we cannot read is damage of the derived index, like a torn
// table.
std::expected<StoredDocument, std::string> decode_record(std::string const& data, std::size_t fields,
                                                         std::string_view context, std::uint32_t id) {
  auto decoded = StoredDocument::decode(data, fields);
  if (!decoded) return std::unexpected(fmt::format("{} {}: stored record of document {} is damaged", kCorruptionMarker, context, id));
  return std::move(*decoded);
}

}  // namespace

std::expected<StoredDocument, std::string> Searcher::document(std::uint32_t id, std::string_view context) {
  auto data = impl_->guarded(context, [&](Xapian::Database& db) { return db.get_document(id).get_data(); });
  if (!data) return std::unexpected(std::move(data.error()));
  return decode_record(*data, impl_->owner->schema.fields().size(), context, id);
}

std::expected<std::optional<StoredDocument>, std::string> Searcher::document_if_present(std::uint32_t id,
                                                                                     std::string_view context) {
  bool gone = false;
  auto data = impl_->guarded(context, [&](Xapian::Database& db) -> std::string {
    try {
      return db.get_document(id).get_data();
    } catch (Xapian::DocNotFoundError const&) {
      gone = true;
      return {};
    }
  });
  if (!data) return std::unexpected(std::move(data.error()));
  if (gone) return std::nullopt;
  auto decoded = decode_record(*data, impl_->owner->schema.fields().size(), context, id);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<StoredDocument>(std::move(*decoded));
}

std::expected<std::uint64_t, std::string> Searcher::doc_count(std::string_view context) {
  return impl_->guarded(context, [](Xapian::Database& db) { return static_cast<std::uint64_t>(db.get_doccount()); });
}

struct Batch::Impl {
  Xapian::WritableDatabase& writer;
  Schema const& schema;
};

void Batch::delete_documents_with(std::size_t field, std::string_view value) {
  impl_.writer.delete_document(field_term(impl_.schema.field(field), value));
}

void Batch::delete_document(std::uint32_t id) { impl_.writer.delete_document(id); }

void Batch::add(StoredDocument const& document) { impl_.writer.add_document(to_engine(document, impl_.schema)); }

Index::Index(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Index::~Index() { close(); }

std::expected<std::unique_ptr<Index>, std::string> Index::open(std::filesystem::path dir, Schema schema,
                                                               OpenContexts const& contexts) {
  auto impl = std::make_unique<Impl>(std::move(dir), std::move(schema));
  std::string const path = impl->dir.string();
  if (index_exists(impl->dir)) {
    try {
      // Reading the version and the tables first tells a damaged index from a writer failure.
      Xapian::Database probe(path, Xapian::DB_BACKEND_GLASS);
      (void)probe.get_doccount();
    } catch (...) {
      return std::unexpected(engine_error(contexts.open, std::current_exception()));
    }
    try {
      impl->writer.emplace(path, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
    } catch (...) {
      return std::unexpected(engine_error(contexts.writer, std::current_exception()));
    }
  } else {
    try {
      impl->writer.emplace(path, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    } catch (...) {
      return std::unexpected(engine_error(contexts.create, std::current_exception()));
    }
  }
  try {
    impl->pool.push_back(PooledReader{Xapian::Database(path, Xapian::DB_BACKEND_GLASS), 0});
  } catch (...) {
    return std::unexpected(engine_error(contexts.reader, std::current_exception()));
  }
  return std::unique_ptr<Index>(new Index(std::move(impl)));
}

std::expected<void, std::string> Index::write(std::function<std::expected<void, std::string>(Batch&)> const& fill,
                                              std::string_view commit_context) {
  std::lock_guard lock(impl_->writer_mutex);
  if (!impl_->writer) return std::unexpected(fmt::format("{} {}: the index is closed", kCorruptionMarker, commit_context));
  auto& writer = *impl_->writer;
  bool begun = false;
  try {
    // Unflushed: nothing of the batch reaches the disk before the one commit below, so a
    // reader never sees half of it, whatever its size.
    writer.begin_transaction(false);
    begun = true;
    Batch::Impl batch_impl{writer, impl_->schema};
    Batch batch(batch_impl);
    auto filled = fill(batch);
    if (!filled) {
      writer.cancel_transaction();
      return filled;
    }
    writer.commit_transaction();
    begun = false;
    writer.commit();
  } catch (...) {
    auto error = engine_error(commit_context, std::current_exception());
    if (begun) {
      try {
        writer.cancel_transaction();
      } catch (...) {
        // The writer is unusable; the error above already says why.
      }
    }
    return std::unexpected(std::move(error));
  }
  impl_->commits.fetch_add(1);
  return {};
}

std::expected<Searcher, std::string> Index::searcher(std::string_view context) {
  auto impl = std::make_unique<Searcher::Impl>();
  impl->owner = impl_;
  try {
    impl->reader = impl_->take_reader();
  } catch (...) {
    return std::unexpected(engine_error(context, std::current_exception()));
  }
  return Searcher(std::move(impl));
}

std::expected<void, std::string> Index::compact(std::string_view context) {
  std::lock_guard lock(impl_->writer_mutex);
  if (!impl_->writer) return std::unexpected(fmt::format("{} {}: the index is closed", kCorruptionMarker, context));
  namespace fsys = std::filesystem;
  fsys::path const& dir = impl_->dir;
  fsys::path const staging = dir / ".compacting";
  std::error_code ec;
  fsys::remove_all(staging, ec);
  try {
    Xapian::Database(dir.string(), Xapian::DB_BACKEND_GLASS).compact(staging.string(), Xapian::Compactor::FULL);
  } catch (...) {
    fsys::remove_all(staging, ec);
    return std::unexpected(engine_error(context, std::current_exception()));
  }
  std::optional<std::string> failure;
  try {
    impl_->writer->close();
  } catch (...) {
    // Closing releases the folder's lock even when the final flush fails; all is committed.
  }
  impl_->writer.reset();
  // Tables first and the version file last: until the version file moves, the old one names
  // revisions the new tables do not hold, which the engine reports as damage.
  std::vector<fsys::path> moved;
  for (auto const& entry : fsys::directory_iterator(staging, ec))
    if (entry.path().filename() != kVersionFile) moved.push_back(entry.path());
  for (auto const& entry : fsys::directory_iterator(dir, ec)) {
    auto const name = entry.path().filename();
    bool const table = entry.path().extension() == ".glass";
    if (table && !fsys::exists(staging / name)) fsys::remove(entry.path(), ec);
  }
  for (auto const& path : moved) {
    fsys::rename(path, dir / path.filename(), ec);
    if (ec) failure = fmt::format("{} {}: moving {} failed: {}", kCorruptionMarker, context, path.filename().string(), ec.message());
  }
  if (!failure) {
    fsys::rename(staging / kVersionFile, dir / kVersionFile, ec);
    if (ec) failure = fmt::format("{} {}: moving the version file failed: {}", kCorruptionMarker, context, ec.message());
  }
  fsys::remove_all(staging, ec);
  {
    std::lock_guard pool_lock(impl_->pool_mutex);
    ++impl_->generation;
    impl_->pool.clear();
  }
  impl_->commits.fetch_add(1);
  try {
    impl_->writer.emplace(dir.string(), Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
  } catch (...) {
    auto error = engine_error(context, std::current_exception());
    if (!is_marked(error)) error = fmt::format("{} {}", kCorruptionMarker, error);
    return std::unexpected(failure.value_or(std::move(error)));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

void Index::close() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->pool_mutex);
    impl_->closed = true;
    impl_->pool.clear();
  }
  std::lock_guard lock(impl_->writer_mutex);
  if (impl_->writer) {
    try {
      impl_->writer->close();
    } catch (...) {
      // Closing releases the folder's lock even when the final flush fails.
    }
    impl_->writer.reset();
  }
}

Schema const& Index::schema() const { return impl_->schema; }

std::filesystem::path const& Index::dir() const { return impl_->dir; }

void Index::set_after_reopen_for_tests(std::function<void()> hook) { impl_->after_reopen = std::move(hook); }

}  // namespace quillop::search::store
