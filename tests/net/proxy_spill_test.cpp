/*
 * Checks how a response body is kept in memory while small and written to a refs folder once it
 * passes a limit. Chunks from a scripted source go through stream_response_body, which returns
 * either the inline bytes or a URL for a stored body with its metadata file. The manager shared by
 * these calls counts reserved bytes and refuses to spill until the inventory of leftover files is
 * complete, so most tests mark it complete first. Id choice, debt measurement and origin parsing
 * are tested on their own.
 */
#include "net/proxy_spill.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace quillop::net::proxy_spill {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string for a file that cannot be opened as well as for an empty one.
std::string read_all(fsys::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(fsys::path const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted because directory_iterator has no fixed order. A missing folder counts as empty, since
// refs need not exist before the first spill.
std::vector<std::string> names_in(fsys::path const& dir) {
  std::vector<std::string> names;
  if (!fsys::exists(dir)) return names;
  for (auto const& entry : fsys::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Hands out `chunks` in order, then the end (or `error` when set).
NextChunk chunks_of(std::vector<std::string> chunks, std::optional<std::string> error = {}) {
  // Copies of the returned function share one position through this pointer, so a copy does not
  // start over. The coroutine reads its captures from the lambda object, which must therefore
  // outlive the awaitable it returned.
  auto state =
      std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(chunks), 0);
  return
      [state,
       error]() -> boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
        if (state->second < state->first.size())
          co_return std::optional<std::string>(state->first[state->second++]);
        if (error) co_return std::unexpected(*error);
        co_return std::optional<std::string>();
      };
}

// Exactly 32 lower-case hex digits, the form the spill code accepts as an id.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";

class SpillStore : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<ProxySpillManager>(scratch / "refs", runtime, clock);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  // The id source gives the same id each time, which makes file names predictable but means that a
  // second spill in one test collides unless the first one's files are removed.
  std::expected<StreamedBody, std::string> read(std::vector<std::string> chunks, BodyLimits limits,
                                                bool from_start = false,
                                                std::string type = "text/plain") {
    return run(stream_response_body(chunks_of(std::move(chunks)), limits, std::move(type),
                                    "http://127.0.0.1:31415/x", manager, from_start,
                                    [] { return std::string(kId); }));
  }
  fsys::path refs() const { return scratch / "refs"; }

  test_support::ScratchDir scratch;
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  std::shared_ptr<ProxySpillManager> manager;
};

TEST_F(SpillStore, KeepsABodyOfTheInlineLimitInMemoryAndSpillsOneByteMore) {
  run(manager->mark_inventory_complete());
  // The total limit comes first, then the inline limit. Ten bytes fit the inline limit of 10 and
  // leave no file; the eleventh byte moves the whole body to disk, including the two chunks
  // already held.
  BodyLimits const limits{64, 10, true};
  auto kept = read({"01234", "56789"}, limits);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(std::get<InlineBody>(*kept), "0123456789");
  EXPECT_TRUE(names_in(refs()).empty());

  auto spilled = read({"01234", "56789", "X"}, limits);
  ASSERT_TRUE(spilled) << spilled.error();
  auto const& body = std::get<SpilledBody>(*spilled);
  EXPECT_EQ(body,
            (SpilledBody{std::string("http://127.0.0.1:31415/refs/") + kId, "text/plain", 11}));
  // A published body is always a pair: the bytes under the bare id and the metadata beside them.
  EXPECT_EQ(names_in(refs()), (std::vector<std::string>{kId, std::string(kId) + ".meta.json"}));
  EXPECT_EQ(read_all(refs() / kId), "0123456789X");
  // 1,700,000,000,000 ms on the manual clock, plus an hour.
  EXPECT_EQ(
      read_all(refs() / (std::string(kId) + ".meta.json")),
      std::string(R"({"expiresAt":1700003600000,"id":")") + kId +
          R"(","kind":"ref","mimetype":"text/plain","preview":"MDEyMzQ1Njc4OVg=","sizeBytes":11})");
  auto state = run(manager->snapshot());
  EXPECT_EQ(state.reserved, 0u) << "a committed spill returns its reservation";
}

TEST_F(SpillStore, AnEmptyBodySpilledFromTheStartIsPublishedEmpty) {
  run(manager->mark_inventory_complete());
  // With from_start set even a body without a single chunk is stored, and the empty type is
  // replaced by the general binary one.
  auto spilled = read({}, {64, 10, true}, true, "");
  ASSERT_TRUE(spilled) << spilled.error();
  EXPECT_EQ(std::get<SpilledBody>(*spilled).mimetype, "application/octet-stream");
  EXPECT_EQ(read_all(refs() / kId), "");
  EXPECT_NE(
      read_all(refs() / (std::string(kId) + ".meta.json")).find(R"("preview":"","sizeBytes":0})"),
      std::string::npos);
}

TEST_F(SpillStore, ABodyOverTheTotalLimitFailsAndLeavesNothing) {
  run(manager->mark_inventory_complete());
  // Ten bytes and two make 12, which is still allowed; ten and three make 13 and fail. The first
  // chunk alone exceeds the inline limit of 4, so the spill has begun by the time the total is
  // passed and has to be undone.
  BodyLimits const limits{12, 4, true};
  auto exact = read({"0123456789", "ab"}, limits);
  ASSERT_TRUE(exact) << exact.error();
  // The first body was published under the fixed id; left there, it would collide with the next
  // spill.
  fsys::remove_all(refs());

  auto over = read({"0123456789", "abc"}, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "[proxy] response body exceeds 12 byte limit");
  EXPECT_TRUE(names_in(refs()).empty());
  EXPECT_EQ(run(manager->snapshot()).reserved, 0u);
}

TEST_F(SpillStore, AnUpstreamErrorCleansUpTheSpill) {
  run(manager->mark_inventory_complete());
  // Ten bytes against an inline limit of 4 start a spill before the source fails, so there is
  // something to clean up.
  auto failed = run(stream_response_body(chunks_of({"0123456789"}, "connection reset"),
                                         {64, 4, true}, "", "http://127.0.0.1:1/x", manager, false,
                                         [] { return std::string(kId); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "[proxy] upstream stream error: connection reset");
  EXPECT_TRUE(names_in(refs()).empty());
}

TEST_F(SpillStore, RefusesSpillsUntilTheInventoryHasRunButKeepsInlineBodies) {
  // Nothing has marked the inventory complete here. Eleven bytes need the store and are refused,
  // while the four below stay in memory and do not depend on it.
  auto refused = read({"0123456789X"}, {64, 10, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "[proxy] startup ref inventory is incomplete; refusing new spill");
  auto kept = read({"0123"}, {64, 10, true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<InlineBody>(*kept), "0123");
}

TEST_F(SpillStore, TheStartUpInventoryRemovesHalfWrittenRefsOnly) {
  fsys::create_directories(refs());
  std::string const lone = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  std::string const paired = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  struct Case {
    std::string name;
    bool stays;
  };
  // Each name is judged by its form and, for a bare id, by whether its metadata exists. Three of
  // the eight go: the lone body and the two .part files that start with eight lower-case hex
  // digits.
  std::vector<Case> const cases = {
      {lone, false},   // a body whose metadata never came
      {paired, true},  // a published pair
      {paired + ".meta.json", true},
      {"12345678.part", false},  // 8 hex digits
      {"cccccccc.meta.json.part", false},
      {"abc.part", true},       // too short an id
      {"ABCDEF12.part", true},  // upper case is not ours
      {"notes.txt", true},
  };
  for (auto const& c : cases) put(refs() / c.name, "x");
  // Besides removing files this marks the inventory complete, which the spill at the end relies
  // on.
  auto removed = run(manager->recover_startup_orphans());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3u);
  for (auto const& c : cases) EXPECT_EQ(fsys::exists(refs() / c.name), c.stays) << c.name;
  // The store is open now.
  auto spilled = read({"0123456789X"}, {64, 10, true});
  EXPECT_TRUE(spilled) << spilled.error();
}

TEST_F(SpillStore, AMissingRefsFolderCompletesTheInventory) {
  auto removed = run(manager->recover_startup_orphans());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(run(manager->snapshot()).inventory_complete);
}

TEST(SpillBudget, GrantsUpToTheBudgetAndNamesTheNumbersWhenItCannot) {
  test_support::ScratchDir scratch;
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  auto manager = std::make_shared<ProxySpillManager>(scratch / "refs", runtime, clock);
  // reserve works without a completed inventory. Leaving ten bytes free makes 11 one too many:
  // 1073741824 - 10 = 1073741814 in use. The refusal reserves nothing, so the request for ten
  // afterwards fills the budget exactly.
  ASSERT_TRUE(runtime.block_on(manager->reserve(kSpillBudget - 10)));
  auto over = runtime.block_on(manager->reserve(11));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "[proxy] spill budget exceeded: requested 11 bytes with 1073741814 of 1073741824 bytes "
            "in use");
  EXPECT_TRUE(runtime.block_on(manager->reserve(10)));
}

TEST(SpillIds, RefusesAnIdThatIsNotThirtyTwoHexDigitsAndGivesUpAfterEightCollisions) {
  test_support::ScratchDir scratch;
  runtime::Runtime runtime;
  runtime::ManualClock clock;
  auto manager = std::make_shared<ProxySpillManager>(scratch / "refs", runtime, clock);
  runtime.block_on(manager->mark_inventory_complete());
  // A malformed id ends the attempt at once with its own error; it is not retried as a collision
  // is.
  auto bad = runtime.block_on(init_spill_with(manager, [] { return std::string("ABC"); }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "[proxy] ref id source returned a non-32-hex id");

  fsys::create_directories(scratch / "refs");
  // The body already published under the id makes every attempt fail, since the source keeps
  // returning the same one.
  put(scratch / "refs" / kId, "published");
  auto collided = runtime.block_on(init_spill_with(manager, [] { return std::string(kId); }));
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error(), "[proxy] ref commit collided 8 times");
  EXPECT_FALSE(fsys::exists(scratch / "refs" / (std::string(kId) + ".part")))
      << "each claim is taken back";
}

TEST(SpillDebt, ASecondNameOfAPublishedBodyIsNotDebt) {
  test_support::ScratchDir scratch;
  put(scratch / "deadbeef", "1234");
  put(scratch / "deadbeef.meta.json", "{}");
  // The .part name is a second link to the published file's bytes, so removing it would free
  // nothing and it counts as 0.
  fsys::create_hard_link(scratch / "deadbeef", scratch / "deadbeef.part");
  put(scratch / "cafebabe.part", "123456");
  EXPECT_EQ(measure_remaining_debt({scratch / "deadbeef.part"}), 0u);
  // Just the six bytes of the unpublished file count. In the last check a path that does not exist
  // gives nullopt, which is kept apart from a debt of zero.
  EXPECT_EQ(measure_remaining_debt({scratch / "cafebabe.part", scratch / "deadbeef.part"}), 6u);
  EXPECT_EQ(measure_remaining_debt({}), 0u);
  EXPECT_EQ(measure_remaining_debt({scratch / "gone"}), std::nullopt);
}

TEST(SpillOrigin, NamesSchemeHostAndAPortOnlyWhenGiven) {
  struct Case {
    char const* url;
    std::optional<std::string> origin;
  };
  // Path and query are dropped, the brackets of an IPv6 host stay, and no default port is filled
  // in for https. Text that is not a URL has no origin.
  for (auto const& c : std::vector<Case>{{"http://127.0.0.1:31415/x", "http://127.0.0.1:31415"},
                                         {"http://[::1]:8080/x", "http://[::1]:8080"},
                                         {"https://example.com/a?b", "https://example.com"},
                                         {"not a url", std::nullopt}})
    EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace quillop::net::proxy_spill
