#include "grok_auth/store_cache.hpp"

#include <sys/stat.h>

#include <ctime>
#include <utility>

namespace quillop::grok_auth {

namespace {

std::int64_t nanoseconds(struct timespec const& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<StoreReadCache::Identity> StoreReadCache::identity_of(std::filesystem::path const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return Identity{.device = static_cast<std::uint64_t>(status.st_dev),
                  .inode = static_cast<std::uint64_t>(status.st_ino),
                  .size = static_cast<std::int64_t>(status.st_size),
                  .modified_ns = nanoseconds(status.st_mtim),
                  .changed_ns = nanoseconds(status.st_ctim)};
}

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
  // Taken before the file is looked at: a change after this moment has a later time.
  auto const read_started_ns = std::chrono::nanoseconds(clock_->system_now()).count();
  auto const before = identity_of(path);
  auto entry = kept();
  bool const same_file = before && entry && entry->path == path && entry->identity == *before;
  if (same_file && entry->settled) {
    spared_on_identity_.fetch_add(1, std::memory_order_relaxed);
    return entry->store;
  }

  auto text = store::read_store_text(path);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return GrokCredentialStore{};
  // The bytes belong to `before` only when nothing changed while they were read.
  auto const after = identity_of(path);
  bool const steady = before && after && *before == *after;
  auto const settled_before_ns = read_started_ns - std::chrono::nanoseconds(kSettledAge).count();
  bool const settled = steady && after->modified_ns < settled_before_ns && after->changed_ns < settled_before_ns;
  if (same_file && steady && entry->bytes == **text) {
    if (settled) {
      auto confirmed = std::make_shared<Entry>(*entry);
      confirmed->settled = true;
      keep(std::move(confirmed));
    }
    spared_on_bytes_.fetch_add(1, std::memory_order_relaxed);
    return entry->store;
  }

  auto record = store::store_from_text(**text);
  if (!record) return record;
  if (steady)
    keep(std::make_shared<Entry const>(
        Entry{.path = path, .identity = *after, .bytes = std::move(**text), .store = *record, .settled = settled}));
  return record;
}

}  // namespace quillop::grok_auth
