#include "grok_auth/store_cache.hpp"

#include <utility>

#include "text/utf8.hpp"

namespace quillop::grok_auth {

std::shared_ptr<StoreReadCache::Entry const> StoreReadCache::kept() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void StoreReadCache::keep(std::shared_ptr<Entry const> entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

StoreReadCache::Spared StoreReadCache::spared() const {
  return Spared{.on_identity = spared_on_identity_.load(std::memory_order_relaxed),
                .on_bytes = spared_on_bytes_.load(std::memory_order_relaxed)};
}

std::expected<GrokCredentialStore, GrokAuthError> StoreReadCache::read(std::filesystem::path const& path) {
  auto kept = read_shared(path);
  if (!kept) return std::unexpected(std::move(kept).error());
  return **kept;
}

std::expected<std::shared_ptr<GrokCredentialStore const>, GrokAuthError> StoreReadCache::read_shared(
    std::filesystem::path const& path) {
  auto entry = kept();
  if (entry && entry->path != path) entry.reset();
  auto look = fs::look_at_file(path, entry ? &entry->file : nullptr, *clock_);
  switch (look.outcome) {
    case fs::FileLook::Outcome::same_stamp:
      spared_on_identity_.fetch_add(1, std::memory_order_relaxed);
      return entry->store;
    case fs::FileLook::Outcome::same_bytes:
      spared_on_bytes_.fetch_add(1, std::memory_order_relaxed);
      keep(std::make_shared<Entry const>(Entry{.path = path, .file = std::move(look.seen), .store = entry->store}));
      return entry->store;
    case fs::FileLook::Outcome::absent:
    case fs::FileLook::Outcome::changed:
      break;
  }
  // Nothing that failed is kept, and a missing or unreadable file, or one that is not UTF-8
  // text, answers exactly as the plain read does.
  keep(nullptr);
  bool const parse_seen = look.outcome == fs::FileLook::Outcome::changed && text::is_valid_utf8(*look.seen.bytes);
  auto record = parse_seen ? store::store_from_text(*look.seen.bytes) : store::read_store(path);
  if (!record) return std::unexpected(std::move(record).error());
  // A missing file reads as the empty store at every call: one snapshot stands for it, so
  // what callers keep for it is not built again each time.
  if (!parse_seen && *record == *empty_) return empty_;
  auto snapshot = std::make_shared<GrokCredentialStore const>(std::move(*record));
  if (parse_seen)
    keep(std::make_shared<Entry const>(Entry{.path = path, .file = std::move(look.seen), .store = snapshot}));
  return snapshot;
}

}  // namespace quillop::grok_auth
