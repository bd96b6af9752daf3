/*
 * Checks how the memoryAutoUpdate settings of agents are read from config.json in the data folder,
 * and how the time and session count of a batch are written back into it. The fixture's tests put
 * a JSON text on disk, call the function under test and compare its answer, the file or the log
 * with what is expected. One test outside the fixture works on agents held in memory and shows
 * that settings from disk outrank those a caller asks for. The last test kills the writer during
 * its work and looks at the file that is left.
 */
#include "memory_auto_update/bookkeeping.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>
#include <csignal>

#include "identity/data_folder.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/crash_round.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace quillop::memory_auto_update {
namespace {

namespace stdfs = std::filesystem;

// Starts each test with an empty data folder, so config.json exists only once a test calls
// config(). The clock moves only when told to, which lets the expected "lastBatchAt" texts be
// written out as constants.
class BookkeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything under this folder is deleted here and again in TearDown, so it must hold nothing
    // worth keeping while the tests run.
    data_ = *identity::quillop_data_dir();
    stdfs::remove_all(data_);
    stdfs::create_directories(data_);
  }
  void TearDown() override { stdfs::remove_all(data_); }
  void config(std::string const& text) { test_support::write_file(data_ / "config.json", text); }
  // Reads the file anew at each call, so the value is what the last write left on disk. Damaged
  // text makes the parser throw, which fails the test.
  boost::json::value config_value() const {
    return boost::json::parse(test_support::read_file(data_ / "config.json"));
  }

  stdfs::path data_;
  runtime::ManualClock clock_;  // 2023-11-14T22:13:20Z
};

// A missing file and a damaged one are told apart: the first is a success without agents, the
// second an error whose text starts with a fixed prefix.
TEST_F(BookkeepingTest, MissingOrBrokenConfigAnswersEmptyOrTheParseError) {
  auto const none = load_disk_memory_auto_update_agents();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto const no_agent = load_enabled_memory_auto_update_agent_for_workspace("/w");
  ASSERT_TRUE(no_agent);
  // The outer result says that the lookup worked, the inner optional that it found no agent.
  EXPECT_FALSE(*no_agent);
  // Without a config.json there is nothing to record in: the call succeeds and must not create the
  // file.
  ASSERT_TRUE(record_batch_in_config("a", 1, clock_));
  EXPECT_FALSE(stdfs::exists(data_ / "config.json"));

  config("{\"agents\": [");
  EXPECT_TRUE(load_disk_memory_auto_update_agents().error().starts_with("parse config: "));
  EXPECT_TRUE(load_enabled_memory_auto_update_agent_for_workspace("/w").error().starts_with(
      "parse config: "));

  // Text that parses but holds no array under "agents" is a config without agents, not an error.
  for (auto const* shape : {"[]", R"({"agents":{}})", "{}"}) {
    SCOPED_TRACE(shape);
    config(shape);
    EXPECT_TRUE(load_disk_memory_auto_update_agents()->empty());
    EXPECT_FALSE(*load_enabled_memory_auto_update_agent_for_workspace("/w"));
  }
}

// Of seven rows two survive. "enabled" plays no part in the choice, since "b" is switched off and
// still loaded; what counts is a string id, a workspace path and settings that read.
TEST_F(BookkeepingTest, DiskLoaderKeepsReadableSettingsInFileOrder) {
  config(
      "\xEF\xBB\xBF"
      R"({"agents":[
    {"id":"a","workspacePath":"/w","memoryAutoUpdate":{"intervalHours":12},
     "heartbeat":{"activeHours":{"start":"08:00","end":"20:00","timezone":"Europe/Berlin"}}},
    {"id":"no-settings","workspacePath":"/w"},
    {"id":"null-settings","workspacePath":"/w","memoryAutoUpdate":null},
    {"id":"bad-settings","workspacePath":"/w","memoryAutoUpdate":{"intervalHours":"12"}},
    {"id":7,"workspacePath":"/w","memoryAutoUpdate":{}},
    {"id":"no-path","memoryAutoUpdate":{}},
    {"id":"b","workspacePath":"/v/","memoryAutoUpdate":{"enabled":false},"heartbeat":{"activeHours":{"start":"08:00","end":"20:00"}}}
  ]})");
  // The capture must exist before the loader runs, or its warnings would be missed.
  test_support::LogCapture log;
  auto const agents = load_disk_memory_auto_update_agents();
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].agent_id, "a");
  // The row of "a" does not mention "enabled"; settings that leave it out read as switched on.
  EXPECT_TRUE((*agents)[0].memory_auto_update.enabled);
  EXPECT_EQ((*agents)[0].memory_auto_update.interval_hours, 12u);
  ASSERT_TRUE((*agents)[0].heartbeat && (*agents)[0].heartbeat->active_hours);
  EXPECT_EQ((*agents)[0].heartbeat->active_hours->timezone, "Europe/Berlin");
  EXPECT_EQ((*agents)[1].agent_id, "b");
  // The path comes back as written, with its trailing slash; evening out "/v/" and "/v" is left to
  // whoever compares paths.
  EXPECT_EQ((*agents)[1].workspace_path, "/v/");
  EXPECT_FALSE((*agents)[1].heartbeat);  // "activeHours" without "timezone" does not read
  for (auto const* id : {"null-settings", "bad-settings"}) {
    EXPECT_EQ(log.count(log::LogLevel::warn,
                        std::string("[memory-auto-update] skipping startup reconcile for agent ") +
                            id + ": invalid memoryAutoUpdate config: "),
              1u);
  }
  // Two in total: the rows without settings, with a numeric id or without a path are dropped
  // without this warning.
  EXPECT_EQ(log.count("skipping startup reconcile"), 2u);
}

// Unlike the disk loader, this lookup wants "enabled":true spelled out, so a row that only sets an
// interval is not found. Paths match despite a trailing slash: "/w/" of agent B answers for "/w".
TEST_F(BookkeepingTest, EnabledLookupTakesTheFirstExplicitlyEnabledAgentOfTheWorkspace) {
  struct Case {
    char const* name;
    char const* agents;
    std::optional<std::string> expected;  // an agent id, or "error:" + prefix
  };
  std::vector<Case> const cases = {
      {"disabled then enabled",
       R"([{"id":"A","workspacePath":"/w","memoryAutoUpdate":{"enabled":false}},
           {"id":"B","workspacePath":"/w/","memoryAutoUpdate":{"enabled":true}}])",
       "B"},
      {"absent enabled does not count",
       R"([{"id":"A","workspacePath":"/w","memoryAutoUpdate":{"intervalHours":12}}])",
       std::nullopt},
      {"other workspace",
       R"([{"id":"A","workspacePath":"/x","memoryAutoUpdate":{"enabled":true}}])", std::nullopt},
      {"id not a string passed over",
       R"([{"id":1,"workspacePath":"/w","memoryAutoUpdate":{"enabled":true}},
           {"id":"C","workspacePath":"/w","memoryAutoUpdate":{"enabled":true}}])",
       "C"},
      {"unreadable chosen settings",
       R"([{"id":"A","workspacePath":"/w","memoryAutoUpdate":{"enabled":true,"intervalHours":"12"}}])",
       "error:parse memoryAutoUpdate: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    config(std::string(R"({"agents":)") + c.agents + "}");
    auto const found = load_enabled_memory_auto_update_agent_for_workspace("/w");
    // "error:" has six characters, so substr(6) leaves the prefix the error text must start with.
    // The value checks below are skipped, as a failed result has no value to look into.
    if (c.expected && c.expected->starts_with("error:")) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().starts_with(c.expected->substr(6))) << found.error();
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    if (!c.expected) {
      EXPECT_FALSE(*found);
    } else {
      ASSERT_TRUE(*found);
      EXPECT_EQ((*found)->agent_id, *c.expected);
    }
  }
}

// The workspace, not the agent id, links a request to the agents on disk. What the caller asked
// for is never used as settings here: they come from disk or are absent.
TEST(AuthoritativeRequest, ConfigFileWinsOverTheInterface) {
  // Builds a disk agent whose interval of 6 hours differs from the 99 asked for below, so a
  // setting taken from the wrong side would show.
  auto disk = [](std::string id, std::string path, bool enabled) {
    agent_config::MemoryAutoUpdateConfig settings;
    settings.enabled = enabled;
    settings.interval_hours = 6;
    return DiskMemoryAutoUpdateAgent{.agent_id = std::move(id),
                                     .workspace_path = std::move(path),
                                     .memory_auto_update = settings,
                                     .heartbeat = std::nullopt};
  };
  agent_config::MemoryAutoUpdateConfig asked;
  asked.interval_hours = 99;
  agent_config::ConfigureMemoryAutoUpdateTaskRequest const request{
      .agent_id = "a",
      .workspace_path = "/w/",
      .memory_auto_update = asked,
      .heartbeat = agent_config::HeartbeatConfig{}};

  // The request names agent "a", yet the whole answer, id included, is that of "b", because "/w/"
  // and "/w" are the same workspace.
  auto const other = authoritative_configure_request(request, {disk("b", "/w", true)});
  EXPECT_EQ(other, disk("b", "/w", true).as_request());

  // With no disk agent for the workspace, the id and path of the request stay, while its settings
  // and heartbeat are cleared rather than trusted.
  auto const none = authoritative_configure_request(request, {disk("b", "/x", true)});
  EXPECT_EQ(none,
            (agent_config::ConfigureMemoryAutoUpdateTaskRequest{.agent_id = "a",
                                                                .workspace_path = "/w/",
                                                                .memory_auto_update = std::nullopt,
                                                                .heartbeat = std::nullopt}));

  // A disabled agent listed first must not stop what a later agent of the workspace enables.
  auto const enabled =
      authoritative_configure_request(request, {disk("A", "/w", false), disk("B", "/w", true)});
  EXPECT_EQ(enabled.agent_id, "B");
  // When no agent of the workspace is enabled, the first one listed answers, so its switched-off
  // settings are what gets passed on.
  auto const all_off =
      authoritative_configure_request(request, {disk("A", "/w", false), disk("B", "/w", false)});
  EXPECT_EQ(all_off.agent_id, "A");
}

// Runs the same choice through the runtime, with the agents loaded from config.json instead of
// passed in.
TEST_F(BookkeepingTest, AuthoritativeRequestLoadsOnTheBlockingPool) {
  config(R"({"agents":[{"id":"b","workspacePath":"/w","memoryAutoUpdate":{"enabled":true}}]})");
  runtime::Runtime runtime(runtime::RuntimeOptions{});
  auto const answer = runtime.block_on(
      load_authoritative_configure_request(runtime, {.agent_id = "a",
                                                     .workspace_path = "/w",
                                                     .memory_auto_update = std::nullopt,
                                                     .heartbeat = std::nullopt}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->agent_id, "b");
  // The second call reads the file again, so the damage shows at once, and the parse error reaches
  // the caller instead of an answer without settings.
  config("{");
  auto const broken = runtime.block_on(
      load_authoritative_configure_request(runtime, {.agent_id = "a",
                                                     .workspace_path = "/w",
                                                     .memory_auto_update = std::nullopt,
                                                     .heartbeat = std::nullopt}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse config: "));
}

// Each row stands for one state the settings can be in: readable, under a repeated id, absent,
// unreadable, and not even an object. One file goes through all the calls, so later expectations
// build on earlier writes.
TEST_F(BookkeepingTest, BatchRecordKeepsEveryOtherMemberAndABackup) {
  std::string const before = R"({"agents":[
    {"id":"a","workspacePath":"/w","memoryAutoUpdate":{"enabled":true,"queryThreshold":1,"uiNote":"keep me"}},
    {"id":"a","workspacePath":"/v","memoryAutoUpdate":{"enabled":true}},
    {"id":"fresh","workspacePath":"/w"},
    {"id":"broken","memoryAutoUpdate":{"enabled":"yes","intervalHours":-1,"uiNote":"keep"}},
    {"id":"scalar","memoryAutoUpdate":"off"}
  ],"other":1})";
  config(before);
  ASSERT_TRUE(record_batch_in_config("a", 2, clock_));
  // The backup is compared as parsed JSON, so its content matters here and its layout does not.
  EXPECT_EQ(boost::json::parse(test_support::read_file(data_ / "config.json.bak")),
            boost::json::parse(before));
  auto value = config_value();
  auto& agents = value.at("agents").as_array();
  // Readable settings are written back complete: the missing interval and window get their
  // defaults, the threshold of 1 stays, and the unknown "uiNote" survives. Member order does not
  // affect the comparison.
  EXPECT_EQ(agents[0].at("memoryAutoUpdate"),
            boost::json::parse(R"({"enabled":true,"intervalHours":24,
      "queryThreshold":1,"updateWindowStart":"21:00","updateWindowEnd":"09:00","updateWindowTimezone":null,
      "lastBatchAt":"2023-11-14T22:13:20+00:00","lastBatchSessionCount":2,"uiNote":"keep me"})"));
  EXPECT_EQ(agents[1].at("memoryAutoUpdate"),
            boost::json::parse(R"({"enabled":true})"));  // only the first "a"
  EXPECT_EQ(value.at("other"), 1);

  // The first record fell on a whole second and has no fraction; 250 ms later the text must end in
  // "20.250+00:00".
  clock_.advance(std::chrono::milliseconds(250));
  // A row without "memoryAutoUpdate" gains a complete object, enabled by default.
  ASSERT_TRUE(record_batch_in_config("fresh", 3, clock_));
  EXPECT_EQ(config_value().at("agents").at(2).at("memoryAutoUpdate"),
            boost::json::parse(R"({"enabled":true,
      "intervalHours":24,"queryThreshold":3,"updateWindowStart":"21:00","updateWindowEnd":"09:00",
      "updateWindowTimezone":null,"lastBatchAt":"2023-11-14T22:13:20.250+00:00","lastBatchSessionCount":3})"));

  // Settings that do not read are not replaced by the defaults (which would switch the
  // feature on): only the two bookkeeping keys change.
  ASSERT_TRUE(record_batch_in_config("broken", 4, clock_));
  EXPECT_EQ(config_value().at("agents").at(3).at("memoryAutoUpdate"),
            boost::json::parse(R"({"enabled":"yes","intervalHours":-1,"uiNote":"keep",
                                   "lastBatchAt":"2023-11-14T22:13:20.250+00:00","lastBatchSessionCount":4})"));
  // A string has no place for the two keys, so it stays as it is, and the call still succeeds.
  ASSERT_TRUE(record_batch_in_config("scalar", 5, clock_));
  EXPECT_EQ(config_value().at("agents").at(4).at("memoryAutoUpdate"), "off");

  // An unknown id is no error either. The raw text is compared, so even a rewrite with the same
  // meaning but another layout would fail.
  auto const unchanged = test_support::read_file(data_ / "config.json");
  ASSERT_TRUE(record_batch_in_config("nobody", 1, clock_));
  EXPECT_EQ(test_support::read_file(data_ / "config.json"), unchanged);
}

// A damaged file is an error and keeps its exact text, so whatever can still be rescued by hand is
// not overwritten.
TEST_F(BookkeepingTest, BatchRecordRefusesADamagedFileAndLeavesIt) {
  config("{\"agents\": [");
  auto const written = record_batch_in_config("a", 1, clock_);
  ASSERT_FALSE(written);
  EXPECT_EQ(test_support::read_file(data_ / "config.json"), "{\"agents\": [");
}

// A kill at any point of the write-back leaves a "config.json" that parses: the old one or
// the new one, never a partial file.
TEST_F(BookkeepingTest, KillDuringTheWriteBackLeavesOldOrNewConfig) {
  std::string const before =
      R"({"agents":[{"id":"a","workspacePath":"/w","memoryAutoUpdate":{"enabled":true}}]})";
  // The old text is put back in each round, because the round before may have ended with the new
  // one in place.
  for (int round = 0; round < 12; ++round) {
    config(before);
    test_support::FolderEvents const watch(data_);
    // The writer runs in a process of its own, as its _exit would otherwise end the whole test
    // run. The last argument goes from 1 to 12 over the rounds.
    test_support::run_crash_round(
        [&](int report) {
          runtime::ManualClock clock;
          bool const ok = record_batch_in_config("a", 1, clock).has_value();
          char const byte = 1;
          // The byte is sent only after the record has succeeded. The "!" uses the result of
          // write, which a cast to void alone does not do for every compiler. _exit then leaves
          // without running destructors or exit handlers.
          if (ok) (void)!::write(report, &byte, 1);
          ::_exit(ok ? 0 : 1);
        },
        watch.events(), 1 + round);
    // This parse is itself a check: a partly written file makes it throw.
    auto const value = boost::json::parse(test_support::read_file(data_ / "config.json"));
    auto const& settings = value.at("agents").at(0).at("memoryAutoUpdate").as_object();
    // Without the count the new settings never arrived, so the file must equal the old one in
    // full, not merely parse.
    if (!settings.contains("lastBatchSessionCount")) {
      EXPECT_EQ(value, boost::json::parse(before));
    }
    // A killed writer may leave its lock file behind; it is removed so that each round starts
    // alike.
    stdfs::remove_all(data_ / "config.json.lock");
  }
}

}  // namespace
}  // namespace quillop::memory_auto_update
