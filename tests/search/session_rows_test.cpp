// The session list a search reads: one parse per version of `sessions.json`, a version kept
// only once its times have settled, and every replacement seen by the next search.

#include "session_indexer_support.hpp"

#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "search/session_rows.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quillop::search::testing {
namespace {

namespace fsys = std::filesystem;
using boost::json::array;
using boost::json::object;

// A clock whose system time is the real one moved `ahead`: the files it judges carry real times.
std::chrono::milliseconds real_time_plus(std::chrono::seconds ahead) {
  return runtime::system_clock().system_now() + ahead;
}

class SessionRowsTest : public SessionData {
 protected:
  // Ten seconds ahead: every file written by the test has settled.
  runtime::ManualClock later{std::chrono::milliseconds(0), real_time_plus(std::chrono::seconds(10))};

  // Writes the list as the sidecar does: a temporary sibling renamed over the file.
  void replace_rows(array const& rows) const {
    auto const temporary = data_dir() / "sessions.json.tmp";
    std::ofstream(temporary) << json::serialize(rows);
    fsys::rename(temporary, data_dir() / "sessions.json");
  }
  // Rewrites the file's bytes in place, keeping its inode.
  void overwrite_in_place(std::string const& text) const {
    std::ofstream(data_dir() / "sessions.json", std::ios::in | std::ios::out) << text;
  }
};

TEST_F(SessionRowsTest, KeepsASettledVersionAndSeesItsReplacement) {
  fsys::create_directories(data_dir());
  replace_rows(array{row("a", "First")});
  SessionRows rows(later);

  auto first = rows.current(data_dir());
  ASSERT_TRUE(first) << first.error();
  auto again = rows.current(data_dir());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(first->get(), again->get()) << "a settled version is parsed once";
  EXPECT_TRUE((*again)->by_id.contains("a"));

  replace_rows(array{row("b", "Second")});
  auto replaced = rows.current(data_dir());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(first->get(), replaced->get());
  EXPECT_FALSE((*replaced)->by_id.contains("a"));
  EXPECT_TRUE((*replaced)->by_id.contains("b"));
}

TEST_F(SessionRowsTest, AVersionWrittenWithinTheSettlingAgeIsReadAgain) {
  fsys::create_directories(data_dir());
  // Same length, so an in-place rewrite within one timestamp tick could match every field.
  replace_rows(array{row("a", "One")});
  SessionRows rows;  // the real clock: the file was written just now
  auto first = rows.current(data_dir());
  ASSERT_TRUE(first) << first.error();

  auto text = json::serialize(array{row("b", "One")});
  overwrite_in_place(text);
  auto second = rows.current(data_dir());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->get(), second->get());
  EXPECT_TRUE((*second)->by_id.contains("b"));
  EXPECT_FALSE((*second)->by_id.contains("a"));
}

TEST_F(SessionRowsTest, TheFirstRowOfAnIdWinsAndRowsWithoutAStringIdAreSkipped) {
  fsys::create_directories(data_dir());
  auto duplicate = row("a", "Later");
  replace_rows(array{row("a", "Earlier"), duplicate, object{{"id", 7}}, 3});
  SessionRows rows(later);
  auto found = rows.current(data_dir());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ((*found)->by_id.size(), 1u);
  EXPECT_EQ((*found)->by_id.at("a")->as_object().at("title"), "Earlier");
  EXPECT_EQ((*found)->rows.size(), 4u);
}

TEST_F(SessionRowsTest, UnreadableListsAreErrorsAndNothingIsKept) {
  fsys::create_directories(data_dir());
  SessionRows rows(later);
  struct Case {
    char const* content;  // nullptr: no file
    char const* error_prefix;
  };
  Case const cases[] = {
      {nullptr, "Failed to read sessions.json: "},
      {"[{\"id\":", "Failed to parse sessions.json: "},
      {"{\"id\":\"a\"}", "Failed to parse sessions.json: expected a JSON array"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    fsys::remove(data_dir() / "sessions.json");
    if (c.content) std::ofstream(data_dir() / "sessions.json") << c.content;
    auto found = rows.current(data_dir());
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with(c.error_prefix)) << found.error();
  }
  // After the failures a good list is read, not an old snapshot.
  replace_rows(array{row("z", "Zed")});
  auto found = rows.current(data_dir());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE((*found)->by_id.contains("z"));
}

TEST_F(SessionRowsTest, ASearchSeesASessionHiddenAfterItsListWasKept) {
  write_rows(array{row("s", "Notes")});
  write_transcript("s", line("m1", "user", "the needle is here"));
  auto added = session_indexer::index_all_sessions(state(), data_dir());
  ASSERT_TRUE(added) << added.error();
  SessionRows rows(later);

  auto before = session_indexer::search(state(), rows, data_dir(), "needle", 10);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->hits.size(), 1u);

  auto hidden = row("s", "Notes");
  hidden["materializationState"] = "prepared";
  replace_rows(array{hidden});
  auto after = session_indexer::search(state(), rows, data_dir(), "needle", 10);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->hits.empty());
}

}  // namespace
}  // namespace quillop::search::testing
