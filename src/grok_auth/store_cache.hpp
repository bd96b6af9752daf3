#pragma once

// The last parse of the credential file, so that the unlocked reads of the bearer hand-out
// (every sidecar request, a thousand callers at the refresh threshold) cost a look at the
// file's identity instead of a read and a parse of the same unchanged bytes.
//
// A parse is kept with what `fs::look_at_file` saw of the file (its stamp: device, inode, size,
// modification and change times). Every writer replaces the file by a rename, which gives each
// version a new inode and change time, and no one can set a change time back. File times are
// coarse, though: two versions written within one tick can share every field. So the stamp
// alone vouches for the kept parse only when the file's last change was already older than the
// file times' granularity at the look that read or confirmed the kept bytes; otherwise the file
// is read again and its bytes compared with the kept ones, which spares the parse only.
// Whatever a write completed before a call, the call sees.
//
// Thread-safe: callers share the kept entry, an immutable snapshot; the file work runs outside
// the cache's lock, which guards only the pointer to the entry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "fs/parsed_file_cache.hpp"
#include "grok_auth/store.hpp"
#include "grok_auth/types.hpp"
#include "runtime/clock.hpp"

namespace quillop::grok_auth {

class StoreReadCache {
 public:
  // The settled rule reads `clock`'s system time, the file times' clock; tests move it forward
  // rather than wait. `clock` outlives the cache.
  explicit StoreReadCache(runtime::Clock const& clock = runtime::system_clock()) : clock_(&clock) {}
  StoreReadCache(StoreReadCache const&) = delete;
  StoreReadCache& operator=(StoreReadCache const&) = delete;

  // What `store::read_store(path)` gives for the file as it is now, errors included; nothing
  // that failed is kept. Blocks on file work like `read_store`; call it where that may run.
  std::expected<GrokCredentialStore, GrokAuthError> read(std::filesystem::path const& path);

  // How the reads so far were answered without a parse, for tests: by the identity alone, or
  // by bytes equal to the kept ones.
  struct Spared {
    std::uint64_t on_identity = 0;
    std::uint64_t on_bytes = 0;
  };
  Spared spared() const;

 private:
  struct Entry {
    std::filesystem::path path;
    fs::SeenFile file;
    // Shared between the entries of one parse: a confirmation by the bytes makes a new entry
    // (a new look time) and must not copy the store for it.
    std::shared_ptr<GrokCredentialStore const> store;
  };
  std::shared_ptr<Entry const> kept() const;
  void keep(std::shared_ptr<Entry const> entry);

  runtime::Clock const* clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<Entry const> entry_;  // guarded by mutex_
  std::atomic<std::uint64_t> spared_on_identity_{0};
  std::atomic<std::uint64_t> spared_on_bytes_{0};
};

}  // namespace quillop::grok_auth
