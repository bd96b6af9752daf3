// The thought store over real files: what a load reads and skips, the filters of a list,
// creation, linking and unlinking, and writes that fail without changing map or file.
#include "thought/thought_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/thought_fixture.hpp"

namespace quillop::thought {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::entries_of;
using test_support::read_file;

// Writes `text` at `path`, making its folders first.
void write_file(stdfs::path const& path, std::string const& text) {
  // Folders that already exist are no error here, so one test can put several files in the same
  // month folder.
  stdfs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

// Each test gets its own scratch folder, clock and runtime. The helpers wrap the store's
// asynchronous calls in block_on, so a test body reads as a plain sequence: a call has finished,
// with its file work done, before the next line runs.
class ThoughtStoreTest : public ::testing::Test {
 protected:
  // Only names the folder and does not make it, so a test can choose what the store finds there:
  // nothing, a prepared tree, or a regular file in its place.
  stdfs::path root() const { return scratch_.path() / "thoughts"; }

  // The load happens inside open, so files must be written and a log capture started before this
  // call to have an effect on it. Calling it a second time builds another store from what is on
  // disk, which is how the tests stand in for a restart. The store gets plain pointers to the
  // runtime and clock of the fixture.
  std::shared_ptr<ThoughtStore> open() {
    return ThoughtStore::open(root(), ThoughtStoreContext{.runtime = &runtime_, .clock = &clock_});
  }

  // The default filter leaves archived thoughts out; a test that must see them passes
  // ThoughtArchiveFilter::all.
  std::vector<Thought> list(ThoughtStore& store, ThoughtListFilter filter = {}) {
    return runtime_.block_on(store.list(std::move(filter)));
  }
  // Comparing the JSON text checks the order of the thoughts and all their written keys in one
  // step.
  std::string list_json(ThoughtStore& store, ThoughtListFilter filter = {}) {
    return json::to_text(list(store, std::move(filter)));
  }
  // Keeps the order of the list, so comparing the result also checks the sorting.
  std::vector<std::string> ids(std::vector<Thought> const& thoughts) {
    std::vector<std::string> out;
    for (auto const& thought : thoughts) out.push_back(thought.id);
    return out;
  }
  std::expected<Thought, std::string> link(ThoughtStore& store, std::string thought,
                                           std::string task) {
    return runtime_.block_on(store.link_task(std::move(thought), std::move(task)));
  }
  std::expected<void, std::string> unlink(ThoughtStore& store, std::string thought,
                                          std::string task) {
    return runtime_.block_on(store.unlink_task(std::move(thought), std::move(task)));
  }
  std::expected<Thought, std::string> create(ThoughtStore& store, std::string content,
                                             std::vector<std::string> images = {}) {
    return runtime_.block_on(store.create(std::move(content), std::move(images)));
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the clock and the
  // scratch folder still exist. Keep runtime_ last, or work still running on its threads could
  // outlive what it uses.
  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "thought"}};
};

TEST_F(ThoughtStoreTest, loads_the_valid_files_and_skips_the_rest_with_their_lines) {
  // The fixture has to be on disk before open, since the store reads the folder only then.
  auto const fixture = test_support::write_thought_fixture(root());
  test_support::LogCapture log;
  auto store = open();

  EXPECT_EQ(list_json(*store), fixture.active_json);
  // The count of exactly one shows that the leftover .md.tmp file is passed over without a
  // warning; only the malformed .md file is reported.
  EXPECT_EQ(log.count(log::LogLevel::warn, "[thought] skipped malformed file "), 1u);
  EXPECT_EQ(log.level_of("[thought] skipped malformed file " + fixture.malformed.string() +
                         ": missing createdAt"),
            log::LogLevel::warn);
  // Three are loaded although the list above shows two: the archived thought is in the map as well
  // and is only filtered out of the default list.
  EXPECT_EQ(log.level_of("[thought] loaded 3 thought(s) from disk"), log::LogLevel::info);
  // The day log holds the same line.
  EXPECT_NE(read_file(log::get_log_file_path())
                .find("[thought] skipped malformed file " + fixture.malformed.string() +
                      ": missing createdAt"),
            std::string::npos);
  // The skipped and ignored files are left as they were.
  EXPECT_TRUE(stdfs::exists(fixture.malformed));
  EXPECT_TRUE(stdfs::exists(root() / "2023-12" / "0a1b2c3d-0000-4000-8000-00000000000f.md.tmp"));
}

TEST_F(ThoughtStoreTest, skips_a_file_that_is_not_utf8_and_one_without_front_matter) {
  // The front matter has both an id and a createdAt, so the bytes \xff\xfe, which can't occur in
  // UTF-8, are the only ground for skipping this file.
  write_file(root() / "2024-01" / "bad.md", "---\nid: bad\ncreatedAt: 1\n---\n\n\xff\xfe\n");
  write_file(root() / "2024-01" / "plain.md", "just a note\n");
  test_support::LogCapture log;
  auto store = open();
  // Asks for archived thoughts too, so an empty result means nothing was loaded and not merely
  // that something was filtered out.
  EXPECT_TRUE(list(*store, {.archived = ThoughtArchiveFilter::all}).empty());
  EXPECT_TRUE(log.contains("[thought] skipped malformed file " +
                           (root() / "2024-01" / "bad.md").string() + ": "));
  EXPECT_TRUE(log.contains("[thought] skipped malformed file " +
                           (root() / "2024-01" / "plain.md").string() + ": missing frontmatter"));
  EXPECT_TRUE(log.contains("[thought] loaded 0 thought(s) from disk"));
}

TEST_F(ThoughtStoreTest, starts_empty_when_the_root_cannot_be_made) {
  // This path is root() itself, so the folder can't be created: a regular file already has its
  // name.
  write_file(scratch_.path() / "thoughts", "a file where the folder should be");
  test_support::LogCapture log;
  // A root that can't be made is no reason for open to fail. It still returns a usable store, with
  // one warning for the folder and a debug line for the empty start, and the "loaded" line is left
  // out because no load took place.
  auto store = open();
  EXPECT_TRUE(list(*store).empty());
  EXPECT_EQ(log.count(log::LogLevel::warn, "[thought] failed to ensure root dir: "), 1u);
  EXPECT_EQ(log.level_of("[thought] no thoughts dir yet; starting empty"), log::LogLevel::debug);
  EXPECT_FALSE(log.contains("[thought] loaded"));
}

TEST_F(ThoughtStoreTest, creates_a_missing_root) {
  auto store = open();
  EXPECT_TRUE(stdfs::is_directory(root()));
  EXPECT_TRUE(list(*store).empty());
}

TEST_F(ThoughtStoreTest, filters_by_archive_tag_query_and_limit) {
  auto const fixture = test_support::write_thought_fixture(root());
  auto store = open();
  // Tags match without regard to case. The archived thought also carries this tag but stays out,
  // since a tag filter does not widen the default archive filter.
  EXPECT_EQ(list_json(*store, {.tag = "WORK"}), fixture.work_json);
  // Zero is a real limit that gives an empty list; it does not mean "no limit".
  EXPECT_EQ(list_json(*store, {.limit = 0}), "[]");
  EXPECT_EQ(list_json(*store, {.archived = ThoughtArchiveFilter::all}), fixture.all_json);
  EXPECT_EQ(list_json(*store, {.archived = ThoughtArchiveFilter::active}), fixture.active_json);

  struct Case {
    std::string_view name;
    ThoughtListFilter filter;
    std::vector<std::string> ids;
  };
  // The fixture holds two active thoughts, crlf ahead of lf in the list, and an archived one that
  // comes last. The filters combine: "work" over all thoughts gives lf and the archived one, and
  // adding the query "week" leaves lf alone. The limit applies to the sorted list, so 1 keeps
  // crlf, while 7 keeps both active thoughts and pads nothing.
  std::vector<Case> const cases = {
      {"archived only", {.archived = ThoughtArchiveFilter::archived}, {fixture.archived_id}},
      {"a tag over every thought",
       {.tag = "work", .archived = ThoughtArchiveFilter::all},
       {fixture.lf_id, fixture.archived_id}},
      {"a tag of the non-JSON list", {.tag = "ERRAND"}, {fixture.crlf_id}},
      {"the hash is not stripped from the tag", {.tag = "#work"}, {}},
      {"a query in the content, either case", {.query = "MILK #home"}, {fixture.crlf_id}},
      {"tags are not searched by the query", {.query = "errand"}, {}},
      {"tag and query together",
       {.tag = "work", .query = "week", .archived = ThoughtArchiveFilter::all},
       {fixture.lf_id}},
      {"a limit cuts the newest first", {.limit = 1}, {fixture.crlf_id}},
      {"a limit beyond the list keeps all", {.limit = 7}, {fixture.crlf_id, fixture.lf_id}},
  };
  for (auto const& item : cases) EXPECT_EQ(ids(list(*store, item.filter)), item.ids) << item.name;
}

TEST_F(ThoughtStoreTest, lower_cases_tags_and_queries_with_full_case_mapping) {
  // The tags are stored in upper case, so finding them with lower-case filters shows that the
  // stored side is lower-cased too, not only the filter.
  write_file(root() / "2023-11" / "u.md",
             "---\nid: u\ncreatedAt: 1\ntags: [\"STRASSE\",\"ΣΟΦΙΑ\"]\n---\n\nDie GROSSE İstanbul "
             "Straße\n");
  auto store = open();
  EXPECT_EQ(ids(list(*store, {.tag = "strasse"})), std::vector<std::string>{"u"});
  EXPECT_EQ(ids(list(*store, {.tag = "σοφια"})), std::vector<std::string>{"u"});
  // Lower-casing leaves "ß" as it is, so "strasse" is not found in "straße"; full case folding
  // would have matched them. The thought does have a tag STRASSE, so the empty result also shows
  // that a query does not look at tags.
  EXPECT_EQ(ids(list(*store, {.query = "STRASSE"})), std::vector<std::string>{});
  EXPECT_EQ(ids(list(*store, {.query = "STRAßE"})), std::vector<std::string>{"u"});
  // "İ" lower-cases to "i" and a combining dot.
  EXPECT_EQ(ids(list(*store, {.query = "i\u0307stanbul"})), std::vector<std::string>{"u"});
}

TEST_F(ThoughtStoreTest, creates_the_file_of_its_month_in_the_line_form) {
  auto store = open();
  // Started after open, so the capture holds the lines of the creation and none from the load.
  test_support::LogCapture log;
  auto created = create(*store, "Plan #work and #idea", {"a.png"});
  ASSERT_TRUE(created) << created.error();
  // The stamp is the time the manual clock starts at, 1700000000000 ms, which falls in November
  // 2023 and so gives the folder 2023-11 below.
  EXPECT_EQ(created->created_at, 1700000000000);
  auto const path = root() / "2023-11" / (created->id + ".md");
  EXPECT_EQ(store->file_path_for(*created), path);
  // The whole text is compared, so a change in key order, list spacing or the blank line before
  // the content fails here. Empty lists are written as [], and archived is absent while it is
  // false.
  EXPECT_EQ(read_file(path),
            "---\nid: " + created->id +
                "\ncreatedAt: 1700000000000\nupdatedAt: 1700000000000\ntags: [\"work\",\"idea\"]\n"
                "images: [\"a.png\"]\nconvertedTaskIds: []\n---\n\nPlan #work and #idea\n");
  // The write goes through a temporary file beside the target; finding just the .md file shows
  // that it was renamed away.
  EXPECT_EQ(entries_of(root() / "2023-11"), std::set<std::string>{created->id + ".md"});
  // The log puts a space after the comma between tags, unlike the compact list in the file.
  EXPECT_EQ(log.level_of("[thought] created id=" + created->id + " tags=[\"work\", \"idea\"]"),
            log::LogLevel::info);
  EXPECT_EQ(list(*store), std::vector<Thought>{*created});
}

TEST_F(ThoughtStoreTest, keeps_a_created_content_as_given_until_the_next_start) {
  auto store = open();
  // The blanks at both ends are the point of the test: creation stores them untouched in the map,
  // while reading the file back drops leading line breaks and trailing white space.
  auto created = create(*store, "\n\nnote with blanks  ");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(list(*store).at(0).content, "\n\nnote with blanks  ");
  // A second store over the same folder knows the thought only through its file, so it shows the
  // trimmed content while the first one keeps the original.
  auto reopened = open();
  EXPECT_EQ(list(*reopened).at(0).content, "note with blanks");
}

TEST_F(ThoughtStoreTest, a_creation_that_cannot_write_adds_nothing) {
  auto store = open();
  // Written after open, so the root exists and only the month folder fails: the clock's time needs
  // 2023-11 as a folder, and a regular file holds that name.
  write_file(root() / "2023-11", "a file where the month folder should be");
  auto created = create(*store, "#lost");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("Failed to create thought dir: ")) << created.error();
  // The message must go on after the prefix, so the cause of the failure is not lost.
  EXPECT_GT(created.error().size(), std::string_view("Failed to create thought dir: ").size());
  // The map must not gain a thought whose file was never written, or it would be listed now and
  // gone after a restart.
  EXPECT_TRUE(list(*store).empty());
}

TEST_F(ThoughtStoreTest, linking_moves_the_thought_to_the_top_and_twice_changes_nothing) {
  auto const fixture = test_support::write_thought_fixture(root());
  auto store = open();
  auto const path = root() / "2023-11" / (fixture.lf_id + ".md");
  // Moves the clock from 1700000000000 to 1700003600000, so the new updated_at can be told from
  // the old one and is late enough to put the thought first.
  clock_.advance(1h);
  auto const now = clock_.system_now().count();

  // The fixture's thought already lists t-1; the new id is appended after it, and the order of the
  // ids is kept.
  auto linked = link(*store, fixture.lf_id, "t-2");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->converted_task_ids, (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_EQ(linked->updated_at, now);
  EXPECT_EQ(ids(list(*store)), (std::vector<std::string>{fixture.lf_id, fixture.crlf_id}));
  auto const written = read_file(path);
  EXPECT_NE(written.find("updatedAt: " + std::to_string(now) + "\n"), std::string::npos);
  EXPECT_NE(written.find("convertedTaskIds: [\"t-1\",\"t-2\"]\n"), std::string::npos);
  EXPECT_EQ(entries_of(path.parent_path()),
            (std::set<std::string>{fixture.lf_id + ".md", fixture.crlf_id + ".md"}));

  // A second link of the same task writes nothing: a write would now fail.
  stdfs::create_directories(root() / "2023-11" / (fixture.lf_id + ".md.tmp"));
  // With the clock moved again, a second link that stamped the thought would differ from the first
  // result, even if it wrote no file.
  clock_.advance(1h);
  auto again = link(*store, fixture.lf_id, "t-2");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *linked);
  EXPECT_EQ(read_file(path), written);
  EXPECT_EQ(list(*store).at(0), *linked);

  // The change survives a restart.
  stdfs::remove(root() / "2023-11" / (fixture.lf_id + ".md.tmp"));
  // The folder in the temporary's place is gone by now, so the new store sees just the rewritten
  // files and must load a thought equal to the one link returned.
  auto reopened = open();
  EXPECT_EQ(list(*reopened).at(0), *linked);
}

TEST_F(ThoughtStoreTest, linking_an_unknown_thought_is_refused) {
  auto store = open();
  // Linking needs an existing thought and fails without one, whereas unlinking from an unknown
  // thought counts as success.
  auto linked = link(*store, "nope", "t-1");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Thought not found: nope");
}

TEST_F(ThoughtStoreTest, rewrites_go_to_the_file_a_thought_was_loaded_from) {
  // Neither the folder nor the name fits the thought: its id is x and its createdAt belongs to
  // 2023-11. A path worked out from those fields would therefore miss this file.
  write_file(root() / "misplaced" / "other-name.md",
             "---\nid: x\ncreatedAt: 1700000000000\n---\n\nhere\n");
  auto store = open();
  ASSERT_TRUE(link(*store, "x", "t-1"));
  EXPECT_NE(read_file(root() / "misplaced" / "other-name.md").find("convertedTaskIds: [\"t-1\"]"),
            std::string::npos);
  // A rewrite to the computed path would have made this folder and left two files with the same id
  // for the next load.
  EXPECT_FALSE(stdfs::exists(root() / "2023-11"));
}

TEST_F(ThoughtStoreTest, unlinks_every_occurrence_in_one_rewrite_and_succeeds_without_one) {
  // The list holds t-1 twice, and the tags and images lines are missing, so the rewrite below
  // shows both the removal of duplicates and the keys being filled in.
  write_file(root() / "2023-11" / "x.md",
             "---\nid: x\ncreatedAt: 1700000000000\nupdatedAt: 1700000000000\nconvertedTaskIds: "
             "[\"t-1\",\"t-2\",\"t-1\"]\n"
             "---\n\nnote\n");
  auto store = open();
  auto const path = root() / "2023-11" / "x.md";
  auto const before = read_file(path);

  // Unknown thought, and a task the thought does not list: success, nothing written (a
  // write would fail on the folder in the temporary's place).
  stdfs::create_directories(root() / "2023-11" / "x.md.tmp");
  EXPECT_TRUE(unlink(*store, "nope", "t-1"));
  EXPECT_TRUE(unlink(*store, "x", "t-9"));
  EXPECT_EQ(read_file(path), before);
  stdfs::remove(root() / "2023-11" / "x.md.tmp");

  clock_.advance(5s);
  ASSERT_TRUE(unlink(*store, "x", "t-1"));
  auto const now = std::to_string(clock_.system_now().count());
  // Five seconds on, updatedAt is 1700000005000. Both t-1 entries are gone and t-2 stays, and the
  // keys that were missing are now written as empty lists.
  EXPECT_EQ(read_file(path),
            "---\nid: x\ncreatedAt: 1700000000000\nupdatedAt: " + now +
                "\ntags: []\nimages: []\nconvertedTaskIds: [\"t-2\"]\n---\n\nnote\n");
  EXPECT_EQ(list(*store).at(0).converted_task_ids, std::vector<std::string>{"t-2"});
  EXPECT_EQ(entries_of(path.parent_path()), std::set<std::string>{"x.md"});
}

TEST_F(ThoughtStoreTest, a_failed_link_or_unlink_leaves_map_and_file_unchanged) {
  write_file(root() / "2023-11" / "x.md",
             "---\nid: x\ncreatedAt: 1700000000000\nupdatedAt: 1700000000000\nconvertedTaskIds: "
             "[\"t-1\"]\n---\n\nnote\n");
  auto store = open();
  auto const path = root() / "2023-11" / "x.md";
  auto const before_file = read_file(path);
  auto const before = list(*store);
  // The clock moves so that a new updated_at left in the map by a failed change would show up in
  // the comparison with the earlier list.
  clock_.advance(1min);

  // A folder has the temporary's name, so opening it for writing fails with EISDIR. The entry
  // inside keeps it from being removed as an empty folder and replaced.
  stdfs::create_directories(root() / "2023-11" / "x.md.tmp" / "held");
  std::string const open_failure = "open thought tmp: " + base::os_error_text(EISDIR);
  auto linked = link(*store, "x", "t-2");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), open_failure);
  auto unlinked = unlink(*store, "x", "t-1");
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error(), open_failure);
  // Whole thoughts are compared, so neither the task ids nor the stamp may have changed in the map
  // before the write succeeded.
  EXPECT_EQ(list(*store), before);
  EXPECT_EQ(read_file(path), before_file);
  stdfs::remove_all(root() / "2023-11" / "x.md.tmp");

  // A rename that fails removes its temporary.
  stdfs::remove(path);
  // Now the target itself is a folder with something in it. The temporary can be written, but
  // renaming a file onto a folder fails, which reaches the later of the two error paths.
  stdfs::create_directories(path / "held");
  // The original file is gone at this point and the call still gets as far as the rename, so the
  // new text comes from the map and not from reading the file again.
  linked = link(*store, "x", "t-2");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("Failed to rename thought file: ")) << linked.error();
  EXPECT_EQ(list(*store), before);
  EXPECT_EQ(entries_of(path.parent_path()), std::set<std::string>{"x.md"});
}

TEST_F(ThoughtStoreTest, write_atomic_replaces_through_the_md_tmp_sibling) {
  // Neither made nor deep exists yet; write_atomic creates the missing parents itself.
  auto const path = scratch_.path() / "made" / "deep" / "a.md";
  ASSERT_TRUE(ThoughtStore::write_atomic(path, "first"));
  EXPECT_EQ(read_file(path), "first");
  // A temporary a crash left behind is replaced, and gone afterwards.
  write_file(path.parent_path() / "a.md.tmp", "left by a crash, and longer than the new text");
  ASSERT_TRUE(ThoughtStore::write_atomic(path, "second"));
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(entries_of(path.parent_path()), std::set<std::string>{"a.md"});
}

TEST_F(ThoughtStoreTest, lists_never_see_a_link_before_its_file_is_written) {
  auto const fixture = test_support::write_thought_fixture(root());
  auto store = open();
  auto const path = root() / "2023-11" / (fixture.lf_id + ".md");
  // Many links and lists at once: every list that shows a task id finds it in the file too.
  std::vector<runtime::JoinHandle<std::expected<Thought, std::string>>> links;
  // The ids run from t-10 to t-49, so none repeats another or the fixture's t-1, and each link
  // must really write.
  for (int i = 0; i < 40; ++i)
    links.push_back(runtime_.spawn(store->link_task(fixture.lf_id, "t-" + std::to_string(i + 10))));
  for (int i = 0; i < 40; ++i) {
    // The list has to be taken before the file is read. The other way round, a link finishing in
    // between could appear in the list but not in the older text, and the check would fail without
    // a fault in the store.
    auto thoughts = list(*store);
    auto found = std::find_if(thoughts.begin(), thoughts.end(),
                              [&](Thought const& t) { return t.id == fixture.lf_id; });
    ASSERT_NE(found, thoughts.end());
    // Links only append, so the file, read later, lists at least what the list showed.
    auto const file = parse_thought_file(read_file(path));
    // Reads go on while links rewrite the file; the rename swaps in a complete text, so a read
    // never meets half a front matter.
    ASSERT_TRUE(file) << file.error();
    auto const& shown = found->converted_task_ids;
    ASSERT_LE(shown.size(), file->converted_task_ids.size());
    // The ids shown must be a prefix of those in the file; the file may already be ahead by later
    // links.
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), file->converted_task_ids.begin()));
  }
  for (auto& handle : links) {
    auto result = runtime_.block_on(handle.join());
    // The outer result says whether the task ran to its end, the inner one whether the link itself
    // succeeded.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error();
  }
  EXPECT_EQ(list(*store, {.archived = ThoughtArchiveFilter::all}).size(), 3u);
  auto reopened = open();
  auto again = list(*reopened);
  auto lf = std::find_if(again.begin(), again.end(),
                         [&](Thought const& t) { return t.id == fixture.lf_id; });
  ASSERT_NE(lf, again.end());
  // The fixture's t-1 plus 40 links gives 41. A smaller number would mean that two links started
  // from the same old list and one overwrote the other.
  EXPECT_EQ(lf->converted_task_ids.size(), 41u);
}

TEST(PublishedThoughtStore, keeps_the_first_store_published) {
  runtime::Runtime runtime(
      runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "pub"});
  test_support::ScratchDir scratch;
  auto first = ThoughtStore::open(scratch.path() / "a", ThoughtStoreContext{.runtime = &runtime});
  auto second = ThoughtStore::open(scratch.path() / "b", ThoughtStoreContext{.runtime = &runtime});
  // The published store is shared by the whole process, so this holds only as long as nothing else
  // in the same run has published one before.
  EXPECT_EQ(published_thought_store(), nullptr);
  EXPECT_TRUE(publish_thought_store(first));
  // A second publish is refused and reported by the return value; the first store stays in place.
  EXPECT_FALSE(publish_thought_store(second));
  EXPECT_EQ(published_thought_store(), first);
}

}  // namespace
}  // namespace quillop::thought
