// The shipped skills in the staged application: installed by the start-up recovery from the
// staged resources, then kept current by `cmd_sync_system_skills`.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace quillop::integration::skills_app_tests {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Starts the staged app on an empty home, waits for the log line that ends the start-up recovery,
// and then compares the installed skills folder with the staged resources. After that the test
// damages the installed copies in two ways, by deleting a file and by putting a link in place of a
// folder, and calls the sync command after each. The command's result tells whether it had
// anything to do: false when all is current, true after a repair. The steps build on one another,
// so their order matters.
constexpr std::string_view recovery_done = "[task-scheduler] startup recovery complete";
// Compared as one exact text, so a change of version, of the skill list or of its order has to be
// made here too. All thirteen names stand under ok and the other lists are empty.
constexpr std::string_view summary =
    "[system-skills] Synced v59 (complete=true) — ok: [\"task-alignment\", \"task-implement\", "
    "\"download-anything\", \"agent-browser\", \"quillop-cli\", \"quillop-task-automation\", "
    "\"quillop-docs\", \"tool-creator\", \"quillop-memory-update\", \"quillop-memory-gardener\", "
    "\"quillop-memory-molt\", \"prompt-writer\", \"novel-writing\"], missing: [], incomplete: [], "
    "platform-skipped: []";

std::size_t count_of(std::string const& text, std::string_view part) {
  std::size_t count = 0;
  // Goes on after the end of each match, so overlapping matches count once. `part` must not be
  // empty, or the search would never move forward.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

class SkillsApp : public ::testing::Test {
 protected:
  void start() {
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client));
    // The bridge can answer before the recovery has finished. Waiting for its last line keeps the
    // checks from reading a half-filled folder.
    ASSERT_TRUE(eventually([&] { return day_logs(home).find(recovery_done) != std::string::npos; }))
        << day_logs(home);
  }

  json::object sync() { return (*client)->call("cmd_sync_system_skills"); }

  stdfs::path skills() const { return home.data() / "skills"; }
  stdfs::path shipped(std::string const& name) const {
    return stdfs::path(QUILLOP_APP_DIR) / "Resources" / "bundled-skills" / name;
  }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(SkillsApp, start_up_installs_the_thirteen_and_the_command_keeps_them_current) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::set<std::string> names;
  for (auto const& entry : stdfs::directory_iterator(skills())) {
    names.insert(entry.path().filename().string());
    EXPECT_TRUE(stdfs::is_regular_file(entry.path() / "SKILL.md")) << entry.path();
  }
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(read_text(home.data() / ".system-skills-version"), "59");
  // Exactly one summary line: a second would mean that the start-up had synced twice.
  EXPECT_EQ(count_of(day_logs(home), summary), 1u) << day_logs(home);
  EXPECT_FALSE(stdfs::exists(skills() / "novel-writing" / "references"));
  EXPECT_EQ(count_of(day_logs(home), "startup sync failed"), 0u);

  // Nothing has changed since the start-up, so the command reports false, meaning no copy was
  // made.
  auto current = sync();
  ASSERT_EQ(current["ok"], true) << json::serialize(current);
  EXPECT_EQ(current["result"], false);

  // The version file still says 59 here, so the repair must come from looking at the skill's files
  // and not from the version alone.
  stdfs::remove(skills() / "quillop-cli" / "SKILL.md");
  auto restored = sync();
  ASSERT_EQ(restored["ok"], true) << json::serialize(restored);
  EXPECT_EQ(restored["result"], true);
  EXPECT_EQ(read_text(skills() / "quillop-cli" / "SKILL.md"), read_text(shipped("quillop-cli") / "SKILL.md"));

  // A skill linked to a folder elsewhere (that lacks its SKILL.md, so a copy is due)
  // becomes a real copy; the folder keeps what it held.
  auto const elsewhere = home.path / "elsewhere";
  home.write("elsewhere/mine.md", "mine");
  // The installed folder has to go first, because a symlink cannot be created under a name that
  // exists.
  stdfs::remove_all(skills() / "tool-creator");
  stdfs::create_directory_symlink(elsewhere, skills() / "tool-creator");
  auto relinked = sync();
  ASSERT_EQ(relinked["ok"], true) << json::serialize(relinked);
  EXPECT_EQ(relinked["result"], true);
  EXPECT_FALSE(stdfs::is_symlink(skills() / "tool-creator"));
  EXPECT_EQ(read_text(skills() / "tool-creator" / "SKILL.md"), read_text(shipped("tool-creator") / "SKILL.md"));
  // Had the copy gone through the link, SKILL.md would have landed in this folder.
  EXPECT_FALSE(stdfs::exists(elsewhere / "SKILL.md"));
  EXPECT_EQ(read_text(elsewhere / "mine.md"), "mine");
}

}  // namespace
}  // namespace quillop::integration::skills_app_tests
