#include "fs/parsed_file_cache.hpp"

#include "runtime/clock.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace quillop::fs::parsed_file_cache_tests {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScratchDir;
using test_support::write_file;

TEST(FileStamp, names_a_regular_file_and_nothing_else) {
  ScratchDir dir;
  write_file(dir / "a", "abc");
  auto stamp = file_stamp(dir / "a");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 3);
  stdfs::create_symlink(dir / "a", dir / "link");
  EXPECT_EQ(file_stamp(dir / "link"), stamp);
  EXPECT_FALSE(file_stamp(dir / "missing"));
  EXPECT_FALSE(file_stamp(dir.path()));
}

TEST(FileStamp, is_settled_only_once_its_change_is_older_than_the_granularity) {
  constexpr long long second_ns = 1'000'000'000;
  struct Case {
    char const* name;
    long long changed_ns;
    std::chrono::milliseconds wall_now;
    bool settled;
  };
  Case const cases[] = {
      {"a fine time within its granularity", 100 * second_ns + 7,
       100'000ms + kFineFileTimeGranularity, false},
      {"a fine time past its granularity", 100 * second_ns + 7,
       100'001ms + kFineFileTimeGranularity, true},
      {"a whole second within the coarse granularity", 100 * second_ns,
       100'001ms + kFineFileTimeGranularity, false},
      {"a whole second past the coarse granularity", 100 * second_ns,
       100'001ms + kCoarseFileTimeGranularity, true},
      {"a change time ahead of the wall clock", 200 * second_ns + 7, 100'000ms, false},
  };
  for (auto const& c : cases) {
    FileStamp const stamp{.device = 1,
                          .inode = 2,
                          .size = 3,
                          .modified_ns = c.changed_ns,
                          .changed_ns = c.changed_ns};
    EXPECT_EQ(stamp_is_settled(stamp, c.wall_now), c.settled) << c.name;
  }
}

// A manual clock's system time that counts its reads.
class CountingClock final : public runtime::Clock {
 public:
  explicit CountingClock(std::chrono::milliseconds system_now) : clock_(0ms, system_now) {}
  std::chrono::milliseconds now() const override { return clock_.now(); }
  std::chrono::milliseconds system_now() const override {
    ++reads;
    return clock_.system_now();
  }
  boost::asio::awaitable<void> sleep_until(std::chrono::milliseconds deadline) override {
    return clock_.sleep_until(deadline);
  }
  void block_until(std::chrono::milliseconds deadline) override { clock_.block_until(deadline); }
  mutable int reads = 0;

 private:
  runtime::ManualClock clock_;
};

// What the look decides for a file whose stamp is the one seen: the stamp alone is trusted
// only when it was settled already at the look that saw the bytes (the bytes seen are then not
// compared, so a stale copy shows). Bytes seen soon after the last change are compared at
// every later look, however late: a second edit within the same tick, after that look, keeps
// the stamp.
TEST(LookAtFile, trusts_a_stamp_settled_when_it_was_seen_and_reads_otherwise) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, "new");
  auto const stamp = file_stamp(path);
  ASSERT_TRUE(stamp);
  auto const stale = std::make_shared<std::string const>("old");
  auto const same = std::make_shared<std::string const>("new");
  auto const recent = test_support::file_changed_at(path);
  auto const settled = recent + kCoarseFileTimeGranularity + 1ms;
  auto const much_later = recent + 24h;
  struct Case {
    char const* name;
    std::chrono::milliseconds seen_at;
    std::chrono::milliseconds now;
    std::shared_ptr<std::string const> seen_bytes;
    FileLook::Outcome outcome;
  };
  Case const cases[] = {
      {"seen settled: the stamp alone", settled, settled, stale, FileLook::Outcome::same_stamp},
      {"seen settled, looked at later: the stamp alone", settled, much_later, stale,
       FileLook::Outcome::same_stamp},
      {"seen recent, looked at much later: the bytes differ", recent, much_later, stale,
       FileLook::Outcome::changed},
      {"seen recent, looked at much later: the bytes are the same", recent, much_later, same,
       FileLook::Outcome::same_bytes},
      {"seen recent, looked at at once: the bytes differ", recent, recent, stale,
       FileLook::Outcome::changed},
  };
  for (auto const& c : cases) {
    SeenFile const before{.stamp = *stamp, .bytes = c.seen_bytes, .looked_at = c.seen_at};
    // The time is read from the clock only when the bytes are read.
    CountingClock clock(c.now);
    auto const look = look_at_file(path, &before, clock);
    EXPECT_EQ(look.outcome, c.outcome) << c.name;
    EXPECT_EQ(look.seen.stamp, *stamp) << c.name;
    ASSERT_TRUE(look.seen.bytes) << c.name;
    if (c.outcome == FileLook::Outcome::same_stamp) {
      EXPECT_EQ(look.seen.looked_at, c.seen_at) << c.name;
      EXPECT_EQ(*look.seen.bytes, *c.seen_bytes) << c.name;
    } else {
      // Read now: what the file holds, confirmed at this look.
      EXPECT_EQ(look.seen.looked_at, c.now) << c.name;
      EXPECT_EQ(*look.seen.bytes, "new") << c.name;
    }
    EXPECT_EQ(clock.reads, c.outcome == FileLook::Outcome::same_stamp ? 0 : 1) << c.name;
  }
  CountingClock at_settled(settled);
  EXPECT_EQ(look_at_file(path, nullptr, at_settled).outcome, FileLook::Outcome::changed);
  SeenFile const before{.stamp = *stamp, .bytes = same, .looked_at = settled};
  EXPECT_EQ(look_at_file(dir / "missing", &before, at_settled).outcome, FileLook::Outcome::absent);
}

// A cache that records its parses: the parse is the bytes, prefixed.
struct Counted {
  explicit Counted(runtime::Clock& clock)
      : cache(
            [this](std::string_view bytes) {
              ++parses;
              return "parsed " + std::string(bytes);
            },
            "absent", clock) {}
  std::atomic<int> parses = 0;
  ParsedFileCache<std::string> cache;
};

// Every edit a user, the interface or another program makes shows at the next call, both while
// the file's last change is recent (the bytes compared) and after it settled (the stamp alone).
TEST(ParsedFileCache, sees_every_edit_at_the_next_call) {
  struct Case {
    char const* name;
    void (*edit)(stdfs::path const& path);
    char const* expected;
  };
  Case const cases[] = {
      {"the same size rewritten in place, its modification time put back",
       [](stdfs::path const& path) {
         auto const modified = stdfs::last_write_time(path);
         write_file(path, "v2");
         stdfs::last_write_time(path, modified);
       },
       "parsed v2"},
      {"replaced by a rename, with the old modification time",
       [](stdfs::path const& path) {
         auto const modified = stdfs::last_write_time(path);
         auto const replacement = path.parent_path() / "replacement";
         write_file(replacement, "v3");
         stdfs::last_write_time(replacement, modified);
         stdfs::rename(replacement, path);
       },
       "parsed v3"},
      {"grown in place", [](stdfs::path const& path) { write_file(path, "v1 and more"); },
       "parsed v1 and more"},
      {"emptied", [](stdfs::path const& path) { write_file(path, ""); }, "parsed "},
      {"removed", [](stdfs::path const& path) { stdfs::remove(path); }, "absent"},
      {"replaced by a folder",
       [](stdfs::path const& path) {
         stdfs::remove(path);
         stdfs::create_directory(path);
       },
       "absent"},
  };
  for (bool const settled : {false, true}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(settled ? "settled: " : "recent: ") + c.name);
      ScratchDir dir;
      auto const path = dir / "config.json";
      write_file(path, "v1");
      // The wall clock where the first version's change is recent, or long past.
      runtime::ManualClock clock(0ms, test_support::file_changed_at(path) + (settled ? 1h : 0ms));
      Counted counted(clock);
      EXPECT_EQ(*counted.cache.get(path), "parsed v1");
      if (settled) {
        ASSERT_TRUE(test_support::wait_for_a_later_file_time(path));
      }
      c.edit(path);
      EXPECT_EQ(*counted.cache.get(path), c.expected);
      EXPECT_EQ(*counted.cache.get(path), c.expected);
    }
  }
}

TEST(ParsedFileCache, parses_only_new_bytes) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, "v1");
  runtime::ManualClock clock(0ms, test_support::file_changed_at(path));
  Counted counted(clock);
  auto const first = counted.cache.get(path);
  EXPECT_EQ(counted.parses, 1);
  // Recent: read again, the same bytes keep the parse.
  EXPECT_EQ(counted.cache.get(path), first);
  // Rewritten with the same bytes: a new stamp, the same parse.
  write_file(path, "v1");
  EXPECT_EQ(counted.cache.get(path), first);
  clock.set_system_now(clock.system_now() + 1h);
  EXPECT_EQ(counted.cache.get(path), first);
  EXPECT_EQ(counted.parses, 1);

  // Another file is parsed on its own; the first is parsed again when asked for after it.
  write_file(dir / "other.json", "w");
  EXPECT_EQ(*counted.cache.get(dir / "other.json"), "parsed w");
  EXPECT_EQ(*counted.cache.get(path), "parsed v1");
  EXPECT_EQ(counted.parses, 3);
  // A file that came back after it was gone is parsed again.
  stdfs::remove(path);
  EXPECT_EQ(*counted.cache.get(path), "absent");
  write_file(path, "v1");
  EXPECT_EQ(*counted.cache.get(path), "parsed v1");
  EXPECT_EQ(counted.parses, 4);
}

}  // namespace
}  // namespace quillop::fs::parsed_file_cache_tests
