/*
 * Covers the plain records behind notifications: the click target and the rule for when one
 * exists, the JSON sent to the interface, and the preferences read from config.json. The
 * preferences are tested twice, first as a pure function from text to switches, then through
 * NotificationPrefsReader, which has to notice changes to the file between reads. Unreadable
 * settings give the defaults, not an error: notifications on, sound on, badge off.
 */
#include "notification/records.hpp"

#include "json/json.hpp"
#include "notification/notification_fixture.hpp"
#include "runtime/clock.hpp"
#include "support/scratch.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace quillop::notification {
namespace {

using Text = std::optional<std::string>;

// A tab is enough by itself, and a session given with it is kept even without a workspace. Without
// a tab, session and workspace must both be there. Values are trimmed first and blank ones count
// as missing; U+3000, the ideographic space, is white space here.
TEST(NotificationNavigation, is_made_only_from_a_tab_or_a_whole_session) {
  struct Case {
    char const* name;
    Text tab, session, workspace;
    std::optional<std::string> description;  // none: no target
  };
  Case const cases[] = {
      {"a tab alone", "t1", {}, {}, R"(tab_id=Some("t1") session_id=None workspace_path=None)"},
      {"a tab with a session", " t1 ", "s1", {}, R"(tab_id=Some("t1") session_id=Some("s1") workspace_path=None)"},
      {"a session in a workspace", {}, "s1", "/w", R"(tab_id=None session_id=Some("s1") workspace_path=Some("/w"))"},
      {"a session without a workspace", {}, "s1", {}, std::nullopt},
      {"an empty session id", {}, "", "/w", std::nullopt},
      {"a white-space workspace", {}, "s1", " \t\u3000", std::nullopt},
      {"a tab of two spaces", "  ", {}, {}, std::nullopt},
      {"nothing", {}, {}, {}, std::nullopt},
      {"quotes escaped", "a\"b", {}, {}, R"(tab_id=Some("a\"b") session_id=None workspace_path=None)"},
  };
  for (auto const& c : cases) {
    auto made = NotificationNavigation::make(c.tab, c.session, c.workspace);
    // Stops the test on a mismatch, so the description read below is present whenever a target was
    // made.
    ASSERT_EQ(made.has_value(), c.description.has_value()) << c.name;
    if (made) {
      EXPECT_EQ(made->describe(), *c.description) << c.name;
    }
  }
}

TEST(NotificationRecords, write_their_wire_forms) {
  // The workspace path of a badge target keeps its spaces, " /w " here, unlike the trimmed values
  // of a click target. The texts are compared whole, so the order of the keys is fixed too.
  NotificationBadgeIncrement session{.id = "session-completion:s:u",
                                     .source = "session-completion",
                                     .created_at = 1700000000000,
                                     .target = NotificationBadgeTarget::session("s", " /w ")};
  EXPECT_EQ(quillop::json::to_text(session),
            R"({"id":"session-completion:s:u","source":"session-completion","createdAt":1700000000000,)"
            R"("target":{"type":"session","session_id":"s","workspace_path":" /w "}})");
  // A task without an id leaves its key out of the target, and only the type remains.
  NotificationBadgeIncrement task{.id = "task:t:done:1", .source = "task-center", .created_at = 5,
                                  .target = NotificationBadgeTarget::task(std::nullopt)};
  EXPECT_EQ(quillop::json::to_text(task), R"({"id":"task:t:done:1","source":"task-center","createdAt":5,"target":{"type":"task"}})");
  EXPECT_EQ(quillop::json::to_text(NotificationClickPayload{.tab_id = "t1", .session_id = {}, .workspace_path = {}}),
            R"({"tabId":"t1"})");
}

// One bad value costs only its own switch, but a text that fails to parse costs them all. A
// repeated key counts as such a failure, so even two equal "false" values give the default of
// true. A null osNotifications is treated as absent and cronNotifications decides. Unknown keys
// are ignored and a leading byte-order mark is skipped.
TEST(NotificationPrefs, follow_the_settings_file_and_fall_back_to_their_defaults) {
  struct Case {
    char const* name;
    std::string text;
    bool os, sound, badge;
  };
  Case const cases[] = {
      {"empty object", "{}", true, true, false},
      {"not JSON", "{", true, true, false},
      {"os off", R"({"osNotifications":false})", false, true, false},
      {"cron off without os", R"({"cronNotifications":false})", false, true, false},
      {"os on beats cron off", R"({"osNotifications":true,"cronNotifications":false})", true, true, false},
      {"null os falls to cron", R"({"osNotifications":null,"cronNotifications":false})", false, true, false},
      {"a text is no boolean", R"({"osNotifications":"false"})", true, true, false},
      {"a repeated key", R"({"osNotifications":false,"osNotifications":false})", true, true, false},
      {"sound off, badge on", R"({"notificationSound":false,"notificationBadge":true,"other":[1,{"x":2}]})", true, false, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"osNotifications\":false}", false, true, false},
      {"not an object", "[]", true, true, false},
  };
  for (auto const& c : cases) {
    auto prefs = notification_prefs_from_text(c.text);
    EXPECT_EQ(prefs.os_notifications, c.os) << c.name;
    EXPECT_EQ(prefs.sound, c.sound) << c.name;
    EXPECT_EQ(prefs.badge, c.badge) << c.name;
  }
}

// An edit of config.json by hand or by another writer applies to the next notification: while
// the file's last change is recent and after it settled (the reader then trusts the file's
// stamp), whatever the edit keeps of the file's size and times.
TEST(NotificationPrefsReader, sees_an_edit_of_the_settings_file_at_the_next_read) {
  namespace stdfs = std::filesystem;
  using namespace std::chrono_literals;
  struct Case {
    char const* name;
    // A plain function pointer, so the edits are lambdas without captures and find the file
    // through config_path().
    void (*edit)();
    bool os, sound, badge;
  };
  // The first edit writes "true " with a space where "false" stood, five characters each, so the
  // size stays the same, and then restores the modification time. Neither of the two can reveal
  // this change. The expected values differ from the starting ones in at least one switch in each
  // case, so a stale answer fails.
  Case const cases[] = {
      {"the same size rewritten in place, its modification time put back",
       [] {
         auto const modified = stdfs::last_write_time(testing::config_path());
         testing::write_config(R"({"osNotifications":true ,"notificationBadge":true})");
         stdfs::last_write_time(testing::config_path(), modified);
       },
       true, true, true},
      {"replaced whole by a rename, as the configuration lock writes",
       [] {
         auto const replacement = testing::config_path().parent_path() / "config.json.tmp";
         test_support::write_file(replacement, R"({"notificationSound":false})");
         // The rename puts a different file under the same name, where the other edits that write
         // do so in place.
         stdfs::rename(replacement, testing::config_path());
       },
       true, false, false},
      {"removed", [] { stdfs::remove(testing::config_path()); }, true, true, false},
      {"made corrupt in place", [] { testing::write_config(R"({"osNotifications":false)"); }, true, true, false},
      {"a text where a switch belongs", [] { testing::write_config(R"({"osNotifications":"false"})"); }, true, true,
       false},
      {"a byte-order mark put in front",
       [] { testing::write_config("\xEF\xBB\xBF{\"osNotifications\":false,\"notificationBadge\":true}"); }, false,
       true, true},
  };
  for (bool const settled : {false, true}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(settled ? "settled: " : "recent: ") + c.name);
      testing::write_config(R"({"osNotifications":false,"notificationBadge":true})");
      // The wall clock starts at the file's own change time for a recent change, or an hour later
      // for a settled one. It has to be set after the write above, whose time it uses.
      runtime::ManualClock clock(0ms, test_support::file_changed_at(testing::config_path()) + (settled ? 1h : 0ms));
      NotificationPrefsReader reader(clock);
      // This read gives the reader something to remember; without it the reads after the edit
      // would be first reads and could not be stale.
      auto const before = reader.read();
      EXPECT_FALSE(before.os_notifications);
      EXPECT_TRUE(before.badge);
      if (settled) {
        // In the settled case the reader relies on the file's stamp, so the edit must get a later
        // one. File times move in steps, and an edit within the same step would look unchanged.
        ASSERT_TRUE(test_support::wait_for_a_later_file_time(testing::config_path()));
      }
      c.edit();
      // Read twice, because the second answer may come from what the first one stored and has to
      // agree with it.
      for (int read = 0; read < 2; ++read) {
        auto const after = reader.read();
        EXPECT_EQ(after.os_notifications, c.os);
        EXPECT_EQ(after.sound, c.sound);
        EXPECT_EQ(after.badge, c.badge);
      }
    }
  }
  // This test has no fixture to remove the settings file, and one left behind would change the
  // defaults that others expect.
  std::filesystem::remove(testing::config_path());
}

}  // namespace
}  // namespace quillop::notification
