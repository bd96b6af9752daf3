/*
 * Drops the disk cache through an attached dropper, or only counts the request when there is none.
 */
#include "framework/web_cache.hpp"

namespace quillop::framework {
namespace {

// Where the toolkit's web context keeps its network cache below the base cache folder.
std::optional<std::filesystem::path> network_cache_below(WebStorage const& storage) {
  if (storage.cache_folder.empty()) return std::nullopt;
  return storage.cache_folder / "WebKitCache";
}

}  // namespace

WebCache::WebCache(WebStorage const& storage) : network_cache_folder_(network_cache_below(storage)) {}

void WebCache::drop_disk_cache(Done done) {
  Dropper dropper;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after its release, so a dropper that calls back into this
    // class does not deadlock, and a detach meanwhile leaves this call its own copy.
    dropper = dropper_;
    if (!dropper) ++recorded_;
  }
  if (!dropper) {
    done(Drop::recorded);
    return;
  }
  dropper(std::move(done));
}

std::size_t WebCache::recorded_drops() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

void WebCache::attach_dropper(Dropper dropper) {
  std::lock_guard lock(mutex_);
  dropper_ = std::move(dropper);
}

}  // namespace quillop::framework
