/*
 * Runs the installer of the bundled skills against real folders: it syncs a scratch copy of the
 * shipped skills into a scratch home, then reads back the files, the version marker and the log. A
 * sync answers true when it copied, false when the installation was already current, or an error
 * text. Several tests begin with one good sync, damage the marker or an installed skill, and sync
 * again to see what is restored. Others break the shipped side, hold one sync open while a second
 * queues in the service, or call the whole thing as a command.
 */
#include "skills/system_skills.hpp"

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "skills/commands.hpp"
#include "skills/system_skill_commands.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace quillop::skills {
namespace {

namespace stdfs = std::filesystem;
using test_support::LogCapture;
using test_support::read_file;
using test_support::ScratchDir;

// `content` as the file at `path`, its folders made first.
void write_file(stdfs::path const& path, std::string const& content) {
  stdfs::create_directories(path.parent_path());
  test_support::write_file(path, content);
}

stdfs::path const kShippedSkills =
    stdfs::path(QUILLOP_SOURCE_DIR) / "resources" / "app" / std::string(kBundledSkillsFolder);

// Matched as one text, so the order of the names, the version and the empty lists are checked
// along with the names themselves.
constexpr std::string_view kSummaryOfCompleteRun =
    "[system-skills] Synced v59 (complete=true) — ok: [\"task-alignment\", \"task-implement\", "
    "\"download-anything\", \"agent-browser\", \"quillop-cli\", \"quillop-task-automation\", "
    "\"quillop-docs\", \"tool-creator\", \"quillop-memory-update\", \"quillop-memory-gardener\", "
    "\"quillop-memory-molt\", \"prompt-writer\", \"novel-writing\"], missing: [], incomplete: [], "
    "platform-skipped: []";

// The front matter's value of `key` ("key: value" between the two "---" lines), or nothing.
std::optional<std::string> front_matter_value(std::string const& text, std::string const& key) {
  if (!text.starts_with("---\n")) return std::nullopt;
  // The search starts at 3, the newline that ends the opening line, so an empty block
  // ("---\n---\n") is found too, with `end` equal to 3.
  auto const end = text.find("\n---\n", 3);
  if (end == std::string::npos) return std::nullopt;
  // The block begins after the four characters of "---\n" and keeps the newline at `end`. For
  // "---\nname: x\n---\n" `end` is 11, so the length is 8 and the block is "name: x\n". An empty
  // block gets length 0.
  std::string_view block(text.data() + 4, end - 3);
  while (!block.empty()) {
    auto const line_end = block.find('\n');
    auto const line = block.substr(0, line_end);
    // The key must start the line and be followed by a colon and a space, so "name" does not match
    // "names: x". The first matching line wins, and its value is returned as written, quotes
    // included.
    if (line.starts_with(key + ": ")) return std::string(line.substr(key.size() + 2));
    if (line_end == std::string_view::npos) break;
    block.remove_prefix(line_end + 1);
  }
  return std::nullopt;
}

// Lists the direct entries of `folder`, files as well as folders, without descending. A set makes
// the comparison independent of directory order, which is unspecified.
std::set<std::string> folder_names(stdfs::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A home folder and a resource folder of their own per test; the resource folder starts as
// a copy of the shipped skills, so a test may break it without touching the sources.
class SystemSkills : public ::testing::Test {
 protected:
  // The parent folders come first because the recursive copy creates `shipped()` itself but not
  // the folders above it. No skills folder and no marker exist yet, so the first sync of a test
  // has everything to install.
  SystemSkills() {
    stdfs::create_directories(home() / ".quillop");
    stdfs::create_directories(resources());
    stdfs::copy(kShippedSkills, shipped(), stdfs::copy_options::recursive);
  }

  stdfs::path home() const { return scratch_ / "home"; }
  stdfs::path resources() const { return scratch_ / "Resources"; }
  stdfs::path shipped() const { return resources() / "bundled-skills"; }
  stdfs::path skills() const { return home() / ".quillop" / "skills"; }
  stdfs::path installed(std::string_view name) const { return skills() / name; }
  stdfs::path marker() const { return home() / ".quillop" / ".system-skills-version"; }
  stdfs::path outside() const { return scratch_ / "outside"; }

  std::expected<bool, std::string> sync() { return sync_system_skills_blocking(home(), resources()); }

  // Both functions own copies of their paths, so they do not refer back to the fixture. A test can
  // replace one of them before it builds its service, as the waiting test does with
  // `resource_dir`.
  SystemSkillSources sources() const {
    return {.home = [home = home()] { return std::optional(home); },
            .resource_dir = [resources = resources()] {
              return std::expected<stdfs::path, std::string>(resources);
            }};
  }

  // Blocks the test thread until the service's task has finished on `runtime_`, so it must not be
  // called from one of the runtime's own workers.
  std::expected<bool, std::string> sync_through_service(SystemSkillsService& service) {
    return runtime_.block_on(service.sync(runtime_));
  }

  // Compares SKILL.md only, so other files in the folder are up to each test. A failing ASSERT
  // here leaves this helper but not the calling test, and the trace names the skill it was about.
  void expect_installed_as_shipped(std::string_view name) const {
    SCOPED_TRACE(std::string(name));
    // Checked separately because `is_regular_file` below follows links: a linked folder with the
    // right SKILL.md would pass it.
    EXPECT_FALSE(stdfs::is_symlink(installed(name)));
    ASSERT_TRUE(stdfs::is_regular_file(installed(name) / "SKILL.md"));
    EXPECT_EQ(read_file(installed(name) / "SKILL.md"), read_file(shipped() / name / "SKILL.md"));
  }

  // Declared before the runtime, so it is destroyed after it and the scratch paths outlive the
  // runtime that works on them.
  ScratchDir scratch_;
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "qskills"}};
};

TEST(ShippedSkills, the_resources_hold_the_thirteen_skills_each_named_in_its_front_matter) {
  std::set<std::string> expected(kSystemSkills.begin(), kSystemSkills.end());
  // Equality works both ways: a listed skill without a folder fails, and so does a stray file or
  // folder that is not in the list.
  EXPECT_EQ(folder_names(kShippedSkills), expected);
  for (auto const name : kSystemSkills) {
    SCOPED_TRACE(std::string(name));
    auto const skill_md = kShippedSkills / name / "SKILL.md";
    ASSERT_TRUE(stdfs::is_regular_file(skill_md));
    auto const text = read_file(skill_md);
    EXPECT_EQ(front_matter_value(text, "name"), std::string(name));
    auto const description = front_matter_value(text, "description");
    ASSERT_TRUE(description);
    EXPECT_GT(description->size(), 40u);
  }
  // The shipped references must really exist, or the tests that expect them to be absent from the
  // installation would prove nothing.
  auto const references = kShippedSkills / "novel-writing" / "references";
  ASSERT_TRUE(stdfs::is_directory(references));
  EXPECT_FALSE(stdfs::is_empty(references));
}

TEST_F(SystemSkills, a_first_run_installs_all_thirteen_writes_the_marker_and_logs_the_summary) {
  // Capturing starts before the sync, so the counts below cover both runs of this test.
  LogCapture logs;
  EXPECT_EQ(sync(), true);
  for (auto const name : kSystemSkills) expect_installed_as_shipped(name);
  EXPECT_EQ(read_file(marker()), "59");
  EXPECT_EQ(logs.count(log::LogLevel::info, kSummaryOfCompleteRun), 1u);
  EXPECT_FALSE(stdfs::exists(installed("novel-writing") / "references"));
  EXPECT_TRUE(ensure_system_skills_installation_current(home()));

  // Current now: the next run changes nothing and logs nothing.
  write_file(installed("quillop-docs") / "notes.md", "kept");
  EXPECT_EQ(sync(), false);
  EXPECT_EQ(read_file(installed("quillop-docs") / "notes.md"), "kept");
  // One line over two runs: the first wrote nothing but its summary, the second nothing at all.
  EXPECT_EQ(logs.count("[system-skills]"), 1u);
}

TEST_F(SystemSkills, the_marker_is_compared_trimmed_and_any_other_text_copies_again) {
  struct Case {
    std::string marker;
    bool current;
  };
  // "5 9" shows that only the ends are trimmed, "590" that a matching beginning is not enough, and
  // "" that an empty marker counts as a different version rather than as an error.
  for (auto const& [text, current] : {Case{"59", true}, Case{"59\n", true}, Case{"  59 \t", true},
                                      Case{"\r\n59\r\n", true}, Case{"58", false}, Case{"590", false},
                                      Case{"5 9", false}, Case{"", false}}) {
    SCOPED_TRACE(::testing::Message() << '"' << text << '"');
    // The marker of the previous round may still be current, so the skills are removed to make the
    // next sync copy for certain.
    stdfs::remove_all(skills());
    ASSERT_EQ(sync(), true);
    write_file(marker(), text);
    // The edit is the probe: it survives when nothing is copied and is overwritten when the skills
    // are copied again. It also shows that changed content alone does not make an installation
    // outdated.
    write_file(installed("task-implement") / "SKILL.md", "edited");
    EXPECT_EQ(sync(), !current);
    // A current marker is left exactly as found, so "59\n" keeps its newline. An outdated one is
    // rewritten as plain "59".
    EXPECT_EQ(read_file(marker()), current ? text : "59");
    EXPECT_EQ(read_file(installed("task-implement") / "SKILL.md") == "edited", current);
  }
}

TEST_F(SystemSkills, an_installed_skill_that_lost_its_skill_md_makes_every_skill_copy_again) {
  ASSERT_EQ(sync(), true);
  // This skill is complete, only edited. Its return to the shipped text shows that the repair
  // covers every skill and not just the one that lost its file.
  write_file(installed("task-alignment") / "SKILL.md", "edited");
  stdfs::remove(installed("prompt-writer") / "SKILL.md");
  // The marker still says 59 here, so the version alone does not make the installation current.
  EXPECT_FALSE(ensure_system_skills_installation_current(home()));

  EXPECT_EQ(sync(), true);
  expect_installed_as_shipped("prompt-writer");
  expect_installed_as_shipped("task-alignment");
  EXPECT_EQ(read_file(marker()), "59");
}

TEST_F(SystemSkills, an_installed_skill_linked_to_a_folder_elsewhere_becomes_a_copy_and_the_folder_stays) {
  // Why a run happens at all: no marker, or the linked folder lacks its SKILL.md.
  for (bool const target_complete : {true, false}) {
    SCOPED_TRACE(target_complete ? "no marker" : "linked folder incomplete");
    stdfs::remove_all(skills());
    stdfs::remove_all(outside());
    ASSERT_EQ(sync(), true);
    // With its own SKILL.md the linked folder looks like a complete skill, so the marker has to go
    // for a run to happen. In the other round the missing SKILL.md is reason enough.
    if (target_complete) stdfs::remove(marker());
    write_file(outside() / "user-notes.md", "mine");
    if (target_complete) write_file(outside() / "SKILL.md", "the user's own skill");
    // The installed folder must be gone first, since a link cannot be created over an existing
    // entry.
    stdfs::remove_all(installed("agent-browser"));
    stdfs::create_directory_symlink(outside(), installed("agent-browser"));

    EXPECT_EQ(sync(), true);
    expect_installed_as_shipped("agent-browser");
    // Reading through a surviving link would find the user's notes here, so their absence shows a
    // real folder took its place.
    EXPECT_FALSE(stdfs::exists(installed("agent-browser") / "user-notes.md"));
    std::set<std::string> left{"user-notes.md"};
    if (target_complete) left.insert("SKILL.md");
    // A copy written through the link would have added a SKILL.md in the incomplete round or
    // overwritten the user's in the other. A removal that followed the link would have emptied the
    // folder.
    EXPECT_EQ(folder_names(outside()), left);
    EXPECT_EQ(read_file(outside() / "user-notes.md"), "mine");
    if (target_complete) {
      EXPECT_EQ(read_file(outside() / "SKILL.md"), "the user's own skill");
    }
  }
}

TEST_F(SystemSkills, novel_writing_never_installs_its_references_and_drops_an_old_one) {
  enum class OldReferences { folder, file, link_to_elsewhere };
  for (auto const old : {OldReferences::folder, OldReferences::file, OldReferences::link_to_elsewhere}) {
    SCOPED_TRACE(static_cast<int>(old));
    stdfs::remove_all(skills());
    stdfs::remove_all(outside());
    write_file(outside() / "kept.md", "outside");
    auto const references = installed("novel-writing") / "references";
    // Made for all three kinds, because neither the file nor the link can be created without its
    // parent folder.
    stdfs::create_directories(installed("novel-writing"));
    switch (old) {
      case OldReferences::folder:
        write_file(references / "old.md", "old");
        break;
      case OldReferences::file:
        write_file(references, "old");
        break;
      case OldReferences::link_to_elsewhere:
        stdfs::create_directory_symlink(outside(), references);
        break;
    }
    // Calls the step for a single skill directly, so the marker and the other skills play no part
    // in the outcome.
    ASSERT_EQ(sync_one_system_skill(shipped() / "novel-writing", installed("novel-writing")),
              SystemSkillSyncOutcome::synced);
    // `symlink_status` looks at the entry itself, so even a link whose target was gone would count
    // as still present.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(references)));
    expect_installed_as_shipped("novel-writing");
    EXPECT_EQ(read_file(outside() / "kept.md"), "outside");
  }
  // The twelve other skills are not installed yet, so the full run has work to do and takes
  // novel-writing along with them.
  ASSERT_EQ(sync(), true);
  EXPECT_EQ(folder_names(installed("novel-writing")), std::set<std::string>{"SKILL.md"});
}

TEST_F(SystemSkills, a_missing_or_incomplete_shipped_skill_keeps_its_installed_copy_and_writes_no_marker) {
  struct Case {
    std::string name;
    bool remove_folder;
    std::string warning;
    std::string lists;
  };
  for (auto const& c :
       {Case{"prompt-writer", false,
             "[system-skills] bundled skill incomplete (no SKILL.md), preserved existing copy: prompt-writer",
             "missing: [], incomplete: [\"prompt-writer\"]"},
        Case{"tool-creator", true, "[system-skills] bundled skill missing: tool-creator",
             "missing: [\"tool-creator\"], incomplete: []"}}) {
    SCOPED_TRACE(c.name);
    // Clears marker and skills together and restores the shipped folder, because the round before
    // left both altered.
    stdfs::remove_all(home() / ".quillop");
    stdfs::remove_all(shipped());
    stdfs::copy(kShippedSkills, shipped(), stdfs::copy_options::recursive);
    if (c.remove_folder)
      stdfs::remove_all(shipped() / c.name);
    else
      stdfs::remove(shipped() / c.name / "SKILL.md");
    // Stands for an installation from an earlier version. It differs from the shipped text, so
    // both an overwrite and a removal would show.
    write_file(installed(c.name) / "SKILL.md", "an older copy");

    LogCapture logs;
    SystemSkillsService service(sources());
    auto const answer = sync_through_service(service);
    EXPECT_EQ(logs.count(log::LogLevel::warn, c.warning), 1u);
    EXPECT_EQ(logs.count(log::LogLevel::info, "[system-skills] Synced v59 (complete=false) — ok: "), 1u);
    EXPECT_EQ(logs.count(c.lists + ", platform-skipped: []"), 1u);
    // The run itself finishes and logs its summary, but the service still answers an error,
    // because without a marker the installation does not count as current.
    ASSERT_FALSE(answer);
    // Only the beginning is compared, since the reason after the last colon is the system's own
    // wording.
    EXPECT_TRUE(answer.error().starts_with("system skills are not ready: failed to read " + marker().string() + ": "))
        << answer.error();
    EXPECT_FALSE(stdfs::exists(marker()));
    EXPECT_EQ(read_file(installed(c.name) / "SKILL.md"), "an older copy");
    // One bad skill does not hold back the rest: the other twelve are installed in the same run.
    for (auto const name : kSystemSkills)
      if (name != c.name) expect_installed_as_shipped(name);

    // An older marker stays as it was and names its version.
    write_file(marker(), "58\n");
    auto const again = sync_through_service(service);
    ASSERT_FALSE(again);
    // The version is reported trimmed, while the file keeps its newline.
    EXPECT_EQ(again.error(), "system skills are not ready: installed version \"58\", expected 59");
    EXPECT_EQ(read_file(marker()), "58\n");

    // A current marker over a complete installation is not questioned.
    write_file(marker(), "59");
    // The old copy has a SKILL.md and the marker matches, so the answer is false and the shipped
    // skill, still broken, makes no difference.
    EXPECT_EQ(sync_through_service(service), false);
  }
}

TEST_F(SystemSkills, each_failure_is_answered_with_its_own_text_and_the_marker_untouched) {
  // Without a home folder.
  EXPECT_EQ(test_support::error_of(sync_system_skills_blocking(std::nullopt, resources())), "Home dir not found");
  EXPECT_EQ(test_support::error_of(ensure_system_skills_installation_current(std::nullopt)), "Home dir not found");
  // The resource folder is asked for only when a copy is due.
  EXPECT_EQ(test_support::error_of(sync_system_skills_blocking(home(), std::unexpected(std::string("no exe"))))
            , "Resource dir: no exe");
  // A damaged installation names the folder it expected.
  auto const elsewhere = scratch_ / "Res\"ources";
  EXPECT_EQ(test_support::error_of(sync_system_skills_blocking(home(), elsewhere)),
            "bundled-skills not found: \"" + (scratch_ / "Res\\\"ources" / "bundled-skills").string() + "\"");
  // The skills folder cannot be made.
  write_file(skills(), "a file in the way");
  auto const blocked = sync();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create skills dir: ")) << blocked.error();
  stdfs::remove(skills());
  // Checked once at the end, which covers every failed call above.
  EXPECT_FALSE(stdfs::exists(marker()));
}

TEST_F(SystemSkills, a_copy_failure_stops_the_run_at_that_skill_without_marker_or_summary) {
  // A named pipe is neither file, folder nor link, and the copy is expected to fail on it. Code
  // that simply opened it for reading would hang, as nothing ever writes to it.
  ASSERT_EQ(::mkfifo((shipped() / "quillop-cli" / "pipe").c_str(), 0600), 0);
  LogCapture logs;
  auto const answer = sync();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("sync quillop-cli: ")) << answer.error();
  // Skills are handled in list order: agent-browser comes before quillop-cli and stays installed,
  // while quillop-task-automation comes right after it and is never begun.
  expect_installed_as_shipped("agent-browser");
  EXPECT_FALSE(stdfs::exists(installed("quillop-task-automation")));
  EXPECT_FALSE(stdfs::exists(marker()));
  EXPECT_EQ(logs.count("[system-skills] Synced"), 0u);
}

TEST_F(SystemSkills, a_second_run_waits_for_the_first_and_then_finds_the_installation_current) {
  std::promise<void> release;
  // A shared future can be copied, so the lambda that captures it can be copied along with the
  // sources.
  std::shared_future<void> released = release.get_future().share();
  auto blocking = sources();
  // The resource folder is asked for only when a copy is due, so this stops the first run midway,
  // with the lock held and nothing installed.
  blocking.resource_dir = [resources = resources(), released] {
    released.wait();
    return std::expected<stdfs::path, std::string>(resources);
  };
  SystemSkillsService service(blocking);
  auto first = runtime_.spawn(service.sync(runtime_));
  auto second = runtime_.spawn(service.sync(runtime_));
  // Both calls are in: one holds the lock inside its blocking job, the other queues.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.waiting() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The deadline ends a hang, and this check tells it apart from success. Releasing before the
  // second call has queued would leave the waiting untested.
  ASSERT_EQ(service.waiting(), 1u);
  EXPECT_TRUE(service.is_running());
  release.set_value();
  auto const one = runtime_.block_on(first.join());
  auto const other = runtime_.block_on(second.join());
  // Two layers are checked: the outer one says the task could be joined, the inner one holds the
  // sync's own answer or error.
  ASSERT_TRUE(one && other);
  ASSERT_TRUE(*one && *other) << (*one ? other->error() : one->error());
  // Either may have reached the lock first; the one that queued found nothing to do.
  EXPECT_EQ((std::set<bool>{**one, **other}), (std::set<bool>{false, true}));
  EXPECT_FALSE(service.is_running());
}

TEST_F(SystemSkills, the_command_answers_true_after_a_copy_false_when_current_and_restores_a_removed_skill_md) {
  test_support::CommandHarness harness(runtime_);
  auto const command = system_skill_commands();
  // No service has been handed to the application yet, so the command answers with an error text
  // instead of syncing.
  EXPECT_EQ(test_support::error_text(harness.call(command, "cmd_sync_system_skills", boost::json::object())),
            kSystemSkillsUnavailable);

  ASSERT_TRUE(harness.app().manage(std::make_shared<SystemSkillsService>(sources())));
  EXPECT_EQ(harness.call(command, "cmd_sync_system_skills", boost::json::object()), boost::json::value(true));
  EXPECT_EQ(harness.call(command, "cmd_sync_system_skills", boost::json::object()), boost::json::value(false));
  // The marker stays at 59, so the missing file alone brings about the next copy.
  stdfs::remove(installed("quillop-memory-molt") / "SKILL.md");
  EXPECT_EQ(harness.call(command, "cmd_sync_system_skills", boost::json::object()), boost::json::value(true));
  expect_installed_as_shipped("quillop-memory-molt");
  EXPECT_EQ(read_file(marker()), "59");

  // The application's list carries it too.
  auto const all = commands();
  EXPECT_EQ(harness.call(all, "cmd_sync_system_skills", boost::json::object()), boost::json::value(false));
}

}  // namespace
}  // namespace quillop::skills
