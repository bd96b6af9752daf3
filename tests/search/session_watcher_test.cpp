// The session watcher: the snapshot of `sessions.json`, how a batch of changed paths becomes
// sessions to delete and reindex, and the thread over real files with scaled timings.

#include "search/watcher.hpp"

#include "session_indexer_support.hpp"

#include "json/json.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace quillop::search::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using quillop::fs::FileEvent;
using quillop::fs::FileEventKind;
using watcher::plan_batch;
using watcher::read_snapshot;
using watcher::SessionSnapshot;
using watcher::Snapshot;

using SessionWatcherTest = SessionData;

// Each case compares the whole map from session id to title and last-active text, so an extra
// entry fails just as a missing one does. A title or time that is absent or no string becomes an
// empty string, but a row without a string id yields no entry. Content that is no readable JSON
// array gives an empty map.
TEST_F(SessionWatcherTest, ReadsTheSnapshotOfTheSessionList) {
  struct Case {
    char const* name;
    std::optional<std::string> content;  // none: no file
    Snapshot snapshot;
  };
  Case const cases[] = {
      {"rows", R"([{"id":"a","title":"A","lastActiveAt":"t1","status":"x"},{"id":"b"}])",
       {{"a", {"A", "t1"}}, {"b", {"", ""}}}},
      {"byte-order mark", "\xEF\xBB\xBF[{\"id\":\"a\",\"title\":\"A\"}]", {{"a", {"A", ""}}}},
      {"later duplicate wins", R"([{"id":"a","title":"first"},{"id":"a","title":"second"}])",
       {{"a", {"second", ""}}}},
      {"odd rows skipped", R"([1,"a",null,{"id":5},{"title":"no id"},{"id":"a","title":7,"lastActiveAt":null}])",
       {{"a", {"", ""}}}},
      {"an object", R"({"id":"a"})", {}},
      {"not json", "[{", {}},
      {"not UTF-8", "[{\"id\":\"\xFF\"}]", {}},
      {"missing", std::nullopt, {}},
  };
  for (auto const& c : cases) {
    // Removing the file first lets the "missing" case meet no file instead of the one an earlier
    // case wrote. The error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    fsys::remove(data_dir() / "sessions.json", ignored);
    if (c.content) test_support::write_file(data_dir() / "sessions.json", *c.content);
    EXPECT_EQ(read_snapshot(data_dir() / "sessions.json"), c.snapshot) << c.name;
  }
}

TEST_F(SessionWatcherTest, SortsTheChangedPathsOfABatch) {
  // Of the transcripts named in the cases, "live" has a file and "gone" has none. The nested and
  // loose files really exist, so their empty results come from where they lie, not from absence.
  write_transcript("live", "");
  fsys::create_directories(sessions_dir() / "sub");
  test_support::write_file(sessions_dir() / "sub" / "nested.jsonl", "");
  test_support::write_file(data_dir() / "loose.jsonl", "");

  struct Case {
    char const* name;
    std::vector<fsys::path> paths;
    std::set<std::string> changed;
    std::set<std::string> deleted;
  };
  Case const cases[] = {
      {"a present transcript", {transcript("live")}, {"live"}, {}},
      // Created and removed again within the batch: its state now decides.
      {"a transcript gone by now", {transcript("gone")}, {}, {"gone"}},
      {"reported twice", {transcript("live"), transcript("live")}, {"live"}, {}},
      {"no stem", {sessions_dir() / ".jsonl"}, {}, {}},
      {"another suffix", {sessions_dir() / "live.json"}, {}, {}},
      {"in a sub-folder", {sessions_dir() / "sub" / "nested.jsonl"}, {}, {}},
      {"in the data folder", {data_dir() / "loose.jsonl"}, {}, {}},
      {"the folder itself", {sessions_dir()}, {}, {}},
      {"not UTF-8", {sessions_dir() / "\xFF.jsonl"}, {}, {}},
  };
  for (auto const& c : cases) {
    std::vector<FileEvent> events;
    // Every event says modified, even for the missing transcript, so "gone" can land in deleted
    // only through a look at the disk.
    for (auto const& path : c.paths) events.push_back({path, FileEventKind::modified});
    // The snapshot starts empty and no case reports sessions.json, so the expected ids come from
    // the transcript paths alone.
    Snapshot held;
    auto const plan = plan_batch(events, data_dir(), held);
    EXPECT_EQ(plan.changed, c.changed) << c.name;
    EXPECT_EQ(plan.deleted, c.deleted) << c.name;
  }
}

// The three stages share one snapshot, which plan_batch replaces through its reference parameter.
// Their order matters: each stage's expected ids follow from the list that the stage before it
// left behind.
TEST_F(SessionWatcherTest, ComparesTheSessionListWithTheSnapshotItHolds) {
  Snapshot const before = {{"same", {"S", "t"}}, {"renamed", {"R", "t"}}, {"active", {"A", "t"}},
                           {"dropped", {"D", "t"}}, {"file-gone", {"F", "t"}}};
  // Against the held snapshot, "same" differs only in status, which the snapshot does not keep, so
  // it is no change. "renamed" differs in its title (R to R2) and "active" in its time (t to t2),
  // "fresh" is new, and "dropped" has no row any more.
  write_rows(array{object{{"id", "same"}, {"title", "S"}, {"lastActiveAt", "t"}, {"status", "changed"}},
                   object{{"id", "renamed"}, {"title", "R2"}, {"lastActiveAt", "t"}},
                   object{{"id", "active"}, {"title", "A"}, {"lastActiveAt", "t2"}},
                   object{{"id", "fresh"}, {"title", "N"}},
                   object{{"id", "file-gone"}, {"title", "F"}, {"lastActiveAt", "t"}}});
  // "fresh" gets a file while "file-gone" never does. The latter is therefore deleted although its
  // row is unchanged.
  write_transcript("fresh", "");
  Snapshot held = before;
  // The session list may be reported under any folder; the new session's file in the same batch.
  auto const plan = plan_batch({{data_dir() / "sessions.json", FileEventKind::modified},
                                {transcript("fresh"), FileEventKind::created},
                                {transcript("file-gone"), FileEventKind::removed}},
                               data_dir(), held);
  EXPECT_EQ(plan.changed, (std::set<std::string>{"renamed", "active", "fresh"}));
  EXPECT_EQ(plan.deleted, (std::set<std::string>{"dropped", "file-gone"}));
  // "fresh" is reported twice, by its new row and by its file, but counts once: renamed, active
  // and fresh make three.
  EXPECT_EQ(plan.changed_seen, 3u);
  EXPECT_EQ(plan.deleted_seen, 2u);
  // The held snapshot has moved on to the new list, so the next batch is compared with this state
  // and not with the starting one.
  EXPECT_EQ(held, read_snapshot(data_dir() / "sessions.json"));

  // An unreadable list deletes everything held; the next good read brings it all back.
  test_support::write_file(data_dir() / "sessions.json", "[{");
  auto const emptied = plan_batch({{data_dir() / "sessions.json", FileEventKind::modified}}, data_dir(), held);
  EXPECT_TRUE(emptied.changed.empty());
  // The five are same, renamed, active, fresh and file-gone. "dropped" left the snapshot in the
  // first batch, while "file-gone" stayed in it because its row is still listed.
  EXPECT_EQ(emptied.deleted.size(), 5u);
  write_rows(array{object{{"id", "same"}, {"title", "S"}}});
  auto const back = plan_batch({{data_dir() / "sessions.json", FileEventKind::modified}}, data_dir(), held);
  // The snapshot was emptied by the unreadable list, so "same" counts as new here.
  EXPECT_EQ(back.changed, std::set<std::string>{"same"});

  // Deletion wins over change, but the trace still counts the change it saw.
  write_transcript("same", "");
  fsys::remove(transcript("same"));
  write_rows(array{object{{"id", "same"}, {"title", "S2"}}});
  // The title going from S to S2 marks "same" as changed, and its missing file marks it as
  // deleted, both in one batch.
  auto const both = plan_batch({{data_dir() / "sessions.json", FileEventKind::modified},
                                {transcript("same"), FileEventKind::removed}},
                               data_dir(), held);
  EXPECT_TRUE(both.changed.empty());
  EXPECT_EQ(both.deleted, std::set<std::string>{"same"});
  EXPECT_EQ(both.changed_seen, 1u);
}

TEST_F(SessionWatcherTest, ABatchReindexesAndDeletesAndTracesWhatItDid) {
  write_rows(array{row("s1", "One"), row("s2", "Two")});
  write_transcript("s1", line("m1", "user", "hello"));
  write_transcript("s2", line("m2", "user", "bye"));
  auto index = SessionIndex::create(index_dir(), data_dir(), session_indexer::index_all_sessions);
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE((*index)->index_all_sessions());
  Snapshot held = read_snapshot(data_dir() / "sessions.json");

  fsys::remove(transcript("s2"));
  append_transcript("s1", line("m3", "assistant", "again"));
  test_support::LogCapture log;
  // The row of s2 is still listed and sessions.json is not in the batch, so its deletion rests on
  // the missing transcript. The count of 2 in the trace is one changed plus one deleted session.
  watcher::handle_batch({{transcript("s1"), FileEventKind::modified}, {transcript("s2"), FileEventKind::removed}},
                        data_dir(), held, **index);
  EXPECT_TRUE(log.contains("[perf] trace=background_job phase=search_watcher_batch"));
  EXPECT_TRUE(log.contains("status=ok count=2 detail.changed=1 detail.deleted=1 detail.errors=0"));
  // s1: the title, and one message document that the appended line joined.
  EXPECT_EQ((*index)->doc_count().value_or(0), 2u);

  // An empty batch still writes its trace line. The capture also holds the first batch's line, but
  // that one says count=2 and cannot satisfy this check.
  watcher::handle_batch({}, data_dir(), held, **index);
  EXPECT_TRUE(log.contains("status=ok count=0 detail.changed=0 detail.deleted=0 detail.errors=0"));
}

TEST_F(SessionWatcherTest, TheThreadKeepsTheIndexCurrentUntilStopped) {
  write_rows(array{row("s1", "One")});
  write_transcript("s1", line("m1", "user", "hello"));
  auto index = SessionIndex::create(index_dir(), data_dir(), session_indexer::index_all_sessions);
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE((*index)->index_all_sessions());

  Timings timings;
  timings.watcher_debounce = 50ms;
  timings.watcher_max_delay = 200ms;
  // The capture has to exist before the thread is spawned, or the start line awaited below could
  // be missed.
  test_support::LogCapture log;
  auto handle = watcher::spawn_session_watcher(data_dir(), *index, timings);
  ASSERT_TRUE(handle);
  // Appending only after this line makes sure the watcher has reported its start. The 50ms in the
  // text also shows that the given timings reached it.
  ASSERT_TRUE(log.wait_for("[search] session watcher started (debounce=50ms, dir=\"" + sessions_dir().string() + "\")"));

  append_transcript("s1", line("m2", "assistant", "appended while running"));
  ASSERT_TRUE(log.wait_for("status=ok sessionId=s1"));
  EXPECT_TRUE(log.contains("count=1 detail.blocked_reason=none"));
  auto found = session_indexer::search(**index, "appended", 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->hits.size(), 1u);
  // The first line of s1 is from the user, so this role shows that the hit comes from the appended
  // line.
  EXPECT_EQ(found->hits[0].matched_role, "assistant");

  // A new session: its row and its file (one batch or two, as the debounce falls).
  write_rows(array{row("s1", "One"), row("s2", "Two")});
  write_transcript("s2", line("n1", "user", "brand new words"));
  // A failed search counts as not found yet, so the loop below simply tries again.
  auto findable = [&] {
    auto hits = session_indexer::search(**index, "brand", 10);
    return hits && hits->hits.size() == 1;
  };
  // Each batch ends with its trace line: look again after every new line, within a bound.
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for one line more than are captured now, for at most a second. A line that arrives
  // between the search and the count costs only that second, since the search is then repeated.
  while (!findable() && std::chrono::steady_clock::now() < deadline)
    log.wait_for_lines(log.lines().size() + 1, 1s);
  // The loop also ends at the deadline, so the result is checked once more.
  EXPECT_TRUE(findable());

  handle->stop();
  // A second stop on the same handle must do no harm.
  handle->stop();
}

TEST_F(SessionWatcherTest, AStartUpFailureEndsTheThreadWithItsReason) {
  fsys::remove_all(sessions_dir());
  // A regular file now occupies the folder's path, so the watcher cannot create the directory
  // there.
  test_support::write_file(sessions_dir(), "a file where the folder belongs");
  test_support::LogCapture log;
  write_rows(array{});
  auto index = SessionIndex::create(index_dir(), data_dir(), session_indexer::index_all_sessions);
  ASSERT_TRUE(index) << index.error();
  auto handle = watcher::spawn_session_watcher(data_dir(), *index, Timings{});
  // Spawning still returns a handle, because the failure arises in the thread and shows only in
  // the log.
  ASSERT_TRUE(handle);
  ASSERT_TRUE(log.wait_for("[search] session watcher terminated: create sessions dir failed: "));
  EXPECT_EQ(log.level_of("[search] session watcher terminated: "), log::LogLevel::error);
  handle->stop();
  EXPECT_FALSE(log.contains("session watcher started"));
}

}  // namespace
}  // namespace quillop::search::testing
