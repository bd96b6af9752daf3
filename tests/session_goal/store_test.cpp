/*
 * Checks how session goals travel between memory and their JSON file: serialize fixes the bytes,
 * persist writes them under a lock, and load validates them and rebuilds the map keyed by session.
 * A load can also write: when it finds a stored turn it clears it and saves the result, and it
 * fails if that save fails. Each test has its own scratch folder and passes a fixed load time, so
 * recovered timestamps can be compared exactly. Lock conflicts are produced by taking the store's
 * lock in the test before the call.
 */
#include "session_goal/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/file_lock.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/timings.hpp"
#include "support/scratch.hpp"

namespace quillop::session_goal {
namespace {

using test_support::entries_of;
using test_support::read_file;
using test_support::write_file;

// No fraction of a second, so the times appear in the JSON without decimals.
UtcDateTime at_seconds(std::int64_t seconds) {
  return UtcDateTime{seconds, 0};
}
// 2023-11-14T22:13:20Z, the createdAt expected in the layout test.
constexpr std::int64_t kBaseSeconds = 1'700'000'000;

// Sets only what a valid goal needs. The remaining fields keep their defaults, such as revision 1,
// and the layout test pins how those are written.
SessionGoal stored_goal(std::string id, std::string session) {
  SessionGoal goal;
  goal.id = std::move(id);
  goal.workspace_path = "/w";
  goal.session_id = std::move(session);
  goal.objective = "o";
  goal.created_at = at_seconds(kBaseSeconds);
  goal.updated_at = at_seconds(kBaseSeconds);
  return goal;
}

// The key is a copy because the goal must keep its own session id. emplace keeps the first goal of
// a session and drops a second, so the duplicate-session case has to be written as text instead.
GoalMap map_of(std::vector<SessionGoal> goals) {
  GoalMap out;
  for (auto& goal : goals) {
    auto key = goal.session_id;
    out.emplace(std::move(key), std::move(goal));
  }
  return out;
}

// The lock options of the tests: short, so that a held lock fails within a test's patience.
fs::file_lock::FileLockOptions quick_lock() {
  // A held lock is polled every 10 ms and given up after 100 ms. The 30 s stale age lies far
  // beyond that, so a lock a test has just taken does not count as abandoned.
  return {.timeout = std::chrono::milliseconds(100),
          .stale_after = std::chrono::seconds(30),
          .poll = std::chrono::milliseconds(10)};
}

class GoalStoreTest : public ::testing::Test {
 protected:
  // The data folder does not exist at first, which lets the tests see whether a call creates it.
  std::filesystem::path path() const { return scratch_ / "data" / "session_goals.json"; }
  std::expected<GoalMap, std::string> load() const {
    // Loads 100 s after the goals' own timestamps, so a goal changed by the recovery can be told
    // from an untouched one by updated_at.
    return store::load(path(), at_seconds(kBaseSeconds + 100), quick_lock());
  }
  void store_text(std::string const& text) const {
    std::filesystem::create_directories(path().parent_path());
    write_file(path(), text);
  }
  test_support::ScratchDir scratch_;
};

TEST_F(GoalStoreTest, writes_an_empty_store_as_four_lines) {
  auto bytes = store::serialize({});
  ASSERT_TRUE(bytes);
  // The last brace ends the file; no newline follows.
  EXPECT_EQ(*bytes, "{\n  \"schemaVersion\": 1,\n  \"goals\": []\n}");
}

TEST_F(GoalStoreTest, writes_goals_sorted_by_id_in_the_indented_layout) {
  auto first = stored_goal("goal_b", "s1");
  first.objective = "完成 \"x\"\n";
  first.end_conditions.deadline = at_seconds(kBaseSeconds + 60);
  // Ids and sessions are ordered differently: by session the goals would come out as b, a, ab,
  // while the file must list a, ab, b.
  auto bytes = store::serialize(map_of({first, stored_goal("goal_a", "s2"), stored_goal("goal_ab", "s3")}));
  ASSERT_TRUE(bytes);
  // The closing quote belongs to the search text; without it goal_a would also match inside
  // goal_ab.
  auto const a = bytes->find("\"goal_a\"");
  auto const ab = bytes->find("\"goal_ab\"");
  auto const b = bytes->find("\"goal_b\"");
  EXPECT_LT(a, ab);
  EXPECT_LT(ab, b);
  // Characters outside ASCII are written as they are, while quotes and newlines are escaped. The
  // deadline is the base time plus 60 s, 22:14:20. A goal without a current turn or a terminal
  // reason has no key for them.
  auto const expected_b =
      "    {\n"
      "      \"id\": \"goal_b\",\n"
      "      \"workspacePath\": \"/w\",\n"
      "      \"sessionId\": \"s1\",\n"
      "      \"objective\": \"完成 \\\"x\\\"\\n\",\n"
      "      \"status\": \"active\",\n"
      "      \"endConditions\": {\n"
      "        \"deadline\": \"2023-11-14T22:14:20Z\",\n"
      "        \"aiCanExit\": true\n"
      "      },\n"
      "      \"notifyEnabled\": true,\n"
      "      \"permissionMode\": \"\",\n"
      "      \"turnCount\": 0,\n"
      "      \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
      "      \"updatedAt\": \"2023-11-14T22:13:20Z\",\n"
      "      \"totalDurationMs\": 0,\n"
      "      \"totalTokens\": 0,\n"
      "      \"revision\": 1,\n"
      "      \"controlRevision\": 1,\n"
      "      \"consecutiveFailures\": 0\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_TRUE(bytes->ends_with(expected_b)) << *bytes;
  EXPECT_TRUE(bytes->starts_with(
      "{\n  \"schemaVersion\": 1,\n  \"goals\": [\n    {\n      \"id\": \"goal_a\",\n"));
}

TEST_F(GoalStoreTest, a_missing_file_is_an_empty_store_and_writes_nothing) {
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->empty());
  // The lock file would lie in the same folder, so its absence also shows that no lock file was
  // left there.
  EXPECT_FALSE(std::filesystem::exists(path().parent_path()));
}

TEST_F(GoalStoreTest, persisting_creates_the_folder_and_reads_back_the_same_goals) {
  auto goals = map_of({stored_goal("goal_a", "s1"), stored_goal("goal_b", "s2")});
  ASSERT_TRUE(store::persist_blocking(path(), goals, quick_lock()));
  // The file holds exactly the bytes of serialize, with nothing added by the write.
  EXPECT_EQ(read_file(path()), *store::serialize(goals));
  EXPECT_EQ(entries_of(path().parent_path()), (std::set<std::string>{"session_goals.json"}))
      << "no temporary and no lock left behind";
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  // Equal only because neither goal holds a turn; load would clear one and raise that goal's
  // revision.
  EXPECT_EQ(*loaded, goals);
}

TEST_F(GoalStoreTest, refuses_damaged_files_with_the_load_texts_and_leaves_them_as_they_were) {
  auto const shown = path().string();
  struct Case {
    std::string name;
    std::string text;
    std::string wanted_prefix;
  };
  std::string const goal = stored_text(stored_goal("goal_a", "s1"));
  // The byte-order mark alone fails because nothing is left to parse behind it, not because of the
  // mark. Bytes that are not UTF-8 get their own message, and the last case repeats a whole goal
  // but is reported by its session id.
  std::vector<Case> const cases{
      {"empty", "", "Session Goal store is invalid JSON at " + shown + ": "},
      {"only a byte-order mark", "\xEF\xBB\xBF",
       "Session Goal store is invalid JSON at " + shown + ": "},
      {"only blanks", " \n\t", "Session Goal store is invalid JSON at " + shown + ": "},
      {"goals without a version", R"({"goals":[]})",
       "Session Goal store is invalid JSON at " + shown + ": "},
      {"text after the object", R"({"schemaVersion":1} x)",
       "Session Goal store is invalid JSON at " + shown + ": "},
      {"a repeated version", R"({"schemaVersion":1,"schemaVersion":1})",
       "Session Goal store is invalid JSON at " + shown + ": "},
      {"not UTF-8", "{\"schemaVersion\":1,\"x\":\"\xFF\"}",
       "Session Goal store is not valid UTF-8 at " + shown + ": "},
      {"another schema", R"({"schemaVersion":2,"goals":[]})",
       "Unsupported Session Goal schema 2 at " + shown + " (expected 1)"},
      {"two goals of one session", R"({"schemaVersion":1,"goals":[)" + goal + "," + goal + "]}",
       "Session Goal store contains duplicate Session ids at " + shown},
  };
  for (auto const& item : cases) {
    store_text(item.text);
    auto loaded = load();
    ASSERT_FALSE(loaded) << item.name;
    // Only the start is compared, since the parser's detail follows the colon.
    EXPECT_TRUE(loaded.error().starts_with(item.wanted_prefix))
        << item.name << ": " << loaded.error();
    EXPECT_EQ(read_file(path()), item.text) << item.name;
  }
}

TEST_F(GoalStoreTest, refuses_goals_that_break_the_identity_invariants) {
  // Each case breaks one field of an otherwise valid goal. Blank includes the ideographic space
  // U+3000, not just ASCII blanks, and both revisions count from 1, so 0 is refused.
  std::vector<std::pair<std::string, std::function<void(SessionGoal&)>>> const cases{
      {"blank objective", [](SessionGoal& goal) { goal.objective = " \u3000\t"; }},
      {"blank workspace", [](SessionGoal& goal) { goal.workspace_path = ""; }},
      {"provisional session", [](SessionGoal& goal) { goal.session_id = "pending-1"; }},
      {"revision 0", [](SessionGoal& goal) { goal.revision = 0; }},
      {"control revision 0", [](SessionGoal& goal) { goal.control_revision = 0; }},
  };
  for (auto const& [name, breakage] : cases) {
    auto goal = stored_goal("goal_a", "s1");
    breakage(goal);
    store_text(R"({"schemaVersion":1,"goals":[)" + stored_text(goal) + "]}");
    auto loaded = load();
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error(),
              "Session Goal store contains an invalid Goal identity at " + path().string())
        << name;
    // The same rule guards writing: serialize refuses the goal too, so it cannot reach the disk.
    // Its message has no path, because serialize is not given one.
    EXPECT_EQ(store::serialize(map_of({goal})).error(),
              "Session Goal store contains an invalid Goal identity")
        << name;
  }
}

TEST_F(GoalStoreTest, reads_a_byte_order_mark_a_missing_goal_list_and_unknown_keys) {
  store_text("\xEF\xBB\xBF{\"schemaVersion\":1,\"extra\":true}");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->empty());
  // The mark and the unknown key are still there: with no turn to clear, load does not rewrite the
  // file in its own layout.
  EXPECT_EQ(read_file(path()), "\xEF\xBB\xBF{\"schemaVersion\":1,\"extra\":true}")
      << "a load alone writes nothing";
}

// Three goals show the limits of the recovery: a canceled goal still loses its turn, a revision at
// its maximum stays there, and a goal without a turn is left alone.
TEST_F(GoalStoreTest, clears_a_stored_turn_at_load_and_writes_the_recovery_back) {
  auto held = stored_goal("goal_a", "s1");
  held.revision = 4;
  held.control_revision = 2;
  held.status = GoalStatus::canceled;
  held.current_turn = GoalTurnAuthority{
      .queue_id = "q", .turn_number = 1, .sidecar_generation = 3, .created_at = at_seconds(kBaseSeconds)};
  auto saturated = stored_goal("goal_b", "s2");
  saturated.revision = UINT64_MAX;
  saturated.current_turn = held.current_turn;
  auto untouched = stored_goal("goal_c", "s3");
  store_text(*store::serialize(map_of({held, saturated, untouched})));

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  auto const& recovered = loaded->at("s1");
  EXPECT_FALSE(recovered.current_turn);
  // Clearing the turn raises the revision from 4 to 5. The control revision stays at 2, as the
  // goal's status was not changed.
  EXPECT_EQ(recovered.revision, 5u);
  EXPECT_EQ(recovered.control_revision, 2u);
  EXPECT_EQ(recovered.status, GoalStatus::canceled);
  EXPECT_EQ(recovered.updated_at, at_seconds(kBaseSeconds + 100));
  // Saturates instead of wrapping to 0, a revision the identity check would refuse at the next
  // load.
  EXPECT_EQ(loaded->at("s2").revision, UINT64_MAX);
  EXPECT_EQ(loaded->at("s3"), untouched);
  // The cleared turns are on disk before load returns, so a second load would find nothing to
  // recover.
  EXPECT_EQ(read_file(path()), *store::serialize(*loaded));
}

TEST_F(GoalStoreTest, a_recovery_that_cannot_take_the_lock_fails_the_load_and_keeps_the_file) {
  auto held = stored_goal("goal_a", "s1");
  held.current_turn = GoalTurnAuthority{.queue_id = "q", .created_at = at_seconds(kBaseSeconds)};
  auto const text = *store::serialize(map_of({held}));
  store_text(text);
  // Held until the test ends, so the recovery's write runs into its 100 ms timeout. The load then
  // fails as a whole and hands out no goals whose recovery is not on disk.
  auto lock = fs::file_lock::acquire_blocking(store::lock_path(path()), quick_lock());
  ASSERT_TRUE(lock);
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Session Goal startup recovery could not be persisted at " +
                                path().string() +
                                ": [file-lock] File busy: could not acquire lock " +
                                store::lock_path(path()).string() + " within 100ms; retry");
  // The turn is still stored, so a later load can attempt the same recovery again.
  EXPECT_EQ(read_file(path()), text);
}

TEST_F(GoalStoreTest, a_failed_write_leaves_the_previous_file_and_no_temporary) {
  std::filesystem::create_directories(path());  // a folder where the file belongs
  auto written = store::write_atomic(path(), "{}");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("[file-lock] I/O error: "))
      << written.error().text();
  // The folder blocking the name is the sole entry left, so the failed write has removed its
  // temporary.
  EXPECT_EQ(entries_of(path().parent_path()), (std::set<std::string>{"session_goals.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

TEST_F(GoalStoreTest, persisting_on_the_blocking_pool_reports_a_held_lock_with_its_text) {
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto goals = map_of({stored_goal("goal_a", "s1")});
  auto lock = fs::file_lock::acquire_blocking(store::lock_path(path()), quick_lock());
  ASSERT_TRUE(lock);
  // The lock is waited for on the pool's single blocking thread while this thread holds it. The
  // lock's text comes back unchanged, without the recovery prefix that load puts before it.
  auto refused = runtime.block_on(store::persist(runtime, path(), goals, quick_lock()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "[file-lock] File busy: could not acquire lock " +
                                 store::lock_path(path()).string() + " within 100ms; retry");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(GoalStoreTest, uses_the_lock_parameters_of_the_shared_protocol) {
  // Scaling by 0.01 must not reach the lock: 5 s would become 50 ms, and this process would give
  // up on a lock far sooner than the protocol allows.
  auto const options = store::lock_options(GoalTimings{}.scaled(0.01));
  EXPECT_EQ(options.timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.stale_after, std::chrono::seconds(30));
  EXPECT_EQ(options.poll, std::chrono::milliseconds(50));
  // The suffix is appended to the whole file name and does not replace .json.
  EXPECT_EQ(store::lock_path("/d/session_goals.json"),
            std::filesystem::path("/d/session_goals.json.lock"));
}

}  // namespace
}  // namespace quillop::session_goal
