// The kept parse of the credential file never stands in for a version written after it: a
// table of changes, each made after a read that kept a parse, read once more through the cache
// and compared with a plain read of the file. Each change runs twice: right after the write
// (the kept parse is confirmed by its bytes) and with the cache's clock moved past the settled
// age (the identity alone vouches for it).

#include "grok_auth/store_cache.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "grok_auth/store.hpp"
#include "runtime/clock.hpp"
#include "support/scratch.hpp"

namespace quillop::grok_auth {
namespace {

using test_support::ScratchDir;

GrokCredentialStore store_of_version(std::uint64_t version, std::string access_token) {
  return GrokCredentialStore{
      .next_credential_version = version + 1,
      .grant = GrokGrant{.lineage = "L1",
                         .access_token = std::move(access_token),
                         .refresh_token = "rt",
                         .token_type = "Bearer",
                         .issued_at = 10,
                         .expires_at = 3610,
                         .credential_version = version,
                         .endpoints = {.authorization_endpoint = "https://auth.x.ai/a",
                                       .token_endpoint = "https://auth.x.ai/t"}},
      .verified_at = "2026-01-01T00:00:00+00:00",
      .verification_state = "valid"};
}

TEST(GrokStoreCache, a_kept_parse_never_stands_in_for_a_later_version) {
  enum class Age { just_written, settled };
  struct Case {
    std::string name;
    std::function<void(std::filesystem::path const&)> change;
    bool unchanged;  // the second read is answered without a parse
  };
  // Version 1's file and version 2's have the same length: only the bytes tell them apart.
  auto const second = store::to_file_text(store_of_version(2, "at-2"));
  std::vector<Case> const cases = {
      {"unchanged file", [](auto const&) {}, true},
      {"same-size rewrite in place, old modification time put back",
       [&](auto const& path) { ASSERT_TRUE(test_support::rewrite_in_place(path, second)); }, false},
      {"replaced file", [](auto const& path) { ASSERT_TRUE(store::write_store_atomic(path, store_of_version(2, "at-2"))); },
       false},
      {"replaced twice, the first inode number free again",
       [](auto const& path) {
         ASSERT_TRUE(store::write_store_atomic(path, store_of_version(3, "at-3")));
         ASSERT_TRUE(store::write_store_atomic(path, store_of_version(2, "at-2")));
       },
       false},
      {"removed file", [](auto const& path) { std::filesystem::remove(path); }, false},
      {"corrupt file, same size", [&](auto const& path) { ASSERT_TRUE(test_support::rewrite_in_place(path, std::string(second.size(), '{'))); },
       false},
  };
  ASSERT_EQ(store::to_file_text(store_of_version(1, "at-1")).size(), second.size());
  for (auto const age : {Age::just_written, Age::settled}) {
    for (auto const& c : cases) {
      auto const label = c.name + (age == Age::settled ? ", settled" : ", just written");
      ScratchDir dir;
      auto const path = dir / "grok-oauth.json";
      ASSERT_TRUE(store::write_store_atomic(path, store_of_version(1, "at-1")));
      // The clock starts at the file's own change time: "just written" holds however long the
      // write took.
      runtime::ManualClock clock(std::chrono::milliseconds(0), test_support::file_changed_at(path));
      if (age == Age::settled) clock.set_system_now(clock.system_now() + std::chrono::hours(1));
      StoreReadCache cache(clock);

      auto first = cache.read(path);
      ASSERT_TRUE(first) << label;
      EXPECT_EQ(*first, *store::read_store(path)) << label;
      // The snapshot a caller may key what it builds from the store by.
      auto const kept_before = cache.read_shared(path);
      ASSERT_TRUE(kept_before) << label;
      EXPECT_EQ(**kept_before, *first) << label;
      // The change must get a later change time than the kept parse's file: the file clock ticks.
      if (age == Age::settled) {
        ASSERT_TRUE(test_support::wait_for_a_later_file_time(path)) << label;
      }
      c.change(path);
      auto const spared_before = cache.spared();
      auto again = cache.read(path);
      auto truth = store::read_store(path);
      ASSERT_EQ(again.has_value(), truth.has_value()) << label;
      if (truth)
        EXPECT_EQ(*again, *truth) << label;
      else
        EXPECT_EQ(again.error(), truth.error()) << label;
      auto const spared = cache.spared();
      // Settled, an unchanged file is not even read; just written, its bytes are compared.
      bool const settled = age == Age::settled;
      EXPECT_EQ(spared.on_identity - spared_before.on_identity, c.unchanged && settled ? 1u : 0u) << label;
      EXPECT_EQ(spared.on_bytes - spared_before.on_bytes, c.unchanged && !settled ? 1u : 0u) << label;
      // The same snapshot exactly while the store is the one it was parsed from.
      auto const kept_after = cache.read_shared(path);
      ASSERT_EQ(kept_after.has_value(), truth.has_value()) << label;
      if (truth) {
        EXPECT_EQ(**kept_after, *truth) << label;
        EXPECT_EQ(*kept_after == *kept_before, c.unchanged) << label;
      }
    }
  }
}

TEST(GrokStoreCache, a_parse_confirmed_by_its_bytes_once_settled_is_served_on_the_identity_alone) {
  ScratchDir dir;
  auto const path = dir / "grok-oauth.json";
  ASSERT_TRUE(store::write_store_atomic(path, store_of_version(1, "at-1")));
  runtime::ManualClock clock(std::chrono::milliseconds(0), test_support::file_changed_at(path));
  StoreReadCache cache(clock);
  ASSERT_TRUE(cache.read(path));
  ASSERT_TRUE(cache.read(path));  // just written: its bytes vouch, and it stays unsettled
  ASSERT_TRUE(cache.read(path));
  EXPECT_EQ(cache.spared().on_bytes, 2u);
  EXPECT_EQ(cache.spared().on_identity, 0u);
  clock.set_system_now(clock.system_now() + fs::kCoarseFileTimeGranularity + std::chrono::seconds(1));
  ASSERT_TRUE(cache.read(path));  // settled now: confirmed by its bytes once more, then kept as settled
  auto served = cache.read(path);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->grant->access_token, "at-1");
  EXPECT_EQ(cache.spared().on_bytes, 3u);
  EXPECT_EQ(cache.spared().on_identity, 1u);
  // Another file at the same moment is a file of its own.
  auto const other = dir / "other.json";
  ASSERT_TRUE(store::write_store_atomic(other, store_of_version(7, "at-7")));
  auto read_other = cache.read(other);
  ASSERT_TRUE(read_other);
  EXPECT_EQ(read_other->grant->access_token, "at-7");
}

// A missing file reads as the empty store each time, as one snapshot (so what callers key by it
// is built once), and the files that then appear and go are read as they are.
TEST(GrokStoreCache, a_missing_file_reads_as_one_empty_snapshot_until_a_file_appears) {
  ScratchDir dir;
  auto const path = dir / "grok-oauth.json";
  runtime::ManualClock clock(std::chrono::milliseconds(0), runtime::system_clock().system_now());
  StoreReadCache cache(clock);
  auto const first = cache.read_shared(path);
  auto const second = cache.read_shared(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(**first, GrokCredentialStore{});
  EXPECT_EQ(*first, *second);
  ASSERT_TRUE(store::write_store_atomic(path, GrokCredentialStore{}));
  auto const written = cache.read_shared(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(**written, GrokCredentialStore{});
  ASSERT_TRUE(store::write_store_atomic(path, store_of_version(1, "at-1")));
  auto const signed_in = cache.read_shared(path);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(**signed_in, store_of_version(1, "at-1"));
  std::filesystem::remove(path);
  auto const gone = cache.read_shared(path);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, *first);
}

}  // namespace
}  // namespace quillop::grok_auth
