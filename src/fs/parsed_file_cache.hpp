#pragma once

// The parse of a small file that is read on every call (a settings file that a later call must
// see the user's edit of at once), done again only when the file changed.
//
//   stat: the stamp (device, inode, size, modification and change times)
//   same stamp, whose last change was older than the file times' granularity when the kept
//   bytes were read or last confirmed -> the kept parse
//   otherwise the bytes are read: the same bytes -> the kept parse (confirmed now); others ->
//   parsed anew
//   nothing there (or not a regular file, or unreadable) -> the "absent" value
//
// A replacement by a rename changes the inode; an edit in place changes the change time, which
// no program can set back (restoring the modification time does not hide the edit). File
// times come from a coarse clock, so a second edit within the same tick may keep the stamp:
// bytes read that soon after the last change are compared again at the next look, as git
// treats a racily clean index entry (judged by when the entry was written, not by the time now).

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
// lies more than its granularity (above) before `wall_time` (milliseconds since the Unix epoch).
bool stamp_is_settled(FileStamp const& stamp, std::chrono::milliseconds wall_time);

// What one look saw of a file: its stamp (taken before its bytes were read), its bytes, and a
// wall time taken before they were read (at the look's start or just after its stat).
struct SeenFile {
  FileStamp stamp;
  std::shared_ptr<std::string const> bytes;
  std::chrono::milliseconds looked_at{0};
};

// One look at a file against what an earlier look saw of it.
struct FileLook {
  enum class Outcome {
    absent,           // nothing readable there
    same_stamp,       // the stamp seen, settled when it was seen: the bytes were not read
    same_bytes,       // read again, and the bytes are the ones seen
    changed,          // read, and the bytes are new
  };
  Outcome outcome = Outcome::absent;
  SeenFile seen;  // unless absent: what the file holds now (the earlier look's when same_stamp)
};

// Compares the file at `path` with what `before` saw of it (null at first). The bytes are not
// read again only when the stamp is the one seen and was settled already when it was seen:
// whether it is settled now says nothing, since a second change within the same tick, made
// after that look, keeps the stamp too. The wall time is read from `clock` only when the bytes
// are read, after the stat and before the read: what a kept stamp is judged by is when the
// bytes kept with it were read, so a time taken after the stat is as sound as one taken before
// it, and a look that reads nothing (the common one) reads no clock. `clock` outlives the call.
// Blocking file I/O.
FileLook look_at_file(std::filesystem::path const& path, SeenFile const* before,
                      runtime::Clock const& clock);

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
    auto look = look_at_file(path, seen ? &seen->file : nullptr, clock_);
    switch (look.outcome) {
      case FileLook::Outcome::absent:
        store(nullptr);
        return absent_;
      case FileLook::Outcome::same_stamp:
        return seen->value;
      case FileLook::Outcome::same_bytes:
        // Confirmed at this look: if the stamp was settled by then, the next look needs no read.
        store(std::make_shared<Entry const>(Entry{path, std::move(look.seen), seen->value}));
        return seen->value;
      case FileLook::Outcome::changed:
        break;
    }
    auto value = std::make_shared<T const>(parse_(*look.seen.bytes));
    store(std::make_shared<Entry const>(Entry{path, std::move(look.seen), value}));
    return value;
  }

 private:
  struct Entry {
    std::filesystem::path path;
    SeenFile file;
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
