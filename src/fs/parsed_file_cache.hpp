#pragma once

// The parse of a small file that is read on every call (a settings file that a later call must
// see the user's edit of at once), done again only when the file changed.
//
//   stat: the stamp (device, inode, size, modification and change times)
//   same stamp, and the last change older than the file times' granularity -> the kept parse
//   otherwise the bytes are read: the same bytes -> the kept parse; others -> parsed anew
//   nothing there (or not a regular file, or unreadable) -> the "absent" value
//
// A replacement by a rename changes the inode; an edit in place changes the change time, which
// no program can set back (restoring the modification time does not hide the edit). File
// times come from a coarse clock, so a second edit within the same tick may keep the stamp:
// while the last change is that recent the bytes are compared instead, as git treats a racily
// clean index entry.

#include "runtime/clock.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillop::fs {

// What stat tells of a file, enough to notice any write to it or its replacement.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  bool operator==(FileStamp const&) const = default;
};

// The stamp of the regular file at `path` (a link to one is followed); none when nothing is
// there, the stat fails or it is not a regular file.
std::optional<FileStamp> file_stamp(std::filesystem::path const& path);

// How long after a file's last change a further change may still leave its stamp as it was,
// by what its times show of their file system's clock: times with a fraction of a second come
// from a fine one (the kernel's coarse clock, a tick of 1 to 10 ms that lags the wall clock by
// up to a tick; 10 ms steps at the coarsest), whole seconds may come from one that keeps only
// those (or two, as FAT does). Both have a margin; within them a call costs a read and a
// comparison, never a parse.
inline constexpr std::chrono::milliseconds kFineFileTimeGranularity = std::chrono::milliseconds(50);
inline constexpr std::chrono::milliseconds kCoarseFileTimeGranularity = std::chrono::seconds(2);

// True when a change after `stamp` was taken cannot leave the stamp unchanged: its last change
// lies more than its granularity (above) before `wall_now` (milliseconds since the Unix epoch).
bool stamp_is_settled(FileStamp const& stamp, std::chrono::milliseconds wall_now);

// One look at a file against what was seen of it before.
struct FileLook {
  enum class Outcome {
    absent,     // nothing readable there
    unchanged,  // the bytes seen before are still the file's
    changed,    // `bytes` holds the file's new bytes
  };
  Outcome outcome = Outcome::absent;
  FileStamp stamp;                           // unless absent: taken before the bytes were read
  std::shared_ptr<std::string const> bytes;  // when changed
};

// Compares the file at `path` with `seen_stamp` and `seen_bytes` (both null at first): reads
// the file unless its stamp is the one seen and settled at `wall_now`. Blocking file I/O.
FileLook look_at_file(std::filesystem::path const& path, FileStamp const* seen_stamp,
                      std::string const* seen_bytes, std::chrono::milliseconds wall_now);

// The parse of one file at a time (a call for another path starts afresh), kept as long as the
// file holds the bytes it was parsed from. Every `get` looks at the file (one stat, and a read
// while its last change is recent), so an edit by any writer applies to the next call.
// Thread-safety: `get` may be called from any thread at once; the parse runs outside the lock
// (two threads may parse the same new bytes), and the file is never read under it either.
// `clock` (its system time) must outlive the cache.
template <class T>
class ParsedFileCache {
 public:
  using Parse = std::function<T(std::string_view bytes)>;

  ParsedFileCache(Parse parse, T absent, runtime::Clock& clock = runtime::system_clock())
      : parse_(std::move(parse)),
        absent_(std::make_shared<T const>(std::move(absent))),
        clock_(clock) {}
  ParsedFileCache(ParsedFileCache const&) = delete;
  ParsedFileCache& operator=(ParsedFileCache const&) = delete;

  // The parse of the file's bytes as they are now; the "absent" value when nothing readable is
  // at `path`. Never null.
  std::shared_ptr<T const> get(std::filesystem::path const& path) {
    std::shared_ptr<Entry const> seen;
    {
      std::lock_guard lock(mutex_);
      seen = entry_;
    }
    if (seen && seen->path != path) seen.reset();
    auto look = look_at_file(path, seen ? &seen->stamp : nullptr,
                             seen ? seen->bytes.get() : nullptr, clock_.system_now());
    std::shared_ptr<Entry const> next;
    switch (look.outcome) {
      case FileLook::Outcome::absent:
        store(nullptr);
        return absent_;
      case FileLook::Outcome::unchanged:
        // The same bytes under a new stamp: remember it, so that once it settles no read is needed.
        if (look.stamp != seen->stamp)
          store(std::make_shared<Entry const>(Entry{path, look.stamp, seen->bytes, seen->value}));
        return seen->value;
      case FileLook::Outcome::changed:
        break;
    }
    auto value = std::make_shared<T const>(parse_(*look.bytes));
    store(std::make_shared<Entry const>(Entry{path, look.stamp, std::move(look.bytes), value}));
    return value;
  }

 private:
  struct Entry {
    std::filesystem::path path;
    FileStamp stamp;
    std::shared_ptr<std::string const> bytes;
    std::shared_ptr<T const> value;
  };

  void store(std::shared_ptr<Entry const> entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
  }

  Parse const parse_;
  std::shared_ptr<T const> const absent_;
  runtime::Clock& clock_;
  std::mutex mutex_;
  std::shared_ptr<Entry const> entry_;  // guarded by mutex_; none until a file was read
};

}  // namespace quillop::fs
