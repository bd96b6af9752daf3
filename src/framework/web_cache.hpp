#pragma once

// The webviews' disk cache as a plugin: where the network cache lives, and a way to drop the
// disk cache alone (cookies and local storage stay). The gtk backend attaches the dropper of
// its web context; headless there is no cache to drop, and a drop is only recorded and
// counted. Thread-safe.

#include "framework/app.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quillop::framework {

class WebCache {
 public:
  enum class Drop { dropped, recorded };
  // May be called from any thread, once.
  using Done = std::function<void(std::expected<Drop, std::string>)>;
  using Dropper = std::function<void(Done)>;

  // The network cache below the storage's cache folder; none when the storage names no
  // cache folder (the toolkit's default place, which is not ours to measure).
  explicit WebCache(WebStorage const& storage);

  std::optional<std::filesystem::path> const& network_cache_folder() const { return network_cache_folder_; }

  // Drops the disk cache through the attached dropper, or records the drop when none is
  // attached. Call on the main thread.
  void drop_disk_cache(Done done);
  // The drops recorded without a dropper.
  std::size_t recorded_drops() const;

  // For the backend: from its start until its finish (null detaches).
  void attach_dropper(Dropper dropper);

 private:
  std::optional<std::filesystem::path> const network_cache_folder_;
  mutable std::mutex mutex_;
  Dropper dropper_;              // guarded by mutex_
  std::size_t recorded_ = 0;     // guarded by mutex_
};

}  // namespace quillop::framework
