/*
 * Runs the wiki store against real folders in a scratch directory and compares what lands on disk
 * with exact text. The tests go from resolving the repowiki folder, through the manifest, usage
 * totals and name rules, to whole commits and the swap that makes a staged tree live. Most of the
 * commit and swap tests take a snapshot of a folder as a map from path to content, act through the
 * store, and compare the snapshots. A commit stages its tree under .staging/new, moves what it
 * replaces to .staging/old, and marks the swap in between with .staging/swap. Tests of interrupted
 * work build those states by hand and then let recovery or the next commit deal with them.
 */
#include "wiki/store.hpp"

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/scratch.hpp"

namespace quillop::wiki {
namespace {

namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Every regular file below `folder`, by its "/"-separated relative path.
std::map<std::string, std::string> tree_of(stdfs::path const& folder) {
  std::map<std::string, std::string> files;
  // A missing folder gives the same empty map as an empty one, so tests that care about the
  // difference check existence separately.
  if (!stdfs::exists(folder)) return files;
  for (auto const& entry : stdfs::recursive_directory_iterator(folder)) {
    // Only regular files are read. Empty folders leave no entry, and a pipe is skipped, since
    // opening one for reading would wait for a writer.
    if (entry.is_regular_file()) files[stdfs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
  }
  return files;
}

// Malformed text throws, so a typing slip in a literal fails its test and cannot pass for a
// refusal by the store.
boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// GoogleTest builds a new fixture for each test, so each starts with its own scratch folder. SetUp
// makes only the workspace: .quillop and repowiki are absent until a test, ensure_repowiki_root or
// a commit creates them.
class StoreTest : public ::testing::Test {
 protected:
  stdfs::path workspace() const { return scratch_.path() / "ws"; }
  // Spelled out here and not asked of the store, so the tests pin the location as well as the
  // contents.
  stdfs::path root() const { return workspace() / ".quillop" / "repowiki"; }
  void SetUp() override { stdfs::create_directories(workspace()); }

  // Gives back either the outcome or the store's error text. The text is parsed first, so it must
  // be well-formed JSON even where the artifact itself is meant to be refused.
  std::expected<WikiCommitOutcome, std::string> commit(std::string_view artifact) {
    return store::commit_artifact(workspace(), parse(artifact));
  }

  test_support::ScratchDir scratch_;
};

// ---------------------------------------------------------------------------------------
// The repowiki folder

struct RootCase {
  char const* name;
  // Runs once the workspace and the elsewhere folder both exist, and may replace the workspace
  // altogether.
  std::function<void(stdfs::path const& workspace, stdfs::path const& elsewhere)> arrange;
  // Takes the workspace because the symlink messages contain its full path, which is known only at
  // run time.
  std::function<std::string(stdfs::path const& workspace)> error;  // empty: accepted
};

// Puts each arrangement of the workspace through resolving, ensuring and committing, and wants the
// same verdict from all three.
TEST_F(StoreTest, RootResolutionRefusesLinksAndNonFolders) {
  // A nullptr in the last column makes an empty std::function, which tests as false below and
  // marks the arrangement as accepted.
  RootCase const cases[] = {
      {"plain folder", [](auto const&, auto const&) {}, nullptr},
      {"missing .quillop", [](auto const& ws, auto const&) { stdfs::remove_all(ws / ".quillop"); }, nullptr},
      {"workspace missing", [](auto const& ws, auto const&) { stdfs::remove_all(ws); },
       [](auto const&) { return std::string("workspace not accessible: No such file or directory"); }},
      {"workspace is a file",
       [](auto const& ws, auto const&) {
         // The folder has to go first, as a file cannot be written under a name that a directory
         // holds.
         stdfs::remove_all(ws);
         write_file(ws, "x");
       },
       [](auto const&) { return std::string("workspace path is not a directory"); }},
      {"workspace is a link to a folder",
       [](auto const& ws, auto const& elsewhere) {
         // Creating a link fails when its name is taken, so the workspace folder is removed before
         // the link takes its place.
         stdfs::remove_all(ws);
         stdfs::create_directory_symlink(elsewhere, ws);
       },
       [](auto const&) { return std::string("workspace path is not a directory"); }},
      {".quillop is a link",
       [](auto const& ws, auto const& elsewhere) { stdfs::create_directory_symlink(elsewhere, ws / ".quillop"); },
       [](auto const& ws) { return "refusing symlink at " + (ws / ".quillop").string(); }},
      {"repowiki is a link",
       [](auto const& ws, auto const& elsewhere) {
         // The parent is a real folder, which leaves the last level as the only link on the path.
         stdfs::create_directories(ws / ".quillop");
         stdfs::create_directory_symlink(elsewhere, ws / ".quillop" / "repowiki");
       },
       [](auto const& ws) { return "refusing symlink at " + (ws / ".quillop" / "repowiki").string(); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a scratch folder of its own, because arranging may delete the workspace or
    // turn it into a link.
    test_support::ScratchDir scratch;
    stdfs::path const ws = scratch.path() / "ws";
    stdfs::path const elsewhere = scratch.path() / "elsewhere";
    stdfs::create_directories(ws);
    stdfs::create_directories(elsewhere);
    c.arrange(ws, elsewhere);

    // Resolving comes first, while nothing has been created yet. Ensuring and committing would
    // make the folders and so hide a resolve that depends on them.
    auto const resolved = store::repowiki_root(ws);
    auto const ensured = store::ensure_repowiki_root(ws);
    auto const committed = store::commit_artifact(ws, parse(R"({"locale":"zh","modules":[],"docs":[]})"));
    // An accepted case must pass all three calls. Resolving gives the path even though the folder
    // may not exist yet, and ensuring makes it a real directory.
    if (!c.error) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(*resolved, ws / ".quillop" / "repowiki");
      ASSERT_TRUE(ensured) << ensured.error();
      EXPECT_TRUE(stdfs::is_directory(*ensured));
      EXPECT_TRUE(committed);
      continue;
    }
    std::string const expected = c.error(ws);
    EXPECT_EQ(test_support::error_of(resolved), expected);
    EXPECT_EQ(test_support::error_of(ensured), expected);
    // The commit passes the root's error on word for word, with no prefix of its own.
    EXPECT_EQ(test_support::error_of(committed), expected);
    // Nothing was created through a link.
    EXPECT_TRUE(test_support::entries_of(elsewhere).empty());
  }
}

TEST_F(StoreTest, ResolvingCreatesNothingAndEnsuringCreatesBothLevels) {
  // Success here means only that no level of the path is refused; it does not mean that the folder
  // exists.
  ASSERT_TRUE(store::repowiki_root(workspace()));
  EXPECT_FALSE(stdfs::exists(workspace() / ".quillop"));
  ASSERT_TRUE(store::ensure_repowiki_root(workspace()));
  EXPECT_TRUE(stdfs::is_directory(root()));
  // Ensuring a second time finds both levels in place and must still succeed.
  EXPECT_TRUE(store::ensure_repowiki_root(workspace()));
}

TEST_F(StoreTest, RejectSymlinkPassesAnythingButALink) {
  write_file(scratch_.path() / "file", "x");
  stdfs::create_symlink(scratch_.path() / "file", scratch_.path() / "link");
  stdfs::create_symlink(scratch_.path() / "nowhere", scratch_.path() / "dangling");
  EXPECT_TRUE(store::reject_symlink(scratch_.path() / "file"));
  // A missing path passes too, which lets the check run before a file or folder is created.
  EXPECT_TRUE(store::reject_symlink(scratch_.path() / "missing"));
  EXPECT_EQ(test_support::error_of(store::reject_symlink(scratch_.path() / "link")),
            "refusing symlink at " + (scratch_.path() / "link").string());
  // The target does not exist, so a check that followed the link would see a missing path and let
  // it through. The link itself has to be examined.
  EXPECT_EQ(test_support::error_of(store::reject_symlink(scratch_.path() / "dangling")),
            "refusing symlink at " + (scratch_.path() / "dangling").string());
}

// ---------------------------------------------------------------------------------------
// The manifest

constexpr char const* kFullManifest = R"({
  "schemaVersion": 1,
  "workspacePath": "/w",
  "status": "ready",
  "generation": 3,
  "locale": "zh-CN",
  "moduleCount": 2,
  "docCount": 7,
  "lastGeneratedAt": "2026-01-02T03:04:05Z",
  "lastUpdatedAt": "2026-02-02T03:04:05Z",
  "lastError": "boom",
  "autoUpdate": false,
  "mode": "full",
  "usage": {
    "lastInput": 1,
    "lastOutput": 2,
    "totalInput": 3,
    "totalOutput": 4
  },
  "fingerprints": [
    {
      "path": "src/a.ts",
      "size": 10,
      "mtimeMs": 20,
      "hash": null
    }
  ]
})";

// The record that kFullManifest spells out, field for field. Tests compare in both directions, so
// a change to one needs the same change to the other.
WikiManifest full_manifest() {
  WikiManifest m = WikiManifest::make_new("/w");
  m.status = "ready";
  m.generation = 3;
  m.locale = "zh-CN";
  m.module_count = 2;
  m.doc_count = 7;
  m.last_generated_at = "2026-01-02T03:04:05Z";
  m.last_updated_at = "2026-02-02T03:04:05Z";
  m.last_error = "boom";
  m.auto_update = false;
  m.mode = "full";
  // In order: last input, last output, total input, total output. The four values differ, so two
  // fields that changed places would show.
  m.usage = WikiUsageTotals{1, 2, 3, 4};
  // An unset hash is written as an explicit null inside the fingerprint, unlike the optional
  // fields at the top level, which are left out when unset.
  m.fingerprints.push_back({.path = "src/a.ts", .size = 10, .mtime_ms = 20, .hash = std::nullopt});
  return m;
}

// Pins key order, two-space indentation and the lack of a final newline. A new manifest has no
// usage, mode, lastError or time keys at all, while the empty fingerprints list is still written.
TEST_F(StoreTest, ManifestTextIsExact) {
  EXPECT_EQ(store::manifest_text(full_manifest()), kFullManifest);
  EXPECT_EQ(store::manifest_text(WikiManifest::make_new("/w")),
            "{\n  \"schemaVersion\": 1,\n  \"workspacePath\": \"/w\",\n  \"status\": \"absent\",\n"
            "  \"generation\": 0,\n  \"locale\": \"zh\",\n  \"moduleCount\": 0,\n  \"docCount\": 0,\n"
            "  \"autoUpdate\": true,\n  \"fingerprints\": []\n}");
}

// Replaces the text `from` of the full manifest with `to`.
std::string edited(std::string_view from, std::string_view to) {
  // Only the first occurrence changes. When the text is not found, the test is marked failed and
  // the full manifest comes back unchanged, so a stale edit cannot pass unnoticed.
  std::string text = kFullManifest;
  auto const at = text.find(from);
  // A fatal assertion would not compile here, as it returns without a value; hence the separate
  // check before the replacement.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Checks which manifests are read and which count as none. Unknown keys and null optionals are
// tolerated; wrong types, missing required keys and bad locales are not.
TEST_F(StoreTest, ManifestReadIsStrict) {
  struct Case {
    char const* name;
    std::string text;
    bool accepted;
  };
  // Many refused cases stay valid JSON, for instance by renaming a key, so that it is the
  // manifest's own rules that refuse them. The count 4294967296 is 2^32, one more than 32 bits can
  // hold. A repeated key is refused even when both values agree. The locale cases matter because a
  // locale names a folder below the root, so ".." or "zh/x" would lead somewhere else.
  Case const cases[] = {
      {"full", kFullManifest, true},
      {"trailing white space", std::string(kFullManifest) + " \n\t", true},
      {"extra keys", edited("\"status\"", "\"extra\": {\"a\": [1]},\n  \"status\""), true},
      {"null optionals", edited("\"boom\"", "null"), true},
      {"no optionals", store::manifest_text(WikiManifest::make_new("/w")), true},
      {"locale with a dash", edited("\"zh-CN\"", "\"en\""), true},
      {"schema version 2", edited("\"schemaVersion\": 1", "\"schemaVersion\": 2"), false},
      {"no fingerprints", edited(",\n  \"fingerprints\": [", ",\n  \"other\": ["), false},
      {"no status", edited("\"status\"", "\"state\""), false},
      {"duplicate key", edited("\"status\": \"ready\",", "\"status\": \"ready\",\n  \"status\": \"ready\","), false},
      {"generation as text", edited("\"generation\": 3", "\"generation\": \"3\""), false},
      {"negative count", edited("\"moduleCount\": 2", "\"moduleCount\": -2"), false},
      {"fractional count", edited("\"docCount\": 7", "\"docCount\": 7.5"), false},
      {"count above 32 bits", edited("\"docCount\": 7", "\"docCount\": 4294967296"), false},
      {"usage lacking a key", edited("\"totalOutput\": 4", "\"other\": 4"), false},
      {"negative fingerprint size", edited("\"size\": 10", "\"size\": -10"), false},
      {"text after the object", std::string(kFullManifest) + " {}", false},
      {"an array", "[1]", false},
      {"not UTF-8", edited("\"/w\"", "\"/w\xff\""), false},
      {"empty locale", edited("\"zh-CN\"", "\"\""), false},
      {"parent locale", edited("\"zh-CN\"", "\"..\""), false},
      {"two levels up", edited("\"zh-CN\"", "\"../..\""), false},
      {"slash", edited("\"zh-CN\"", "\"/\""), false},
      {"underscore", edited("\"zh-CN\"", "\"zh_CN\""), false},
      {"nested path", edited("\"zh-CN\"", "\"zh/x\""), false},
  };
  stdfs::create_directories(root());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root() / "manifest.json", c.text);
    // Only acceptance is compared, because a refused manifest reads as none and gives no reason.
    EXPECT_EQ(store::read_manifest(root()).has_value(), c.accepted);
  }
}

TEST_F(StoreTest, ManifestReadGivesTheRecordAndNoneWhenMissing) {
  stdfs::create_directories(root());
  // The folder exists but the file does not, and that reads as none.
  EXPECT_FALSE(store::read_manifest(root()));
  write_file(root() / "manifest.json", kFullManifest);
  // Compares the whole record, so a field that is parsed but stored in the wrong place fails here.
  EXPECT_EQ(store::read_manifest(root()), full_manifest());
  write_file(root() / "manifest.json", edited("\"boom\"", "null"));
  auto const read = store::read_manifest(root());
  ASSERT_TRUE(read);
  // A null optional reads as unset, just as if its key were absent.
  EXPECT_FALSE(read->last_error);
}

TEST_F(StoreTest, AManifestThatIsAPipeOrALinkReadsAsNoneAtOnce) {
  stdfs::create_directories(root());
  // No writer ever opens the pipe: a read that waited on it would never return.
  ASSERT_EQ(::mkfifo((root() / "manifest.json").c_str(), 0600), 0);
  EXPECT_FALSE(store::read_manifest(root()));
  // The link below needs the same name, so the pipe must go first.
  stdfs::remove(root() / "manifest.json");
  // The target is a valid manifest, so the only ground for reading none is that the path is a
  // link.
  write_file(scratch_.path() / "elsewhere.json", kFullManifest);
  stdfs::create_symlink(scratch_.path() / "elsewhere.json", root() / "manifest.json");
  EXPECT_FALSE(store::read_manifest(root()));
}

TEST_F(StoreTest, ManifestRewriteDropsExtraKeysAndNullsAndLeavesNoTemporary) {
  stdfs::create_directories(root());
  // Position 1 is just after the opening brace, so the unknown key becomes the first member of an
  // otherwise valid object.
  write_file(root() / "manifest.json", edited("\"boom\"", "null").insert(1, "\n  \"extra\": 1,"));
  auto read = store::read_manifest(root());
  ASSERT_TRUE(read);
  ASSERT_TRUE(store::write_manifest(root(), *read));
  // The text goes to manifest.json.tmp and is then renamed over the manifest, so a leftover
  // temporary would mean the rename did not happen.
  EXPECT_FALSE(stdfs::exists(root() / "manifest.json.tmp"));
  std::string const text = read_file(root() / "manifest.json");
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n")) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The null that was read became an unset field, and unset fields are not written back.
  EXPECT_EQ(text.find("lastError"), std::string::npos);
  // The rewrite loses text but no data: reading it again gives an equal record.
  EXPECT_EQ(store::read_manifest(root()), read);
}

TEST_F(StoreTest, ManifestWriteFailuresNameTheirStepAndKeepThePrevious) {
  // No folder: the temporary cannot be made.
  auto const no_folder = store::write_manifest(root(), full_manifest());
  // Writing the manifest does not create the repowiki folder; callers have to ensure it first.
  EXPECT_EQ(test_support::error_of(no_folder), "write manifest tmp: No such file or directory");
  // A non-empty folder where the manifest goes: the rename fails.
  stdfs::create_directories(root() / "manifest.json" / "inside");
  // A file cannot be renamed over a directory, so the temporary is written and the second step
  // fails.
  auto const renamed = store::write_manifest(root(), full_manifest());
  // Only the step's prefix is compared, as the rest is the system's own wording.
  EXPECT_TRUE(test_support::error_of(renamed).starts_with("rename manifest: ")) << test_support::error_of(renamed);
  EXPECT_TRUE(stdfs::is_directory(root() / "manifest.json" / "inside"));
  // A failed rename must also remove the temporary it could not move into place.
  EXPECT_FALSE(stdfs::exists(root() / "manifest.json.tmp"));
}

TEST(StoreClock, NowIsWholeSecondsInUtc) {
  // The whole string has to match, so fractional seconds or a numeric offset such as +00:00 would
  // fail.
  EXPECT_TRUE(std::regex_match(store::now_rfc3339(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
      << store::now_rfc3339();
}

// Folding sets the last-run numbers from the artifact and adds them to the previous totals.
TEST(StoreUsage, FoldUsageAddsTheRunToTheTotals) {
  std::optional<WikiUsageTotals> const previous = WikiUsageTotals{5, 6, 50, 60};
  struct Case {
    char const* name;
    std::optional<WikiUsageTotals> previous;
    char const* artifact;
    // Unset when the artifact carries no usage at all; the previous totals are not returned in
    // that case.
    std::optional<WikiUsageTotals> expected;
  };
  // With previous totals of 50 and 60, a run of 10 and 20 gives 60 and 80. A count that is
  // fractional, negative or text counts as 0: an input of 10.5 leaves the input total at 50 while
  // the output still adds up to 80. A usage value that is no object counts as a run of zeros, and
  // without previous totals the sums start from 0.
  Case const cases[] = {
      {"integers", previous, R"({"usage":{"inputTokens":10,"outputTokens":20}})", WikiUsageTotals{10, 20, 60, 80}},
      {"fractional input", previous, R"({"usage":{"inputTokens":10.5,"outputTokens":20}})",
       WikiUsageTotals{0, 20, 50, 80}},
      {"negative and text", previous, R"({"usage":{"inputTokens":-1,"outputTokens":"20"}})",
       WikiUsageTotals{0, 0, 50, 60}},
      {"usage not an object", previous, R"({"usage":7})", WikiUsageTotals{0, 0, 50, 60}},
      {"no previous", std::nullopt, R"({"usage":{"inputTokens":3}})", WikiUsageTotals{3, 0, 3, 0}},
      {"no usage", previous, R"({"locale":"zh"})", std::nullopt},
      {"not an object", previous, R"([1])", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage::fold_usage(c.previous, parse(c.artifact)), c.expected);
  }
}

// Pins the three name rules that decide which artifact entries may become folders and files.
TEST(StoreRules, NamesAndPaths) {
  for (auto const* ok : {"zh", "zh-CN", "en", "a1"}) EXPECT_TRUE(store::is_valid_locale(ok)) << ok;
  for (auto const* bad : {"", "zh_CN", "中文", "..", "a/b", "a b"}) EXPECT_FALSE(store::is_valid_locale(bad)) << bad;
  // 64 characters is the longest module id accepted; the list of bad ids below has one of 65.
  EXPECT_TRUE(store::is_valid_module_id(std::string(64, 'a')));
  for (auto const* ok : {"a", "core_lib-2"}) EXPECT_TRUE(store::is_valid_module_id(ok)) << ok;
  for (auto const& bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a.b")})
    EXPECT_FALSE(store::is_valid_module_id(bad)) << bad;
  // 253 letters and the three of ".md" make 256 characters, the longest path accepted. One more
  // letter in front makes the 257 that is refused below.
  std::string const longest = std::string(253, 'a') + ".md";
  // A bare ".md" passes, so the part before the extension may be empty.
  for (auto const& ok : {std::string("a.md"), std::string(".md"), std::string("a/b/c.md"), longest})
    EXPECT_TRUE(store::is_safe_doc_path(ok)) << ok;
  // Refused are absolute paths, backslashes, empty or dot segments, and endings other than a
  // lower-case ".md". In "a/.md/.." the extension appears, but not at the end.
  for (auto const& bad : {std::string("../a.md"), std::string("/a.md"), std::string("a\\b.md"), std::string("a//b.md"),
                          std::string("./a.md"), std::string("a.txt"), std::string("a.MD"), std::string("a/.md/.."),
                          std::string("md"), std::string("a/"), "a" + longest})
    EXPECT_FALSE(store::is_safe_doc_path(bad)) << bad;
}

TEST(StoreJson, WriteJsonSortsKeysAtEveryDepth) {
  test_support::ScratchDir scratch;
  // The keys arrive in reverse order at each level, including inside an array. Objects are sorted,
  // while arrays keep their order.
  ASSERT_TRUE(store::write_json(scratch / "x.json", parse(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":[]})")));
  EXPECT_EQ(read_file(scratch / "x.json"),
            "{\n  \"a\": [],\n  \"b\": {\n    \"a\": [\n      {\n        \"x\": 3,\n        \"y\": 2\n      }\n"
            "    ],\n    \"z\": 1\n  }\n}");
  // The parent folder is not created on demand; the error names the full path and the system's
  // reason.
  auto const failed = store::write_json(scratch / "missing" / "x.json", parse("1"));
  EXPECT_EQ(test_support::error_of(failed),
            "write " + (scratch / "missing" / "x.json").string() + ": No such file or directory");
}

TEST(StoreJson, ModuleBriefHasSixKeysWithNullForMissing) {
  // Unknown keys are dropped and missing ones become null. The scope is taken over whatever its
  // type: an array here, a string in the rich artifact below. Boost.JSON compares objects without
  // regard to key order, so the order of keys is pinned by the commit test's exact text.
  EXPECT_EQ(store::module_brief(parse(R"({"id":"a","title":"T","scope":[1],"extra":1})")),
            parse(R"({"dependsOn":null,"id":"a","relatedTo":null,"scope":[1],"summary":null,"title":"T"})"));
  // A value that is no object still gives a brief, with all six keys null, so the index keeps one
  // entry for each module of the artifact.
  EXPECT_EQ(store::module_brief(parse("7")),
            parse(R"({"dependsOn":null,"id":null,"relatedTo":null,"scope":null,"summary":null,"title":null})"));
}

// ---------------------------------------------------------------------------------------
// The commit

TEST_F(StoreTest, CommitRefusesABadArtifactAndWritesNothing) {
  struct Case {
    char const* artifact;
    char const* error;
  };
  // The locale is checked before the modules and the modules before the docs. An artifact that is
  // an array has no locale to find, so it gets the locale's message.
  Case const cases[] = {
      {R"({"locale":"zh_CN","modules":[],"docs":[]})", "artifact.locale missing/invalid"},
      {R"({"locale":"中文","modules":[],"docs":[]})", "artifact.locale missing/invalid"},
      {R"({"modules":[],"docs":[]})", "artifact.locale missing/invalid"},
      {R"({"locale":12,"modules":[],"docs":[]})", "artifact.locale missing/invalid"},
      {R"({"locale":"","modules":[],"docs":[]})", "artifact.locale missing/invalid"},
      {R"({"locale":"..","modules":[],"docs":[]})", "artifact.locale missing/invalid"},
      {R"(["zh"])", "artifact.locale missing/invalid"},
      {R"({"locale":"zh","docs":[]})", "artifact.modules missing"},
      {R"({"locale":"zh","modules":{},"docs":[]})", "artifact.modules missing"},
      {R"({"locale":"zh","modules":[]})", "artifact.docs missing"},
      {R"({"locale":"zh","modules":[],"docs":"a"})", "artifact.docs missing"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.artifact);
    EXPECT_EQ(test_support::error_of(commit(c.artifact)), c.error);
    // Not even a staging folder may appear. The cases share one workspace, so anything left by an
    // earlier one would show here as well.
    EXPECT_TRUE(test_support::entries_of(root()).empty());
  }
}

// Each entry takes a different branch of the commit. Of seven modules only "core" and "bare" have
// an id that can name a folder, as the long one has 65 characters. Of thirteen docs only the first
// three have an acceptable path. Values of the wrong type, such as the number 5 for a card or 9
// for a title, are there to be treated as missing.
constexpr char const* kRichArtifact = R"({
  "locale": "zh-CN",
  "notes": ["n1"],
  "exclude": {"b": 1, "a": 2},
  "usage": {"inputTokens": 1},
  "modules": [
    {"id": "core", "title": "Core", "summary": "S", "scope": "src", "dependsOn": ["x"], "relatedTo": [],
     "sourceFiles": ["src/a.ts"], "cards": {"overview": "O body", "stack": 5},
     "cardLabels": {"stack": "Stack", "overview": 3}},
    {"id": "bare"},
    {"id": "has space", "title": "Spaced"},
    {"id": "a.b"},
    {"id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"title": "No id"},
    7
  ],
  "docs": [
    {"path": "overview.md", "title": "Overview", "content": "Body text",
     "citations": ["src/app/main.ts", 4, "README"]},
    {"path": "a/b/c.md", "content": "deep", "citations": []},
    {"path": "plain.md", "title": 9},
    {"path": "../a.md", "title": "x"}, {"path": "/a.md"}, {"path": "a\\b.md"}, {"path": "a//b.md"},
    {"path": "./a.md"}, {"path": "a.txt"}, {"path": "a.MD"}, {"title": "no path"}, {"path": 3}, "doc"
  ]
})";

TEST_F(StoreTest, CommitWritesEveryFileInItsFormat) {
  auto const outcome = commit(kRichArtifact);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->locale, "zh-CN");
  // Counts the modules that got a folder, not the seven entries that the index and the plan list.
  EXPECT_EQ(outcome->module_count, 2u);
  EXPECT_EQ(outcome->doc_count, 3u);

  // Builds the expected text for a module that has at most an id and a title. Both arguments are
  // ready JSON, so a string comes with its quotes and a missing value as null.
  auto const brief = [](std::string_view id, std::string_view title) {
    return std::string("  {\n    \"dependsOn\": null,\n    \"id\": ") + std::string(id) +
           ",\n    \"relatedTo\": null,\n    \"scope\": null,\n    \"summary\": null,\n    \"title\": " +
           std::string(title) + "\n  }";
  };
  // All seven modules appear in artifact order, including those whose id cannot name a folder; the
  // last is the number 7, with nothing but nulls.
  std::string const briefs =
      "[\n  {\n    \"dependsOn\": [\n      \"x\"\n    ],\n    \"id\": \"core\",\n    \"relatedTo\": [],\n"
      "    \"scope\": \"src\",\n    \"summary\": \"S\",\n    \"title\": \"Core\"\n  },\n" +
      brief("\"bare\"", "null") + ",\n" + brief("\"has space\"", "\"Spaced\"") + ",\n" + brief("\"a.b\"", "null") +
      ",\n" + brief("\"" + std::string(65, 'a') + "\"", "null") + ",\n" + brief("null", "\"No id\"") + ",\n" +
      brief("null", "null") + "\n]";
  // The whole tree, so an extra file fails as surely as a missing one. The plan holds the same
  // briefs one level deeper, hence two more spaces after each newline. A module without a title
  // shows its id in card headings but keeps a null title in _module.json. A citation is labelled
  // with its last path segment, so "src/app/main.ts" shows as "main.ts"; the number among the
  // citations is dropped, and an empty list gives no cite block.
  std::map<std::string, std::string> const expected = {
      {"plan.json", "{\n  \"exclude\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"modules\": " +
                        std::regex_replace(briefs, std::regex("\n"), "\n  ") +
                        ",\n  \"notes\": [\n    \"n1\"\n  ],\n  \"schemaVersion\": 1\n}"},
      {"zh-CN/knowledge/_index.json", briefs},
      {"zh-CN/knowledge/core/_module.json",
       "{\n  \"id\": \"core\",\n  \"sourceFiles\": [\n    \"src/a.ts\"\n  ],\n  \"summary\": \"S\",\n"
       "  \"title\": \"Core\",\n  \"userNotes\": \"\"\n}"},
      {"zh-CN/knowledge/core/overview.md", "# Core — 概述\n\nO body\n"},
      {"zh-CN/knowledge/core/architecture.md", "# Core — 架构设计\n\n\n"},
      {"zh-CN/knowledge/core/stack.md", "# Core — Stack\n\n\n"},
      {"zh-CN/knowledge/core/conventions.md", "# Core — 编码规范\n\n\n"},
      {"zh-CN/knowledge/core/commands.md", "# Core — 特殊配置与命令\n\n\n"},
      {"zh-CN/knowledge/bare/_module.json",
       "{\n  \"id\": \"bare\",\n  \"sourceFiles\": [],\n  \"summary\": null,\n  \"title\": null,\n"
       "  \"userNotes\": \"\"\n}"},
      {"zh-CN/knowledge/bare/overview.md", "# bare — 概述\n\n\n"},
      {"zh-CN/knowledge/bare/architecture.md", "# bare — 架构设计\n\n\n"},
      {"zh-CN/knowledge/bare/stack.md", "# bare — 技术栈\n\n\n"},
      {"zh-CN/knowledge/bare/conventions.md", "# bare — 编码规范\n\n\n"},
      {"zh-CN/knowledge/bare/commands.md", "# bare — 特殊配置与命令\n\n\n"},
      {"zh-CN/content/overview.md",
       "# Overview\n\n<cite>\n**本文引用的文件**\n- [main.ts](src/app/main.ts)\n- [README](README)\n</cite>\n\n"
       "Body text\n"},
      {"zh-CN/content/a/b/c.md", "# Untitled\n\ndeep\n"},
      {"zh-CN/content/plain.md", "# Untitled\n\n\n"},
  };
  auto live = tree_of(root());
  EXPECT_EQ(live, expected);
  // Empty folders do not show in the tree compared above, so the staging is checked by itself. The
  // new side is gone, and the old side is empty because a first commit replaces nothing.
  EXPECT_FALSE(stdfs::exists(root() / ".staging" / "new"));
  EXPECT_TRUE(test_support::entries_of(root() / ".staging" / "old").empty());
}

// Empty lists are a valid artifact, not a reason to skip the swap.
TEST_F(StoreTest, EmptyArtifactStillReplacesTheLocaleAndPlan) {
  ASSERT_TRUE(commit(R"({"locale":"zh","modules":[{"id":"a"}],"docs":[{"path":"x.md"}],"notes":[1]})"));
  auto const before = tree_of(root());
  auto const outcome = commit(R"({"locale":"zh","modules":[],"docs":[]})");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->module_count, 0u);
  EXPECT_EQ(outcome->doc_count, 0u);
  // The module folder and the document of the first commit are gone, because the locale folder is
  // replaced whole and not merged.
  EXPECT_EQ(tree_of(root() / "zh"), (std::map<std::string, std::string>{{"knowledge/_index.json", "[]"}}));
  // The artifact gives no notes and no exclude, and both are written as empty lists.
  EXPECT_EQ(read_file(root() / "plan.json"),
            "{\n  \"exclude\": [],\n  \"modules\": [],\n  \"notes\": [],\n  \"schemaVersion\": 1\n}");
  // What the commit replaced is kept, exactly, in the old staging.
  std::map<std::string, std::string> replaced;
  // The first commit's own staging is left out, as the second one sets that aside and does not
  // file it under the old tree.
  for (auto const& [path, text] : before)
    if (!path.starts_with(".staging/")) replaced[path] = text;
  EXPECT_EQ(tree_of(root() / ".staging" / "old"), replaced);
  EXPECT_EQ(test_support::entries_of(root() / ".staging"), (std::set<std::string>{"old"}));
}

TEST_F(StoreTest, UserNotesSurviveOnlyForTheSameIdAndLocale) {
  // These modules must be committed first, so that there are _module.json files to put notes in.
  ASSERT_TRUE(commit(R"({"locale":"zh","modules":[{"id":"kept"},{"id":"blank"},{"id":"gone"}],"docs":[]})"));
  ASSERT_TRUE(commit(R"({"locale":"en","modules":[{"id":"other"}],"docs":[]})"));
  // Edits the notes in a module's live _module.json, leaving its other keys as they are.
  auto const set_notes = [&](std::string const& locale, std::string const& id, std::string const& notes) {
    auto const path = root() / locale / "knowledge" / id / "_module.json";
    auto meta = parse(read_file(path));
    meta.as_object()["userNotes"] = notes;
    write_file(path, boost::json::serialize(meta));
  };
  set_notes("zh", "kept", "my notes");
  set_notes("zh", "blank", "");
  set_notes("zh", "gone", "dropped with the module");
  // The zh commit below also has a module "other"; its notes must stay blank, since these belong
  // to another locale.
  set_notes("en", "other", "english notes");
  // A folder whose meta names another id carries its notes to that id.
  stdfs::create_directories(root() / "zh" / "knowledge" / "renamed");
  // The folder is "renamed" but the id inside is "moved". Notes follow the id in the file, not the
  // folder's name.
  write_file(root() / "zh" / "knowledge" / "renamed" / "_module.json", R"({"id":"moved","userNotes":"n"})");
  // A plain file among the module folders has no notes to give and must not stop the commit.
  write_file(root() / "zh" / "knowledge" / "broken_dir_file", "x");

  ASSERT_TRUE(commit(
      R"({"locale":"zh","modules":[{"id":"kept"},{"id":"blank"},{"id":"other"},{"id":"fresh"},{"id":"moved"}],"docs":[]})"));
  struct Case {
    char const* id;
    char const* notes;
  };
  // "gone" is absent here because the new artifact leaves it out, and its folder and notes go with
  // the old tree.
  for (auto const& c : {Case{"kept", "my notes"}, Case{"blank", ""}, Case{"other", ""}, Case{"fresh", ""},
                        Case{"moved", "n"}}) {
    SCOPED_TRACE(c.id);
    auto const meta = parse(read_file(root() / "zh" / "knowledge" / c.id / "_module.json"));
    EXPECT_EQ(meta.at("userNotes"), c.notes);
  }
}

TEST_F(StoreTest, NotesAreNotTakenThroughLinksOrPipes) {
  ASSERT_TRUE(commit(R"({"locale":"zh","modules":[{"id":"real"}],"docs":[]})"));
  auto const elsewhere = scratch_.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  // Both the id and the notes are well-formed, so they would be carried over if the link were
  // followed.
  write_file(elsewhere / "_module.json", R"({"id":"linked","userNotes":"from outside"})");
  stdfs::create_directory_symlink(elsewhere, root() / "zh" / "knowledge" / "linked");
  stdfs::create_directories(root() / "zh" / "knowledge" / "piped");
  ASSERT_EQ(::mkfifo((root() / "zh" / "knowledge" / "piped" / "_module.json").c_str(), 0600), 0);

  // A pipe would hold the commit up for good; a link would carry notes in from elsewhere.
  ASSERT_TRUE(commit(R"({"locale":"zh","modules":[{"id":"linked"},{"id":"piped"}],"docs":[]})"));
  for (char const* id : {"linked", "piped"}) {
    SCOPED_TRACE(id);
    // Both modules are written as usual, only without notes, so an unreadable source does not fail
    // the commit.
    EXPECT_EQ(parse(read_file(root() / "zh" / "knowledge" / id / "_module.json")).at("userNotes"), "");
  }
}

TEST_F(StoreTest, ACommitRefusesWhileAnInterruptedSwapCannotBeUndone) {
  // The previous wiki lies in the staging, the only copy, behind a marker that will not go.
  stdfs::create_directories(root() / ".staging" / "old" / "zh" / "content");
  // A directory stands where the marker file belongs. The file put inside it below keeps it from
  // being empty, and a plain remove fails on a non-empty directory.
  stdfs::create_directories(root() / ".staging" / "swap");
  write_file(root() / ".staging" / "old" / "zh" / "content" / "old.md", "old doc");
  write_file(root() / ".staging" / "swap" / "stuck", "");
  auto const refused = commit(R"({"locale":"zh","modules":[],"docs":[]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clean staging: an interrupted swap could not be undone");
  // Going on with the cleaning would have taken this copy out of the staging, so the commit has to
  // stop first and leave it where it is.
  EXPECT_EQ(read_file(root() / ".staging" / "old" / "zh" / "content" / "old.md"), "old doc");
  // Refusing also means that nothing new goes live.
  EXPECT_FALSE(stdfs::exists(root() / "zh"));
}

TEST_F(StoreTest, OtherLocaleStaysBesideTheNewOne) {
  ASSERT_TRUE(commit(R"({"locale":"zh","modules":[],"docs":[{"path":"z.md"}],"notes":["zh"]})"));
  auto const zh = tree_of(root() / "zh");
  ASSERT_TRUE(commit(R"({"locale":"en","modules":[],"docs":[{"path":"e.md"}],"notes":["en"]})"));
  EXPECT_EQ(tree_of(root() / "zh"), zh);
  EXPECT_TRUE(stdfs::exists(root() / "en" / "content" / "e.md"));
  // The plan sits above the locale folders and is shared, so the latest commit replaces it
  // whichever locale it was for.
  EXPECT_EQ(parse(read_file(root() / "plan.json")).at("notes"), parse(R"(["en"])"));
  // Only the replaced plan moved aside: there was no live en folder.
  EXPECT_EQ(test_support::entries_of(root() / ".staging" / "old"), (std::set<std::string>{"plan.json"}));
}

TEST_F(StoreTest, LeftoverStagingIsRemovedFirst) {
  stdfs::create_directories(root() / ".staging" / "new" / "zh" / "content");
  // Staged under the locale about to be committed: had the folder been reused, this file would
  // have gone live with the new tree.
  write_file(root() / ".staging" / "new" / "zh" / "content" / "stale.md", "stale");
  stdfs::create_directories(root() / ".staging" / "old" / "fr");
  ASSERT_TRUE(commit(R"({"locale":"zh","modules":[],"docs":[]})"));
  EXPECT_FALSE(stdfs::exists(root() / "zh" / "content" / "stale.md"));
  EXPECT_EQ(test_support::entries_of(root() / ".staging"), (std::set<std::string>{"old"}));
  // No live wiki existed, so the old side must be empty; the "fr" folder left there earlier has to
  // be gone as well.
  EXPECT_TRUE(test_support::entries_of(root() / ".staging" / "old").empty());
}

// The ".trash-*" entries of the repowiki folder.
std::set<std::string> trash_names(stdfs::path const& root) {
  std::set<std::string> names;
  for (auto const& name : test_support::entries_of(root))
    if (name.starts_with(".trash-")) names.insert(name);
  return names;
}

// The commit only renames old folders out of the way and hands back their new paths; deleting them
// is left to the caller through remove_trash.
TEST_F(StoreTest, ACommitSetsThePreviousStagingAndLeftoversAsideForItsCallerToRemove) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    char const* name;
    bool previous_staging;
    bool crash_leftover;
  };
  for (auto const& c : {Case{"previous staging", true, false}, Case{"previous staging and a crash leftover", true, true},
                        Case{"a crash leftover alone", false, true}}) {
    SCOPED_TRACE(c.name);
    // The cases share one workspace, so each begins by dropping the whole repowiki folder with any
    // trash in it.
    stdfs::remove_all(workspace() / ".quillop");
    ASSERT_TRUE(commit(R"({"locale":"zh","modules":[],"docs":[{"path":"a.md","content":"first"}],"notes":[1]})"));
    // The second commit is what fills .staging/old, with the first wiki, so that the third has a
    // previous staging worth setting aside.
    auto const earlier =
        commit(R"({"locale":"zh","modules":[],"docs":[{"path":"b.md","content":"second"}],"notes":[2]})");
    ASSERT_TRUE(earlier);
    // The second commit set aside the first one's staging. Removing that here leaves only the
    // third commit's trash to be counted.
    store::remove_trash(earlier->trash);
    auto const second = tree_of(root() / "zh");
    std::vector<Tree> expected;
    if (c.previous_staging) {
      // Taken before the third commit, with paths that start at "old/", the same as they will have
      // below the set-aside folder.
      expected.push_back(tree_of(root() / ".staging"));
    } else {
      // Without a staging folder there is nothing of that kind to set aside, which leaves the
      // crash leftover as the only trash.
      stdfs::remove_all(root() / ".staging");
    }
    if (c.crash_leftover) {
      stdfs::create_directories(root() / ".trash-from-a-crash" / "deep");
      write_file(root() / ".trash-from-a-crash" / "deep" / "f.md", "left over");
      expected.push_back(tree_of(root() / ".trash-from-a-crash"));
    }

    auto const outcome = commit(R"({"locale":"zh","modules":[],"docs":[{"path":"c.md","content":"third"}],"notes":[3]})");
    ASSERT_TRUE(outcome) << outcome.error();
    // Right after the commit the staging holds only what this commit replaced.
    EXPECT_EQ(test_support::entries_of(root() / ".staging"), (std::set<std::string>{"old"}));
    // What was live before the third commit is kept in the staging, not in the trash, until a
    // later commit sets it aside in turn.
    EXPECT_EQ(tree_of(root() / ".staging" / "old" / "zh"), second);
    // Each set-aside folder is a fresh ".trash-" sibling holding what it held before.
    std::vector<Tree> set_aside;
    std::set<std::string> names;
    for (auto const& folder : outcome->trash) {
      EXPECT_EQ(folder.parent_path(), root());
      names.insert(folder.filename().string());
      set_aside.push_back(tree_of(folder));
    }
    // The returned list names exactly the trash in the folder, so a caller that removes it leaves
    // none behind.
    EXPECT_EQ(trash_names(root()), names);
    // Even trash left by a crash is moved to a new name, and the caller gets that name.
    EXPECT_FALSE(names.contains(".trash-from-a-crash"));
    // The order of the returned folders is no part of the contract, so both lists are sorted
    // before they are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(set_aside.begin(), set_aside.end());
    EXPECT_EQ(set_aside, expected);

    store::remove_trash(outcome->trash);
    EXPECT_TRUE(trash_names(root()).empty());
    // Removing the trash must leave the live wiki as the third commit wrote it.
    EXPECT_EQ(tree_of(root() / "zh"), (Tree{{"content/c.md", "# Untitled\n\nthird\n"}, {"knowledge/_index.json", "[]"}}));
  }
}

TEST_F(StoreTest, RemovingTrashThatIsAlreadyGoneIsHarmless) {
  stdfs::create_directories(root() / ".trash-a" / "x");
  // One path exists and one never did; the missing one must neither throw nor keep the other from
  // being removed.
  store::remove_trash({root() / ".trash-a", root() / ".trash-never-made"});
  EXPECT_TRUE(trash_names(root()).empty());
}

TEST_F(StoreTest, DuplicateIdsAndPathsAreWrittenInTurnAndCounted) {
  auto const outcome = commit(R"({"locale":"zh","modules":[{"id":"a","title":"one"},{"id":"a","title":"two"}],
      "docs":[{"path":"d.md","content":"1"},{"path":"d.md","content":"2"}]})");
  ASSERT_TRUE(outcome);
  // Entries written are counted, not distinct files, so two modules with the same id count as 2
  // although one folder remains. The docs work the same way.
  EXPECT_EQ(outcome->module_count, 2u);
  EXPECT_EQ(outcome->doc_count, 2u);
  // The later entry overwrites the earlier one, here for the cards and below for the document.
  EXPECT_EQ(read_file(root() / "zh" / "knowledge" / "a" / "overview.md"), "# two — 概述\n\n\n");
  EXPECT_EQ(read_file(root() / "zh" / "content" / "d.md"), "# Untitled\n\n2\n");
}

TEST_F(StoreTest, OtherFilesOfTheRepowikiFolderAreLeftAlone) {
  stdfs::create_directories(root());
  // "m" is not a readable manifest, yet the commit below succeeds, so a commit does not depend on
  // the manifest.
  write_file(root() / "manifest.json", "m");
  write_file(root() / "other.txt", "o");
  ASSERT_TRUE(commit(R"({"locale":"zh","modules":[],"docs":[]})"));
  EXPECT_EQ(read_file(root() / "manifest.json"), "m");
  EXPECT_EQ(read_file(root() / "other.txt"), "o");
}

// ---------------------------------------------------------------------------------------
// The swap and its undo

class SwapTest : public StoreTest {
 protected:
  // A live wiki (when `live`) and a staged new one, as a commit leaves them before its swap.
  void arrange(bool live) {
    if (live) {
      write_file_at(root() / "zh" / "content" / "old.md", "old doc");
      write_file_at(root() / "plan.json", "old plan");
    }
    write_file_at(root() / ".staging" / "new" / "zh" / "content" / "new.md", "new doc");
    write_file_at(root() / ".staging" / "new" / "plan.json", "new plan");
    // A rename does not create the parent of its target, so this folder must exist before the swap
    // moves anything into it.
    stdfs::create_directories(root() / ".staging" / "old");
  }
  static void write_file_at(stdfs::path const& path, std::string const& text) {
    stdfs::create_directories(path.parent_path());
    write_file(path, text);
  }
  std::map<std::string, std::string> live_tree() const {
    auto files = tree_of(root());
    // Leaves out the staging, so two calls compare only what a reader of the wiki would see.
    std::erase_if(files, [](auto const& entry) { return entry.first.starts_with(".staging/"); });
    return files;
  }
};

// Fails each rename of the swap in turn and expects both the live tree and the staged one back as
// they were.
TEST_F(SwapTest, AFailedRenamePutsThePreviousWikiBack) {
  struct Case {
    int failing_call;  // 1: move old locale, 2: move old plan, 3: promote plan, 4: promote locale
    bool live;
    char const* error;
  };
  // Without a live wiki the two moves to the old side are skipped, so the first call is already
  // the plan's promotion and the second the locale's.
  Case const cases[] = {
      {1, true, "move old locale: "},  {2, true, "move old plan: "},   {3, true, "promote plan: "},
      {4, true, "promote locale: "},   {1, false, "promote plan: "},   {2, false, "promote locale: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failing_call << (c.live ? " live" : " empty"));
    stdfs::remove_all(root());
    arrange(c.live);
    auto const before = live_tree();
    // The count runs on through later calls and equals the failing number only once, so a rename
    // made through this step while undoing is not failed again.
    int calls = 0;
    store::RenameStep const rename = [&](stdfs::path const& from, stdfs::path const& to) -> std::error_code {
      // Only the swap's own renames count; the undo's go through.
      if (++calls == c.failing_call) return std::make_error_code(std::errc::io_error);
      std::error_code error;
      stdfs::rename(from, to, error);
      return error;
    };
    // The rename step is passed in, so a failure can be placed at an exact point without a broken
    // file system.
    auto const swapped = store::swap_staged_tree(root(), "zh", rename);
    EXPECT_EQ(test_support::error_of(swapped), std::string(c.error) + std::make_error_code(std::errc::io_error).message());
    EXPECT_EQ(live_tree(), before);
    EXPECT_FALSE(store::has_interrupted_swap(root()));
    // When promoting the locale fails, the new plan is already live, so the undo has to bring it
    // back to the staging as well as restore the old one.
    EXPECT_EQ(read_file(root() / ".staging" / "new" / "plan.json"), "new plan");
    EXPECT_EQ(read_file(root() / ".staging" / "new" / "zh" / "content" / "new.md"), "new doc");
  }
}

TEST_F(SwapTest, ASwapThatGoesThroughLeavesTheReplacedTreeAside) {
  arrange(true);
  store::RenameStep const rename = [](stdfs::path const& from, stdfs::path const& to) {
    std::error_code error;
    stdfs::rename(from, to, error);
    return error;
  };
  ASSERT_TRUE(store::swap_staged_tree(root(), "zh", rename));
  EXPECT_EQ(live_tree(), (std::map<std::string, std::string>{{"plan.json", "new plan"}, {"zh/content/new.md", "new doc"}}));
  // The replaced files keep their relative paths on the old side, which is what lets an undo move
  // them back.
  EXPECT_EQ(tree_of(root() / ".staging" / "old"),
            (std::map<std::string, std::string>{{"plan.json", "old plan"}, {"zh/content/old.md", "old doc"}}));
  EXPECT_FALSE(store::has_interrupted_swap(root()));
  // An empty locale is refused: joined to the root it would name the root folder itself, and the
  // swap would then move that.
  EXPECT_EQ(test_support::error_of(store::swap_staged_tree(root(), "", rename)), "artifact.locale missing/invalid");
}

// The states a kill can leave between the swap's renames, and what the next opener makes of
// them.
TEST_F(SwapTest, RecoveryUndoesAnUnfinishedSwapAndDropsAFinishedOnesMarker) {
  using Files = std::map<std::string, std::string>;
  Files const old_live = {{"plan.json", "old plan"}, {"zh/content/old.md", "old doc"}};
  Files const new_live = {{"plan.json", "new plan"}, {"zh/content/new.md", "new doc"}};
  struct Case {
    char const* name;
    bool live;
    int renames_done;  // of the swap's four (three without a live wiki)
    bool marker;
    Files expected;
  };
  // The locale's promotion is the last rename, so any earlier stop is undone. After three of four
  // the new plan is live but its locale is not, and the old pair comes back. After four the new
  // wiki is whole and stays. Without a marker nothing is moved, so the live tree stays empty with
  // the old files still in the staging. A first wiki has nothing to go back to, so its lone
  // promoted plan is withdrawn.
  Case const cases[] = {
      {"marked, nothing moved", true, 0, true, old_live},
      {"locale moved aside", true, 1, true, old_live},
      {"locale and plan moved aside", true, 2, true, old_live},
      {"new plan promoted", true, 3, true, old_live},
      {"swap finished, marker left", true, 4, true, new_live},
      {"no marker", true, 2, false, {}},
      {"first wiki: plan promoted", false, 1, true, {}},
      {"first wiki: finished", false, 2, true, new_live},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root());
    arrange(c.live);
    // The swap's renames in its own order, so the first n of them give the state after a kill:
    // four with a live wiki, two without.
    std::vector<std::pair<stdfs::path, stdfs::path>> moves;
    if (c.live) {
      moves.emplace_back(root() / "zh", root() / ".staging" / "old" / "zh");
      moves.emplace_back(root() / "plan.json", root() / ".staging" / "old" / "plan.json");
    }
    moves.emplace_back(root() / ".staging" / "new" / "plan.json", root() / "plan.json");
    moves.emplace_back(root() / ".staging" / "new" / "zh", root() / "zh");
    for (int i = 0; i < c.renames_done; ++i) stdfs::rename(moves[i].first, moves[i].second);
    // The marker holds the locale being swapped, which tells recovery which folder to move back.
    if (c.marker) write_file(root() / ".staging" / "swap", "zh");
    EXPECT_EQ(store::has_interrupted_swap(root()), c.marker);

    store::recover_interrupted_swap(root());
    EXPECT_EQ(live_tree(), c.expected);
    // The marker goes in both outcomes, undone or finished; if it stayed, a later recovery would
    // act on it again.
    EXPECT_FALSE(store::has_interrupted_swap(root()));
    // The next commit works from what recovery left.
    ASSERT_TRUE(commit(R"({"locale":"zh","modules":[],"docs":[{"path":"after.md"}]})"));
    EXPECT_EQ(read_file(root() / "zh" / "content" / "after.md"), "# Untitled\n\n\n");
  }
}

TEST_F(SwapTest, ACommitUndoesAnInterruptedSwapBeforeCleaningTheStaging) {
  arrange(true);
  // The state just after the first rename: the only copy of the zh documents is now in the
  // staging.
  stdfs::rename(root() / "zh", root() / ".staging" / "old" / "zh");
  write_file(root() / ".staging" / "swap", "zh");
  // The artifact fails validation after the root: the interrupted swap stays as it is.
  ASSERT_FALSE(commit(R"({"locale":"zh","docs":[]})"));
  // This commit is for en while the marker names zh, so the undo follows the marker and not the
  // artifact. Cleaning the staging first would have taken the zh documents away with it.
  ASSERT_TRUE(commit(R"({"locale":"en","modules":[],"docs":[]})"));
  EXPECT_EQ(read_file(root() / "zh" / "content" / "old.md"), "old doc");
}

TEST_F(SwapTest, AMarkerThatIsAPipeIsDroppedWithoutWaitingOrMoving) {
  arrange(true);
  stdfs::create_directories(root() / ".staging");
  ASSERT_EQ(::mkfifo((root() / ".staging" / "swap").c_str(), 0600), 0);
  // The pipe is not a regular file, so tree_of passes over it; reading it would block the test.
  auto const before = tree_of(root());
  store::recover_interrupted_swap(root());
  EXPECT_FALSE(store::has_interrupted_swap(root()));
  auto expected = before;
  expected.erase(".staging/swap");
  // A marker without a readable locale says nothing about what to move, so it is dropped and both
  // trees stay in place.
  EXPECT_EQ(tree_of(root()), expected);
}

TEST_F(SwapTest, AMarkerNamingABadLocaleIsDroppedWithoutMoving) {
  arrange(true);
  stdfs::create_directories(root() / ".staging" / "new" / "..");
  // Joined to the root, ".." would lead to the .quillop folder, so the marker's text has to pass
  // the locale rule before it is used in a path.
  write_file(root() / ".staging" / "swap", "..");
  auto const before = tree_of(root());
  store::recover_interrupted_swap(root());
  EXPECT_FALSE(store::has_interrupted_swap(root()));
  auto after = tree_of(root());
  auto expected = before;
  // Here the marker is a regular file and is part of the snapshot, so it is taken out as the one
  // expected change.
  expected.erase(".staging/swap");
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace quillop::wiki
