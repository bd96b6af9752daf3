/*
 * Tests how the session list of a data folder is read, filtered and served, and how a background
 * watcher reports changes to it. The reading tests call read_session_metadata directly or through
 * its command, which finds the folder by HOME. The comparison tests hand two snapshots to
 * changed_agent_dirs; the watcher tests cover the whole path from a file write through the quiet
 * time and a new read to an event at a recording sink. They wait for a first event or log line
 * before changing a file, because an earlier change could simply become part of the first read.
 */
#include "session/commands.hpp"
#include "session/session_metadata.hpp"
#include "support/command_harness.hpp"

#include "runtime/runtime.hpp"
#include "session_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <dirent.h>
#include <fstream>

namespace quillop::session::session_metadata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::LogLevel;
using testing::append_file;
using testing::read_file;
using testing::write_file;

// Read in place by the Projection and ListCommand tests, which must not write to it. Watcher tests
// work on a scratch copy.
fs::path const kFixtureHome = fs::path(QUILLOP_TEST_FIXTURES_DIR) / "session_metadata" / "home";

// The path is moved into the closure, so the resolver stays usable after the caller's path is
// gone. The answer is optional because a resolver may also find no home.
HomeResolver home_at(fs::path home) {
  return [home = std::move(home)] { return std::optional<fs::path>(home); };
}

std::vector<std::string> ids_of(Rows const& rows) {
  std::vector<std::string> ids;
  for (auto const& row : rows) {
    auto const* id = row.if_contains("id");
    ids.push_back(id && id->is_string() ? std::string(id->get_string()) : "<none>");
  }
  return ids;
}

// Both sides are compared as parsed JSON, so the layout and key order of the expected file do not
// matter, while the order of its rows does.
TEST(Projection, gives_the_visible_rows_of_the_fixture_redacted_and_with_turn_counts) {
  auto rows = read_session_metadata(std::nullopt, home_at(kFixtureHome));
  ASSERT_TRUE(rows) << rows.error();
  auto const expected =
      boost::json::parse(read_file(fs::path(QUILLOP_TEST_FIXTURES_DIR) / "session_metadata" /
                                   "expected_projection.json"))
          .as_array();
  // Fatal on a mismatch, since the loop below indexes both lists by the same number.
  ASSERT_EQ(rows->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(boost::json::value((*rows)[i]), expected[i])
        << "row " << i << ": " << boost::json::serialize((*rows)[i]);
  // The redacted secret is nowhere in the answer.
  for (auto const& row : *rows)
    EXPECT_EQ(boost::json::serialize(row).find("sk-secret"), std::string::npos);
}

TEST(Projection, filters_by_the_workspace_identity_of_the_agent_folder) {
  std::vector<std::string> const alpha = {"chat-1",
                                          "chat-2",
                                          "draft-favorite",
                                          "draft-user-title",
                                          "draft-null-usage",
                                          "draft-input-tokens",
                                          "draft-broken-line",
                                          "draft-legacy-user",
                                          "draft-from-cron",
                                          "../escape"};
  // What an unfiltered read gives: the ten rows of alpha, then the two of beta, the last of which
  // has no text as its id.
  std::vector<std::string> const every = {"chat-1",
                                          "chat-2",
                                          "draft-favorite",
                                          "draft-user-title",
                                          "draft-null-usage",
                                          "draft-input-tokens",
                                          "draft-broken-line",
                                          "draft-legacy-user",
                                          "draft-from-cron",
                                          "../escape",
                                          "chat-beta",
                                          "<none>"};
  struct Case {
    std::optional<std::string> agent_dir;
    std::vector<std::string> ids;
  };
  // Trailing slashes are ignored, however many there are, but a parent folder such as /work does
  // not stand for the folders below it. An empty text filters no more than an absent one does,
  // while an unknown folder gives an empty list and no error.
  Case const cases[] = {
      {"/work/alpha", alpha},
      {"/work/alpha/", alpha},
      {"/work/alpha//", alpha},
      {"/work/beta", {"chat-beta", "<none>"}},
      {"/work/gamma", {}},
      {"/work", {}},
      {"", every},
      {std::nullopt, every},
  };
  for (auto const& c : cases) {
    auto rows = read_session_metadata(c.agent_dir, home_at(kFixtureHome));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(ids_of(*rows), c.ids) << c.agent_dir.value_or("<absent>");
  }
}

TEST(Projection, answers_the_errors_of_a_missing_home_and_of_an_unreadable_or_damaged_index) {
  testing::ScratchHome home;
  std::string const path = home.sessions_json().string();
  // Reads the file afresh on each call, so the same closure serves each state the test puts the
  // folder in.
  auto read = [&] { return read_session_metadata(std::nullopt, home_at(home.path())); };

  auto no_home = read_session_metadata(std::nullopt, [] { return std::optional<fs::path>(); });
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "无法定位 Quillop 数据目录");

  // A data folder without an index is an ordinary start: the answer is an empty list, not an
  // error.
  auto missing = read();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());

  struct Case {
    char const* content;
    std::string error;
  };
  Case const cases[] = {
      {R"({"id": "a"})", "解析 sessions.json 失败：" + path +
                             " (invalid type: map, expected a sequence at line 1 column 0)"},
      {"[{\"id\": \"a\"}",
       "解析 sessions.json 失败：" + path + " (EOF while parsing a list at line 1 column 12)"},
      {"", "解析 sessions.json 失败：" + path + " (EOF while parsing a value at line 1 column 0)"},
      {"[\"\xff\"]", "读取 sessions.json 失败：" + path + " (the file is not valid UTF-8)"},
  };
  for (auto const& c : cases) {
    write_file(home.sessions_json(), c.content);
    auto rows = read();
    ASSERT_FALSE(rows) << c.content;
    EXPECT_EQ(rows.error(), c.error);
  }

  // A folder under the index's name can be opened but not read as a file. The file has to go
  // first, or the folder could not take its name.
  fs::remove(home.sessions_json());
  fs::create_directory(home.sessions_json());
  auto unreadable = read();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "读取 sessions.json 失败：" + path + " (Is a directory)");
}

// The three bytes EF BB BF before the bracket are no JSON, so they must be dropped before parsing.
TEST(Projection, skips_a_byte_order_mark) {
  testing::ScratchHome home;
  write_file(home.sessions_json(), "\xEF\xBB\xBF[{\"id\": \"a\", \"agentDir\": \"/w\"}]");
  auto rows = read_session_metadata(std::nullopt, home_at(home.path()));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(ids_of(*rows), std::vector<std::string>{"a"});
}

class ListCommand : public ::testing::Test {
 protected:
  // The command finds the data folder through HOME.
  ListCommand() : old_home_(std::getenv("HOME")) { ::setenv("HOME", kFixtureHome.c_str(), 1); }
  // HOME belongs to the whole process, so it is put back for the tests that follow, also after a
  // test that pointed it at a scratch folder of its own.
  ~ListCommand() override { ::setenv("HOME", old_home_.c_str(), 1); }

  // The error, where there is one, as its text.
  std::expected<boost::json::value, std::string> call(boost::json::value args) {
    // Goes through the command table by name, so the decoding of the arguments is tested together
    // with the answer.
    auto answer = harness_.call(commands(), "cmd_list_session_metadata", framework::Payload(std::move(args)));
    if (!answer) return std::unexpected(test_support::error_text(answer));
    return std::move(*answer);
  }

  // A copy of the text, because the pointer that getenv gives may not survive the setenv in the
  // constructor.
  std::string old_home_;
  runtime::Runtime runtime_;
  // Built on runtime_, so it has to be declared after it: members are made in this order and
  // destroyed in reverse.
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(ListCommand, answers_the_projection_as_an_array) {
  auto answer = call(boost::json::object{{"agentDir", "/work/beta/"}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_array());
  ASSERT_EQ(answer->as_array().size(), 2u);
  EXPECT_EQ(answer->as_array()[0].at("id"), "chat-beta");

  // Without agentDir there is no filter, which gives the same 12 rows as an absent folder does in
  // the direct read.
  auto every = call(boost::json::object{});
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ(every->as_array().size(), 12u);
}

// The wrong type is refused while the arguments are decoded; the number is not turned into text
// and not treated as absent, which would list every row.
TEST_F(ListCommand, refuses_an_agent_folder_that_is_no_text) {
  auto answer = call(boost::json::object{{"agentDir", 5}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `agentDir` for command `cmd_list_session_metadata`: invalid type: "
            "integer `5`, expected a "
            "string");
}

TEST_F(ListCommand, passes_the_projection_error_on) {
  testing::ScratchHome home;
  // Valid JSON, but an object where a list is expected, so the read fails at parsing. Only the
  // beginning of the message is compared; the parser's own detail follows it.
  write_file(home.sessions_json(), "{}");
  ::setenv("HOME", home.path().c_str(), 1);
  auto answer = call(boost::json::object{});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(
      answer.error().starts_with("解析 sessions.json 失败：" + home.sessions_json().string()))
      << answer.error();
}

// Builds a snapshot straight from JSON text, without files. Each element must be an object, as
// as_object throws on anything else.
Snapshot snapshot(std::string_view rows) {
  Rows parsed;
  // Held in a variable so that the array the loop walks over outlives the loop's first expression.
  auto const all = boost::json::parse(rows);
  for (auto const& row : all.as_array()) parsed.push_back(row.as_object());
  return snapshot_of(std::move(parsed));
}

TEST(ChangedAgentDirs, reports_the_folders_of_rows_that_appeared_vanished_or_changed) {
  struct Case {
    char const* name;
    char const* before;
    char const* after;
    // No value means that nothing changed. An empty list means that something changed but no
    // folder can be named for it, as when agentDir is a number.
    std::optional<std::vector<std::string>> dirs;
  };
  // Rows are matched by id. Key order inside a row is no change, and a moved row names both its
  // old and its new folder. Sorting by bytes puts "/B" before "/a", since 0x42 is less than 0x61,
  // and "/a" appears once although rows b and d both name it.
  Case const cases[] = {
      {"nothing changed", R"([{"id":"a","agentDir":"/w","n":{"x":1,"y":2}}])",
       R"([{"id":"a","n":{"y":2,"x":1},"agentDir":"/w"}])", std::nullopt},
      {"a row appeared", R"([])", R"([{"id":"a","agentDir":"/w"}])",
       std::vector<std::string>{"/w"}},
      {"a row vanished", R"([{"id":"a","agentDir":"/w"}])", R"([])",
       std::vector<std::string>{"/w"}},
      {"a row changed", R"([{"id":"a","agentDir":"/w","title":"x"},{"id":"b","agentDir":"/v"}])",
       R"([{"id":"a","agentDir":"/w","title":"y"},{"id":"b","agentDir":"/v"}])",
       std::vector<std::string>{"/w"}},
      {"a row moved to another folder", R"([{"id":"a","agentDir":"/w/one"}])",
       R"([{"id":"a","agentDir":"/w/two"}])", std::vector<std::string>{"/w/one", "/w/two"}},
      {"folders sorted by bytes, each once",
       R"([{"id":"a","agentDir":"/b"},{"id":"b","agentDir":"/a"},{"id":"c","agentDir":"/B"}])",
       R"([{"id":"a","agentDir":"/b","t":1},{"id":"b","agentDir":"/a","t":1},{"id":"c","agentDir":"/B","t":1},
           {"id":"d","agentDir":"/a"}])",
       std::vector<std::string>{"/B", "/a", "/b"}},
      {"changed rows without a folder", R"([{"id":"a","agentDir":7}])",
       R"([{"id":"a","agentDir":8}])", std::vector<std::string>{}},
      {"rows without an id are not compared", R"([{"agentDir":"/w"}])",
       R"([{"agentDir":"/w","t":1}])", std::nullopt},
  };
  for (auto const& c : cases)
    EXPECT_EQ(changed_agent_dirs(snapshot(c.before), snapshot(c.after)), c.dirs) << c.name;
}

TEST(RelevantChange, only_the_index_and_line_transcripts_count) {
  using quillop::fs::FileEventKind;
  struct Case {
    char const* path;
    bool relevant;
  };
  // A transcript is known by its parent folder's name and its ending, wherever that folder lies. A
  // file called just ".jsonl" counts too, though std::filesystem sees no extension in such a name,
  // so path::extension() alone would miss it. Temporary files do not count; the rename to the
  // final name does.
  Case const cases[] = {
      {"/h/.quillop/sessions.json", true},      {"/h/.quillop/sessions/a.jsonl", true},
      {"/elsewhere/sessions/a.jsonl", true},    {"/h/.quillop/sessions/.jsonl", true},
      {"/h/.quillop/sessions/a.json", false},   {"/h/.quillop/sessions/a.jsonl.tmp", false},
      {"/h/.quillop/a.jsonl", false},           {"/h/.quillop/config.json", false},
      {"/h/.quillop/sessions.json.tmp", false}, {"/h/.quillop/sessions", false},
  };
  for (auto const& c : cases) {
    // The path under test comes second, after one that does not count, so a single relevant event
    // anywhere in a batch must be enough. Its kind is a removal, which counts as much as a write.
    std::vector<quillop::fs::FileEvent> const events = {{"/h/.quillop/logs", FileEventKind::modified},
                                                     {c.path, FileEventKind::removed}};
    EXPECT_EQ(is_relevant_change(events), c.relevant) << c.path;
  }
  EXPECT_FALSE(is_relevant_change({}));
}

// The watcher over a scratch copy of the fixture (or an empty data folder).
class Watcher : public ::testing::Test {
 protected:
  // Only guards against a hang: every wait below ends on the event it waits for.
  static constexpr auto kPatience = 30s;

  // Call it before start(), so that the first snapshot already holds the fixture's rows and later
  // changes are compared with them.
  void copy_fixture() {
    fs::copy(kFixtureHome / ".quillop", home_.data_dir(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // The short defaults keep the tests quick. A test passes a very long time for the delay that
  // must not be what brings its result about.
  void start(std::chrono::milliseconds debounce = 50ms,
             std::chrono::milliseconds restart_pause = 100ms) {
    auto spawned =
        spawn_session_metadata_watcher(sink_, WatcherOptions{.debounce = debounce,
                                                             .restart_pause = restart_pause,
                                                             .home = home_at(home_.path())});
    ASSERT_TRUE(spawned) << spawned.error();
    watcher_.emplace(std::move(*spawned));
  }

  // Waits for the event number `count` (from 1) and answers its payload.
  std::string wait_for_event(std::size_t count, std::chrono::milliseconds patience = kPatience) {
    if (!sink_->wait_for_count(count, patience)) return "<no event>";
    auto const event = sink_->events()[count - 1];
    EXPECT_EQ(event.name, "session:metadata-changed");
    return event.payload;
  }

  // True when no event beyond `count` arrives within `quiet`.
  bool stays_at(std::size_t count, std::chrono::milliseconds quiet) {
    // Takes the whole quiet time when it succeeds, so that time must be well above the debounce,
    // or an event still on its way would be missed. The second check also fails when fewer than
    // `count` events have come.
    return !sink_->wait_for_count(count + 1, quiet) && sink_->count() == count;
  }

  void rewrite_index(std::string const& content) {
    // As the sidecars do: a whole new file renamed over the old one.
    write_file(home_.data_dir() / "sessions.json.tmp", content);
    // A rename within one folder swaps the file in one step, so the watcher finds either the old
    // index or the new one, not half of it.
    fs::rename(home_.data_dir() / "sessions.json.tmp", home_.sessions_json());
  }

  // Declared first: the watcher thread logs until it is dropped.
  testing::LogCapture log_;
  testing::ScratchHome home_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  // Empty until start() fills it; a test can drop the watcher early by resetting it.
  std::optional<SessionMetadataWatcher> watcher_;

 public:
  // Ends the watcher thread while the sink, the scratch folder and the log capture still exist,
  // since the thread uses them.
  ~Watcher() override { watcher_.reset(); }
};

// The payload of the event that follows a successful start. It also comes with the first good read
// after a damaged start, when there is nothing to compare with and so no folder to name.
constexpr char const* kNoDirs = R"({"agentDirs":[]})";

// Linux keeps one folder per thread here, with the thread's name in `comm`. It cuts names to 15
// characters, which is why the tests look for "session-metadat".
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (auto const& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_file(task.path() / "comm");
    // The kernel ends the name with a line break, which would spoil an exact comparison.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST_F(Watcher, a_user_line_in_a_hidden_drafts_transcript_reports_its_folder_once) {
  copy_fixture();
  // The restart pause is an hour: the event can only come from the debounced batch.
  start(kDebounce, 1h);
  EXPECT_EQ(wait_for_event(1), kNoDirs);
  EXPECT_TRUE(log_.wait_for(LogLevel::info,
                            "[session-metadata] projection watcher started (debounce=300ms)", kPatience));
  EXPECT_TRUE(std::ranges::count(thread_names(), "session-metadat") == 1);

  // Taken before the write, so the measured time cannot come out shorter than the quiet time that
  // follows it.
  auto const appended = std::chrono::steady_clock::now();
  // The draft is hidden while its transcript has no line from a user. This line makes its row
  // visible, which counts as a row that appeared in /work/alpha, although the index itself is
  // untouched.
  append_file(home_.sessions_dir() / "draft-assistant-only.jsonl",
              "{\"role\":\"user\",\"content\":\"hi\"}\n");
  EXPECT_EQ(wait_for_event(2), R"({"agentDirs":["/work/alpha"]})");
  EXPECT_GE(std::chrono::steady_clock::now() - appended, kDebounce) << "the batch left before the quiet time";
  EXPECT_TRUE(stays_at(2, 800ms));
}

TEST_F(Watcher, rewriting_identical_content_emits_nothing) {
  copy_fixture();
  start();
  EXPECT_EQ(wait_for_event(1), kNoDirs);

  rewrite_index(read_file(home_.sessions_json()));
  // The argument is read in full before write_file is called, so the file is not emptied before
  // its content is known. Unlike the rename above, this writes the file in place.
  write_file(home_.sessions_json(), read_file(home_.sessions_json()));
  auto const transcript = home_.sessions_dir() / "draft-assistant-only.jsonl";
  write_file(transcript, read_file(transcript));
  // Reformatted and reordered, the rows are still the same rows.
  auto rows = boost::json::parse(read_file(home_.sessions_json()));
  rewrite_index(boost::json::serialize(rows));
  EXPECT_TRUE(stays_at(1, 800ms));
}

TEST_F(Watcher, reports_rows_that_appear_change_vanish_or_become_hidden) {
  copy_fixture();
  start();
  EXPECT_EQ(wait_for_event(1), kNoDirs);
  // The steps share this array and each writes all of it, so a change stays in force for the steps
  // after it.
  auto rows = boost::json::parse(read_file(home_.sessions_json())).as_array();

  struct Step {
    char const* name;
    std::function<void(boost::json::array&)> change;
    // Null when the step must cause no event.
    char const* payload;
  };
  // The numbers are positions in the fixture's sessions.json, so they depend on the order of its
  // rows; the new row goes to the end and shifts none of them. A row that becomes hidden is
  // reported like one that vanished. Folders come back as the row spells them, here "/work/beta/"
  // with its slash, although the filter of the projection ignores it.
  Step const steps[] = {
      {"a row moves to another workspace",
       [](boost::json::array& all) { all[0].as_object()["agentDir"] = "/work/moved"; },
       R"({"agentDirs":["/work/alpha","/work/moved"]})"},
      {"a row becomes a maintenance session",
       [](boost::json::array& all) {
         all[16].as_object()["systemMaintenanceKind"] = "memory_gardener";
       },
       R"({"agentDirs":["/work/beta/"]})"},
      {"a hidden row becomes visible",
       [](boost::json::array& all) { all[2].as_object().erase("materializationState"); },
       R"({"agentDirs":["/work/alpha"]})"},
      {"a row is added in a new workspace",
       [](boost::json::array& all) {
         all.push_back(boost::json::object{{"id", "new"}, {"agentDir", "/work/new"}});
       },
       R"({"agentDirs":["/work/new"]})"},
      {"a row without an id changes",
       [](boost::json::array& all) { all[17].as_object()["title"] = "x"; }, nullptr},
      {"a change to a row that is not listed",
       [](boost::json::array& all) { all[3].as_object()["title"] = "Still hidden"; }, nullptr},
  };
  // Starts at 1 for the event of the start itself. Only steps with a payload raise it, so an
  // unexpected event in a silent step fails that step.
  std::size_t expected = 1;
  for (auto const& step : steps) {
    step.change(rows);
    rewrite_index(boost::json::serialize(rows));
    if (step.payload) {
      EXPECT_EQ(wait_for_event(++expected), step.payload) << step.name;
    } else {
      EXPECT_TRUE(stays_at(expected, 500ms)) << step.name;
    }
  }
}

TEST_F(Watcher, changes_that_cannot_touch_the_history_cause_no_read) {
  copy_fixture();
  start();
  EXPECT_EQ(wait_for_event(1), kNoDirs);

  // Both would show the hidden draft if they were read; neither is a reason to read.
  write_file(home_.sessions_dir() / "draft-assistant-only.json",
             R"({"messages":[{"role":"user"}]})");
  write_file(home_.data_dir() / "config.json", "{}");
  EXPECT_TRUE(stays_at(1, 600ms));

  // This empty transcript belongs to no visible change of its own; it is only the reason to read.
  // The read covers the whole list, so it now finds the user message written above and reports the
  // draft's folder.
  write_file(home_.sessions_dir() / "unrelated.jsonl", "");
  EXPECT_EQ(wait_for_event(2), R"({"agentDirs":["/work/alpha"]})");
}

TEST_F(Watcher, starts_with_an_empty_snapshot_when_there_is_no_index) {
  start();
  EXPECT_EQ(wait_for_event(1), kNoDirs);
  // The watcher makes the sessions folder itself, as it needs an existing folder to watch.
  EXPECT_TRUE(fs::is_directory(home_.sessions_dir()));

  write_file(home_.sessions_json(), R"([{"id":"a","agentDir":"/work/first"}])");
  EXPECT_EQ(wait_for_event(2), R"({"agentDirs":["/work/first"]})");
}

TEST_F(Watcher, a_damaged_index_leaves_the_snapshot_for_the_next_good_read) {
  // Valid JSON but no list, so the first read fails. The start event is sent all the same, but
  // there is no snapshot yet.
  write_file(home_.sessions_json(), R"({"not": "an array"})");
  start();
  EXPECT_EQ(wait_for_event(1), kNoDirs);
  EXPECT_TRUE(log_.wait_for(
      LogLevel::warn,
      "[session-metadata] initial projection read failed; waiting for repair: 解析 sessions.json "
      "失败：" +
          home_.sessions_json().string(),
      1s));

  // The first good read only becomes the snapshot.
  write_file(home_.sessions_json(), R"([{"id":"a","agentDir":"/work/a"}])");
  // Row a is new to the watcher, yet no folder is named: without an earlier good read there is
  // nothing it could have changed from.
  EXPECT_EQ(wait_for_event(2), kNoDirs);

  // A failed read keeps the snapshot: the next good read is compared with the last good one.
  write_file(home_.sessions_json(), R"([{"id":"a","agentDir":)");
  // Waiting for the warning makes sure the damaged text was really read. Otherwise the next write
  // could fall into the same quiet time and the failure would not take place.
  EXPECT_TRUE(log_.wait_for(
      LogLevel::warn, "[session-metadata] projection read failed: 解析 sessions.json 失败：", 2s));
  EXPECT_TRUE(stays_at(2, 200ms));
  write_file(home_.sessions_json(),
             R"([{"id":"a","agentDir":"/work/a"},{"id":"b","agentDir":"/work/b"}])");
  // Only /work/b is named. Had the failed read emptied the snapshot, row a would seem new as well
  // and /work/a would be in the list.
  EXPECT_EQ(wait_for_event(3), R"({"agentDirs":["/work/b"]})");
}

TEST_F(Watcher, a_session_that_cannot_be_set_up_is_retried_after_the_pause) {
  // The sessions folder cannot be made while a file holds its name.
  write_file(home_.sessions_dir(), "in the way");
  start(50ms, 100ms);
  // Asks for the warning twice: the second one shows that the set-up was tried again after the
  // first failure.
  EXPECT_TRUE(log_.wait_for(
      LogLevel::warn, "[session-metadata] projection watcher terminated: 创建 Session 目录失败：",
      kPatience, 2));
  EXPECT_EQ(sink_->count(), 0u);

  // With the name free, the next attempt can make the folder, and only then does the start event
  // come.
  fs::remove(home_.sessions_dir());
  EXPECT_EQ(wait_for_event(1), kNoDirs);
  EXPECT_TRUE(fs::is_directory(home_.sessions_dir()));
}

TEST_F(Watcher, an_unknown_home_is_retried_with_a_warning_each_time) {
  // Spawned directly, because start() passes a home that exists. Spawning succeeds even so: the
  // home is looked up on the watcher's thread, where a failure leads to a pause and another try.
  auto spawned = spawn_session_metadata_watcher(
      sink_, WatcherOptions{.debounce = 50ms, .restart_pause = 50ms, .home = [] {
                              return std::optional<fs::path>();
                            }});
  ASSERT_TRUE(spawned);
  watcher_.emplace(std::move(*spawned));
  EXPECT_TRUE(log_.wait_for(
      LogLevel::warn, "[session-metadata] projection watcher terminated: 无法定位 Quillop 数据目录",
      kPatience, 3));
  EXPECT_EQ(sink_->count(), 0u);
}

// Each kind of event has its own warning, so the start event and a change event are both made to
// fail.
TEST_F(Watcher, a_failed_emit_is_logged_and_the_watcher_goes_on) {
  sink_->fail_with("no window");
  start();
  EXPECT_TRUE(log_.wait_for(LogLevel::warn,
                            "[session-metadata] projection-ready event emit failed: no window",
                            kPatience));
  write_file(home_.sessions_json(), R"([{"id":"a","agentDir":"/work/a"}])");
  EXPECT_TRUE(log_.wait_for(
      LogLevel::warn, "[session-metadata] projection event emit failed: no window", kPatience));

  // An empty text lets events through again.
  sink_->fail_with("");
  write_file(home_.sessions_json(), R"([{"id":"a","agentDir":"/work/b"}])");
  // This is event 1, as the failed ones were not recorded. It names /work/a too, so the snapshot
  // had moved on to that row although its event was lost: a failed event is not sent again later.
  EXPECT_EQ(wait_for_event(1), R"({"agentDirs":["/work/a","/work/b"]})");
}

TEST_F(Watcher, dropping_the_handle_stops_the_thread_promptly_while_watching_or_pausing) {
  for (bool pausing : {false, true}) {
    if (pausing) {
      // The first round left a real sessions folder behind; a file in its place makes the second
      // round fail at set-up and go into its pause.
      fs::remove_all(home_.sessions_dir());
      write_file(home_.sessions_dir(), "in the way");
    }
    // A drop that waited for the debounce or the restart pause would wait an hour and fail
    // the run by its time-out; a prompt one returns at once.
    start(1h, 1h);
    // Each round first waits until the thread has reached the state to be tested. The pausing
    // round needs the warning for this, since the sink still holds the event of the round before.
    if (pausing)
      ASSERT_TRUE(log_.wait_for(LogLevel::warn, "projection watcher terminated", kPatience));
    else
      ASSERT_EQ(wait_for_event(1), kNoDirs);
    watcher_.reset();
    // Checked at once, without a wait: the reset must return only after the thread has ended.
    EXPECT_EQ(std::ranges::count(thread_names(), "session-metadat"), 0);
  }
  EXPECT_EQ(log_.count(LogLevel::warn, "stopped unexpectedly"), 0u);
}

}  // namespace
}  // namespace quillop::session::session_metadata
