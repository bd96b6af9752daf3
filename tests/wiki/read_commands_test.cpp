// The wiki's reading commands over a store written file by file in a scratch workspace: the
// opening every command shares, the document tree, one document with its title and cut, a
// module's cards, and the notes write with its refusals.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"
#include "wiki/commands.hpp"
#include "wiki/coordinator.hpp"
#include "wiki/read_commands.hpp"
#include "wiki/store.hpp"

namespace quillop::wiki {
namespace {

namespace stdfs = std::filesystem;
using test_support::error_text;

// The mark is added after the cut, so a shortened text is longer than the limit by the length of
// this string.
std::string const kMarker = "\n\n…（内容超长已截断）";

// A text member of an answer, as a string to compare.
std::string text_at(boost::json::value const& answer, char const* key) { return std::string(answer.at(key).as_string()); }

// Gives each test its own workspace, a runtime and a harness that runs the commands by name. Only
// the workspace folder exists at the start, so a test that needs a readable wiki calls
// write_manifest and then adds its files with put.
class WikiReading : public ::testing::Test {
 public:
  WikiReading() {
    stdfs::create_directories(workspace());
    // The commands look the coordinator up in the app and refuse to run when it is missing, so it
    // is registered before any call.
    harness_.app().manage(std::make_shared<WikiCoordinator>(runtime_, Timings{}));
  }

  // Only the scratch folder has to exist for canonical to work; "ws" is appended afterwards. Tests
  // can therefore delete the workspace and still ask for its path.
  stdfs::path workspace() const { return stdfs::canonical(scratch_.path()) / "ws"; }
  stdfs::path root() const { return workspace() / ".quillop" / "repowiki"; }
  // Fixed to "zh", the default of write_manifest. A test that uses another locale has to build its
  // paths from root().
  stdfs::path locale() const { return root() / "zh"; }

  // Makes the store folder but not the locale folder, so a test can still put a link in its place.
  // A failed assertion here ends only this helper, and the calling test runs on.
  void write_manifest(std::string const& locale_name = "zh") {
    auto manifest = WikiManifest::make_new(workspace().string());
    manifest.status = "ready";
    manifest.generation = 1;
    manifest.locale = locale_name;
    stdfs::create_directories(root());
    auto written = store::write_manifest(root(), manifest);
    ASSERT_TRUE(written) << written.error();
  }
  // A file under the locale folder, its folders made.
  void put(std::string const& relative, std::string const& content) {
    auto const path = locale() / relative;
    stdfs::create_directories(path.parent_path());
    test_support::write_file(path, content);
  }

  framework::CommandResult call(std::string_view name, boost::json::object args) {
    return harness_.call(commands(), name, std::move(args));
  }
  // Takes the object by value and adds the workspace path, so the caller lists only what is
  // special to its command.
  boost::json::object args(boost::json::object more = {}) const {
    more["workspacePath"] = workspace().string();
    return more;
  }
  // Yields the error text of a document request, for paths that are expected to be refused.
  std::string doc_error(std::string const& path) { return error_text(call("cmd_wiki_read_doc", args({{"path", path}}))); }

  test_support::ScratchDir scratch_;
  // Declared before the harness, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the runtime outlives the harness.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "wikiread"}};
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(WikiReading, every_command_refuses_a_workspace_without_a_readable_manifest) {
  struct Case {
    char const* name;
    // Receives the fixture and builds the broken store in a workspace that has just been emptied.
    std::function<void(WikiReading&)> setup;
  };
  // A manifest naming a locale outside the store reads as none, so nothing outside is served
  // and no file outside is rewritten.
  auto const outside = [](WikiReading& test) {
    test.write_manifest();
    // Starting from a valid manifest and changing one value makes the locale the only reason for
    // the refusal.
    auto text = test_support::read_file(test.root() / "manifest.json");
    auto const at = text.find("\"zh\"");
    ASSERT_NE(at, std::string::npos);
    // Replaces four characters, the two letters with their quotes. From .quillop/repowiki, two
    // steps up lead back to the workspace folder itself.
    text.replace(at, 4, "\"../..\"");
    test_support::write_file(test.root() / "manifest.json", text);
    // What that locale would open: the workspace's own folder.
    stdfs::create_directories(test.workspace() / "content");
    test_support::write_file(test.workspace() / "content" / "secret.md", "# Secret\n");
    stdfs::create_directories(test.workspace() / "knowledge" / "m");
    test_support::write_file(test.workspace() / "knowledge" / "m" / "_module.json", "{}");
  };
  std::vector<Case> const cases = {
      {"no store folder", [](WikiReading&) {}},
      {"a store without a manifest", [](WikiReading& test) { stdfs::create_directories(test.root()); }},
      {"a manifest that is not JSON", [](WikiReading& test) {
         stdfs::create_directories(test.root());
         test_support::write_file(test.root() / "manifest.json", "{not json");
       }},
      {"a manifest naming a locale outside the store", outside},
  };
  for (auto const& c : cases) {
    // Clears what the previous row built, so a leftover manifest cannot satisfy the next one.
    stdfs::remove_all(workspace());
    stdfs::create_directories(workspace());
    c.setup(*this);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(call("cmd_wiki_tree", args())), "wiki not generated");
    // In the last row this file does exist where the bad locale points, so serving it would show
    // up as a missing error.
    EXPECT_EQ(doc_error("secret.md"), "wiki not generated");
    EXPECT_EQ(error_text(call("cmd_wiki_read_card", args({{"moduleId", "m"}}))), "wiki not generated");
    EXPECT_EQ(error_text(call("cmd_wiki_set_user_notes", args({{"moduleId", "m"}, {"notes", "n"}}))),
              "wiki not generated");
  }
  // Checks that the refused notes write left the file alone. It depends on the row with the
  // outside locale being last, since each round begins by deleting the workspace.
  EXPECT_EQ(test_support::read_file(workspace() / "knowledge" / "m" / "_module.json"), "{}");
}

TEST_F(WikiReading, the_opening_refuses_a_bad_workspace_and_a_missing_coordinator) {
  // Finding the prefix at position 0 is a test for how the text begins; the rest is not compared
  // because it depends on the cause.
  EXPECT_EQ(error_text(call("cmd_wiki_tree", {{"workspacePath", (scratch_.path() / "gone").string()}}))
                .rfind("invalid workspace path: ", 0),
            0u);
  // The store folder may not be a link: a cloned repository could point it anywhere.
  stdfs::create_directories(scratch_.path() / "elsewhere");
  // The parent is a real folder and only the store folder is the link, so the refusal must come
  // from checking that last step.
  stdfs::create_directories(workspace() / ".quillop");
  stdfs::create_directory_symlink(scratch_.path() / "elsewhere", root());
  EXPECT_EQ(error_text(call("cmd_wiki_tree", args())).rfind("refusing symlink at ", 0), 0u);

  // Shares the runtime but has no coordinator registered. The store is still a link at this point,
  // yet the coordinator error is the one reported, so that check comes before the store is opened.
  test_support::CommandHarness bare(runtime_);
  EXPECT_EQ(error_text(bare.call(commands(), "cmd_wiki_tree", args())), "wiki coordinator not ready");
}

TEST_F(WikiReading, the_tree_lists_documents_in_byte_order_without_links) {
  write_manifest();
  put("content/b.md", "b");
  put("content/a.md", "a");
  put("content/notes.txt", "n");
  put("content/.DS_Store", "x");
  put("content/x.md.md", "x");
  put("content/guide/setup.md", "# Setup\n");
  // Empty folders belong in the tree, and so does one whose name starts with a dot.
  stdfs::create_directories(locale() / "content" / "A");
  stdfs::create_directories(locale() / "content" / ".cache");
  // Links are neither folders nor documents: one loops back, one leads out, one is a doc.
  stdfs::create_directory_symlink(locale() / "content", locale() / "content" / "loop");
  stdfs::create_directories(scratch_.path() / "outside");
  test_support::write_file(scratch_.path() / "outside" / "o.md", "o");
  stdfs::create_directory_symlink(scratch_.path() / "outside", locale() / "content" / "out");
  stdfs::create_symlink(locale() / "content" / "a.md", locale() / "content" / "link.md");

  auto answer = call("cmd_wiki_tree", args());
  ASSERT_TRUE(answer) << error_text(answer);
  // Id and path hold the same text, relative to the content folder. Names are pasted in without
  // escaping, so they must not contain quotes or backslashes.
  auto node = [](std::string id, std::string title, std::string kind, std::string children = "") {
    return R"({"id":")" + id + R"(","title":")" + title + R"(","kind":")" + kind + R"(","path":")" + id +
           R"(","children":[)" + children + "]}";
  };
  // Titles come from file names, not headings: "setup" appears although the document says "#
  // Setup". For "x.md.md" the suffix is taken off repeatedly, which leaves "x". Files that do not
  // end in .md are left out, and folders and documents are sorted together by byte.
  auto const docs = node(".cache", ".cache", "folder") + "," + node("A", "A", "folder") + "," +
                    node("a.md", "a", "doc") + "," + node("b.md", "b", "doc") + "," +
                    node("guide", "guide", "folder", node("guide/setup.md", "setup", "doc")) + "," +
                    node("x.md.md", "x", "doc");
  EXPECT_EQ(boost::json::serialize(*answer), R"({"docs":[)" + docs + R"(],"modules":[]})");
}

TEST_F(WikiReading, the_tree_without_content_or_index_is_empty_and_the_index_rules_pick_modules) {
  write_manifest();
  // Neither the content folder nor the index exists yet, and that counts as an empty wiki rather
  // than an error.
  auto answer = call("cmd_wiki_tree", args());
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(boost::json::serialize(*answer), R"({"docs":[],"modules":[]})");

  struct Case {
    char const* name;
    std::string index;
    std::string modules;
  };
  auto module = [](std::string id, std::string title) {
    return R"({"id":")" + id + R"(","title":")" + title + R"(","kind":"module","path":")" + id + R"(","children":[]})";
  };
  // An index that is not an array, or not JSON, gives no modules and no error. An element needs a
  // non-empty text as id. A title that is missing or not a text falls back to the id, while an
  // empty title is kept as it is.
  std::vector<Case> const cases = {
      {"an object", R"({"id":"m","title":"M"})", ""},
      {"not JSON", "[{", ""},
      {"elements by the id and title rules",
       R"([{"title":"no id"},{"id":5,"title":"number"},{"id":"","title":"empty"},"text",null,)"
       R"({"id":"plain"},{"id":"blank","title":""},{"id":"full","title":"Full","scope":"x"},{"id":"odd","title":7}])",
       module("plain", "plain") + "," + module("blank", "") + "," + module("full", "Full") + "," + module("odd", "odd")},
  };
  for (auto const& c : cases) {
    put("knowledge/_index.json", c.index);
    auto listed = call("cmd_wiki_tree", args());
    ASSERT_TRUE(listed) << error_text(listed);
    EXPECT_EQ(boost::json::serialize(listed->at("modules")), "[" + c.modules + "]") << c.name;
  }
}

TEST_F(WikiReading, a_document_path_must_stay_a_markdown_file_inside_the_document_folder) {
  write_manifest();
  // The longest path allowed is 256 bytes: 100 + 1 + 152 + 3. It is split into two segments
  // because common file systems limit one name to 255 bytes.
  std::string const long_segment(152, 'e');
  std::string const exact = std::string(100, 'd') + "/" + long_segment + ".md";
  ASSERT_EQ(exact.size(), 256u);
  // None of these files exists, so the answer "invalid doc path" shows that the path is judged
  // before the disk is touched. The suffix is compared with its case, and the last entry has 2 +
  // 252 + 3 = 257 bytes, one too many.
  for (std::string const& path : std::vector<std::string>{"", "/guide.md", "../x.md", "a//b.md", "a/./b.md", "a/../b.md", "a\\b.md", "guide.MD",
                           "guide.txt", "md", "guide/.md/", std::string("d/") + std::string(252, 'e') + ".md"}) {
    EXPECT_EQ(doc_error(path), "invalid doc path") << path;
  }
  // The shortest and the longest paths the rule lets through are read.
  for (auto const& path : {std::string(".md"), exact}) {
    put("content/" + path, "body");
    auto answer = call("cmd_wiki_read_doc", args({{"path", path}}));
    ASSERT_TRUE(answer) << path << ": " << error_text(answer);
    EXPECT_EQ(answer->at("content"), "body");
  }
  // The path passes the rule here, so the message now comes from reading: a fixed prefix and then
  // the cause.
  EXPECT_EQ(doc_error("missing.md"), "read doc: No such file or directory");
  // A folder can carry a name that looks like a document; it is refused when it is read, not by
  // the path rule.
  stdfs::create_directories(locale() / "content" / "folder.md");
  EXPECT_EQ(doc_error("folder.md"), "read doc: Is a directory");
  put("content/latin1.md", "caf\xe9");
  EXPECT_EQ(doc_error("latin1.md"), "read doc: stream did not contain valid UTF-8");
}

TEST_F(WikiReading, a_document_answers_its_title_and_its_text_cut_at_a_character) {
  write_manifest();
  struct Case {
    char const* name;
    std::string text;
    std::string title;
  };
  // The first line that begins with one hash and a blank gives the title, wherever it stands, and
  // leading hashes and outer blanks are taken off. "# # " leaves nothing, and that empty title is
  // kept. Only when no line qualifies does the path stand in.
  std::vector<Case> const cases = {
      {"nested hashes on the second line", "plain\n# # Setup guide \nmore", "Setup guide"},
      {"only a second-level heading", "## Two\ntext", "guide/doc.md"},
      {"a hash before a letter", "#Letter\n", "guide/doc.md"},
      {"carriage returns belong to the break", "intro\r\n#   Title\t\r\nrest", "Title"},
      {"the first heading line wins", "# One\n# Two", "One"},
      {"a heading of hashes only", "# # \n# Later", ""},
      {"no text", "", "guide/doc.md"},
  };
  for (auto const& c : cases) {
    put("content/guide/doc.md", c.text);
    auto answer = call("cmd_wiki_read_doc", args({{"path", "guide/doc.md"}}));
    ASSERT_TRUE(answer) << c.name << ": " << error_text(answer);
    // Comparing serialized text checks the key order as well as the values. The content must come
    // back unchanged, carriage returns included.
    boost::json::object expected{{"path", "guide/doc.md"}, {"title", c.title}, {"content", c.text}, {"dependsModules", boost::json::array()}};
    EXPECT_EQ(boost::json::serialize(*answer), boost::json::serialize(expected)) << c.name;
  }

  // The limit is 65,536 bytes: 70,000 are cut down to it and marked, while a text of exactly that
  // size is returned without a mark.
  put("content/big.md", std::string(70'000, 'a'));
  auto big = call("cmd_wiki_read_doc", args({{"path", "big.md"}}));
  ASSERT_TRUE(big) << error_text(big);
  EXPECT_EQ(text_at(*big, "content"), std::string(65'536, 'a') + kMarker);
  put("content/exact.md", std::string(65'536, 'a'));
  auto exact = call("cmd_wiki_read_doc", args({{"path", "exact.md"}}));
  ASSERT_TRUE(exact) << error_text(exact);
  EXPECT_EQ(text_at(*exact, "content"), std::string(65'536, 'a'));
}

TEST(WikiTruncate, cuts_at_the_last_character_boundary_within_the_limit) {
  struct Case {
    char const* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts bytes of text without the marker. In "ab" plus a two-byte letter, byte 3
  // falls inside the letter, so the cut steps back to 2. When the first character is already too
  // long the text part is empty and only the marker remains.
  std::vector<Case> const cases = {
      {"short", "abc", 3, "abc"},
      {"one over", "abcd", 3, "abc" + kMarker},
      {"a two-byte character across the limit", "ab\xc3\xa9", 3, "ab" + kMarker},
      {"a three-byte character across the limit", "a\xe4\xb8\xad", 3, "a" + kMarker},
      {"a three-byte character ending at the limit", "a\xe4\xb8\xad" "b", 4, "a\xe4\xb8\xad" + kMarker},
      {"nothing fits", "\xe4\xb8\xad", 2, kMarker},
  };
  for (auto const& c : cases) EXPECT_EQ(reading::truncate_bytes(c.text, c.limit), c.expected) << c.name;
}

TEST_F(WikiReading, a_card_request_checks_the_module_then_the_card) {
  write_manifest();
  // The only module on disk. Rows that expect "invalid card" have to name it, since the module is
  // checked before the card.
  stdfs::create_directories(locale() / "knowledge" / "present");
  struct Case {
    char const* name;
    std::string module;
    std::optional<std::string> card;
    std::string error;
  };
  std::string const longest(64, 'm');
  // The id is checked first, then the folder, then the card name. Letters, digits, underscore and
  // hyphen pass up to 64 characters, so the 64-character id gets as far as "module not found".
  // Card names are compared exactly, with their case and without a suffix.
  std::vector<Case> const cases = {
      {"65 characters", std::string(65, 'm'), std::nullopt, "invalid module id"},
      {"a dot", "a.b", std::nullopt, "invalid module id"},
      {"Chinese", "模块", std::nullopt, "invalid module id"},
      {"empty", "", std::nullopt, "invalid module id"},
      {"a step out", "..", "overview", "invalid module id"},
      {"64 characters, no folder", longest, std::nullopt, "module not found: " + longest},
      {"a missing module beats a bad card", "gone_1", "bogus", "module not found: gone_1"},
      {"a card in another case", "present", "Overview", "invalid card: Overview"},
      {"a card name with its suffix", "present", "stack.md", "invalid card: stack.md"},
  };
  for (auto const& c : cases) {
    auto request = args({{"moduleId", c.module}});
    // Sets the key only when the row names a card, so the other requests leave it out entirely.
    if (c.card) request["card"] = *c.card;
    EXPECT_EQ(error_text(call("cmd_wiki_read_card", request)), c.error) << c.name;
  }
}

TEST_F(WikiReading, cards_come_in_their_fixed_order_each_with_a_line_feed) {
  write_manifest();
  // Files are written in a different order from the one expected, so neither creation order nor
  // name order can pass by chance.
  put("knowledge/core-1/_module.json", R"({"title":"Core","userNotes":"n"})");
  put("knowledge/core-1/commands.md", "C");
  put("knowledge/core-1/stack.md", "S\n");
  put("knowledge/core-1/overview.md", "O");
  // The byte 0xff makes this card unreadable as UTF-8; it must drop out without failing the whole
  // answer.
  put("knowledge/core-1/conventions.md", "bad \xff");
  // Not one of the known card names, so it must not appear in the joined text.
  put("knowledge/core-1/extra.md", "E");
  struct Case {
    char const* name;
    boost::json::value card;
    std::string answer_card;
    std::string content;
  };
  // Each card that can be read is followed by one line feed, even if it already ends in one: "O",
  // "S\n" and "C" become "O\nS\n\nC\n". A missing or unreadable card adds nothing, not even the
  // line feed.
  std::vector<Case> const cases = {
      {"no card", nullptr, "all", "O\nS\n\nC\n"},
      {"one card", "stack", "stack", "S\n\n"},
      {"a card whose file is missing", "architecture", "architecture", ""},
      {"a card that is not text", "conventions", "conventions", ""},
  };
  for (auto const& c : cases) {
    auto request = args({{"moduleId", "core-1"}});
    if (!c.card.is_null()) request["card"] = c.card;
    auto answer = call("cmd_wiki_read_card", request);
    ASSERT_TRUE(answer) << c.name << ": " << error_text(answer);
    boost::json::object expected{{"moduleId", "core-1"}, {"card", c.answer_card}, {"title", "Core"}, {"content", c.content}};
    EXPECT_EQ(boost::json::serialize(*answer), boost::json::serialize(expected)) << c.name;
  }
  // An explicit null has to mean the same as leaving the card out.
  auto with_null = call("cmd_wiki_read_card", args({{"moduleId", "core-1"}, {"card", nullptr}}));
  ASSERT_TRUE(with_null) << error_text(with_null);
  EXPECT_EQ(with_null->at("card"), "all");

  // Without a usable title the module's id stands in; a long card is cut.
  struct TitleCase {
    char const* name;
    std::optional<std::string> meta;
  };
  for (auto const& c : {TitleCase{"missing", std::nullopt}, TitleCase{"not JSON", "{"},
                        TitleCase{"a number title", R"({"title":3})"}, TitleCase{"an array", R"(["title"])"}}) {
    // Removes the _module.json of the previous row; otherwise a row without one would read old
    // data.
    stdfs::remove_all(locale() / "knowledge" / "bare");
    put("knowledge/bare/overview.md", std::string(70'000, 'o'));
    if (c.meta) put("knowledge/bare/_module.json", *c.meta);
    auto answer = call("cmd_wiki_read_card", args({{"moduleId", "bare"}}));
    ASSERT_TRUE(answer) << c.name << ": " << error_text(answer);
    EXPECT_EQ(answer->at("title"), "bare") << c.name;
    EXPECT_EQ(text_at(*answer, "content"), std::string(65'536, 'o') + kMarker) << c.name;
  }
}

TEST_F(WikiReading, notes_replace_the_key_and_keep_the_rest_sorted) {
  write_manifest();
  auto const meta = locale() / "knowledge" / "core" / "_module.json";
  // The keys are out of order at both levels, so the result shows that nested objects are sorted
  // too.
  put("knowledge/core/_module.json", R"({"zeta":1,"title":"T","alpha":{"b":2.5,"a":[1,"x"]},"userNotes":"old"})");
  put("knowledge/core/overview.md", "O");

  // A replaced file would otherwise take the permissions of the new one, so they are set here to
  // known values and compared after the write.
  stdfs::permissions(meta, stdfs::perms::owner_read | stdfs::perms::owner_write);
  // Exactly 8,192 bytes, the largest size accepted.
  std::string const notes(8'192, 'n');
  auto answer = call("cmd_wiki_set_user_notes", args({{"moduleId", "core"}, {"notes", notes}}));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_TRUE(answer->is_null());
  // Indented by two spaces, with keys in order at every level and no line feed at the end. Array
  // order and the other values stay as they were.
  EXPECT_EQ(test_support::read_file(meta), "{\n  \"alpha\": {\n    \"a\": [\n      1,\n      \"x\"\n    ],\n    \"b\": 2.5\n  },\n"
                                          "  \"title\": \"T\",\n  \"userNotes\": \"" + notes + "\",\n  \"zeta\": 1\n}");
  EXPECT_EQ(stdfs::status(meta).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The replacement goes through a sibling that is renamed away: nothing is left beside it.
  EXPECT_EQ(test_support::entries_of(meta.parent_path()), (std::set<std::string>{"_module.json", "overview.md"}));

  auto empty = call("cmd_wiki_set_user_notes", args({{"moduleId", "core"}, {"notes", ""}}));
  ASSERT_TRUE(empty) << error_text(empty);
  // Empty notes are stored as an empty text; the key is not removed.
  EXPECT_EQ(json::parse(test_support::read_file(meta))->at("userNotes"), "");

  // A file holding null is treated as an empty object, unlike an array, text or number, which are
  // refused.
  put("knowledge/nothing/_module.json", "null");
  auto from_null = call("cmd_wiki_set_user_notes", args({{"moduleId", "nothing"}, {"notes", "hi"}}));
  ASSERT_TRUE(from_null) << error_text(from_null);
  EXPECT_EQ(test_support::read_file(locale() / "knowledge" / "nothing" / "_module.json"), "{\n  \"userNotes\": \"hi\"\n}");
}

TEST_F(WikiReading, refused_notes_leave_the_module_file_as_it_was) {
  write_manifest();
  struct Case {
    char const* name;
    std::optional<std::string> meta;  // none: no file
    std::string module;
    std::string notes;
    std::string error;  // a prefix for the texts the system words
  };
  // The character takes three bytes, so 2,731 of them make 8,193 bytes, one over the limit. A
  // check that counted characters would let this through.
  std::string const chinese = [] {
    std::string text;
    for (int at = 0; at < 2'731; ++at) text += "中";
    return text;
  }();
  ASSERT_EQ(chinese.size(), 8'193u);
  // The id is checked before the length, and both before the file is read. The texts for
  // unreadable and unparsable files begin with different prefixes, so a row also shows which step
  // failed.
  std::vector<Case> const cases = {
      {"8,193 bytes", R"({"title":"T"})", "m", chinese, "notes too long (max 8KB)"},
      {"a bad id before long notes", R"({"title":"T"})", "m.x", chinese, "invalid module id"},
      {"an array", "[1]", "m", "n", "module meta is not an object"},
      {"a text", R"("s")", "m", "n", "module meta is not an object"},
      {"a number", "5", "m", "n", "module meta is not an object"},
      {"not JSON", "{\"a\":", "m", "n", "parse module meta: "},
      {"not text", "{\"a\":\"\xff\"}", "m", "n", "read module meta: stream did not contain valid UTF-8"},
      {"no module", std::nullopt, "m", "n", "read module meta: No such file or directory"},
  };
  for (auto const& c : cases) {
    stdfs::remove_all(locale() / "knowledge");
    stdfs::create_directories(locale() / "knowledge");
    if (c.meta) put("knowledge/m/_module.json", *c.meta);
    auto const error = error_text(call("cmd_wiki_set_user_notes", args({{"moduleId", c.module}, {"notes", c.notes}})));
    // Compares only as many characters as the row gives, because the system or the parser words
    // the rest. A shorter message still fails.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    if (c.meta) {
      EXPECT_EQ(test_support::read_file(locale() / "knowledge" / "m" / "_module.json"), *c.meta) << c.name;
      // The folder must hold the module file alone, so a refused write leaves no half-written
      // sibling behind.
      EXPECT_EQ(test_support::entries_of(locale() / "knowledge" / "m"), (std::set<std::string>{"_module.json"})) << c.name;
    } else {
      // Notes for an unknown module must not create its folder.
      EXPECT_FALSE(stdfs::exists(locale() / "knowledge" / "m")) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillop::wiki

namespace quillop::wiki {
namespace {

TEST_F(WikiReading, an_interrupted_swap_is_undone_before_the_wiki_is_read) {
  // The manifest names "zh", yet no live folder of that name exists: it is only present under the
  // staging folder, once as old and once as new.
  write_manifest();
  // A commit killed between its renames: the live locale moved aside, the new one not yet in.
  auto const staging = root() / ".staging";
  // Each copy holds a document under a different name, so the tree shows which of the two was put
  // back.
  for (auto const& [folder, doc] : {std::pair{staging / "old" / "zh", "old.md"}, std::pair{staging / "new" / "zh", "new.md"}}) {
    stdfs::create_directories(folder / "content");
    test_support::write_file(folder / "content" / doc, "# doc\n");
  }
  // The file names the locale whose swap was under way. Its presence marks the commit as
  // unfinished.
  test_support::write_file(staging / "swap", "zh");
  // The tree call comes first and finds the interrupted swap; the document call then reads the
  // restored folder. The tree command is given a path as well and is expected to succeed
  // regardless.
  for (auto const& name : {"cmd_wiki_tree", "cmd_wiki_read_doc"}) {
    auto answer = call(name, args({{"path", "old.md"}}));
    ASSERT_TRUE(answer) << name << ": " << error_text(answer);
  }
  auto tree = call("cmd_wiki_tree", args());
  ASSERT_TRUE(tree) << error_text(tree);
  // Only the old document is listed, so the swap was rolled back rather than completed.
  EXPECT_EQ(boost::json::serialize(tree->at("docs")),
            R"([{"id":"old.md","title":"old","kind":"doc","path":"old.md","children":[]}])");
  // The marker has to go, or a later opening would take the same swap for unfinished again.
  EXPECT_FALSE(stdfs::exists(staging / "swap"));
}

TEST_F(WikiReading, a_committed_wiki_reads_back_and_keeps_the_notes_through_the_next_commit) {
  auto const artifact = json::parse(R"({"locale":"en","modules":[
      {"id":"core","title":"Core","cards":{"overview":"O","commands":"C"}},{"id":"web"}],
    "docs":[{"path":"overview.md","title":"Overview","content":"# Overview\nBody"},{"path":"modules/core.md","content":"core"}]})");
  ASSERT_TRUE(artifact);
  auto const committed = store::commit_artifact(workspace(), *artifact);
  ASSERT_TRUE(committed) << committed.error();
  // The manifest takes the locale that the commit returned, so the commands open the folder that
  // was just written.
  write_manifest(committed->locale);

  auto tree = call("cmd_wiki_tree", args());
  ASSERT_TRUE(tree) << error_text(tree);
  std::vector<std::string> docs, modules;
  for (auto const& node : tree->at("docs").as_array()) docs.push_back(text_at(node, "id"));
  for (auto const& node : tree->at("modules").as_array()) modules.push_back(text_at(node, "title"));
  // Only the top level is collected, so "modules/core.md" shows up as its folder. "web" has no
  // title in the artifact and is listed under its id.
  EXPECT_EQ(docs, (std::vector<std::string>{"modules", "overview.md"}));
  EXPECT_EQ(modules, (std::vector<std::string>{"Core", "web"}));
  auto doc = call("cmd_wiki_read_doc", args({{"path", "overview.md"}}));
  ASSERT_TRUE(doc) << error_text(doc);
  EXPECT_EQ(doc->at("title"), "Overview");

  auto notes = call("cmd_wiki_set_user_notes", args({{"moduleId", "core"}, {"notes", "mine"}}));
  ASSERT_TRUE(notes) << error_text(notes);
  // The same artifact is committed again. It carries no notes, so the "mine" found afterwards must
  // have been taken over from the module file already in the store.
  ASSERT_TRUE(store::commit_artifact(workspace(), *artifact));
  auto const meta = json::parse(test_support::read_file(root() / "en" / "knowledge" / "core" / "_module.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("userNotes"), "mine");
  auto card = call("cmd_wiki_read_card", args({{"moduleId", "core"}}));
  ASSERT_TRUE(card) << error_text(card);
  EXPECT_EQ(card->at("title"), "Core");
  std::string cards;
  // Builds the expected text from the files on disk in the order of kCardNames, each followed by a
  // line feed, so this test does not depend on how a commit lays out a card.
  for (auto name : store::kCardNames)
    cards += test_support::read_file(root() / "en" / "knowledge" / "core" / (std::string(name) + ".md")) + "\n";
  EXPECT_EQ(text_at(*card, "content"), cards);
}

// A cloned repository brings its own `.quillop/repowiki`: its folders may be links to
// elsewhere and its files pipes. No reader serves, and the notes write changes, nothing
// outside the wiki, and none of them waits on a pipe.
TEST_F(WikiReading, links_and_pipes_in_the_store_lead_nowhere) {
  auto const outside = scratch_.path() / "outside";
  stdfs::create_directories(outside / "content");
  test_support::write_file(outside / "content" / "secret.md", "# Secret\n");
  stdfs::create_directories(outside / "knowledge" / "m");
  test_support::write_file(outside / "knowledge" / "m" / "_module.json", R"({"title":"Outside"})");
  test_support::write_file(outside / "knowledge" / "m" / "overview.md", "outside card");
  // The message is built from the error code, so it follows the wording of the platform's library.
  // The same code is expected whether the link is the document itself or a folder above it.
  auto const loop = std::string("read doc: ") + std::make_error_code(std::errc::too_many_symbolic_link_levels).message();

  struct Case {
    char const* name;
    std::function<void(WikiReading&)> setup;
  };
  // The link moves one step deeper with each row: first the locale folder, then the two folders in
  // it, then a single module and document. Checking only the last part of a path would miss the
  // first two.
  std::vector<Case> const cases = {
      {"the locale folder is a link", [&](WikiReading& test) { stdfs::create_directory_symlink(outside, test.locale()); }},
      {"its content and knowledge folders are links", [&](WikiReading& test) {
         stdfs::create_directories(test.locale());
         stdfs::create_directory_symlink(outside / "content", test.locale() / "content");
         stdfs::create_directory_symlink(outside / "knowledge", test.locale() / "knowledge");
       }},
      {"a module folder and a document are links", [&](WikiReading& test) {
         stdfs::create_directories(test.locale() / "content");
         stdfs::create_symlink(outside / "content" / "secret.md", test.locale() / "content" / "secret.md");
         stdfs::create_directories(test.locale() / "knowledge");
         stdfs::create_directory_symlink(outside / "knowledge" / "m", test.locale() / "knowledge" / "m");
       }},
  };
  for (auto const& c : cases) {
    // remove_all deletes a link itself and does not follow it, so the outside folder survives from
    // one row to the next.
    stdfs::remove_all(workspace());
    stdfs::create_directories(workspace());
    // Has to run before the setup, which places its links inside the store folder made here.
    write_manifest();
    c.setup(*this);
    SCOPED_TRACE(c.name);
    auto tree = call("cmd_wiki_tree", args());
    ASSERT_TRUE(tree) << error_text(tree);
    // The tree leaves linked entries out silently, while a request for one document or module by
    // name gets an error.
    EXPECT_TRUE(tree->at("docs").as_array().empty());
    EXPECT_TRUE(tree->at("modules").as_array().empty());
    EXPECT_EQ(doc_error("secret.md"), loop);
    EXPECT_EQ(error_text(call("cmd_wiki_read_card", args({{"moduleId", "m"}}))), "module not found: m");
    auto notes = call("cmd_wiki_set_user_notes", args({{"moduleId", "m"}, {"notes", "written through a link"}}));
    EXPECT_TRUE(error_text(notes).starts_with("read module meta: ")) << error_text(notes);
  }
  // One check after all rows is enough, since the outside folder is never rebuilt: a write through
  // any of the links would still be visible.
  EXPECT_EQ(test_support::read_file(outside / "knowledge" / "m" / "_module.json"), R"({"title":"Outside"})");

  // Pipes where files go are refused at once, not waited on.
  stdfs::remove_all(workspace());
  stdfs::create_directories(workspace());
  write_manifest();
  stdfs::create_directories(locale() / "content");
  stdfs::create_directories(locale() / "knowledge" / "m");
  // Opening a pipe for reading normally blocks until someone writes, and nobody does here, so a
  // reader that did not guard against it would hang the test.
  ASSERT_EQ(::mkfifo((locale() / "content" / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((locale() / "knowledge" / "m" / "_module.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((locale() / "knowledge" / "m" / "overview.md").c_str(), 0600), 0);
  auto const invalid = std::make_error_code(std::errc::invalid_argument).message();
  EXPECT_EQ(doc_error("pipe.md"), "read doc: " + invalid);
  auto card = call("cmd_wiki_read_card", args({{"moduleId", "m"}}));
  ASSERT_TRUE(card) << error_text(card);
  // A pipe in place of the module file counts as having no title, so the id stands in, and a pipe
  // in place of a card adds no text. Reading a card therefore succeeds, while the notes write
  // below must report the error because it needs the old content.
  EXPECT_EQ(text_at(*card, "title"), "m");
  EXPECT_EQ(text_at(*card, "content"), "");
  EXPECT_EQ(error_text(call("cmd_wiki_set_user_notes", args({{"moduleId", "m"}, {"notes", "n"}}))),
            "read module meta: " + invalid);
}

}  // namespace
}  // namespace quillop::wiki
