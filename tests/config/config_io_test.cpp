#include "config/config_io.hpp"

#include "support/child.hpp"
#include "support/json_trees.hpp"
#include "config/config_json.hpp"
#include "support/scratch.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillop::config::config_io {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::entries_of;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

std::string fixture(std::string const& name) {
  return read_file(fs::path(QUILLOP_TEST_FIXTURES_DIR) / "config_io" / name);
}

ConfigChange set_key(std::string key, boost::json::value value) {
  return [key = std::move(key), value = std::move(value)](boost::json::value& config) -> std::expected<void, std::string> {
    if (!config.is_object()) config = boost::json::object();
    config.as_object()[key] = value;
    return {};
  };
}

ConfigChange no_change() {
  return [](boost::json::value&) -> std::expected<void, std::string> { return {}; };
}

struct FileStamp {
  ino_t inode;
  timespec mtime;
};

FileStamp stamp(fs::path const& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return {info.st_ino, info.st_mtim};
}

TEST(ConfigText, a_file_in_the_written_form_round_trips_byte_for_byte) {
  std::string const original = fixture("written_form.json");
  auto parsed = parse_config_text(original);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(write_config_text(*parsed), original);
  auto const& limits = parsed->at("agents").at("default").at("limits").as_array();
  EXPECT_EQ(limits[1].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(limits[2].as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(parsed->at("agents").at("default").at("timeoutSeconds").is_double());
}

TEST(ConfigText, parse_errors_name_their_position) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  Case const cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"a\": tru }", "expected ident at line 2 column 11"},
      {"{\"a\": 1,\n \"a\" 2}", "expected `:` at line 2 column 6"},
  };
  for (auto const& c : cases) EXPECT_EQ(test_support::error_of(parse_config_text(c.text)), c.error) << c.text;
  EXPECT_TRUE(parse_config_text("  {}\n\n"));
  auto const repeated = parse_config_text(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at("a").as_int64(), 2);
}

TEST(ConfigUpdate, a_file_in_the_written_form_is_rewritten_identically) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, fixture("written_form.json"));
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("zz", true)));
  EXPECT_NE(read_file(path), fixture("written_form.json"));
  ASSERT_TRUE(with_config_lock(path, Backup::no, [](boost::json::value& config) -> std::expected<void, std::string> {
    config.as_object().erase("zz");
    return {};
  }));
  EXPECT_EQ(read_file(path), fixture("written_form.json"));
}

TEST(ConfigUpdate, a_file_not_in_the_written_form_gives_its_golden_output) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, fixture("legacy_unsorted.json"));
  auto const direct = read_config_json(path);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->at("theme").as_string(), "light") << "a direct read does not normalise";

  auto result = with_config_lock(path, Backup::no, set_key("forceWakeLock", true));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(path), fixture("legacy_unsorted.golden.json"));
  EXPECT_EQ(*result, boost::json::parse(fixture("legacy_unsorted.golden.json")));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"config.json"}) << "no temporary, lock or backup is left";
}

TEST(ConfigUpdate, a_missing_file_reads_as_empty_and_the_first_change_adds_the_theme_keys) {
  ScratchDir dir;
  auto const path = dir / "nested/data/config.json";
  auto read = read_config_json(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, boost::json::object());
  ASSERT_TRUE(with_config_lock(path, Backup::no, no_change()));
  EXPECT_FALSE(fs::exists(path)) << "the normalised empty object equals itself: nothing to write";
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("uiLanguage", "system")));
  EXPECT_EQ(read_file(path),
            "{\n  \"appearanceMode\": \"system\",\n  \"themeId\": \"quillop-default\",\n"
            "  \"themeSelectionExplicit\": false,\n  \"uiLanguage\": \"system\"\n}");
}

TEST(ConfigUpdate, an_unchanged_value_writes_nothing_even_when_the_file_is_not_normal) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  std::string const original = "{\"theme\":\"dark\",\"forceWakeLock\":true}";
  write_file(path, original);
  auto const before = stamp(path);
  // A write made now would carry a later time than the file's.
  ASSERT_TRUE(test_support::wait_for_a_later_file_time(path));
  auto result = with_config_lock(path, Backup::yes, set_key("forceWakeLock", true));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("appearanceMode").as_string(), "dark");
  auto const after = stamp(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"config.json"}) << "no temporary or backup";
}

// An update after one of ours may take the file for what it wrote only while the file holds
// exactly that: another writer's text, of the same value or not, is decided on afresh.
TEST(ConfigUpdate, a_file_another_writer_replaced_after_ours_is_read_afresh) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("forceWakeLock", true)));
  std::string const ours = read_file(path);

  // The same value in another form: unchanged, so nothing is written.
  std::string const same_value =
      R"({"themeSelectionExplicit":false,"forceWakeLock":true,"themeId":"quillop-default","appearanceMode":"system"})";
  write_file(path, same_value);
  auto const kept = stamp(path);
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("forceWakeLock", true)));
  EXPECT_EQ(stamp(path).inode, kept.inode);
  EXPECT_EQ(read_file(path), same_value);

  // Another value: a change back to what we wrote last must still be written.
  write_file(path, R"({"forceWakeLock":false})");
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("forceWakeLock", true)));
  EXPECT_EQ(read_file(path), ours);
  // And our own text again is taken as it is: a change that restores it writes nothing.
  auto const ours_again = stamp(path);
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("forceWakeLock", true)));
  EXPECT_EQ(stamp(path).inode, ours_again.inode);
  EXPECT_EQ(read_file(path), ours);
}

boost::json::value deeply_nested(int levels) {
  boost::json::value value = boost::json::array();
  for (int i = 1; i < levels; ++i) value = boost::json::array{std::move(value)};
  return value;
}

// After a write of ours, the next update is handed the value kept beside our text instead of
// a parse of the file; it must be exactly what that parse gives (kinds, member order, the
// sign of zero), and a value whose text does not read back must fail as the file does.
TEST(ConfigUpdate, the_value_kept_from_our_last_write_is_what_a_parse_of_the_file_gives) {
  boost::json::object out_of_order;
  out_of_order["z"] = 1;
  out_of_order["a"] = boost::json::object{{"y", std::uint64_t{2}}, {"b", boost::json::array{3.0, -0.0}}};
  struct Case {
    char const* name;
    boost::json::value value;
    bool reads_back;
  } const cases[] = {
      {"a small unsigned integer", std::uint64_t{7}, true},
      {"the largest unsigned integer", std::uint64_t{UINT64_MAX}, true},
      {"the smallest signed integer", std::int64_t{INT64_MIN}, true},
      {"a whole double", 1.0, true},
      {"negative zero", -0.0, true},
      {"the shortest form of a double", boost::json::array{0.1, 1e16, 5e-324, 1.7976931348623157e308}, true},
      {"a number that is not finite", std::numeric_limits<double>::quiet_NaN(), true},
      {"members inserted out of order", out_of_order, true},
      {"escapes and control characters", boost::json::string(std::string("q\"\\\n\t\x01\x1f") + std::string(1, '\0')), true},
      {"text beyond ASCII", "é中\xF0\x9F\x98\x80", true},
      {"a text that is not UTF-8", "\xC3(", false},
      {"nesting deeper than the reader allows", deeply_nested(200), false},
  };
  for (auto const& c : cases) {
    ScratchDir dir;
    auto const path = dir / "config.json";
    ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("v", c.value))) << c.name;
    std::string const written = read_file(path);
    auto const parsed = read_config_json(path);
    ASSERT_EQ(parsed.has_value(), c.reads_back) << c.name;
    for (int round = 0; round < 2; ++round) {
      std::optional<boost::json::value> handed;
      auto const next = with_config_lock(path, Backup::no, [&](boost::json::value& config) -> std::expected<void, std::string> {
        handed = config;
        return {};
      });
      EXPECT_EQ(read_file(path), written) << c.name << ": nothing to write";
      if (!c.reads_back) {
        EXPECT_EQ(test_support::error_of(next), parsed.error()) << c.name;
        EXPECT_FALSE(handed) << c.name;
        continue;
      }
      ASSERT_TRUE(next) << c.name << ": " << next.error();
      ASSERT_TRUE(handed) << c.name;
      EXPECT_TRUE(test_support::identical_json_trees(*handed, *parsed)) << c.name << ", round " << round;
      EXPECT_TRUE(test_support::identical_json_trees(*next, *parsed)) << c.name << ", round " << round;
    }
  }
}

// The value kept for the next update is handed out once; a change that edits it and then
// fails, or a write that cannot take place, must not leave the edit standing for the file.
TEST(ConfigUpdate, a_failed_change_or_write_leaves_no_kept_value_the_file_does_not_hold) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("a", 1)));
  std::string const written = read_file(path);

  auto const failed = with_config_lock(path, Backup::no, [](boost::json::value& config) -> std::expected<void, std::string> {
    config.as_object()["a"] = 2;
    return std::unexpected(std::string("no"));
  });
  EXPECT_EQ(test_support::error_of(failed), "no");
  auto const after_change = with_config_lock(path, Backup::no, no_change());
  ASSERT_TRUE(after_change);
  EXPECT_EQ(after_change->at("a"), 1);

  // A folder where the temporary goes: the write fails before anything is replaced.
  fs::create_directories(dir / "config.json.tmp.vesk" / "inside");
  EXPECT_EQ(test_support::error_of(with_config_lock(path, Backup::no, set_key("a", 3))),
            "[config-io] Cannot open tmp config: Is a directory");
  fs::remove_all(dir / "config.json.tmp.vesk");
  EXPECT_EQ(read_file(path), written);
  auto const after_write = with_config_lock(path, Backup::no, no_change());
  ASSERT_TRUE(after_write);
  EXPECT_EQ(after_write->at("a"), 1);
  EXPECT_TRUE(test_support::identical_json_trees(*after_write, *read_config_json(path)));
}

TEST(ConfigUpdate, a_damaged_or_unreadable_file_is_never_overwritten) {
  ScratchDir dir;
  struct Case {
    char const* name;
    std::string content;
    std::string error_prefix;
  };
  Case const cases[] = {
      {"empty", "", "[config-io] Cannot parse config.json: "},
      {"blank", " \n", "[config-io] Cannot parse config.json: "},
      {"only a mark", "\xEF\xBB\xBF", "[config-io] Cannot parse config.json: "},
      {"truncated", "{\"a\": [1, 2", "[config-io] Cannot parse config.json: "},
      {"not UTF-8", "{\"a\": \"\xFF\"}", "[config-io] Cannot read config.json: "},
  };
  auto const path = dir / "config.json";
  for (auto const& c : cases) {
    write_file(path, c.content);
    auto direct = read_config_json(path);
    ASSERT_FALSE(direct) << c.name;
    EXPECT_TRUE(direct.error().starts_with(c.error_prefix)) << direct.error();
    auto update = with_config_lock(path, Backup::no, set_key("k", 1));
    ASSERT_FALSE(update) << c.name;
    EXPECT_EQ(update.error(), direct.error()) << c.name;
    EXPECT_EQ(read_file(path), c.content) << c.name;
    EXPECT_FALSE(fs::exists(dir / "config.json.lock")) << c.name;
  }
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(test_support::error_of(read_config_json(path)), "[config-io] Cannot read config.json: Is a directory");
}

TEST(ConfigUpdate, an_array_root_is_returned_unchanged_or_replaced_by_a_setting) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, "[1,2]");
  auto unchanged = with_config_lock(path, Backup::no, no_change());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, boost::json::parse("[1,2]"));
  EXPECT_EQ(read_file(path), "[1,2]");
  EXPECT_EQ(read_theme_bootstrap_selection(path), "system");

  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("remoteControlEnabled", false)));
  EXPECT_EQ(boost::json::parse(read_file(path)),
            boost::json::parse(R"({"remoteControlEnabled":false,"appearanceMode":"system",)"
                               R"("themeId":"quillop-default","themeSelectionExplicit":false})"));
}

TEST(ConfigUpdate, a_failing_change_writes_nothing_and_releases_the_lock) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, "{\"a\":1}");
  auto result = with_config_lock(path, Backup::no, [](boost::json::value& config) -> std::expected<void, std::string> {
    config.as_object()["a"] = 2;
    return std::unexpected(std::string("[global-shortcut] serialize: bad"));
  });
  EXPECT_EQ(test_support::error_of(result), "[global-shortcut] serialize: bad");
  EXPECT_EQ(read_file(path), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(dir / "config.json.lock"));
}

TEST(ConfigUpdate, backup_copies_the_previous_file_and_no_temporary_is_left) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, "{\"a\":1}");
  ASSERT_TRUE(with_config_lock(path, Backup::yes, set_key("a", 2)));
  EXPECT_EQ(read_file(dir / "config.json.bak"), "{\"a\":1}");
  EXPECT_EQ(read_config_json(path)->at("a").as_int64(), 2);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"config.json", "config.json.bak"}));
}

// A temporary that a crash left behind is the next write's own, taken over and gone after it.
TEST(ConfigUpdate, backup_copies_the_previous_file_and_a_left_temporary_is_reused) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  write_file(path, "{\"a\":1}");
  write_file(dir / "config.json.tmp.vesk", std::string(10000, 'x'));
  ASSERT_TRUE(with_config_lock(path, Backup::yes, set_key("a", 2)));
  EXPECT_EQ(read_file(dir / "config.json.bak"), "{\"a\":1}");
  EXPECT_EQ(read_config_json(path)->at("a").as_int64(), 2);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"config.json", "config.json.bak"}));
}

// Whatever a link planted at the backup's name points to, the backup becomes a file of its
// own holding the previous configuration, and the link's target is neither written nor made.
TEST(ConfigUpdate, a_link_at_the_backup_name_is_replaced_not_written_through) {
  struct Case {
    char const* name;
    std::optional<std::string> victim_before;  // the link's target file; none: dangling
  };
  Case const cases[] = {
      {"a link to another file", std::string("do not touch\n")},
      {"a link to a file not there yet", std::nullopt},
  };
  for (auto const& c : cases) {
    ScratchDir dir;
    auto const path = dir / "config.json";
    auto const victim = dir / "elsewhere.txt";
    write_file(path, "{\"a\":1}");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    if (c.victim_before) write_file(victim, *c.victim_before);
    fs::create_symlink(victim, dir / "config.json.bak");

    ASSERT_TRUE(with_config_lock(path, Backup::yes, set_key("a", 2))) << c.name;
    EXPECT_EQ(read_config_json(path)->at("a").as_int64(), 2) << c.name;
    EXPECT_FALSE(fs::is_symlink(dir / "config.json.bak")) << c.name;
    EXPECT_EQ(read_file(dir / "config.json.bak"), "{\"a\":1}") << c.name;
    EXPECT_EQ(fs::status(dir / "config.json.bak").permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << c.name << ": the permission bits the copied file had";
    std::set<std::string> expected_entries = {"config.json", "config.json.bak"};
    if (c.victim_before) {
      EXPECT_EQ(read_file(victim), *c.victim_before) << c.name;
      expected_entries.insert("elsewhere.txt");
    }
    EXPECT_EQ(entries_of(dir.path()), expected_entries) << c.name << ": no file made through the link, no temporary left";
  }
}

TEST(ConfigUpdate, a_write_that_cannot_take_place_gives_the_step_text_and_changes_nothing) {
  ScratchDir dir;
  // A folder in the file's place: reading it fails first.
  fs::create_directory(dir / "config.json");
  EXPECT_EQ(test_support::error_of(with_config_lock(dir / "config.json", Backup::no, set_key("k", 1))),
            "[config-io] Cannot read config.json: Is a directory");
  // A file name the folder can hold with ".lock" appended, but not with ".tmp.vesk".
  auto const long_name = dir / std::string(248, 'c');
  auto const result = with_config_lock(long_name, Backup::no, set_key("k", 1));
  EXPECT_EQ(test_support::error_of(result), "[config-io] Cannot open tmp config: File name too long");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"config.json"});
}

TEST(ConfigUpdate, a_held_lock_makes_it_busy_and_an_orphaned_one_does_not_block) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  quillop::fs::file_lock::FileLockOptions const quick{.timeout = 200ms, .stale_after = 30s, .poll = 10ms};

  // Not re-entrant: the inner update waits for the lock its caller holds.
  std::string inner_error;
  auto outer = with_config_lock(path, Backup::no, [&](boost::json::value&) -> std::expected<void, std::string> {
    inner_error = test_support::error_of(with_config_lock(path, Backup::no, set_key("k", 1), quick));
    return {};
  }, quick);
  ASSERT_TRUE(outer);
  EXPECT_EQ(inner_error,
            "[file-lock] File busy: could not acquire lock " + (dir / "config.json.lock").string() + " within 200ms; retry");

  fs::create_directory(dir / "config.json.lock");
  write_file(dir / "config.json.lock/owner", fmt::format("node:{}:0\n", test_support::dead_pid()));
  // A lock it waited out would answer "File busy" at the end of the wait: succeeding at all
  // shows the orphan was taken over, whatever else the machine is doing meanwhile.
  auto const patient = quillop::fs::file_lock::FileLockOptions{.timeout = 10s, .stale_after = 30s, .poll = 10ms};
  ASSERT_TRUE(with_config_lock(path, Backup::no, set_key("k", 2), patient));
  EXPECT_EQ(read_config_json(path)->at("k").as_int64(), 2);
}

TEST(ConfigUpdate, a_lock_folder_that_cannot_be_created_gives_the_config_io_text) {
  ScratchDir dir;
  // The file's name fits, its lock folder's name (".lock" appended) does not.
  auto const path = dir / std::string(252, 'c');
  auto result = with_config_lock(path, Backup::no, set_key("k", 1));
  EXPECT_EQ(test_support::error_of(result), "[config-io] File name too long");
}

TEST(ThemeNormalisation, keeps_the_theme_keys_consistent) {
  struct Case {
    char const* input;
    char const* appearance;
    char const* theme_id;
    bool explicit_choice;
  };
  Case const cases[] = {
      {R"({})", "system", "quillop-default", false},
      {R"({"appearanceMode":"Dark","theme":"light"})", "light", "quillop-default", false},
      {R"({"appearanceMode":"Dark"})", "system", "quillop-default", false},
      {R"({"appearanceMode":"dark","theme":"light"})", "dark", "quillop-default", false},
      {R"({"appearanceMode":" dark"})", "system", "quillop-default", false},
      {R"({"themeId":"  ocean \u3000"})", "system", "ocean", true},
      {R"({"themeId":"quillop-default"})", "system", "quillop-default", false},
      {R"({"themeId":"ocean","themeSelectionExplicit":false})", "system", "quillop-default", false},
      {R"({"themeId":"ocean","themeSelectionExplicit":true})", "system", "ocean", true},
      {R"({"themeId":"quillop-default","themeSelectionExplicit":true})", "system", "quillop-default", true},
      {R"({"themeId":"   ","themeSelectionExplicit":true})", "system", "quillop-default", false},
      {R"({"themeId":7,"themeSelectionExplicit":true})", "system", "quillop-default", false},
      {R"({"themeId":"ocean","themeSelectionExplicit":"yes"})", "system", "ocean", true},
  };
  for (auto const& c : cases) {
    auto value = boost::json::parse(c.input);
    normalize_theme_fields(value);
    auto const& object = value.as_object();
    EXPECT_EQ(object.at("appearanceMode").as_string(), c.appearance) << c.input;
    EXPECT_EQ(object.at("themeId").as_string(), c.theme_id) << c.input;
    EXPECT_EQ(object.at("themeSelectionExplicit").as_bool(), c.explicit_choice) << c.input;
    EXPECT_FALSE(object.contains("theme")) << c.input;
    auto again = value;
    normalize_theme_fields(again);
    EXPECT_EQ(again, value) << "idempotent: " << c.input;
  }
  boost::json::value array = boost::json::parse("[1]");
  normalize_theme_fields(array);
  EXPECT_EQ(array, boost::json::parse("[1]"));
}

TEST(ThemeBootstrap, reads_the_appearance_and_falls_back_to_system) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  EXPECT_EQ(read_theme_bootstrap_selection(path), "system");
  write_file(path, "{\"theme\":\"dark\"}");
  EXPECT_EQ(read_theme_bootstrap_selection(path), "dark");
  write_file(path, "{\"appearanceMode\":\"light\",\"theme\":\"dark\"}");
  EXPECT_EQ(read_theme_bootstrap_selection(path), "light");
  write_file(path, "{broken");
  EXPECT_EQ(read_theme_bootstrap_selection(path), "system");
}

TEST(ConfigUpdate, threads_never_lose_an_update) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  ConfigChange const increment = [](boost::json::value& config) -> std::expected<void, std::string> {
    auto& object = config.as_object();
    auto const* current = object.if_contains("n");
    object["n"] = (current != nullptr ? current->as_int64() : 0) + 1;
    return {};
  };
  {
    std::vector<std::jthread> threads;
    quillop::fs::file_lock::FileLockOptions const patient{.timeout = 60s, .stale_after = 30s, .poll = 1ms};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(with_config_lock(path, Backup::no, increment, patient));
      });
  }
  EXPECT_EQ(read_config_json(path)->at("n").as_int64(), 100);
}

// A child that counts up in config.json until it is killed; each update also rewrites a
// large value derived from the count, so a torn write would show. A kill between creating
// the lock folder and writing its owner leaves a lock without owner, broken only after the
// stale age, which is scaled down here. After each finished update the child writes a byte to
// `progress`, so the parent can start its random pause once the child is really writing: a
// child's first update is slow under the sanitizers and would otherwise outlast every pause.
[[noreturn]] void update_forever(fs::path const& path, int progress) {
  quillop::fs::file_lock::FileLockOptions const scaled{.timeout = 5s, .stale_after = 100ms, .poll = 2ms};
  while (true) {
    auto const updated = with_config_lock(path, Backup::yes, [&](boost::json::value& config) -> std::expected<void, std::string> {
      auto& object = config.as_object();
      auto const* current = object.if_contains("n");
      std::int64_t const n = (current != nullptr ? current->as_int64() : 0) + 1;
      object["n"] = n;
      object["padding"] = std::string(20000, 'p') + std::to_string(n);
      return {};
    }, scaled);
    if (updated) (void)!::write(progress, "u", 1);
  }
}

// Waits up to `patience` for the child's first finished update.
bool first_update_done(int progress, std::chrono::milliseconds patience) {
  pollfd ready{.fd = progress, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, static_cast<int>(patience.count())) == 1;
}

TEST(ConfigUpdate, killing_the_writer_at_random_points_never_leaves_an_unreadable_file) {
  ScratchDir dir;
  auto const path = dir / "config.json";
  std::mt19937 random(12345);
  // One update takes a few milliseconds (two flushes), so kills land before, amid and after them.
  std::uniform_int_distribution<int> pause_us(0, 15000);
  std::int64_t last_seen = 0;
  for (int kill = 0; kill < 200; ++kill) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      update_forever(path, progress[1]);
    }
    ::close(progress[1]);
    bool const started = first_update_done(progress[0], 10s);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    EXPECT_TRUE(started) << "after kill " << kill << ": the writer finished no update";
    auto const value = read_config_json(path);
    ASSERT_TRUE(value) << "after kill " << kill << ": " << value.error();
    if (auto const* object = value->if_object(); object != nullptr && object->contains("n")) {
      auto const n = object->at("n").as_int64();
      EXPECT_GE(n, last_seen) << "an update was lost";
      last_seen = n;
      EXPECT_EQ(object->at("padding").as_string(), std::string(20000, 'p') + std::to_string(n));
    }
  }
  // Enough updates completed that kills landed amid real writes.
  EXPECT_GT(last_seen, 10);
}

}  // namespace
}  // namespace quillop::config::config_io
