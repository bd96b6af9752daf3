#include "fs/parsed_file_cache.hpp"

#include "fs/file_io.hpp"

#include <sys/stat.h>

namespace quillop::fs {

namespace {

long long nanoseconds(timespec const& time) {
  return static_cast<long long>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<FileStamp> file_stamp(std::filesystem::path const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return FileStamp{.device = status.st_dev,
                   .inode = status.st_ino,
                   .size = status.st_size,
                   .modified_ns = nanoseconds(status.st_mtim),
                   .changed_ns = nanoseconds(status.st_ctim)};
}

bool stamp_is_settled(FileStamp const& stamp, std::chrono::milliseconds wall_time) {
  constexpr long long second_ns = 1'000'000'000;
  bool const whole_seconds =
      stamp.modified_ns % second_ns == 0 && stamp.changed_ns % second_ns == 0;
  auto const granularity = whole_seconds ? kCoarseFileTimeGranularity : kFineFileTimeGranularity;
  // A change time ahead of the wall clock (the clock was set back) never counts as settled.
  auto const changed =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::nanoseconds(stamp.changed_ns));
  return changed + granularity < wall_time;
}

FileLook look_at_file(std::filesystem::path const& path, SeenFile const* before,
                      runtime::Clock const& clock) {
  auto stamp = file_stamp(path);
  if (!stamp) return {};
  if (before && before->bytes && before->stamp == *stamp &&
      stamp_is_settled(*stamp, before->looked_at))
    return {.outcome = FileLook::Outcome::same_stamp, .seen = *before};
  std::chrono::milliseconds const looked_at = clock.system_now();
  // Read after the stat: should the file change in between, the stamp kept is the older one,
  // and the next look reads again.
  auto bytes = read_file(path);
  if (!bytes) return {};
  if (before && before->bytes && *before->bytes == *bytes)
    return {.outcome = FileLook::Outcome::same_bytes,
            .seen = {.stamp = *stamp, .bytes = before->bytes, .looked_at = looked_at}};
  return {.outcome = FileLook::Outcome::changed,
          .seen = {.stamp = *stamp,
                   .bytes = std::make_shared<std::string const>(std::move(*bytes)),
                   .looked_at = looked_at}};
}

}  // namespace quillop::fs
