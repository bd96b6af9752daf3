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
  auto entry = kept();
  if (entry && entry->path != path) entry.reset();
  auto look = fs::look_at_file(path, entry ? &entry->file : nullptr, clock_->system_now());
  switch (look.outcome) {
    case fs::FileLook::Outcome::same_stamp:
      spared_on_identity_.fetch_add(1, std::memory_order_relaxed);
      return *entry->store;
    case fs::FileLook::Outcome::same_bytes:
      spared_on_bytes_.fetch_add(1, std::memory_order_relaxed);
      keep(std::make_shared<Entry const>(Entry{.path = path, .file = std::move(look.seen), .store = entry->store}));
      return *entry->store;
    case fs::FileLook::Outcome::absent:
    case fs::FileLook::Outcome::changed:
      break;
  }
  // Nothing that failed is kept, and a missing or unreadable file, or one that is not UTF-8
  // text, answers exactly as the plain read does.
  keep(nullptr);
  if (look.outcome == fs::FileLook::Outcome::absent || !text::is_valid_utf8(*look.seen.bytes))
    return store::read_store(path);
  auto record = store::store_from_text(*look.seen.bytes);
  if (record)
    keep(std::make_shared<Entry const>(
        Entry{.path = path, .file = std::move(look.seen), .store = std::make_shared<GrokCredentialStore const>(*record)}));
  return record;
}

}  // namespace quillop::grok_auth
